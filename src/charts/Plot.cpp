#define IMGUI_DEFINE_MATH_OPERATORS
#include "charts/Plot.h"

#include "imgui_internal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quorvel::plot {

namespace {

constexpr float framePadding = 10.0f;  // between the frame edge and the axes' text
constexpr float labelGap = 5.0f;       // between tick labels, axis labels and the plot
constexpr float xTickSpacing = 100.0f; // aimed-for pixels between x ticks
constexpr float yTickSpacing = 50.0f;
constexpr int maxTicks = 64;
constexpr float tickLength = 6.0f;     // tick marks inside the plot's edge, one set per axis

struct Tick {
    double value = 0;
    std::array<char, 32> text{};
    ImVec2 textSize;
};

struct AxisState {
    bool enabled = false;
    std::string label;
    AxisFlags flags = AxisFlags_None;
    double min = 0, max = 1;
    std::vector<Tick> ticks;
    float maxTickWidth = 0;
};

struct Item {
    std::string label;
    ImU32 colour = 0;
    bool inLegend = true;
};

struct Colours {
    ImU32 plotBorder = IM_COL32(0, 0, 0, 77);
    ImU32 grid = IM_COL32(0, 0, 0, 38);
    ImU32 text = IM_COL32_BLACK;
    ImU32 legendBg = IM_COL32(255, 255, 255, 250);
    ImU32 legendBorder = IM_COL32(0, 0, 0, 77);
};

}  // namespace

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
    float nextWeight = 1.0f;
    std::vector<Item> items;
    int lineCalls = 0;
    ReducedLine scratch;
    PlotSummary last;
    Colours colours;
    bool autoColours = false;  // follow the Dear ImGui style at every plot
};

static Context* gContext = nullptr;

Context* CreateContext() {
    auto* ctx = new Context();
    if (!gContext)
        gContext = ctx;
    return ctx;
}

void DestroyContext(Context* ctx) {
    if (!ctx)
        ctx = gContext;
    if (gContext == ctx)
        gContext = nullptr;
    delete ctx;
}

Context* GetCurrentContext() { return gContext; }
void SetCurrentContext(Context* ctx) { gContext = ctx; }

namespace {

void resolveAutoColours(Colours& c) {
    const ImGuiStyle& style = ImGui::GetStyle();
    c.plotBorder = ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Border]);
    ImVec4 grid = style.Colors[ImGuiCol_Text];
    grid.w *= 0.15f;
    c.grid = ImGui::ColorConvertFloat4ToU32(grid);
    c.text = ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Text]);
    c.legendBg = ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_PopupBg]);
    c.legendBorder = c.plotBorder;
}

}  // namespace

void StyleColorsAuto() {
    IM_ASSERT(gContext);
    gContext->autoColours = true;
}

const PlotSummary& LastPlotSummary() {
    IM_ASSERT(gContext);
    return gContext->last;
}

// ---------------------------------------------------------------------------------------
// Text

ImVec2 CalcTextSizeVertical(const char* text) {
    const ImVec2 size = ImGui::CalcTextSize(text);
    return ImVec2(size.y, size.x);
}

void AddTextVertical(ImDrawList* drawList, ImVec2 pos, ImU32 colour, const char* text) {
    ImFont* font = ImGui::GetFont();
    const float scale = ImGui::GetFontSize() / font->FontSize;
    pos = ImVec2(IM_FLOOR(pos.x), IM_FLOOR(pos.y));
    const char* end = text + std::strlen(text);
    for (const char* s = text; s < end;) {
        unsigned int c = 0;
        const int bytes = ImTextCharFromUtf8(&c, s, end);
        s += bytes > 0 ? bytes : 1;
        const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c));
        if (!glyph)
            continue;
        if (glyph->Visible) {
            // The glyph turned a quarter counter-clockwise: along the text is up the
            // screen, the glyph's top faces left.
            drawList->PrimReserve(6, 4);
            drawList->PrimQuadUV(pos + ImVec2(glyph->Y0, -glyph->X0) * scale,
                                 pos + ImVec2(glyph->Y0, -glyph->X1) * scale,
                                 pos + ImVec2(glyph->Y1, -glyph->X1) * scale,
                                 pos + ImVec2(glyph->Y1, -glyph->X0) * scale,
                                 ImVec2(glyph->U0, glyph->V0), ImVec2(glyph->U1, glyph->V0),
                                 ImVec2(glyph->U1, glyph->V1), ImVec2(glyph->U0, glyph->V1), colour);
        }
        pos.y -= glyph->AdvanceX * scale;
    }
}

