#include "windows/common/ElidingComboBox.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace quorvel::ui {

QString elidedRowText(const QString& text, const QFontMetrics& metrics, int width)
{
    if (metrics.horizontalAdvance(text) <= width) return text;
    static const QString separator = QStringLiteral(" | ");
    const qsizetype lastField = text.lastIndexOf(separator);
    if (lastField < 0) return metrics.elidedText(text, Qt::ElideMiddle, width);
    const QString head = text.left(lastField + separator.size());
    const int room = width - metrics.horizontalAdvance(head);
    if (room >= metrics.horizontalAdvance(QChar(0x2026))) {
        const QString tail = metrics.elidedText(text.mid(head.size()), Qt::ElideLeft, room);
        if (!tail.isEmpty()) return head + tail;
    }
    // No room for the last field at all: the fields before it, whole if they fit (a serial
    // number that ends in an ellipsis would look cut), else as much of their start as fits.
    const QString fields = text.left(lastField);
    if (metrics.horizontalAdvance(fields) <= width) return fields;
    return metrics.elidedText(fields, Qt::ElideRight, width);
}

ElidingComboBox::ElidingComboBox(QWidget* parent) : QComboBox(parent)
{
    view()->setTextElideMode(Qt::ElideMiddle);
    connect(this, &QComboBox::currentTextChanged, this, [this](const QString& text) { setToolTip(text); });
}

bool ElidingComboBox::event(QEvent* event)
{
    // The owners change the current row under a signal blocker, which the tooltip's own
    // update does not see; the tooltip shown is always the row shown.
    if (event->type() == QEvent::ToolTip && toolTip() != currentText()) setToolTip(currentText());
    return QComboBox::event(event);
}

void ElidingComboBox::addRow(const QString& text, const QVariant& value)
{
    addItem(text, value);
    setItemData(count() - 1, text, Qt::ToolTipRole);
}

QRect ElidingComboBox::textRect() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The style draws the label one pixel inside the edit field on each side.
    return style()
        ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this)
        .adjusted(1, 0, -1, 0);
}

QString ElidingComboBox::shownText() const
{
    return elidedRowText(currentText(), fontMetrics(), textRect().width());
}

void ElidingComboBox::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    if (!isEditable()) option.currentText = shownText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

}  // namespace quorvel::ui
