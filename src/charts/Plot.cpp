/*
 * A small immediate-mode plot drawn with Dear ImGui; the define enables the ImVec2 operators used
 * below. BeginPlot resets the current Context, and Setup calls then fix axes, limits, legend,
 * canvas and append-only data. The first PlotLine, SetAxes or EndPlot runs setupFinish, which
 * freezes that setup, lays out the plot area, draws grid, ticks and labels, and pushes a clip
 * rect. PlotLine only queues series. EndPlot builds the series canvas, draws its image in strips,
 * pops the clip, adds border and legend, and records a PlotSummary. All of this goes through one
 * global context.
 */
#define IMGUI_DEFINE_MATH_OPERATORS
#include "charts/Plot.h"
#include "charts/PlotAxes.h"
#include "charts/SeriesCanvasBuilder.h"

#include "imgui_internal.h"

#include <algorithm>
#include <bit>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quorvel::plot {

namespace {

// A tick with its label's measured size, for centring the label.
struct Tick : TickValue {
    ImVec2 textSize;
};

// Per-axis state; BeginPlot resets all of it except tickValues, whose storage is reused.
struct AxisState {
    bool enabled = false;
    std::string label;
    AxisFlags flags = AxisFlags_None;
    double min = 0, max = 1;
    std::vector<TickValue> tickValues;  // kept, so a frame reuses its storage
    std::vector<Tick> ticks;
    float maxTickWidth = 0;
};

// One legend candidate per distinct label; inLegend is false for labels that start with "##".
struct Item {
    std::string label;
    ImU32 colour = 0;
    bool inLegend = true;
};

// The default light style, the same values PaintedChartView uses; replaced from the ImGui style
// when autoColours is set.
struct Colours {
    ImU32 plotBorder = IM_COL32(0, 0, 0, 77);
    ImU32 grid = IM_COL32(0, 0, 0, 38);
    ImU32 text = IM_COL32_BLACK;
    ImU32 legendBg = IM_COL32(255, 255, 255, 250);
    ImU32 legendBorder = IM_COL32(0, 0, 0, 77);
};

}  // namespace

// State for one BeginPlot/EndPlot pair; only last, colours and autoColours keep their meaning
// across plots.
struct Context {
    bool inPlot = false;
    bool setupDone = false;
    ImRect frame;
    ImRect plotArea;
    std::array<AxisState, Axis_COUNT> axes;
    Location legendLocation = Location_NorthWest;
    Axis currentX = Axis_X1;
    Axis currentY = Axis_Y1;
    bool nextStyleSet = false;
    ImVec4 nextColour;
    std::vector<Item> items;
    int lineCalls = 0;
    SeriesCanvas* canvas = nullptr;
    CanvasBuilder::Input series;  // kept, so a frame reuses its storage
    PlotSummary last;
    Colours colours;
    bool autoColours = false;  // follow the Dear ImGui style at every plot
};

static Context* gContext = nullptr;

Context* CreateContext()
{
    auto* ctx = new Context();
    // Only the first context created becomes current; later ones wait for SetCurrentContext.
    if (!gContext) gContext = ctx;
    return ctx;
}

void DestroyContext(Context* ctx)
{
    // Null means the current context; gContext is cleared whenever the current one is deleted.
    if (!ctx) ctx = gContext;
    if (gContext == ctx) gContext = nullptr;
    delete ctx;
}

Context* GetCurrentContext()
{
    return gContext;
}
void SetCurrentContext(Context* ctx)
{
    gContext = ctx;
}

namespace {

void resolveAutoColours(Colours& c)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    c.plotBorder = ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Border]);
    ImVec4 grid = style.Colors[ImGuiCol_Text];
    // The grid is the text colour at 15 % of its alpha.
    grid.w *= 0.15f;
    c.grid = ImGui::ColorConvertFloat4ToU32(grid);
    c.text = ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Text]);
    c.legendBg = ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_PopupBg]);
    c.legendBorder = c.plotBorder;
}

}  // namespace

void StyleColorsAuto()
{
    IM_ASSERT(gContext);
    // Read at each BeginPlot, so it takes effect from the next plot and follows later style
    // changes.
    gContext->autoColours = true;
}

const PlotSummary& LastPlotSummary()
{
    IM_ASSERT(gContext);
    return gContext->last;
}

// ---------------------------------------------------------------------------------------
// Text