// ---------------------------------------------------------------------------------------
// Reduction and line drawing

namespace {

struct ColumnPoint {
    float x, y;
    int n;  // position in the series, for the order
};

// The first point, the extremes in their original order, and the last point, each once.
void emitColumn(ReducedLine& out, ColumnPoint first, ColumnPoint lo, ColumnPoint hi, ColumnPoint last) {
    out.points.push_back(ImVec2(first.x, first.y));
    const ColumnPoint a = lo.n <= hi.n ? lo : hi;
    const ColumnPoint b = lo.n <= hi.n ? hi : lo;
    if (a.n != first.n && a.n != last.n)
        out.points.push_back(ImVec2(a.x, a.y));
    if (b.n != a.n && b.n != first.n && b.n != last.n)
        out.points.push_back(ImVec2(b.x, b.y));
    if (last.n != first.n)
        out.points.push_back(ImVec2(last.x, last.y));
}

}  // namespace

void ReduceToPixelColumns(const double* xs, const double* ys, int count, int offset, int stride,
                          const PixelTransform& t, ReducedLine& out) {
    out.clear();
    if (count <= 0 || !xs || !ys)
        return;
    offset = ((offset % count) + count) % count;
    const auto* xBytes = reinterpret_cast<const unsigned char*>(xs);
    const auto* yBytes = reinterpret_cast<const unsigned char*>(ys);
    const auto step = static_cast<std::size_t>(stride);
    const double yLo = t.yClampLo, yHi = t.yClampHi;

    const auto load = [&](int n, double& px, double& y) {
        int i = offset + n;
        i -= i >= count ? count : 0;
        double x;
        std::memcpy(&x, xBytes + static_cast<std::size_t>(i) * step, sizeof x);
        std::memcpy(&y, yBytes + static_cast<std::size_t>(i) * step, sizeof y);
        px = t.xOrigin + (x - t.xMin) * t.xScale;
    };
    // Clamped in double: a finite value far off the axis may not fit a float.
    const auto toY = [&](double y) {
        return static_cast<float>(std::clamp(t.yOrigin - (y - t.yMin) * t.yScale, yLo, yHi));
    };

    bool inRun = false;
    int n = 0;
    while (n < count) {
        double px, y;
        load(n, px, y);
        if (!(std::isfinite(y) && std::isfinite(px) && std::fabs(px) < 1e15)) {
            inRun = false;  // a gap: the next finite point starts a new run
            ++n;
            continue;
        }
        if (!inRun) {
            out.runStarts.push_back(static_cast<int>(out.points.size()));
            inRun = true;
        }
        // floor() without a library call; |px| < 1e15 fits the integer.
        double columnLo = static_cast<double>(static_cast<long long>(px));
        columnLo -= columnLo > px ? 1.0 : 0.0;
        const double columnHi = columnLo + 1.0;

        const int firstN = n;
        const double firstPx = px, firstY = y;
        // The rest of this column. Only the extreme values, in data units, in this pass:
        // min/max compile to branch-free instructions (noisy data would mispredict every
        // compare) and the pixel mapping is needed for the kept points only. A NaN position
        // fails the range test and ends the column.
        double lastPx = px, lastY = y, loY = y, hiY = y;
        for (++n; n < count; ++n) {
            load(n, px, y);
            if (!(px >= columnLo && px < columnHi) || !std::isfinite(y))
                break;
            lastPx = px;
            lastY = y;
            loY = std::min(loY, y);
            hiY = std::max(hiY, y);
        }
        const ColumnPoint first{static_cast<float>(firstPx), toY(firstY), firstN};
        const ColumnPoint last{static_cast<float>(lastPx), toY(lastY), n - 1};
        // Then the first point at each extreme; the column is short and still in cache.
        ColumnPoint lo = first, hi = first;
        bool loFound = firstY == loY, hiFound = firstY == hiY;
        for (int m = firstN + 1; m <= last.n && !(loFound && hiFound); ++m) {
            load(m, px, y);
            if (!loFound && y == loY) {
                lo = ColumnPoint{static_cast<float>(px), toY(y), m};
                loFound = true;
            }
            if (!hiFound && y == hiY) {
                hi = ColumnPoint{static_cast<float>(px), toY(y), m};
                hiFound = true;
            }
        }
        emitColumn(out, first, lo, hi, last);
    }
}

