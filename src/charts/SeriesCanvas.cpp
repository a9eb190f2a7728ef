/*
 * Turns strided sample series into per-column line geometry and fills the canvas update the
 * renderer applies each frame. CanvasBuilder::build sizes the canvas from the plot rectangle and x
 * span, compares this frame's inputs with the state the last build stored in the SeriesCanvas, and
 * picks the leftmost column to redraw, which is either the first visible one or only the newest
 * few. For each series it runs ReduceToColumns from a sample found with FirstIndexAtColumn, making
 * one batch of indices per series. markInk then records which row bands hold lines, and the state
 * is stored for the next frame's comparison.
 */
#include "charts/SeriesCanvas.h"
#include "charts/SeriesCanvasBuilder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvel::plot {

namespace {

// floor() of a value known to fit the integer, without a library call.
std::int64_t floorToInt(double v)
{
    // Truncation moves negatives up, so one is taken off there: -2.5 truncates to -2, which
    // exceeds -2.5, giving -3.
    auto k = static_cast<std::int64_t>(v);
    return k - (static_cast<double>(k) > v ? 1 : 0);
}

// Positions beyond this many columns are treated like non-finite ones; they cannot be
// shown and would not fit the integer.
constexpr double columnLimit = 1e15;

bool finite(double v)
{
    return std::isfinite(v);
}

// Element i of a strided ring that starts at `offset`.
double ringElement(const double* base, const SeriesData& series, int i)
{
    // Wraps only once, so offset + i must stay below 2 * count: count 10, offset 7, i 5 gives slot
    // 12, then 2.
    int slot = series.offset + i;
    slot -= slot >= series.count ? series.count : 0;
    double v;
    // Copied byte-wise, so any stride is read without alignment or aliasing trouble.
    std::memcpy(&v,
                reinterpret_cast<const unsigned char*>(base) +
                    static_cast<std::size_t>(slot) * static_cast<std::size_t>(series.stride),
                sizeof v);
    return v;
}

}  // namespace

std::int64_t ColumnMapping::column(double x) const
{
    // With columnsPerX 10, x 2.37 lands at 23.7, column 23.
    return floorToInt(x * columnsPerX);
}

double SeriesData::x(int i) const
{
    return ringElement(xs, *this, i);
}

double SeriesData::y(int i) const
{
    return ringElement(ys, *this, i);
}

void ReduceToColumns(const SeriesData& series, int first, const ColumnMapping& m, LineGeometry& out)
{
    // Empty or missing data appends nothing; a negative start is read from element 0.
    if (!series.xs || !series.ys || series.count <= 0) return;
    first = std::max(first, 0);
    const auto rowOf = [&m](double y) {
        // Rows grow downwards from yTop: yTop 10, rowsPerY 5, y 8 gives row 10.
        const double row = (m.yTop - y) * m.rowsPerY;
        return static_cast<float>(std::clamp(row, -static_cast<double>(m.rowLimit), static_cast<double>(m.rowLimit)));
    };

    // loN and hiN keep the sample order of the extremes, so the line passes them in the order they
    // came.
    struct Group {
        std::int64_t column = 0;
        double loY = 0, hiY = 0;
        int loN = 0, hiN = 0;
        bool joined = false;  // to the previous group's last vertex
    };
    Group g;
    bool open = false;
    bool gap = true;  // nothing before `first` is joined to
    std::int64_t lastVertex = -1;

    const auto emit = [&] {
        // Column centre relative to the origin column: column 25 with origin 20 gives x 5.5.
        const float vx = static_cast<float>(g.column - m.originColumn) + 0.5f;
        // The extreme that came first is emitted first, so the join from the previous column
        // reaches it; on a tie only one vertex is made.
        const bool lowFirst = g.loN <= g.hiN;
        const auto a = static_cast<std::uint32_t>(out.vertices.size());
        out.vertices.push_back(ImVec2(vx, rowOf(lowFirst ? g.loY : g.hiY)));
        if (g.joined) {
            out.indices.push_back(static_cast<std::uint32_t>(lastVertex));
            out.indices.push_back(a);
        }
        lastVertex = a;
        // Both extremes get a vertical segment, and the later one becomes the vertex the next
        // column joins from.
        if (g.loN != g.hiN) {
            const auto b = static_cast<std::uint32_t>(out.vertices.size());
            out.vertices.push_back(ImVec2(vx, rowOf(lowFirst ? g.hiY : g.loY)));
            out.indices.push_back(a);
            out.indices.push_back(b);
            lastVertex = b;
        }
    };

    for (int n = first; n < series.count; ++n) {
        const double y = series.y(n);
        const double cx = series.x(n) * m.columnsPerX;
        // A non-finite or far-off sample closes the open column and breaks the line, so the next
        // column is not joined across it.
        if (!(finite(y) && finite(cx) && std::fabs(cx) < columnLimit)) {
            if (open) emit();
            open = false;
            gap = true;
            continue;
        }
        const std::int64_t column = floorToInt(cx);
        // Another sample in the open column only widens its range.
        if (open && column == g.column) {
            if (y < g.loY) {
                g.loY = y;
                g.loN = n;
            }
            if (y > g.hiY) {
                g.hiY = y;
                g.hiN = n;
            }
            continue;
        }
        if (open) emit();
        // A new column joins the last vertex only when no gap came since and a vertex exists.
        g = Group{column, y, y, n, n, !gap && lastVertex >= 0};
        open = true;
        gap = false;
    }
    if (open) emit();
}

