// The colours of every window, and the few ways a window puts them on a widget.
//
// Each colour is named for what it tells the user, not for where it is drawn, so the same
// meaning has the same colour in every window. A window never spells a colour itself.
//
// Text colours go on the widget's palette rather than into a style sheet: a style sheet is
// parsed and the widget re-polished on every change, and a window that refreshes on every
// model change would do that many times a second. Boxes and destructive buttons still use
// style sheets, set once when the window is built.
#pragma once

#include <QColor>
#include <QFont>
#include <QMargins>
#include <QString>

class QLabel;
class QPalette;
class QPushButton;
class QWidget;

namespace quorvel::ui {

// An action failed or was refused, input is invalid, a value is out of range, a scanner is
// not factory calibrated; also the text of a button that destroys something.
QColor errorRed();
// Something blocks what the user wants to do: the red notice, the logging banner, "disconnect
// from TCP first", a firmware update on offer.
QColor warningRed();
// An action succeeded; a state is good.
QColor successGreen();
// Neutral news about an action.
QColor infoBlue();
// A value worth a second look: the newest firmware on offer.
QColor accentBlue();
// Something is running now: the logging light and its "Logging".
QColor runningGreen();
// The product's own colour, for titles.
QColor brandBlue();

// Secondary text: the grey of placeholder text. Style sheets here cannot name that palette
// role (an unknown role draws black), so style-sheet users take the colour from this.
QColor secondaryColour(const QPalette& palette);
QString secondaryColourStyle(const QPalette& palette);  // "color: #aarrggbb;"
// Mid grey seen through at `opacity` (0 to 1): the fill and outline of boxes that must read
// on light and dark backgrounds alike.
QColor outlineGrey(double opacity);

// A notice box: coloured text on a pale fill inside a rounded border.
struct NoticeColours {
    QColor text;
    QColor fill;
    QColor border;
    bool operator==(const NoticeColours&) const = default;
};
NoticeColours blueNotice();
NoticeColours amberNotice();
NoticeColours redNotice();
// The banner over a window whose settings logging has locked.
NoticeColours loggingBanner();

// "#rrggbb", or "#aarrggbb" when the colour is not opaque: for style sheets.
QString styleSheetColour(const QColor& colour);

// Draws the widget's text in `colour` (every state, disabled too). Does nothing when it
// already is, so a refresh may call it freely.
void setTextColour(QWidget* widget, const QColor& colour);
// Secondary text (see above).
void makeSecondary(QWidget* widget);
// A status line: red while it reports an error, else secondary.
void setErrorStyle(QLabel* label, bool error);
// Text in the widget's own font at another weight (semibold is QFont::DemiBold).
void setFontWeight(QWidget* widget, QFont::Weight weight);
// A button whose action destroys something: its text is red while it is enabled.
void makeDestructive(QPushButton* button);
// Draws the widget as a box with corners of radius 4, filled with `fill` (none when invalid)
// and outlined 1 wide in `border`, its content `padding` inside the outline. Only the widget
// itself is drawn so; its children keep their look. Set once: it is a style sheet.
void setRoundedBox(QWidget* widget, const QColor& fill, const QColor& border, const QMargins& padding = {});

}  // namespace quorvel::ui