void DrawPolyline(ImDrawList* drawList, const ImVec2* points, int count, ImU32 colour, float weight) {
    if (count < 2 || (colour & IM_COL32_A_MASK) == 0)
        return;
    int segments = count - 1;

    // Without vertex offsets a draw list addresses 65,536 vertices at most; leave room for
    // the text and frames drawn after the lines and drop the excess rather than overflow.
    if (!(drawList->Flags & ImDrawListFlags_AllowVtxOffset)) {
        constexpr int reserveForText = 8192;
        const int room = (65535 - reserveForText - static_cast<int>(drawList->_VtxCurrentIdx)) / 4;
        segments = std::min(segments, std::max(room, 0));
        if (segments <= 0)
            return;
    }

    const ImDrawListSharedData* shared = drawList->_Data;
    const int integerWeight = static_cast<int>(weight);
    const bool texturedAA = (drawList->Flags & ImDrawListFlags_AntiAliasedLines) &&
                            (drawList->Flags & ImDrawListFlags_AntiAliasedLinesUseTex) &&
                            shared->TexUvLines && integerWeight >= 1 &&
                            integerWeight < IM_DRAWLIST_TEX_LINES_WIDTH_MAX &&
                            weight - static_cast<float>(integerWeight) <= 0.00001f;
    float halfWidth = std::max(weight * 0.5f, 0.5f);
    ImVec2 uv0 = shared->TexUvWhitePixel, uv1 = shared->TexUvWhitePixel;
    if (texturedAA) {
        // The atlas row for this width carries a one-pixel fade on each side.
        const ImVec4 uvs = shared->TexUvLines[integerWeight];
        uv0 = ImVec2(uvs.x, uvs.y);
        uv1 = ImVec2(uvs.z, uvs.w);
        halfWidth = static_cast<float>(integerWeight) * 0.5f + 1.0f;
    }

    constexpr int chunk = 8192;  // 32,768 vertices: always fits one 16-bit draw command
    for (int s0 = 0; s0 < segments; s0 += chunk) {
        const int n = std::min(chunk, segments - s0);
        drawList->PrimReserve(n * 6, n * 4);
        for (int s = s0; s < s0 + n; ++s) {
            const ImVec2 a = points[s];
            const ImVec2 b = points[s + 1];
            float dx = b.x - a.x, dy = b.y - a.y;
            const float d2 = dx * dx + dy * dy;
            if (d2 > 0.0f) {
                const float inv = halfWidth / std::sqrt(d2);
                dx *= inv;
                dy *= inv;
            }  // else a zero-length segment: a collapsed, invisible quad
            const auto base = static_cast<ImDrawIdx>(drawList->_VtxCurrentIdx);
            drawList->PrimWriteVtx(ImVec2(a.x + dy, a.y - dx), uv0, colour);
            drawList->PrimWriteVtx(ImVec2(b.x + dy, b.y - dx), uv0, colour);
            drawList->PrimWriteVtx(ImVec2(b.x - dy, b.y + dx), uv1, colour);
            drawList->PrimWriteVtx(ImVec2(a.x - dy, a.y + dx), uv1, colour);
            drawList->PrimWriteIdx(base);
            drawList->PrimWriteIdx(static_cast<ImDrawIdx>(base + 1));
            drawList->PrimWriteIdx(static_cast<ImDrawIdx>(base + 2));
            drawList->PrimWriteIdx(base);
            drawList->PrimWriteIdx(static_cast<ImDrawIdx>(base + 2));
            drawList->PrimWriteIdx(static_cast<ImDrawIdx>(base + 3));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Plot

namespace {

Context& ctx() {
    IM_ASSERT(gContext && "no plot context");
    return *gContext;
}

void normaliseLimits(double& lo, double& hi) {
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        lo = 0;
        hi = 1;
        return;
    }
    if (lo > hi)
        std::swap(lo, hi);
    if (hi - lo < 1e-12 * std::max(1.0, std::fabs(lo))) {
        const double half = std::max(0.5, std::fabs(lo) * 1e-6);
        lo -= half;
        hi += half;
    }
}

void computeTicks(AxisState& axis, float pixels, float spacing) {
    axis.ticks.clear();
    axis.maxTickWidth = 0;
    if (pixels < 1.0f)
        return;
    const double range = axis.max - axis.min;
    const int target = std::max(2, static_cast<int>(pixels / spacing));
    const double raw = range / target;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / magnitude;
    const double step = (norm < 1.5 ? 1.0 : norm < 3.0 ? 2.0 : norm < 7.0 ? 5.0 : 10.0) * magnitude;
    if (!std::isfinite(step) || step <= 0)
        return;
    const int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step))), 0, 12);
    const double first = std::ceil(axis.min / step) * step;
    for (int n = 0; n < maxTicks; ++n) {
        double v = first + n * step;
        if (v > axis.max + step * 1e-6)
            break;
        if (std::fabs(v) < step * 1e-9)
            v = 0;  // no "-0"
        Tick tick;
        tick.value = v;
        // Not printf: a Qt application runs in the user's LC_NUMERIC, and the chart writes
        // its numbers with a decimal point like every other number the program shows.
        char* const end = tick.text.data() + tick.text.size() - 1;
        auto written = std::to_chars(tick.text.data(), end, v, std::chars_format::fixed, decimals);
        if (written.ec != std::errc())  // too many digits for the label: the shortest form
            written = std::to_chars(tick.text.data(), end, v);
        *written.ptr = '\0';
        tick.textSize = ImGui::CalcTextSize(tick.text.data());
        axis.maxTickWidth = std::max(axis.maxTickWidth, tick.textSize.x);
        axis.ticks.push_back(tick);
    }
}