int FirstIndexAtColumn(const SeriesData& series, const ColumnMapping& m, std::int64_t column)
{
    // Binary search over a predicate that must flip once, hence sorted x; non-finite x counts as
    // left of every column, x at or past columnLimit as right. Returns count when no element
    // qualifies.
    int lo = 0, hi = series.count;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        const double cx = series.x(mid) * m.columnsPerX;
        if (finite(cx) && cx >= -columnLimit && (cx >= columnLimit || floorToInt(cx) >= column))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// ---------------------------------------------------------------------------------------

namespace {

int ringWidthFor(int width)
{
    // The smallest power of two from 64 up that exceeds width + 1: width 800 gives 1024, width
    // 1023 gives 2048.
    int ring = 64;
    while (ring < width + 2)
        ring *= 2;
    return ring;
}

bool finiteSample(const SeriesData& s, int i)
{
    return finite(s.y(i)) && finite(s.x(i));
}

}  // namespace

std::uint64_t SeriesCanvas::inkBands(std::int64_t column) const
{
    // No ink recorded yet reads as empty.
    if (m_ink.empty()) return 0;
    const auto ring = static_cast<std::int64_t>(m_ink.size());
    // Positive remainder for negative columns: column -3 in a ring of 64 is slot 61.
    return m_ink[static_cast<std::size_t>(((column % ring) + ring) % ring)];
}

// Clears the ink of the update's columns and marks the rows its segments cover there.
void CanvasBuilder::markInk(SeriesCanvas& canvas, const CanvasUpdate& u)
{
    const auto ring = static_cast<std::int64_t>(u.ringWidth);
    if (canvas.m_ink.size() != static_cast<std::size_t>(ring) || u.redrawAll)
        canvas.m_ink.assign(static_cast<std::size_t>(ring), 0);
    // At most 64 bands, one per bit: height 600 gives 10 rows per band.
    canvas.m_inkBandRows = std::max(1, (u.height + 63) / 64);
    const int bandRows = canvas.m_inkBandRows;
    const auto slot = [ring](std::int64_t column) { return static_cast<std::size_t>(((column % ring) + ring) % ring); };
    // Capped at one ring, so a wide update never clears a slot twice.
    for (std::int64_t k = u.firstColumn; k <= u.lastColumn && k < u.firstColumn + ring; ++k)
        canvas.m_ink[slot(k)] = 0;
    const auto& g = u.geometry;
    for (std::size_t i = 0; i + 1 < g.indices.size(); i += 2) {
        const ImVec2 a = g.vertices[g.indices[i]], b = g.vertices[g.indices[i + 1]];
        const float top = std::clamp(std::min(a.y, b.y), 0.0f, static_cast<float>(u.height - 1));
        const float bottom = std::clamp(std::max(a.y, b.y), 0.0f, static_cast<float>(u.height - 1));
        // Bands b0 to b1 inclusive: b0 2, b1 4 gives (31 & ~3), bits 2 to 4; b1 of 63 or more
        // takes every bit from b0 up.
        const int b0 = static_cast<int>(top) / bandRows, b1 = static_cast<int>(bottom) / bandRows;
        const std::uint64_t bands = (b1 >= 63 ? ~0ULL : (2ULL << b1) - 1) & ~((1ULL << b0) - 1);
        // Columns of the segment within the update, counted from its first column.
        const auto from = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(std::min(a.x, b.x))), 0);
        // Limited to the update's columns and one ring.
        const auto to = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(std::max(a.x, b.x))),
                                               std::min(u.lastColumn - u.firstColumn, ring - 1));
        for (std::int64_t k = from; k <= to; ++k)
            canvas.m_ink[slot(u.firstColumn + k)] |= bands;
    }
}

