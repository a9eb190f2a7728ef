// A small line-plot layer on top of Dear ImGui, drawn with ImDrawList: one plot with an x
// axis, a first y axis and an optional second y axis on the opposite side, ticks and
// labels, a legend, and line series read in place from strided storage.
//
// It follows Dear ImGui's conventions (immediate mode, PascalCase functions, a current
// context) so that chart code reads like any other ImGui code. The plot takes no input:
// no hover text, menus, selection or dragging; limits are whatever the caller sets each
// frame.
//
// Lines break at non-finite values (a NaN is a gap), and each line is reduced to the
// first, lowest, highest and last point of every pixel column before it is drawn, which
// draws the same envelope as the full series at a fraction of the cost.
#pragma once

#include "imgui.h"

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

// Axes of the following series (Y2 only when it was set up).
void SetAxes(Axis xAxis, Axis yAxis);
void SetNextLineStyle(const ImVec4& colour, float weight = 1.0f);

// `count` points; element i is read at byte offset ((offset + i) mod count) * stride from
// xs and ys. A label starting with "##" draws the line but stays out of the legend;
// calls with the same label share one legend entry.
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
    ImVec2 plotMin, plotMax;         // the data area in screen pixels
    AxisLimits axes[Axis_COUNT];
    std::vector<std::string> items;  // every distinct series label, in first-use order
    std::vector<LegendEntry> legend;
    int lineCalls = 0;
};
const PlotSummary& LastPlotSummary();

// ---- building blocks, exposed for tests and benchmarks ----

// Maps data to pixels for one pair of axes.
struct PixelTransform {
    double xMin = 0, xScale = 1, xOrigin = 0;  // px = xOrigin + (x - xMin) * xScale
    double yMin = 0, yScale = 1, yOrigin = 0;  // py = yOrigin - (y - yMin) * yScale
    float yClampLo = -1e6f, yClampHi = 1e6f;   // keeps far-off values finite as floats
};

// A series reduced per pixel column: the points of all runs, and where each run starts.
// A run is a stretch of finite points; a non-finite x or y ends one.
struct ReducedLine {
    std::vector<ImVec2> points;
    std::vector<int> runStarts;
    void clear() {
        points.clear();
        runStarts.clear();
    }
};

// Keeps, for each pixel column of each run, the first, the lowest, the highest and the
// last point (in their original order, each once). The segments between columns are the
// original ones, and inside a column the line covers the same vertical extent.
void ReduceToPixelColumns(const double* xs, const double* ys, int count, int offset, int stride,
                          const PixelTransform& transform, ReducedLine& out);

// Appends one quad per segment of `points` to the draw list, as Dear ImGui's own lines
// do (textured anti-aliasing when the atlas has baked lines). Stops early, rather than
// overflowing 16-bit indices, when the renderer cannot take vertex offsets.
void DrawPolyline(ImDrawList* drawList, const ImVec2* points, int count, ImU32 colour,
                  float weight);

// Text from `pos` upwards, rotated a quarter turn counter-clockwise.
void AddTextVertical(ImDrawList* drawList, ImVec2 pos, ImU32 colour, const char* text);
ImVec2 CalcTextSizeVertical(const char* text);

}  // namespace quorvel::plot