float yToPixel(const Context& c, const AxisState& axis, double v) {
    const double h = c.plotArea.GetHeight();
    return static_cast<float>(c.plotArea.Max.y - (v - axis.min) / (axis.max - axis.min) * h);
}

float xToPixel(const Context& c, const AxisState& axis, double v) {
    const double w = c.plotArea.GetWidth();
    return static_cast<float>(c.plotArea.Min.x + (v - axis.min) / (axis.max - axis.min) * w);
}

bool hasArea(const ImRect& r) { return r.GetWidth() >= 1.0f && r.GetHeight() >= 1.0f; }

// Lays out and draws everything below the series: background, grid, ticks, labels. Runs
// once per plot, on the first call that needs the plot area.
void setupFinish() {
    Context& c = ctx();
    if (c.setupDone)
        return;
    c.setupDone = true;
    const float fontSize = ImGui::GetFontSize();
    AxisState& x = c.axes[Axis_X1];
    AxisState& y1 = c.axes[Axis_Y1];
    AxisState& y2 = c.axes[Axis_Y2];

    const float top = c.frame.Min.y + framePadding;
    float bottom = c.frame.Max.y - framePadding - fontSize - labelGap;  // tick labels
    if (!x.label.empty())
        bottom -= fontSize + labelGap;
    computeTicks(y1, bottom - top, yTickSpacing);
    if (y2.enabled)
        computeTicks(y2, bottom - top, yTickSpacing);

    const auto sideWidth = [&](const AxisState& axis) {
        float w = axis.maxTickWidth + labelGap;
        if (!axis.label.empty())
            w += fontSize + labelGap;
        return w;
    };
    const bool y1Right = (y1.flags & AxisFlags_Opposite) != 0;
    const bool y2Right = y2.enabled && (y2.flags & AxisFlags_Opposite) != 0;
    float left = framePadding, right = framePadding;
    (y1Right ? right : left) += sideWidth(y1);
    if (y2.enabled)
        (y2Right ? right : left) += sideWidth(y2);
    c.plotArea = ImRect(ImVec2(c.frame.Min.x + left, top), ImVec2(c.frame.Max.x - right, bottom));
    if (!hasArea(c.plotArea))
        return;
    computeTicks(x, c.plotArea.GetWidth(), xTickSpacing);

    // The plot area shows the window's background, which is the plot background's colour
    // too; filling it again would cost a blend over most of the surface every frame, the
    // larger part of a frame under a software renderer.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const Colours& col = c.colours;

    for (const Tick& tick : x.ticks) {
        const float px = IM_ROUND(xToPixel(c, x, tick.value));
        dl->AddLine(ImVec2(px, c.plotArea.Min.y), ImVec2(px, c.plotArea.Max.y), col.grid);
        dl->AddLine(ImVec2(px, c.plotArea.Max.y), ImVec2(px, c.plotArea.Max.y - tickLength), col.text);
        dl->AddText(ImVec2(px - tick.textSize.x * 0.5f, c.plotArea.Max.y + labelGap), col.text,
                    tick.text.data());
    }
    if (!x.label.empty()) {
        const ImVec2 size = ImGui::CalcTextSize(x.label.c_str());
        dl->AddText(ImVec2(c.plotArea.GetCenter().x - size.x * 0.5f,
                           c.plotArea.Max.y + labelGap + fontSize + labelGap),
                    col.text, x.label.c_str());
    }

    const auto drawYAxis = [&](const AxisState& axis, bool onRight, float sideEdge, bool grid) {
        for (const Tick& tick : axis.ticks) {
            const float py = IM_ROUND(yToPixel(c, axis, tick.value));
            if (grid)
                dl->AddLine(ImVec2(c.plotArea.Min.x, py), ImVec2(c.plotArea.Max.x, py), col.grid);
            const float edge = onRight ? c.plotArea.Max.x : c.plotArea.Min.x;
            dl->AddLine(ImVec2(edge, py), ImVec2(edge + (onRight ? -tickLength : tickLength), py), col.text);
            const float tx = onRight ? c.plotArea.Max.x + labelGap
                                     : c.plotArea.Min.x - labelGap - tick.textSize.x;
            dl->AddText(ImVec2(tx, py - tick.textSize.y * 0.5f), col.text, tick.text.data());
        }
        if (axis.label.empty())
            return;
        const ImVec2 size = CalcTextSizeVertical(axis.label.c_str());
        const float lx = onRight ? sideEdge - size.x : sideEdge;
        AddTextVertical(dl, ImVec2(lx, c.plotArea.GetCenter().y + size.y * 0.5f), col.text,
                        axis.label.c_str());
    };
    drawYAxis(y1, y1Right, y1Right ? c.frame.Max.x - framePadding : c.frame.Min.x + framePadding, true);
    if (y2.enabled) {
        // Beside the first axis when both sit on one side.
        const bool shared = y1Right == y2Right;
        float edge = y2Right ? c.frame.Max.x - framePadding : c.frame.Min.x + framePadding;
        if (shared)
            edge += (y2Right ? -1.0f : 1.0f) * sideWidth(y1);
        drawYAxis(y2, y2Right, edge, false);
    }

    dl->PushClipRect(c.plotArea.Min, c.plotArea.Max, true);
}

