/*
 * Paints the chart with QPainter, with the same layout formulas and plot-layer constants as
 * Plot.cpp. Each paint reads the mode and ranges under the data mutex, lays out the y axes before
 * the plot area and the x axis after it, and records what it drew in m_lastPaint. It then feeds
 * the ring's series to CanvasBuilder under the lock, applies the canvas's update to a persistent
 * image, and blits that image onto the plot area in up to two pieces. A timer calls update() only
 * while the view is live, unpaused and visible.
 */
#include "charts/PaintedChartView.h"

#include "charts/ChartData.h"
#include "charts/PlotAxes.h"
#include "charts/SeriesCanvasBuilder.h"
#include "charts/StripChartFrame.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

namespace quorvel {

namespace {

// The chart's light style: black text, the border at 30 % and the grid at 15 % of it; the
// legend's box nearly opaque white.
const QColor textColour(0, 0, 0);
const QColor gridColour(0, 0, 0, 38);
const QColor borderColour(0, 0, 0, 77);
const QColor legendColour(255, 255, 255, 250);
// About 30 frames a second: a chart painted on the CPU costs more per frame than the GL one.
constexpr int frameIntervalMs = 33;

// One axis as laid out for a paint: its range, title, ticks and widest tick label, which sets that
// side's margin.
struct Axis {
    double min = 0, max = 1;
    QString title;
    std::vector<plot::TickValue> ticks;
    double maxTickWidth = 0;
};

// The steady clock's epoch is unspecified, so only differences between these values mean anything.
double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QColor seriesColour(std::size_t i)
{
    // No bounds check: i must be a valid index into seriesColors.
    const ImVec4& c = seriesColors[i];
    return QColor::fromRgbF(c.x, c.y, c.z, c.w);
}

// Applies the canvas's pending update to its image, as the GL chart's renderer applies it
// to its texture: the update's columns (texel column k mod the ring's width) cleared, then
// its lines drawn clipped to them, in two pieces when they run past the image's end.
void applyCanvasUpdate(plot::SeriesCanvas& canvas, QImage& image, std::vector<QLineF>& lines)
{
    // Nothing pending leaves the image exactly as the previous frame left it.
    if (!canvas.pending()) return;
    const plot::CanvasUpdate& u = canvas.update();
    // The ring's width or height changed, for example on a resize or a new pixel ratio, so the old
    // texels no longer line up.
    if (image.width() != u.ringWidth || image.height() != u.height) {
        image = QImage(u.ringWidth, u.height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // A new image holds nothing of earlier frames.
        if (!u.redrawAll) canvas.invalidate();
    }
    // A new QPainter per update, so the clip and composition mode never carry over from an earlier
    // one.
    QPainter painter(&image);
    const auto& g = u.geometry;
    for (const auto& piece : u.ringPieces()) {
        if (piece.width <= 0) continue;
        const QRect clip(static_cast<int>(piece.texel), 0, static_cast<int>(piece.width), u.height);
        painter.setClipRect(clip);
        // Source mode makes the transparent fill replace the texels; under SourceOver a
        // transparent fill would leave them unchanged.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(clip, Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        // Shifts each vertex's x into this piece's texel columns; the clip keeps any ink from
        // spilling outside them.
        const auto shift = static_cast<double>(piece.shift);
        for (const plot::CanvasUpdate::Batch& batch : u.batches) {
            lines.clear();
            // Indices are taken in pairs, one segment per pair; the k + 1 test drops a trailing
            // odd index.
            for (int k = batch.firstIndex; k + 1 < batch.firstIndex + batch.indexCount; k += 2) {
                const ImVec2 a = g.vertices[g.indices[static_cast<std::size_t>(k)]];
                const ImVec2 b = g.vertices[g.indices[static_cast<std::size_t>(k) + 1]];
                lines.emplace_back(a.x + shift, a.y, b.x + shift, b.y);
            }
            // Width 0 is Qt's cosmetic pen: one device pixel wide whatever the transform.
            painter.setPen(QPen(QColor::fromRgbF(batch.colour.x, batch.colour.y, batch.colour.z, batch.colour.w), 0));
            painter.drawLines(lines.data(), static_cast<int>(lines.size()));
        }
    }
    // Only after every piece is drawn, so a later pending() check sees this update as done.
    canvas.markDrawn();
}

}  // namespace

PaintedChartView::PaintedChartView(ChartData& data, QWidget* parent) : QWidget(parent), m_data(data)
{
    // paintEvent fills the whole rect with white first, so Qt can skip erasing the background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_frameTimer.setInterval(frameIntervalMs);
    // qOverload picks the argument-less update slot; each timeout only schedules a paint.
    connect(&m_frameTimer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void PaintedChartView::setLive(bool live)
{
    m_live = live;
    updateFrameLoop();
    // Repaints once even when the loop stops, so a change to live is still shown.
    update();
}

void PaintedChartView::setRenderingPaused(bool paused)
{
    m_renderingPaused = paused;
    updateFrameLoop();
}

void PaintedChartView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    updateFrameLoop();
}

void PaintedChartView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    updateFrameLoop();
}

void PaintedChartView::updateFrameLoop()
{
    // All three conditions must hold; each setter and the show and hide events recheck them.
    if (m_live && !m_renderingPaused && isVisible()) {
        // QTimer::start on a running timer restarts it, which would push every pending frame back
        // by one interval.
        if (!m_frameTimer.isActive()) m_frameTimer.start();
    } else {
        m_frameTimer.stop();
    }
}

void PaintedChartView::paintEvent(QPaintEvent*)
{
    ChartData::FrameLimits limits;
    bool calibrated = false;
    {
        // Held only long enough to read the mode and the ranges for this moment.
        std::lock_guard lock(m_data.dataMutex);
        calibrated = m_data.showsCalibrated();
        limits = m_data.frameLimits(monotonicSeconds());
    }
    Axis x{limits.xMin, limits.xMax, QString::fromUtf8(chartTimeAxisTitle), {}, 0};
    Axis y1{
        limits.yMin, limits.yMax, QString::fromUtf8(calibrated ? chartAngleAxisTitle : chartPressureAxisTitle), {}, 0};
    Axis y2{limits.y2Min, limits.y2Max, QString::fromUtf8(chartVelocityAxisTitle), {}, 0};

    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    // The size the chart's Dear ImGui text has (its glue loads the desktop font so).
    QFont font = QGuiApplication::font();
    // QFontInfo gives the resolved pixel size even when the font was set in points; 11 px is the
    // floor.
    font.setPixelSize(std::max(QFontInfo(font).pixelSize(), 11));
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    const auto fontSize = static_cast<double>(font.pixelSize());
    const auto textWidth = [&](const QString& text) { return metrics.horizontalAdvance(text); };
    // Text whose top left corner is at (left, top), as the plot places it.
    const auto drawText = [&](double left, double top, const QString& text) {
        // QPainter::drawText places text by its baseline, so the ascent turns a top coordinate
        // into one.
        painter.drawText(QPointF(left, top + metrics.ascent()), text);
    };

    // Cleared first, so an early return below leaves an empty plotArea and disabled axes.
    m_lastPaint = Shown{};
    const QRectF frame =
        QRectF(rect()).adjusted(chartWindowPadding, chartWindowPadding, -chartWindowPadding, -chartWindowPadding);
    // The bottom keeps one row for tick labels and one for the axis title, each fontSize plus
    // labelGap high.
    const double top = frame.top() + plot::framePadding;
    const double bottom = frame.bottom() - plot::framePadding - fontSize - plot::labelGap  // tick labels
                          - (fontSize + plot::labelGap);                                   // axis title
    // Tick density depends on the axis's length in pixels. Y ticks are computed before the area's
    // width is known, because that width depends on their labels' widths.
    const auto computeTicks = [&](Axis& axis, double pixels, float spacing) {
        plot::ComputeTicks(axis.min, axis.max, static_cast<float>(pixels), spacing, axis.ticks);
        for (const plot::TickValue& tick : axis.ticks)
            axis.maxTickWidth = std::max(axis.maxTickWidth, textWidth(QString::fromLatin1(tick.text.data())));
    };
    computeTicks(y1, bottom - top, plot::yTickSpacing);
    if (calibrated) computeTicks(y2, bottom - top, plot::yTickSpacing);
    // Side margin: the widest tick label, a gap, a font-height column for the rotated title, and
    // another gap.
    const auto sideWidth = [&](const Axis& axis) {
        return axis.maxTickWidth + plot::labelGap + fontSize + plot::labelGap;
    };
    const double left = plot::framePadding + sideWidth(y1);
    // Without calibration there is no second axis, so the right margin is only the frame padding.
    const double right = plot::framePadding + (calibrated ? sideWidth(y2) : 0.0);
    const QRectF area(QPointF(frame.left() + left, top), QPointF(frame.right() - right, bottom));

    const auto summarise = [](const Axis& axis) {
        AxisShown shown{true, axis.min, axis.max, axis.title, {}};
        for (const plot::TickValue& tick : axis.ticks)
            shown.tickLabels.append(QString::fromLatin1(tick.text.data()));
        return shown;
    };
    // The white background is already painted; there is too little room for anything else.
    if (area.width() < 1 || area.height() < 1) return;
    computeTicks(x, area.width(), plot::xTickSpacing);
    m_lastPaint.plotArea = area.toRect();
    m_lastPaint.x = summarise(x);
    m_lastPaint.y1 = summarise(y1);
    if (calibrated) m_lastPaint.y2 = summarise(y2);

    const auto xToPixel = [&](double v) {
        // Linear map, rounded so lines fall on whole pixels: x 0 to 10 over an area at left 50 and
        // 200 wide puts 2.5 at 50 + 0.25 × 200 = 100.
        return std::round(area.left() + (v - x.min) / (x.max - x.min) * area.width());
    };
    const auto yToPixel = [&](const Axis& axis, double v) {
        // Inverted, because screen y grows downwards: axis.min maps to the area's bottom edge.
        return std::round(area.bottom() - (v - axis.min) / (axis.max - axis.min) * area.height());
    };
    for (const plot::TickValue& tick : x.ticks) {
        const double px = xToPixel(tick.value);
        painter.setPen(gridColour);
        painter.drawLine(QPointF(px, area.top()), QPointF(px, area.bottom()));
        painter.setPen(textColour);
        painter.drawLine(QPointF(px, area.bottom()), QPointF(px, area.bottom() - plot::tickLength));
        const QString label = QString::fromLatin1(tick.text.data());
        // Centred under its tick.
        drawText(px - textWidth(label) / 2, area.bottom() + plot::labelGap, label);
    }
    drawText(area.center().x() - textWidth(x.title) / 2, area.bottom() + plot::labelGap + fontSize + plot::labelGap,
             x.title);

    // Only the first axis draws horizontal grid lines; the second adds ticks and labels without a
    // second grid.
    const auto drawYAxis = [&](const Axis& axis, bool onRight, double sideEdge, bool grid) {
        const double edge = onRight ? area.right() : area.left();
        for (const plot::TickValue& tick : axis.ticks) {
            const double py = yToPixel(axis, tick.value);
            if (grid) {
                painter.setPen(gridColour);
                painter.drawLine(QPointF(area.left(), py), QPointF(area.right(), py));
            }
            painter.setPen(textColour);
            // Ticks point inwards from whichever edge the axis is on.
            painter.drawLine(QPointF(edge, py), QPointF(edge + (onRight ? -plot::tickLength : plot::tickLength), py));
            const QString label = QString::fromLatin1(tick.text.data());
            // Right-hand labels start just past the area; left-hand labels end labelGap before it.
            const double tx = onRight ? area.right() + plot::labelGap : area.left() - plot::labelGap - textWidth(label);
            // Centred on the tick by half the font size.
            drawText(tx, py - fontSize / 2, label);
        }
        // The title reads upwards, centred on the plot, its top towards the frame's edge.
        const double length = textWidth(axis.title);
        // Saved and restored so the rotation does not reach the series and legend drawn later.
        painter.save();
        // After the -90° rotation, rotated y points right on screen, so the title fills a
        // fontSize-wide column starting at this x; on the right that column ends at sideEdge. The
        // y is where the centred title's start falls.
        painter.translate(onRight ? sideEdge - fontSize : sideEdge, area.center().y() + length / 2);
        painter.rotate(-90);
        drawText(0, 0, axis.title);
        painter.restore();
    };
    drawYAxis(y1, false, frame.left() + plot::framePadding, true);
    if (calibrated) drawYAxis(y2, true, frame.right() - plot::framePadding, false);

    // The series, through a canvas of the plot area's pixel columns kept from frame to frame,
    // as the GL chart draws them: a frame normally redraws only the newest columns.
    const auto seriesCount = static_cast<std::size_t>(calibrated ? calibratedChannelCount : rawChannelCount);
    bool anySamples = false;
    {
        std::lock_guard lock(m_data.dataMutex);
        const ChartBuffer& ring = m_data.shownBuffer();
        anySamples = ring.sampleCount > 0;
        plot::CanvasBuilder::Input& in = m_canvasInput;
        // The two modes build from different ids.
        in.plotId = calibrated ? "##CalibratedPlot" : "##PressurePlot";
        // Between resets a ring only grows at its newest end.
        in.appendOnly = true;
        in.revision = ring.revision;
        in.plotMin = ImVec2(static_cast<float>(area.left()), static_cast<float>(area.top()));
        in.plotMax = ImVec2(static_cast<float>(area.right()), static_cast<float>(area.bottom()));
        // The canvas works in device pixels; its image is scaled back down by this ratio when
        // drawn.
        in.pixelScale = static_cast<float>(devicePixelRatioF());
        in.xMin = x.min;
        in.xMax = x.max;
        in.yLimits[0][0] = y1.min;
        in.yLimits[0][1] = y1.max;
        // Without calibration the second axis gets a zero range.
        in.yLimits[1][0] = calibrated ? y2.min : 0.0;
        in.yLimits[1][1] = calibrated ? y2.max : 0.0;
        // m_canvasInput is a member, so clearing keeps the vector's capacity for the next frame.
        in.series.clear();
        // The callback's times and values point into the ring, so build must run before the lock
        // is released.
        forEachSeriesPiece(ring, calibrated,
                           [&in](const char* label, std::size_t i, bool secondAxis, const double* times,
                                 const double* values, int count) {
                               plot::CanvasBuilder::Series series;
                               series.label = label;
                               series.colour = seriesColors[i];
                               series.colourU32 = ImGui::ColorConvertFloat4ToU32(seriesColors[i]);
                               series.yAxis = secondAxis ? 1 : 0;
                               series.data = plot::SeriesData{times, values, count};
                               in.series.push_back(std::move(series));
                           });
        plot::CanvasBuilder::build(m_canvas, in);
    }
    // Outside the lock: it draws only what build stored in the canvas.
    applyCanvasUpdate(m_canvas, m_canvasImage, m_lines);
    if (const plot::CanvasUpdate& u = m_canvas.update(); anySamples && u.width > 0 && !m_canvasImage.isNull()) {
        // Screen column c shows texel column (the first shown + c) mod the ring's width.
        const double scale = u.pixelScale;
        const long long ring = u.ringWidth;
        // Nearest whole column: a left edge of 12.6 gives 13.
        const auto firstShown = static_cast<long long>(std::floor(u.leftEdgeColumn + 0.5));
        // The double modulo wraps negative columns too: column -3 in a ring of 100 gives texel 97.
        const int texel = static_cast<int>(((firstShown % ring) + ring) % ring);
        // Columns left before the image's end. With a width of 300, a ring of 400 and texel 250,
        // head is 150, and the other 150 come from texel 0.
        const int head = std::min(u.width, u.ringWidth - texel);
        const QPointF at(u.screenMin.x, u.screenMin.y);
        // Destinations are in logical pixels, so device-pixel sizes are divided by scale.
        painter.drawImage(QRectF(at, QSizeF(head / scale, u.height / scale)), m_canvasImage,
                          QRectF(texel, 0, head, u.height));
        if (head < u.width)
            painter.drawImage(QRectF(at + QPointF(head / scale, 0), QSizeF((u.width - head) / scale, u.height / scale)),
                              m_canvasImage, QRectF(0, 0, u.width - head, u.height));
        m_lastPaint.seriesShown = true;
    }

    painter.setPen(borderColour);
    // Shrunk by one so the outline's right and bottom edges fall inside the area.
    painter.drawRect(area.adjusted(0, 0, -1, -1));

    // The legend in the top left corner of the plot, once there is something to name.
    if (!anySamples) return;
    double labelWidth = 0;
    // The label arrays are read up to seriesCount, the channel count of the mode shown.
    for (std::size_t i = 0; i < seriesCount; ++i) {
        const QString label = QString::fromLatin1(calibrated ? calibratedSeriesLabels[i] : rawSeriesLabels[i]);
        // Kept, so the loop below draws exactly the names recorded for tests.
        m_lastPaint.legend.append(label);
        labelWidth = std::max(labelWidth, textWidth(label));
    }
    constexpr double inner = 5;
    const double swatch = fontSize - 4;
    // Each row is fontSize + 2 high, less the last row's 2 px gap. With 3 series and a 13 px font
    // the box is 5 + 45 − 2 + 5 = 53 px high.
    const QRectF box(area.left() + inner, area.top() + inner, inner + swatch + plot::labelGap + labelWidth + inner,
                     inner + static_cast<double>(seriesCount) * (fontSize + 2) - 2 + inner);
    painter.fillRect(box, legendColour);
    painter.setPen(borderColour);
    painter.drawRect(box.adjusted(0, 0, -1, -1));
    double rowTop = box.top() + inner;
    for (std::size_t i = 0; i < seriesCount; ++i) {
        // The swatch, 4 px smaller than the font and 2 px down, sits centred on its text row.
        painter.fillRect(QRectF(box.left() + inner, rowTop + 2, swatch, swatch), seriesColour(i));
        painter.setPen(textColour);
        drawText(box.left() + inner + swatch + plot::labelGap, rowTop, m_lastPaint.legend[static_cast<int>(i)]);
        rowTop += fontSize + 2;
    }
}

}  // namespace quorvel
