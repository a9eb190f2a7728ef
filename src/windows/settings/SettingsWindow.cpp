/*
 * Shows the CSV delimiter preference as exclusive radio buttons above a Close button. It keeps no
 * copy of the choice: a click writes the option to the preference, and the checked button is then
 * re-read from it, as also happens at construction and on every show.
 */
#include "windows/settings/SettingsWindow.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace quorvel {

SettingsWindow::SettingsWindow(CSVDelimiterPreference& preference, QWidget* parent)
    : QWidget(parent), m_preference(preference)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    setMinimumWidth(340);

    auto* group = new QGroupBox(QStringLiteral("CSV Logging Options"));
    auto* row = new QHBoxLayout(group);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(14);
    auto* caption = new QLabel(QStringLiteral("Delimiter:"));
    caption->setFixedWidth(70);
    caption->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(caption, 0, Qt::AlignTop);
    auto* choices = new QVBoxLayout;
    // The group is exclusive by default, so checking one button in showStoredDelimiter unchecks
    // the other.
    auto* buttons = new QButtonGroup(this);
    for (const CSVDelimiterOption option : allCSVDelimiterOptions) {
        auto* button = new QRadioButton(QString::fromLatin1(label(option)));
        buttons->addButton(button);
        choices->addWidget(button);
        m_buttons[option] = button;
        // clicked fires only on user action, not on setChecked, so showing the stored value never
        // writes back to the preference.
        connect(button, &QRadioButton::clicked, this, [this, option] { setSelectedDelimiter(option); });
    }
    row->addLayout(choices);
    row->addStretch();
    column->addWidget(group);

    auto* closeRow = new QHBoxLayout;
    closeRow->addStretch();
    m_close = new QPushButton(QStringLiteral("Close"));
    m_close->setDefault(true);
    // window() closes the top-level window that holds this widget, even when the widget is
    // embedded in another.
    connect(m_close, &QPushButton::clicked, this, [this] { window()->close(); });
    closeRow->addWidget(m_close);
    column->addLayout(closeRow);
    column->addStretch();
    showStoredDelimiter();
}

SettingsWindow::~SettingsWindow() = default;

CSVDelimiterOption SettingsWindow::selectedDelimiter() const
{
    return m_preference.value();
}

void SettingsWindow::setSelectedDelimiter(CSVDelimiterOption option)
{
    // Re-reading after the write makes the buttons show whatever value() returns, not just the
    // clicked option.
    m_preference.setValue(option);
    showStoredDelimiter();
}

void SettingsWindow::showEvent(QShowEvent* event)
{
    // Picks up any change made to the preference elsewhere while hidden.
    showStoredDelimiter();
    QWidget::showEvent(event);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event)
{
    // Main Return and keypad Enter both act as Close; other keys go on to QWidget.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        m_close->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsWindow::showStoredDelimiter()
{
    m_buttons.at(selectedDelimiter())->setChecked(true);
}

}  // namespace quorvel