void drawLegend(Context& c) {
    std::vector<const Item*> entries;
    float textWidth = 0;
    for (const Item& item : c.items) {
        if (!item.inLegend)
            continue;
        entries.push_back(&item);
        textWidth = std::max(textWidth, ImGui::CalcTextSize(item.label.c_str(), nullptr, true).x);
    }
    for (const Item* item : entries)
        c.last.legend.push_back(LegendEntry{item->label.substr(0, item->label.find("##")), item->colour});
    if (entries.empty())
        return;
    const float fontSize = ImGui::GetFontSize();
    const float inner = 5.0f;
    const float swatch = fontSize - 4.0f;
    const ImVec2 size(inner + swatch + labelGap + textWidth + inner,
                      inner + static_cast<float>(entries.size()) * (fontSize + 2.0f) - 2.0f + inner);
    const bool east = c.legendLocation == Location_NorthEast || c.legendLocation == Location_SouthEast;
    const bool south = c.legendLocation == Location_SouthWest || c.legendLocation == Location_SouthEast;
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
        dl->AddText(ImVec2(sw.x + swatch + labelGap, y), c.colours.text, text,
                    ImGui::FindRenderedTextEnd(text));
        y += fontSize + 2.0f;
    }
}

}  // namespace

bool BeginPlot(const char* titleId, const ImVec2& size) {
    Context& c = ctx();
    IM_ASSERT(!c.inPlot && "BeginPlot inside a plot");
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems)
        return false;
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 frameSize(size.x > 0 ? size.x : avail.x, size.y > 0 ? size.y : avail.y);
    const ImRect frame(window->DC.CursorPos, window->DC.CursorPos + frameSize);
    ImGui::ItemSize(frame);
    if (!ImGui::ItemAdd(frame, window->GetID(titleId)) || frameSize.x < 1.0f || frameSize.y < 1.0f)
        return false;

    c.inPlot = true;
    c.setupDone = false;
    if (c.autoColours)
        resolveAutoColours(c.colours);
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
    return true;
}

