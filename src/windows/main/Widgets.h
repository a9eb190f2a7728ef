// Small pieces the main window's blocks share: setters that touch a widget only when its
// value differs (views re-read the whole view model on every change), naming for tests and
// assistive technology, the status dot and the busy indicator.
#pragma once

#include "windows/common/AccessibleControls.h"
#include "windows/common/TextStyle.h"

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QString>
#include <QWidget>

namespace quorvel::ui {

// sRGB 31/255, 73/255, 125/255: the brand colour.
inline const QColor vandrikBlue{31, 73, 125};

inline void setText(QLabel* label, const QString& text)
{
    if (label->text() != text) label->setText(text);
}
inline void setText(QAbstractButton* button, const QString& text)
{
    if (button->text() != text) button->setText(text);
}
// Leaves a field alone while it shows the text, so typing is never disturbed; the model's
// text is never reported back as an edit.
inline void setText(QLineEdit* field, const QString& text)
{
    showText(field, text);
}
inline void setEnabled(QWidget* widget, bool enabled)
{
    if (widget->testAttribute(Qt::WA_Disabled) == enabled) widget->setEnabled(enabled);
}
inline void setShown(QWidget* widget, bool shown)
{
    if (widget->isHidden() == shown) widget->setVisible(shown);
}
inline void setToolTip(QWidget* widget, const QString& text)
{
    if (widget->toolTip() != text) widget->setToolTip(text);
}

// Gives a control its object name and the accessible name of its label.
template <typename W>
W* named(W* widget, const char* objectName, const QString& accessibleName)
{
    widget->setObjectName(QString::fromLatin1(objectName));
    widget->setAccessibleName(accessibleName);
    return widget;
}

void makeSemibold(QWidget* widget);
// The caption text style, secondary.
void makeCaption(QWidget* widget, bool semibold = false);

// A filled circle, 12 x 12: green when on, else grey at half opacity.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(QWidget* parent = nullptr);
    void setOn(bool on);
    bool isOn() const { return m_on; }
    QSize sizeHint() const override { return {12, 12}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_on = false;
};

// A small indeterminate progress indicator.
QProgressBar* makeSpinner(QWidget* parent);

// One line of text that never widens the window. What does not fit is cut in the middle, so
// both what happened (the start) and why (the end) stay readable; text() and the tooltip
// keep the whole line.
class ElidedLineLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLineLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The text as drawn now.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace quorvel::ui
