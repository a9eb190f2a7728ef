// The series of a plot are drawn into a canvas: an image of the plot area with one pixel
// column per screen pixel, kept between frames by whoever draws it (an OpenGL texture for
// the chart view). A strip chart scrolls by less than a pixel a frame and changes only at
// its newest end, so a frame normally redraws the last few columns of the canvas and the
// plot shows the rest as it was; a change of scale, size or data redraws it all.
//
// Columns are absolute: column k holds the x range [k, k + 1) * dx, so a column keeps its
// content while the axis scrolls, and lives in texel column k mod ringWidth of the canvas
// image (a ring, as wide as a power of two). Each series is reduced per column to its
// lowest and highest value, in the order they came, at the column's centre; consecutive
// columns are joined unless a non-finite value lies between them, which is a gap.
//
// No OpenGL here: the plot fills a CanvasUpdate per frame; the renderer applies it.
#pragma once

#include "imgui.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::plot {

// Line segments in canvas pixels: x counts columns from the update's first column (its
// left edge is 0, so a column's centre is k - firstColumn + 0.5), y rows from the top.
struct LineGeometry {
    std::vector<ImVec2> vertices;
    std::vector<std::uint32_t> indices;  // two per segment
    void clear()
    {
        vertices.clear();
        indices.clear();
    }
};

// How samples land in the canvas.
struct ColumnMapping {
    double columnsPerX = 1;         // 1 / dx
    std::int64_t originColumn = 0;  // the column whose left edge is vertex x 0
    double yTop = 1;                // the value at row 0
    double rowsPerY = 1;            // rows per unit of y, downwards
    float rowLimit = 1e5f;          // rows are kept within +-rowLimit, so far-off values stay finite

    std::int64_t column(double x) const;
};

// The strided series of PlotLine: element i at byte ((offset + i) mod count) * stride.
struct SeriesData {
    const double* xs = nullptr;
    const double* ys = nullptr;
    int count = 0;
    int offset = 0;
    int stride = sizeof(double);

    double x(int i) const;
    double y(int i) const;
};

// Appends the reduced line of elements [first, count) of `series` to `out`: per stretch
// of consecutive elements in one column, the lowest and the highest value (one vertex
// when they are the same element), joined to the previous stretch unless a non-finite x
// or y lies between. Works for any order of x; sorted x gives one stretch per column.
void ReduceToColumns(const SeriesData& series, int first, const ColumnMapping& mapping, LineGeometry& out);

// The first element whose column is at least `column`, for x sorted ascending.
int FirstIndexAtColumn(const SeriesData& series, const ColumnMapping& mapping, std::int64_t column);

// What one frame asks the renderer to draw into the canvas image.
struct CanvasUpdate {
    int width = 0;  // canvas pixels: the plot area in framebuffer pixels
    int height = 0;
    int ringWidth = 0;  // width of the canvas image, a power of two > width
    bool redrawAll = true;
    // Clear the columns [firstColumn, lastColumn] to transparent, then draw the batches
    // clipped to them; every other column keeps what it shows.
    std::int64_t firstColumn = 0;
    std::int64_t lastColumn = -1;
    LineGeometry geometry;
    struct Batch {
        ImVec4 colour;
        int firstIndex = 0;
        int indexCount = 0;
    };
    std::vector<Batch> batches;  // one per series, in drawing order

    // Where the plot shows the canvas: the screen rectangle (logical pixels) and the
    // fractional column at its left edge (x axis minimum / dx).
    ImVec2 screenMin, screenMax;
    double leftEdgeColumn = 0;
    float pixelScale = 1;  // framebuffer pixels per logical pixel

    // Columns [firstColumn, lastColumn] live in texels firstColumn mod ringWidth onwards, in
    // two pieces when they run past the image's end; each piece is cleared and drawn clipped
    // to itself, its geometry moved right by `shift` texels. A piece of no width is unused.
    struct RingPiece {
        long long texel, width, shift;
    };
    std::array<RingPiece, 2> ringPieces() const
    {
        const long long ring = ringWidth;
        const long long columns = std::min<long long>(lastColumn - firstColumn + 1, ring);
        const long long start = ((firstColumn % ring) + ring) % ring;
        return {{{start, std::min(columns, ring - start), start},
                 {0, std::max(0LL, start + columns - ring), start - ring}}};
    }
};

class SeriesCanvas {
public:
    // The texture the canvas is shown through, set by the renderer; without one the plot
    // still fills updates but shows nothing of the series.
    ImTextureID texture = nullptr;

    // Which bands of rows hold any line, per column of the canvas image (bit b: rows
    // [b, b + 1) * inkBandRows); the plot shows only those parts of the image, as showing it
    // costs a software renderer per pixel.
    std::uint64_t inkBands(std::int64_t column) const;
    int inkBandRows() const { return m_inkBandRows; }

    // The update the last plot built, and whether the renderer has yet to apply it.
    const CanvasUpdate& update() const { return m_update; }
    bool pending() const { return m_valid && !m_drawn && m_update.width > 0; }
    // The renderer applied the last update. An update that was never applied makes the next
    // frame redraw everything.
    void markDrawn() { m_drawn = true; }
    // The canvas image was lost (a new GL context, say): the next frame redraws everything.
    void invalidate() { m_valid = false; }

private:
    friend struct CanvasBuilder;

    CanvasUpdate m_update;
    bool m_valid = false;
    bool m_drawn = false;
    // What the last update drew, to tell whether this frame can add to it.
    struct SeriesKey {
        std::string label;
        ImU32 colour = 0;
        int yAxis = 0;
        bool operator==(const SeriesKey&) const = default;
    };
    std::string m_plotId;
    bool m_appendOnly = false;
    std::uint64_t m_revision = 0;
    double m_columnsPerX = 0;
    double m_yLimits[2][2] = {};
    std::vector<SeriesKey> m_series;
    std::vector<double> m_firstX;  // per series: x of its oldest sample (NaN: none)
    double m_maxX = 0;
    bool m_hasMaxX = false;
    std::int64_t m_firstVisible = 0;
    std::int64_t m_lastVisible = -1;
    std::vector<std::uint64_t> m_ink;  // ringWidth entries, by column mod ringWidth
    int m_inkBandRows = 1;
};

}  // namespace quorvel::plot
