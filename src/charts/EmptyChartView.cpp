/*
 * Paints a chart's frame with QPainter (axes, grid, tick marks, tick labels and titles, but no
 * data) and records what it painted in m_lastPaint. Each paint holds ChartData's mutex only to
 * read the chart kind and the frame limits, and reading the limits may autoscale the shown ring.
 * The layout then follows from the font. The y ticks are computed first because their label widths
 * set the side margins, and the x ticks are computed for the width that is left. A calibrated
 * chart adds a velocity axis on the right.
 */
#include "charts/EmptyChartView.h"

#include "charts/ChartData.h"
#include "charts/PlotAxes.h"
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

// The chart's light style: black text, the border at 30 % and the grid at 15 % of it.
const QColor textColour(0, 0, 0);
const QColor gridColour(0, 0, 0, 38);
const QColor borderColour(0, 0, 0, 77);

// One axis as painted: its range, title, ticks and the width of its widest tick label, which sets
// the side margin.
struct Axis {
    double min = 0, max = 1;
    QString title;
    std::vector<plot::TickValue> ticks;
    double maxTickWidth = 0;
};

// Uses the steady clock, so the autoscale interval measured from it never runs backwards.
double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

EmptyChartView::EmptyChartView(ChartData& data, QWidget* parent) : QWidget(parent), m_data(data)
{
    // Every paint fills the whole widget white, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void EmptyChartView::paintEvent(QPaintEvent*)
{
    ChartData::FrameLimits limits;
    bool calibrated = false;
    {
        // The lock ends with this block, so appends are not held up while the painting runs.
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
    // Uses the desktop font's size, raised to at least 11 px.
    font.setPixelSize(std::max(QFontInfo(font).pixelSize(), 11));
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    const auto fontSize = static_cast<double>(font.pixelSize());
    const auto textWidth = [&](const QString& text) { return metrics.horizontalAdvance(text); };
    // Text whose top left corner is at (left, top), as the plot places it.
    const auto drawText = [&](double left, double top, const QString& text) {
        painter.drawText(QPointF(left, top + metrics.ascent()), text);
    };

    // Cleared first, so a paint that stops early below leaves an empty record.
    m_lastPaint = Shown{};
    const QRectF frame =
        QRectF(rect()).adjusted(chartWindowPadding, chartWindowPadding, -chartWindowPadding, -chartWindowPadding);
    const double top = frame.top() + plot::framePadding;
    // Leaves one row for the tick labels and one for the time title, each a font height plus a
    // gap.
    const double bottom = frame.bottom() - plot::framePadding - fontSize - plot::labelGap  // tick labels
                          - (fontSize + plot::labelGap);                                   // axis title
    const auto computeTicks = [&](Axis& axis, double pixels, float spacing) {
        plot::ComputeTicks(axis.min, axis.max, static_cast<float>(pixels), spacing, axis.ticks);
        for (const plot::TickValue& tick : axis.ticks)
            axis.maxTickWidth = std::max(axis.maxTickWidth, textWidth(QString::fromLatin1(tick.text.data())));
    };
    // Done before the x ticks, because the y label widths fix the side margins and so the plot
    // width.
    computeTicks(y1, bottom - top, plot::yTickSpacing);
    if (calibrated) computeTicks(y2, bottom - top, plot::yTickSpacing);
    const auto sideWidth = [&](const Axis& axis) {
        // The widest label, a gap, the rotated title's height and another gap.
        return axis.maxTickWidth + plot::labelGap + fontSize + plot::labelGap;
    };
    const double left = plot::framePadding + sideWidth(y1);
    const double right = plot::framePadding + (calibrated ? sideWidth(y2) : 0.0);
    const QRectF area(QPointF(frame.left() + left, top), QPointF(frame.right() - right, bottom));

    const auto summarise = [](const Axis& axis) {
        AxisShown shown{true, axis.min, axis.max, axis.title, {}};
        for (const plot::TickValue& tick : axis.ticks)
            shown.tickLabels.append(QString::fromLatin1(tick.text.data()));
        return shown;
    };
    // When the area is too small to draw in, only the white fill is shown.
    if (area.width() < 1 || area.height() < 1) return;
    computeTicks(x, area.width(), plot::xTickSpacing);
    m_lastPaint.plotArea = area.toRect();
    m_lastPaint.x = summarise(x);
    m_lastPaint.y1 = summarise(y1);
    if (calibrated) m_lastPaint.y2 = summarise(y2);

    const auto xToPixel = [&](double v) {
        // With x running -30..0 over 600 px starting at left 50, the value -15 lands at 350.
        return std::round(area.left() + (v - x.min) / (x.max - x.min) * area.width());
    };
    const auto yToPixel = [&](const Axis& axis, double v) {
        // Inverted because pixel rows grow downwards: axis.min sits on the bottom edge.
        return std::round(area.bottom() - (v - axis.min) / (axis.max - axis.min) * area.height());
    };
    for (const plot::TickValue& tick : x.ticks) {
        const double px = xToPixel(tick.value);
        painter.setPen(gridColour);
        painter.drawLine(QPointF(px, area.top()), QPointF(px, area.bottom()));
        painter.setPen(textColour);
        painter.drawLine(QPointF(px, area.bottom()), QPointF(px, area.bottom() - plot::tickLength));
        const QString label = QString::fromLatin1(tick.text.data());
        // The label is centred under its tick.
        drawText(px - textWidth(label) / 2, area.bottom() + plot::labelGap, label);
    }
    drawText(area.center().x() - textWidth(x.title) / 2, area.bottom() + plot::labelGap + fontSize + plot::labelGap,
             x.title);

    const auto drawYAxis = [&](const Axis& axis, bool onRight, double sideEdge, bool grid) {
        const double edge = onRight ? area.right() : area.left();
        for (const plot::TickValue& tick : axis.ticks) {
            const double py = yToPixel(axis, tick.value);
            if (grid) {
                painter.setPen(gridColour);
                // Only the left axis draws grid lines, so a calibrated chart shows a single set of
                // horizontal lines.
                painter.drawLine(QPointF(area.left(), py), QPointF(area.right(), py));
            }
            painter.setPen(textColour);
            painter.drawLine(QPointF(edge, py), QPointF(edge + (onRight ? -plot::tickLength : plot::tickLength), py));
            const QString label = QString::fromLatin1(tick.text.data());
            const double tx = onRight ? area.right() + plot::labelGap : area.left() - plot::labelGap - textWidth(label);
            drawText(tx, py - fontSize / 2, label);
        }
        // The title reads upwards, centred on the plot, its top towards the frame's edge.
        const double length = textWidth(axis.title);
        painter.save();
        // Rotating by -90 turns the text's downward side to the right. On the left, the title
        // spans sideEdge to sideEdge plus fontSize. On the right, it is moved back by fontSize so
        // that it ends at sideEdge. The y offset of half the title's length centres the title on
        // the plot.
        painter.translate(onRight ? sideEdge - fontSize : sideEdge, area.center().y() + length / 2);
        painter.rotate(-90);
        drawText(0, 0, axis.title);
        painter.restore();
    };
    drawYAxis(y1, false, frame.left() + plot::framePadding, true);
    if (calibrated) drawYAxis(y2, true, frame.right() - plot::framePadding, false);

    painter.setPen(borderColour);
    // Shrunk by one pixel so the border's right and bottom lines fall inside the plot area.
    painter.drawRect(area.adjusted(0, 0, -1, -1));
}

}  // namespace quorvel
