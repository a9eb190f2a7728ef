// Text sizes of every window.
//
// The layout's type sizes were chosen for a toolkit whose body text is 13 points and where a
// point is a pixel. Here the body text is the desktop's (often 9 to 11 points, a point being
// 4/3 pixel), so taken literally a 26-point value would tower over its caption. Every size
// goes through layoutFont(), which keeps the layout's proportions to the body text and
// follows the user's chosen font size.
#pragma once

// The secondary colour and its helpers moved to the palette; windows that take them from
// here still find them.
#include "windows/common/Colours.h"

#include <QFont>

namespace quorvel::ui {

inline constexpr double layoutBodyPoints = 13.0;

// The layout's named text styles, by their sizes in layout points.
enum class TextStyle { body, callout, caption, title2 };
double layoutPoints(TextStyle style);

// This toolkit's point size for a size given in layout points.
double fontPointSize(double layoutPoints);
// The application font (or, monospaced, the system fixed font) at a layout size.
QFont layoutFont(double layoutPoints, QFont::Weight weight = QFont::Normal);
QFont layoutFont(TextStyle style, QFont::Weight weight = QFont::Normal);
QFont monospacedFont(double layoutPoints, QFont::Weight weight = QFont::Normal);

}  // namespace quorvel::ui