ImVec2 CalcTextSizeVertical(const char* text)
{
    const ImVec2 size = ImGui::CalcTextSize(text);
    // Turned a quarter, the text's width becomes the line height and its height its length.
    return ImVec2(size.y, size.x);
}

void AddTextVertical(ImDrawList* drawList, ImVec2 pos, ImU32 colour, const char* text)
{
    ImFont* font = ImGui::GetFont();
    // Glyph metrics are in the font's base size; this scales them to the current one.
    const float scale = ImGui::GetFontSize() / font->FontSize;
    pos = ImVec2(IM_FLOOR(pos.x), IM_FLOOR(pos.y));
    const char* end = text + std::strlen(text);
    for (const char* s = text; s < end;) {
        unsigned int c = 0;
        const int bytes = ImTextCharFromUtf8(&c, s, end);
        // Steps at least one byte, so a malformed UTF-8 sequence cannot stall the loop.
        s += bytes > 0 ? bytes : 1;
        const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c));
        // A character the font lacks is skipped without advancing.
        if (!glyph) continue;
        if (glyph->Visible) {
            // The glyph turned a quarter counter-clockwise: along the text is up the
            // screen, the glyph's top faces left.
            drawList->PrimReserve(6, 4);
            // Glyph x offsets become upward screen offsets (−y) and y offsets become rightward
            // ones, with the UV corners kept in order.
            drawList->PrimQuadUV(
                pos + ImVec2(glyph->Y0, -glyph->X0) * scale, pos + ImVec2(glyph->Y0, -glyph->X1) * scale,
                pos + ImVec2(glyph->Y1, -glyph->X1) * scale, pos + ImVec2(glyph->Y1, -glyph->X0) * scale,
                ImVec2(glyph->U0, glyph->V0), ImVec2(glyph->U1, glyph->V0), ImVec2(glyph->U1, glyph->V1),
                ImVec2(glyph->U0, glyph->V1), colour);
        }
        // The next glyph goes above this one by its advance.
        pos.y -= glyph->AdvanceX * scale;
    }
}

// ---------------------------------------------------------------------------------------
// Plot

namespace {

Context& ctx()
{
    IM_ASSERT(gContext && "no plot context");
    return *gContext;
}

void normaliseLimits(double& lo, double& hi)
{
    // Non-finite limits fall back to 0 to 1.
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        lo = 0;
        hi = 1;
        return;
    }
    // Reversed limits are swapped.
    if (lo > hi) std::swap(lo, hi);
    // A near-empty range is widened: 5 to 5 becomes 4.5 to 5.5, and 2e6 to 2e6 gets half = 2,
    // giving 1999998 to 2000002.
    if (hi - lo < 1e-12 * std::max(1.0, std::fabs(lo))) {
        const double half = std::max(0.5, std::fabs(lo) * 1e-6);
        lo -= half;
        hi += half;
    }
}

void computeTicks(AxisState& axis, float pixels, float spacing)
{
    // The axis persists across frames, so the ticks and widest width are rebuilt from empty.
    axis.ticks.clear();
    axis.maxTickWidth = 0;
    ComputeTicks(axis.min, axis.max, pixels, spacing, axis.tickValues);
    for (const TickValue& value : axis.tickValues) {
        Tick tick{value, ImGui::CalcTextSize(value.text.data())};
        axis.maxTickWidth = std::max(axis.maxTickWidth, tick.textSize.x);
        axis.ticks.push_back(tick);
    }
}

float yToPixel(const Context& c, const AxisState& axis, double v)
{
    const double h = c.plotArea.GetHeight();
    // Inverted, because screen y grows downwards: axis.min maps to the bottom edge.
    return static_cast<float>(c.plotArea.Max.y - (v - axis.min) / (axis.max - axis.min) * h);
}

float xToPixel(const Context& c, const AxisState& axis, double v)
{
    const double w = c.plotArea.GetWidth();
    return static_cast<float>(c.plotArea.Min.x + (v - axis.min) / (axis.max - axis.min) * w);
}

bool hasArea(const ImRect& r)
{
    return r.GetWidth() >= 1.0f && r.GetHeight() >= 1.0f;
}