void CanvasBuilder::build(SeriesCanvas& canvas, const Input& in)
{
    CanvasUpdate& u = canvas.m_update;
    // A non-positive scale counts as 1.
    const float scale = in.pixelScale > 0 ? in.pixelScale : 1.0f;
    const float x0 = std::round(in.plotMin.x * scale), x1 = std::round(in.plotMax.x * scale);
    const float y0 = std::round(in.plotMin.y * scale), y1 = std::round(in.plotMax.y * scale);
    const int width = static_cast<int>(x1 - x0), height = static_cast<int>(y1 - y0);
    const double span = in.xMax - in.xMin;
    u.geometry.clear();
    u.batches.clear();
    // Nothing drawable: the canvas is marked invalid, so the next drawable frame redraws
    // everything.
    if (width < 1 || height < 1 || !(span > 0) || !finite(span)) {
        u.width = u.height = 0;
        canvas.m_valid = false;
        return;
    }

    const bool wasDrawn = canvas.m_valid && canvas.m_drawn;
    const int ringWidth = ringWidthFor(width);
    double columnsPerX = width / span;
    // The span of a scrolling axis is (latest - (latest - 30)): equal to the last frame's up
    // to a rounding error, which must not count as a new scale.
    if (wasDrawn && std::fabs(columnsPerX - canvas.m_columnsPerX) <= 1e-9 * columnsPerX)
        columnsPerX = canvas.m_columnsPerX;
    const double leftEdge = in.xMin * columnsPerX;
    // Too far along the axis for integer columns: treated like no room to draw.
    if (!finite(leftEdge) || std::fabs(leftEdge) > columnLimit) {
        u.width = u.height = 0;
        canvas.m_valid = false;
        return;
    }
    // The columns whose texels some screen pixel's centre shows.
    const std::int64_t firstVisible = floorToInt(leftEdge + 0.5);
    const std::int64_t lastVisible = floorToInt(leftEdge + width - 0.5);

    std::vector<SeriesCanvas::SeriesKey> keys;
    keys.reserve(in.series.size());
    for (const CanvasBuilder::Series& s : in.series)
        keys.push_back({s.label, s.colourU32, s.yAxis});

    ColumnMapping base;
    base.columnsPerX = columnsPerX;

    std::vector<double> firstX;
    firstX.reserve(in.series.size());
    for (const CanvasBuilder::Series& s : in.series)
        firstX.push_back(s.data.count > 0 ? s.data.x(0) : std::numeric_limits<double>::quiet_NaN());

    double maxX = 0;
    bool hasMaxX = false;
    // Under the append-only promise, the newest finite x of each series, taken from its end; the
    // largest over all series.
    if (in.appendOnly) {
        for (const CanvasBuilder::Series& s : in.series) {
            for (int i = s.data.count - 1; i >= 0; --i) {
                const double x = s.data.x(i);
                if (finite(x)) {
                    maxX = hasMaxX ? std::max(maxX, x) : x;
                    hasMaxX = true;
                    break;
                }
            }
        }
    }

    const bool sameLimits = std::equal(&in.yLimits[0][0], &in.yLimits[0][0] + 4, &canvas.m_yLimits[0][0]);
    // Adding to the last frame needs the same plot, promise, size, scale, y limits and series,
    // data that only grew, and a view that did not move left.
    bool incremental = wasDrawn && in.appendOnly && canvas.m_appendOnly && in.revision == canvas.m_revision &&
                       in.plotId == canvas.m_plotId && width == u.width && height == u.height &&
                       ringWidth == u.ringWidth && columnsPerX == canvas.m_columnsPerX && sameLimits &&
                       keys == canvas.m_series && canvas.m_hasMaxX && hasMaxX && maxX >= canvas.m_maxX &&
                       firstVisible >= canvas.m_firstVisible && lastVisible >= canvas.m_lastVisible;
    // Old samples dropped at the front take the line that ran from them with them; that
    // shows only when the oldest sample left is in view (sparse data), and then the left
    // end changes too.
    bool frontInView = false;
    if (incremental) {
        for (std::size_t i = 0; i < firstX.size(); ++i) {
            // A series that had no oldest sample before does not count as changed here.
            const bool changed = !(firstX[i] == canvas.m_firstX[i]) && !std::isnan(canvas.m_firstX[i]);
            if (changed && finite(firstX[i]) && base.column(firstX[i]) >= firstVisible) frontInView = true;
        }
    }
    incremental = incremental && !frontInView;

    std::int64_t first = firstVisible;
    if (incremental) {
        // Samples right of the last frame's newest one are new; the column holding that one
        // changes, and so does every line that joins a column before it to one after.
        const std::int64_t changed = base.column(canvas.m_maxX);
        // Redraw from the column of the last frame's newest sample, or from the first column not
        // visible last frame when that comes earlier.
        first = std::min(changed, canvas.m_lastVisible + 1);
        for (const CanvasBuilder::Series& s : in.series) {
            const int at = FirstIndexAtColumn(s.data, base, changed);
            // The segment from the last finite sample before that column runs into it, so its own
            // column is redrawn as well.
            if (at > 0 && at < s.data.count && finiteSample(s.data, at - 1))
                first = std::min(first, base.column(s.data.x(at - 1)));
        }
        first = std::max(first, firstVisible);
    }
    // The redrawn range is never empty.
    const std::int64_t last = std::max(lastVisible, first);

    for (const CanvasBuilder::Series& s : in.series) {
        ColumnMapping m = base;
        m.originColumn = first;
        const double yMin = in.yLimits[s.yAxis][0], yMax = in.yLimits[s.yAxis][1];
        m.yTop = yMax;
        // Height 300 over limits 0 to 60 gives 5 rows per unit.
        m.rowsPerY = height / (yMax - yMin);
        int start = 0;
        if (in.appendOnly) {
            // Sorted: skip what lies left of the redrawn columns, but keep the column of the
            // last point before them, whose line runs into them.
            start = FirstIndexAtColumn(s.data, m, first);
            if (start > 0 && finiteSample(s.data, start - 1))
                start = FirstIndexAtColumn(s.data, m, m.column(s.data.x(start - 1)));
        }
        CanvasUpdate::Batch batch;
        batch.colour = s.colour;
        batch.firstIndex = static_cast<int>(u.geometry.indices.size());
        // Each batch covers the indices its series appended.
        ReduceToColumns(s.data, start, m, u.geometry);
        batch.indexCount = static_cast<int>(u.geometry.indices.size()) - batch.firstIndex;
        u.batches.push_back(batch);
    }

    u.width = width;
    u.height = height;
    u.ringWidth = ringWidth;
    u.redrawAll = !incremental;
    u.firstColumn = first;
    u.lastColumn = last;
    u.screenMin = ImVec2(x0 / scale, y0 / scale);
    u.screenMax = ImVec2(x1 / scale, y1 / scale);
    u.leftEdgeColumn = leftEdge;
    u.pixelScale = scale;
    // Runs after the update is filled, as it reads width, height, ring and columns from it.
    markInk(canvas, u);

    canvas.m_valid = true;
    // Not drawn until the renderer calls markDrawn; a frame built before then finds wasDrawn false
    // and redraws all.
    canvas.m_drawn = false;
    canvas.m_plotId = in.plotId;
    canvas.m_appendOnly = in.appendOnly;
    canvas.m_revision = in.revision;
    canvas.m_columnsPerX = columnsPerX;
    std::copy(&in.yLimits[0][0], &in.yLimits[0][0] + 4, &canvas.m_yLimits[0][0]);
    canvas.m_series = std::move(keys);
    canvas.m_firstX = std::move(firstX);
    canvas.m_maxX = maxX;
    canvas.m_hasMaxX = hasMaxX;
    canvas.m_firstVisible = firstVisible;
    canvas.m_lastVisible = lastVisible;
}

}  // namespace quorvel::plot