void SetupAxis(Axis axis, const char* label, AxisFlags flags) {
    Context& c = ctx();
    IM_ASSERT(c.inPlot && !c.setupDone && "setup belongs between BeginPlot and the first series");
    AxisState& a = c.axes[axis];
    a.enabled = true;
    a.label = label ? label : "";
    if (const auto hidden = a.label.find("##"); hidden != std::string::npos)
        a.label.resize(hidden);
    a.flags = flags;
}

void SetupAxes(const char* xLabel, const char* yLabel, AxisFlags xFlags, AxisFlags yFlags) {
    SetupAxis(Axis_X1, xLabel, xFlags);
    SetupAxis(Axis_Y1, yLabel, yFlags);
}

void SetupAxisLimits(Axis axis, double min, double max) {
    Context& c = ctx();
    IM_ASSERT(c.inPlot && !c.setupDone);
    normaliseLimits(min, max);
    c.axes[axis].min = min;
    c.axes[axis].max = max;
}

void SetupLegend(Location location) {
    Context& c = ctx();
    IM_ASSERT(c.inPlot && !c.setupDone);
    c.legendLocation = location;
}

void SetAxes(Axis xAxis, Axis yAxis) {
    Context& c = ctx();
    IM_ASSERT(c.inPlot);
    setupFinish();
    c.currentX = xAxis;
    c.currentY = c.axes[yAxis].enabled ? yAxis : Axis_Y1;
}

void SetNextLineStyle(const ImVec4& colour, float weight) {
    Context& c = ctx();
    c.nextStyleSet = true;
    c.nextColour = colour;
    c.nextWeight = weight;
}

void PlotLine(const char* label, const double* xs, const double* ys, int count, int offset, int stride) {
    Context& c = ctx();
    IM_ASSERT(c.inPlot);
    setupFinish();
    const ImU32 colour = c.nextStyleSet ? ImGui::ColorConvertFloat4ToU32(c.nextColour) : c.colours.text;
    const float weight = c.nextStyleSet ? c.nextWeight : 1.0f;
    c.nextStyleSet = false;
    ++c.lineCalls;

    const auto found = std::find_if(c.items.begin(), c.items.end(),
                                    [label](const Item& item) { return item.label == label; });
    if (found == c.items.end())
        c.items.push_back(Item{label, colour, std::strncmp(label, "##", 2) != 0});

    if (!hasArea(c.plotArea) || count <= 0)
        return;
    const AxisState& ax = c.axes[c.currentX];
    const AxisState& ay = c.axes[c.currentY];
    PixelTransform t;
    t.xMin = ax.min;
    t.xScale = c.plotArea.GetWidth() / (ax.max - ax.min);
    t.xOrigin = c.plotArea.Min.x;
    t.yMin = ay.min;
    t.yScale = c.plotArea.GetHeight() / (ay.max - ay.min);
    t.yOrigin = c.plotArea.Max.y;
    t.yClampLo = c.plotArea.Min.y - 1e5f;
    t.yClampHi = c.plotArea.Max.y + 1e5f;
    ReduceToPixelColumns(xs, ys, count, offset, stride, t, c.scratch);

    ImDrawList* dl = ImGui::GetWindowDrawList();
    const auto& runs = c.scratch.runStarts;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const int begin = runs[r];
        const int end = r + 1 < runs.size() ? runs[r + 1] : static_cast<int>(c.scratch.points.size());
        DrawPolyline(dl, c.scratch.points.data() + begin, end - begin, colour, weight);
    }
}

void EndPlot() {
    Context& c = ctx();
    IM_ASSERT(c.inPlot && "EndPlot without BeginPlot");
    setupFinish();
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
    if (hasArea(c.plotArea)) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->PopClipRect();
        dl->AddRect(c.plotArea.Min, c.plotArea.Max, c.colours.plotBorder);
        drawLegend(c);
    }
    c.inPlot = false;
}

}  // namespace quorvel::plot