// Lays out and draws everything below the series: background, grid, ticks, labels. Runs
// once per plot, on the first call that needs the plot area.
void setupFinish()
{
    Context& c = ctx();
    // Runs once per plot; BeginPlot clears setupDone.
    if (c.setupDone) return;
    c.setupDone = true;
    const float fontSize = ImGui::GetFontSize();
    AxisState& x = c.axes[Axis_X1];
    AxisState& y1 = c.axes[Axis_Y1];
    AxisState& y2 = c.axes[Axis_Y2];

    const float top = c.frame.Min.y + framePadding;
    float bottom = c.frame.Max.y - framePadding - fontSize - labelGap;  // tick labels
    // A title row is reserved only when the x axis has a label.
    if (!x.label.empty()) bottom -= fontSize + labelGap;
    // Y ticks come first: their label widths set the side margins and so the area's width.
    computeTicks(y1, bottom - top, yTickSpacing);
    if (y2.enabled) computeTicks(y2, bottom - top, yTickSpacing);

    const auto sideWidth = [&](const AxisState& axis) {
        float w = axis.maxTickWidth + labelGap;
        if (!axis.label.empty()) w += fontSize + labelGap;
        return w;
    };
    // AxisFlags_Opposite puts an axis on the right.
    const bool y1Right = (y1.flags & AxisFlags_Opposite) != 0;
    const bool y2Right = y2.enabled && (y2.flags & AxisFlags_Opposite) != 0;
    float left = framePadding, right = framePadding;
    (y1Right ? right : left) += sideWidth(y1);
    if (y2.enabled) (y2Right ? right : left) += sideWidth(y2);
    c.plotArea = ImRect(ImVec2(c.frame.Min.x + left, top), ImVec2(c.frame.Max.x - right, bottom));
    // With no area, no x ticks, nothing drawn and no clip pushed; EndPlot checks the same
    // condition before popping.
    if (!hasArea(c.plotArea)) return;
    computeTicks(x, c.plotArea.GetWidth(), xTickSpacing);

    // The plot area shows the window's background, which is the plot background's colour
    // too; filling it again would cost a blend over most of the surface every frame, the
    // larger part of a frame under a software renderer.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const Colours& col = c.colours;

    for (const Tick& tick : x.ticks) {
        // Rounded so grid lines fall on whole pixels.
        const float px = IM_ROUND(xToPixel(c, x, tick.value));
        dl->AddLine(ImVec2(px, c.plotArea.Min.y), ImVec2(px, c.plotArea.Max.y), col.grid);
        dl->AddLine(ImVec2(px, c.plotArea.Max.y), ImVec2(px, c.plotArea.Max.y - tickLength), col.text);
        dl->AddText(ImVec2(px - tick.textSize.x * 0.5f, c.plotArea.Max.y + labelGap), col.text, tick.text.data());
    }
    if (!x.label.empty()) {
        const ImVec2 size = ImGui::CalcTextSize(x.label.c_str());
        dl->AddText(ImVec2(c.plotArea.GetCenter().x - size.x * 0.5f, c.plotArea.Max.y + labelGap + fontSize + labelGap),
                    col.text, x.label.c_str());
    }

    const auto drawYAxis = [&](const AxisState& axis, bool onRight, float sideEdge, bool grid) {
        for (const Tick& tick : axis.ticks) {
            const float py = IM_ROUND(yToPixel(c, axis, tick.value));
            if (grid) dl->AddLine(ImVec2(c.plotArea.Min.x, py), ImVec2(c.plotArea.Max.x, py), col.grid);
            const float edge = onRight ? c.plotArea.Max.x : c.plotArea.Min.x;
            dl->AddLine(ImVec2(edge, py), ImVec2(edge + (onRight ? -tickLength : tickLength), py), col.text);
            const float tx = onRight ? c.plotArea.Max.x + labelGap : c.plotArea.Min.x - labelGap - tick.textSize.x;
            dl->AddText(ImVec2(tx, py - tick.textSize.y * 0.5f), col.text, tick.text.data());
        }
        if (axis.label.empty()) return;
        const ImVec2 size = CalcTextSizeVertical(axis.label.c_str());
        // On the right the rotated title's column ends at sideEdge.
        const float lx = onRight ? sideEdge - size.x : sideEdge;
        // AddTextVertical runs upwards from pos, so starting half the length below the centre
        // centres the title.
        AddTextVertical(dl, ImVec2(lx, c.plotArea.GetCenter().y + size.y * 0.5f), col.text, axis.label.c_str());
    };
    drawYAxis(y1, y1Right, y1Right ? c.frame.Max.x - framePadding : c.frame.Min.x + framePadding, true);
    if (y2.enabled) {
        // Beside the first axis when both sit on one side.
        const bool shared = y1Right == y2Right;
        float edge = y2Right ? c.frame.Max.x - framePadding : c.frame.Min.x + framePadding;
        // When both axes share a side, the second sits outside the first, one side width further
        // out.
        if (shared) edge += (y2Right ? -1.0f : 1.0f) * sideWidth(y1);
        drawYAxis(y2, y2Right, edge, false);
    }

    // Keeps the series inside the plot area; EndPlot pops it before the border and legend.
    dl->PushClipRect(c.plotArea.Min, c.plotArea.Max, true);
}

