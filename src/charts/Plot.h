// A small line-plot layer on top of Dear ImGui, drawn with ImDrawList: one plot with an x
// axis, a first y axis and an optional second y axis on the opposite side, ticks and
// labels, a legend, and line series read in place from strided storage.
//
// Written here because Debian 12 packages no plotting library for Dear ImGui (ImPlot is not
// in it), and nothing of ours is fetched or vendored at build time.
//
// It follows Dear ImGui's conventions (immediate mode, PascalCase functions, a current
// context) so that chart code reads like any other ImGui code. The plot takes no input:
// no hover text, menus, selection or dragging; limits are whatever the caller sets each
// frame.
//
// The series are drawn into a canvas the caller keeps between frames (see SeriesCanvas.h):
// each is reduced to the lowest and the highest value of every pixel column and drawn as
// one-pixel lines, breaking at non-finite values (a NaN is a gap); the plot shows the
// canvas between its grid and its legend. The lines have no other width.
#pragma once

#include "charts/SeriesCanvas.h"

#include "imgui.h"

#include <cstdint>

#include <string>
#include <vector>

namespace quorvel::plot {

struct Context;

Context* CreateContext();
// Destroys the given context (the current one when null); needs no Dear ImGui context.
void DestroyContext(Context* ctx = nullptr);
Context* GetCurrentContext();
void SetCurrentContext(Context* ctx);

// Plot colours follow the Dear ImGui style as it is when each plot begins.
void StyleColorsAuto();

enum Axis { Axis_X1 = 0, Axis_Y1 = 1, Axis_Y2 = 2, Axis_COUNT };

enum AxisFlags_ {
    AxisFlags_None = 0,
    AxisFlags_Opposite = 1 << 0,  // ticks and label on the other side (right for y)
};
using AxisFlags = int;

enum Location {
    Location_NorthWest,
    Location_NorthEast,
    Location_SouthWest,
    Location_SouthEast,
};

// Size components <= 0 take the remaining content region of the window. Returns false
// when there is no room to draw; EndPlot() must then not be called.
bool BeginPlot(const char* titleId, const ImVec2& size = ImVec2(-1, -1));
void EndPlot();

// Setup, after BeginPlot and before the first PlotLine.
void SetupAxis(Axis axis, const char* label, AxisFlags flags = AxisFlags_None);
void SetupAxes(const char* xLabel, const char* yLabel, AxisFlags xFlags = AxisFlags_None,
               AxisFlags yFlags = AxisFlags_None);
// An empty or non-finite range is widened around its centre so the axis stays drawable.
void SetupAxisLimits(Axis axis, double min, double max);
void SetupLegend(Location location);
// The canvas this plot's series go to, kept by the caller from frame to frame; without one
// the series are neither reduced nor shown (the legend and the summary still list them).
void SetupSeriesCanvas(SeriesCanvas* canvas);
// A promise about the data: while `revision` stays the same, every series of this plot
// (by label) only gains samples at x above all its earlier ones and loses samples only at
// its front, left of the x axis, and its x values ascend. The canvas then redraws only the
// columns that new samples change.
void SetupAppendOnlyData(std::uint64_t revision);

// Axes of the following series (Y2 only when it was set up).
void SetAxes(Axis xAxis, Axis yAxis);
void SetNextLineStyle(const ImVec4& colour);

// `count` points; element i is read at byte offset ((offset + i) mod count) * stride from
// xs and ys, in place and up to EndPlot (keep the data unchanged until then). A label
// starting with "##" draws the line but stays out of the legend; calls with the same
// label share one legend entry.
void PlotLine(const char* label, const double* xs, const double* ys, int count, int offset = 0,
              int stride = static_cast<int>(sizeof(double)));

// What the last finished plot drew; lets tests and tools look without reading vertices.
struct LegendEntry {
    std::string label;
    ImU32 colour = 0;
};
struct AxisLimits {
    bool enabled = false;
    double min = 0, max = 0;
    std::vector<std::string> tickLabels;  // bottom to top, left to right
};
struct PlotSummary {
    ImVec2 plotMin, plotMax;  // the data area in screen pixels
    AxisLimits axes[Axis_COUNT];
    std::vector<std::string> items;  // every distinct series label, in first-use order
    std::vector<LegendEntry> legend;
    int lineCalls = 0;
};
const PlotSummary& LastPlotSummary();

// ---- building blocks, exposed for tests ----

// Text from `pos` upwards, rotated a quarter turn counter-clockwise.
void AddTextVertical(ImDrawList* drawList, ImVec2 pos, ImU32 colour, const char* text);
ImVec2 CalcTextSizeVertical(const char* text);

}  // namespace quorvel::plot
