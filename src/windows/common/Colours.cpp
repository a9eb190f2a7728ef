/*
 * Defines the application's named colours and small styling helpers. Most colours are written as
 * sRGB fractions and converted by srgb, and each notice set bundles three of them. The helpers
 * apply colour either through a widget's palette (text colour) or through a style sheet
 * (destructive buttons, rounded boxes).
 */
#include "windows/common/Colours.h"

#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QWidget>

namespace quorvel::ui {

namespace {

// The layout gives colours as sRGB components from 0 to 1.
constexpr QColor srgb(double red, double green, double blue)
{
    // Rounds to the nearest integer: 0.78 × 255 = 198.9 gives 199.
    return QColor(qRound(red * 255), qRound(green * 255), qRound(blue * 255));
}

}  // namespace

QColor errorRed()
{
    return srgb(0.78, 0.16, 0.17);
}
QColor warningRed()
{
    return srgb(0.82, 0.18, 0.18);
}
QColor successGreen()
{
    return srgb(0.18, 0.49, 0.2);
}
QColor infoBlue()
{
    return srgb(0.08, 0.4, 0.75);
}
QColor accentBlue()
{
    return srgb(0.10, 0.42, 0.78);
}
QColor runningGreen()
{
    return QColor(52, 199, 89);
}
QColor brandBlue()
{
    return QColor(31, 73, 125);
}

QColor secondaryColour(const QPalette& palette)
{
    // The active group's placeholder colour, so secondary text follows the palette's theme.
    return palette.color(QPalette::Active, QPalette::PlaceholderText);
}

QString secondaryColourStyle(const QPalette& palette)
{
    // HexArgb keeps alpha, giving text of the form "#AARRGGBB".
    return QStringLiteral("color: %1;").arg(secondaryColour(palette).name(QColor::HexArgb));
}

QColor outlineGrey(double opacity)
{
    // opacity is a fraction: 0.5 gives alpha qRound(127.5) = 128.
    return QColor(128, 128, 128, qRound(opacity * 255));
}

NoticeColours blueNotice()
{
    return {infoBlue(), srgb(0.89, 0.95, 1.00), srgb(0.47, 0.69, 0.92)};
}

NoticeColours amberNotice()
{
    return {srgb(0.76, 0.50, 0.05), srgb(1.00, 0.97, 0.86), srgb(0.95, 0.82, 0.40)};
}

NoticeColours redNotice()
{
    return {warningRed(), srgb(1.00, 0.93, 0.93), srgb(0.95, 0.55, 0.55)};
}

NoticeColours loggingBanner()
{
    return {warningRed(), srgb(1.0, 0.92, 0.93), srgb(1.0, 0.8, 0.82)};
}

QString styleSheetColour(const QColor& colour)
{
    // Opaque colours are written as #RRGGBB; any others are written as #AARRGGBB so that alpha is
    // kept.
    return colour.name(colour.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb);
}

void setTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    // Returns early when both text roles already match, so no palette change is applied again.
    if (palette.color(QPalette::WindowText) == colour && palette.color(QPalette::Text) == colour) return;
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

void makeSecondary(QWidget* widget)
{
    // Reads the widget's own palette, so the result is that widget's placeholder colour.
    setTextColour(widget, secondaryColour(widget->palette()));
}

void setErrorStyle(QLabel* label, bool error)
{
    // Outside an error, the label returns to the secondary colour, not the default text colour.
    setTextColour(label, error ? errorRed() : secondaryColour(label->palette()));
}

void setFontWeight(QWidget* widget, QFont::Weight weight)
{
    QFont font = widget->font();
    font.setWeight(weight);
    widget->setFont(font);
}

void makeDestructive(QPushButton* button)
{
    // Only while enabled: a disabled destructive button looks like every disabled button.
    button->setStyleSheet(QStringLiteral("QPushButton:enabled { color: %1; }").arg(styleSheetColour(errorRed())));
}

void setRoundedBox(QWidget* widget, const QColor& fill, const QColor& border, const QMargins& padding)
{
    // By object name, so the rule does not reach the widget's children.
    if (widget->objectName().isEmpty()) widget->setObjectName(QStringLiteral("roundedBox"));
    // The rule sits in the widget's own style sheet, and only a widget with that object name
    // matches the selector.
    QString rule = QStringLiteral("#%1 { ").arg(widget->objectName());
    if (fill.isValid()) rule += QStringLiteral("background: %1; ").arg(styleSheetColour(fill));
    rule += QStringLiteral("border: 1px solid %1; border-radius: 4px; ").arg(styleSheetColour(border));
    // isNull holds when all four margins are zero, and then no padding is written. The values go
    // in top, right, bottom, left order.
    if (!padding.isNull())
        rule += QStringLiteral("padding: %1px %2px %3px %4px; ")
                    .arg(padding.top())
                    .arg(padding.right())
                    .arg(padding.bottom())
                    .arg(padding.left());
    widget->setStyleSheet(rule + QLatin1Char('}'));
}

}  // namespace quorvel::ui