void drawLegend(Context& c)
{
    std::vector<const Item*> entries;
    float textWidth = 0;
    for (const Item& item : c.items) {
        if (!item.inLegend) continue;
        entries.push_back(&item);
        // Passing true measures only up to any "##", as drawn.
        textWidth = std::max(textWidth, ImGui::CalcTextSize(item.label.c_str(), nullptr, true).x);
    }
    for (const Item* item : entries)
        c.last.legend.push_back(LegendEntry{item->label.substr(0, item->label.find("##")), item->colour});
    // Without entries there is no box, and the summary's legend stays empty.
    if (entries.empty()) return;
    const float fontSize = ImGui::GetFontSize();
    const float inner = 5.0f;
    const float swatch = fontSize - 4.0f;
    const ImVec2 size(inner + swatch + labelGap + textWidth + inner,
                      inner + static_cast<float>(entries.size()) * (fontSize + 2.0f) - 2.0f + inner);
    const bool east = c.legendLocation == Location_NorthEast || c.legendLocation == Location_SouthEast;
    const bool south = c.legendLocation == Location_SouthWest || c.legendLocation == Location_SouthEast;
    // Inset by inner from the chosen corner of the plot area.
    const ImVec2 pos(east ? c.plotArea.Max.x - inner - size.x : c.plotArea.Min.x + inner,
                     south ? c.plotArea.Max.y - inner - size.y : c.plotArea.Min.y + inner);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(pos, pos + size, c.colours.legendBg);
    dl->AddRect(pos, pos + size, c.colours.legendBorder);
    float y = pos.y + inner;
    for (const Item* item : entries) {
        const ImVec2 sw(pos.x + inner, y + 2.0f);
        dl->AddRectFilled(sw, sw + ImVec2(swatch, swatch), item->colour);
        const char* text = item->label.c_str();
        // Draws up to any "##", matching the width measured above.
        dl->AddText(ImVec2(sw.x + swatch + labelGap, y), c.colours.text, text, ImGui::FindRenderedTextEnd(text));
        y += fontSize + 2.0f;
    }
}

}  // namespace

bool BeginPlot(const char* titleId, const ImVec2& size)
{
    Context& c = ctx();
    IM_ASSERT(!c.inPlot && "BeginPlot inside a plot");
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Skipped or clipped windows return false without setting inPlot, so the caller must not call
    // EndPlot then.
    if (window->SkipItems) return false;
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // A size of zero or less takes the available content region on that side.
    const ImVec2 frameSize(size.x > 0 ? size.x : avail.x, size.y > 0 ? size.y : avail.y);
    const ImRect frame(window->DC.CursorPos, window->DC.CursorPos + frameSize);
    ImGui::ItemSize(frame);
    if (!ImGui::ItemAdd(frame, window->GetID(titleId)) || frameSize.x < 1.0f || frameSize.y < 1.0f) return false;

    c.inPlot = true;
    c.setupDone = false;
    // Re-read at each plot so style changes show at once.
    if (c.autoColours) resolveAutoColours(c.colours);
    c.frame = frame;
    c.plotArea = ImRect();
    for (AxisState& axis : c.axes) {
        axis.enabled = false;
        axis.label.clear();
        axis.flags = AxisFlags_None;
        axis.min = 0;
        axis.max = 1;
        axis.ticks.clear();
    }
    c.axes[Axis_X1].enabled = true;
    c.axes[Axis_Y1].enabled = true;
    c.legendLocation = Location_NorthWest;
    c.currentX = Axis_X1;
    c.currentY = Axis_Y1;
    c.nextStyleSet = false;
    c.items.clear();
    c.lineCalls = 0;
    c.canvas = nullptr;
    // Append-only is off unless SetupAppendOnlyData turns it on for this plot.
    c.series.appendOnly = false;
    c.series.revision = 0;
    c.series.plotId = titleId;
    c.series.series.clear();
    return true;
}

