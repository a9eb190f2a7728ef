/*
 * Supports the accessibility helpers. The first ValueLabel constructed installs a factory, and the
 * factory gives every ValueLabel an interface whose name is its spoken text, unless an accessible
 * name is set, and whose value is its shown text. onEdited and showText share a dynamic property
 * holding the text a field should show: showText sets it without firing edits, and onEdited puts
 * it back when a disabled or read-only field changes.
 */
#include "windows/common/AccessibleControls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QVariant>

#include <utility>

namespace quorvel::ui {

namespace {

class AccessibleValueLabel : public QAccessibleWidget {
public:
    explicit AccessibleValueLabel(ValueLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}
    QString text(QAccessible::Text kind) const override
    {
        const auto* label = static_cast<const ValueLabel*>(widget());
        switch (kind) {
        case QAccessible::Name:
            // The name falls back to spokenText, so the caption, value and unit are read together.
            return label->accessibleName().isEmpty() ? label->spokenText() : label->accessibleName();
        case QAccessible::Value: return label->text();
        default: return QAccessibleWidget::text(kind);
        }
    }
};

QAccessibleInterface* valueLabelFactory(const QString& className, QObject* object)
{
    // Qt asks factories about every object; other classes get nullptr so the default interfaces
    // apply.
    if (className != QLatin1String(ValueLabel::staticMetaObject.className())) return nullptr;
    if (auto* label = qobject_cast<ValueLabel*>(object)) return new AccessibleValueLabel(label);
    return nullptr;
}

const char* const shownTextProperty = "quorvelShownText";

}  // namespace

ValueLabel::ValueLabel(QString caption, QString unit, QWidget* parent)
    : QLabel(QStringLiteral("-"), parent), m_caption(std::move(caption)), m_unit(std::move(unit))
{
    // Windows are built on the main thread only, so a plain flag is enough.
    static bool factoryInstalled = false;
    if (!factoryInstalled) {
        QAccessible::installFactory(valueLabelFactory);
        factoryInstalled = true;
    }
}

QString ValueLabel::spokenText() const
{
    QString spoken = m_caption + QLatin1Char(' ') + text();
    bool number = false;
    // Parsed in the C locale: "-17.30" counts as a number and gets the unit, "-" does not.
    text().toDouble(&number);
    if (number && !m_unit.isEmpty()) spoken += QLatin1Char(' ') + m_unit;
    return spoken;
}

QString captionName(const QString& caption)
{
    QString name = caption.trimmed();
    if (name.endsWith(QLatin1Char(':'))) name.chop(1);
    // Removes each & not followed by another &: "&Port:" gives "Port", and "A&&B" gives "A&B".
    name.remove(QRegularExpression(QStringLiteral("&(?!&)")));
    return name.trimmed();
}

void onEdited(QLineEdit* field, QObject* context, std::function<void(const QString&)> edited)
{
    field->setProperty(shownTextProperty, field->text());
    QObject::connect(field, &QLineEdit::textChanged, context, [field, edited = std::move(edited)](const QString& text) {
        if (!field->isEnabled() || field->isReadOnly()) {
            // Blocked so that restoring the old text does not re-enter this slot.
            const QSignalBlocker block(field);
            field->setText(field->property(shownTextProperty).toString());
            return;
        }
        field->setProperty(shownTextProperty, text);
        edited(text);
    });
}

void showText(QLineEdit* field, const QString& text)
{
    field->setProperty(shownTextProperty, text);
    if (field->text() == text) return;
    const QSignalBlocker block(field);
    const int cursor = field->cursorPosition();
    field->setText(text);
    // The cursor is clamped to the new length: at 6 in "12.345", it ends at 3 after "1.2" is
    // shown.
    field->setCursorPosition(std::min(cursor, static_cast<int>(text.size())));
}

}  // namespace quorvel::ui
