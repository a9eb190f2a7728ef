// A Dear ImGui context and a plot context, current and styled as a chart view's, plus what
// the OpenGL renderer would otherwise provide (vertex offsets, a built font atlas): chart
// frames can then be built and inspected on the CPU alone, by tests and benchmarks.
#pragma once

#include "charts/Plot.h"
#include "charts/StripChartFrame.h"

#include "imgui.h"

namespace quorvel {

class HeadlessChartContext {
public:
    explicit HeadlessChartContext(ImVec2 displaySize)
        : imgui_(ImGui::CreateContext()), plot_(plot::CreateContext()) {
        plot::SetCurrentContext(plot_);
        applyStripChartStyle();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = displaySize;
        io.DeltaTime = 1.0f / 60.0f;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~HeadlessChartContext() {
        plot::DestroyContext(plot_);
        ImGui::DestroyContext(imgui_);
    }
    HeadlessChartContext(const HeadlessChartContext&) = delete;
    HeadlessChartContext& operator=(const HeadlessChartContext&) = delete;

private:
    ImGuiContext* imgui_;
    plot::Context* plot_;
};

}  // namespace quorvel