void SetupAxis(Axis axis, const char* label, AxisFlags flags)
{
    Context& c = ctx();
    IM_ASSERT(c.inPlot && !c.setupDone && "setup belongs between BeginPlot and the first series");
    AxisState& a = c.axes[axis];
    a.enabled = true;
    a.label = label ? label : "";
    // Any "##" suffix is dropped: "Time##x" shows as "Time".
    if (const auto hidden = a.label.find("##"); hidden != std::string::npos) a.label.resize(hidden);
    a.flags = flags;
}

void SetupAxes(const char* xLabel, const char* yLabel, AxisFlags xFlags, AxisFlags yFlags)
{
    SetupAxis(Axis_X1, xLabel, xFlags);
    SetupAxis(Axis_Y1, yLabel, yFlags);
}

void SetupAxisLimits(Axis axis, double min, double max)
{
    Context& c = ctx();
    IM_ASSERT(c.inPlot && !c.setupDone);
    normaliseLimits(min, max);
    c.axes[axis].min = min;
    c.axes[axis].max = max;
}

void SetupLegend(Location location)
{
    Context& c = ctx();
    IM_ASSERT(c.inPlot && !c.setupDone);
    c.legendLocation = location;
}

void SetupSeriesCanvas(SeriesCanvas* canvas)
{
    Context& c = ctx();
    IM_ASSERT(c.inPlot && !c.setupDone);
    c.canvas = canvas;
}

void SetupAppendOnlyData(std::uint64_t revision)
{
    Context& c = ctx();
    IM_ASSERT(c.inPlot && !c.setupDone);
    c.series.appendOnly = true;
    c.series.revision = revision;
}

void SetAxes(Axis xAxis, Axis yAxis)
{
    Context& c = ctx();
    IM_ASSERT(c.inPlot);
    setupFinish();
    c.currentX = xAxis;
    // Freezes setup first; a Y2 that was never set up falls back to Y1.
    c.currentY = c.axes[yAxis].enabled ? yAxis : Axis_Y1;
}

void SetNextLineStyle(const ImVec4& colour)
{
    Context& c = ctx();
    // Applies only to the next PlotLine, which clears it.
    c.nextStyleSet = true;
    c.nextColour = colour;
}

void PlotLine(const char* label, const double* xs, const double* ys, int count, int offset, int stride)
{
    Context& c = ctx();
    IM_ASSERT(c.inPlot);
    setupFinish();
    // Without a set style the line takes the text colour.
    const ImVec4 colour = c.nextStyleSet ? c.nextColour : ImGui::ColorConvertU32ToFloat4(c.colours.text);
    const ImU32 colourU32 = ImGui::ColorConvertFloat4ToU32(colour);
    c.nextStyleSet = false;
    ++c.lineCalls;

    const auto found =
        std::find_if(c.items.begin(), c.items.end(), [label](const Item& item) { return item.label == label; });
    if (found == c.items.end()) c.items.push_back(Item{label, colourU32, std::strncmp(label, "##", 2) != 0});

    // Read at EndPlot, when the canvas knows which columns every series must redraw.
    CanvasBuilder::Series series;
    series.label = label;
    series.colour = colour;
    series.colourU32 = colourU32;
    series.yAxis = c.currentY == Axis_Y2 ? 1 : 0;
    // The offset is wrapped into [0, count): −1 with 10 points gives 9. Null or empty data leaves
    // the series' data at its default.
    if (count > 0 && xs && ys) series.data = SeriesData{xs, ys, count, ((offset % count) + count) % count, stride};
    c.series.series.push_back(std::move(series));
}

