/*
 * Gives each named text style its size in layout points. It scales layout points by the ratio of
 * the application font's real point size to the 13-point layout body. It builds the application
 * font, or the system fixed font, at that scaled size and a given weight.
 */
#include "windows/common/TextStyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>

namespace quorvel::ui {

double layoutPoints(TextStyle style)
{
    switch (style) {
    case TextStyle::callout: return 12.0;
    case TextStyle::caption: return 10.0;
    case TextStyle::title2: return 17.0;
    case TextStyle::body: break;
    }
    // body, and any value not listed above, falls through to the body size.
    return layoutBodyPoints;
}

double fontPointSize(double layoutPoints)
{
    // QFontInfo resolves a font given in pixels as well.
    const double body = QFontInfo(QApplication::font()).pointSizeF();
    // With a 10-point desktop body, title2's 17 layout points become 17 × 10 / 13 ≈ 13.1 points,
    // and body text maps back to exactly 10.
    return layoutPoints * body / layoutBodyPoints;
}

QFont layoutFont(double layoutPoints, QFont::Weight weight)
{
    QFont font = QApplication::font();
    font.setPointSizeF(fontPointSize(layoutPoints));
    font.setWeight(weight);
    return font;
}

QFont layoutFont(TextStyle style, QFont::Weight weight)
{
    return layoutFont(layoutPoints(style), weight);
}

QFont monospacedFont(double layoutPoints, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(fontPointSize(layoutPoints));
    font.setWeight(weight);
    return font;
}

}  // namespace quorvel::ui