// The series' canvas, between the grid below and the border and legend above.
static void drawSeries(Context& c, SeriesCanvas& canvas)
{
    CanvasBuilder::Input& in = c.series;
    const AxisState& x = c.axes[Axis_X1];
    in.plotMin = c.plotArea.Min;
    in.plotMax = c.plotArea.Max;
    in.pixelScale = ImGui::GetIO().DisplayFramebufferScale.x;
    in.xMin = x.min;
    in.xMax = x.max;
    for (int a = 0; a < 2; ++a) {
        const AxisState& y = c.axes[a == 0 ? Axis_Y1 : Axis_Y2];
        in.yLimits[a][0] = y.enabled ? y.min : 0.0;
        in.yLimits[a][1] = y.enabled ? y.max : 0.0;
    }
    CanvasBuilder::build(canvas, in);
    const CanvasUpdate& u = canvas.update();
    // No texture, no batches or no width: nothing is drawn this frame.
    if (!canvas.texture || u.batches.empty() || u.width <= 0) return;
    // Texel column k mod ringWidth holds column k; the image repeats sideways. Shown in
    // strips a few pixels wide, and of each strip only the bands of rows with ink in it.
    constexpr int stripColumns = 16;
    const double ring = u.ringWidth;
    // Left edge as a texture coordinate wrapped into [0, 1): column 450 in a ring of 400 gives
    // 50/400 = 0.125.
    const double u0 = std::fmod(std::fmod(u.leftEdgeColumn, ring) + ring, ring) / ring;
    const auto firstShown = static_cast<std::int64_t>(std::floor(u.leftEdgeColumn + 0.5));
    const float scale = u.pixelScale;
    const int bandRows = canvas.inkBandRows();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Strips 16 columns wide; a strip draws every row band that has ink in any of its columns.
    for (int c0 = 0; c0 < u.width; c0 += stripColumns) {
        const int c1 = std::min(c0 + stripColumns, u.width);
        std::uint64_t bands = 0;
        for (int c = c0; c < c1; ++c)
            bands |= canvas.inkBands(firstShown + c);
        const float x0 = u.screenMin.x + static_cast<float>(c0) / scale,
                    x1 = u.screenMin.x + static_cast<float>(c1) / scale;
        // Can exceed 1; the image repeats sideways, so it wraps.
        const auto uAt = [&](int c) { return static_cast<float>(u0 + c / ring); };
        while (bands) {
            // Takes the lowest run of set bits: for 0b0111000, b0 = 3 and b1 = 6, and clearing
            // bits below 6 leaves 0.
            const int b0 = std::countr_zero(bands);
            const int b1 = b0 + std::countr_one(bands >> b0);  // one past the run
            // A shift by 64 is undefined, so a run reaching the top bit ends the loop directly.
            bands = b1 >= 64 ? 0 : bands & ~((1ULL << b1) - 1);
            // The run's rows, clipped to the image's height.
            const int r0 = b0 * bandRows, r1 = std::min(b1 * bandRows, u.height);
            if (r0 >= r1) break;
            dl->AddImage(canvas.texture, ImVec2(x0, u.screenMin.y + static_cast<float>(r0) / scale),
                         ImVec2(x1, u.screenMin.y + static_cast<float>(r1) / scale),
                         ImVec2(uAt(c0), static_cast<float>(r0) / static_cast<float>(u.height)),
                         ImVec2(uAt(c1), static_cast<float>(r1) / static_cast<float>(u.height)));
        }
    }
}

void EndPlot()
{
    Context& c = ctx();
    IM_ASSERT(c.inPlot && "EndPlot without BeginPlot");
    // Makes a plot with no lines still lay out and draw its axes.
    setupFinish();
    // Rebuilt from scratch at every EndPlot.
    c.last = PlotSummary();
    c.last.plotMin = c.plotArea.Min;
    c.last.plotMax = c.plotArea.Max;
    c.last.lineCalls = c.lineCalls;
    for (int a = 0; a < Axis_COUNT; ++a) {
        c.last.axes[a] = AxisLimits{c.axes[a].enabled, c.axes[a].min, c.axes[a].max, {}};
        for (const Tick& tick : c.axes[a].ticks)
            c.last.axes[a].tickLabels.emplace_back(tick.text.data());
    }
    for (const Item& item : c.items)
        c.last.items.push_back(item.label);
    // The clip was pushed only when there was an area, so it is popped only then.
    if (hasArea(c.plotArea)) {
        // Without a canvas there is nowhere to show the series: no reduction for nothing.
        if (c.canvas) drawSeries(c, *c.canvas);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->PopClipRect();
        dl->AddRect(c.plotArea.Min, c.plotArea.Max, c.colours.plotBorder);
        drawLegend(c);
    }
    // Clearing this lets the next BeginPlot pass its assertion.
    c.inPlot = false;
}

}  // namespace quorvel::plot
