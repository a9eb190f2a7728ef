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
    explicit HeadlessChartContext(ImVec2 displaySize) : m_imgui(ImGui::CreateContext()), m_plot(plot::CreateContext())
    {
        plot::SetCurrentContext(m_plot);
        applyStripChartStyle();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = displaySize;
        io.DeltaTime = 1.0f / 60.0f;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~HeadlessChartContext()
    {
        plot::DestroyContext(m_plot);
        ImGui::DestroyContext(m_imgui);
    }
    HeadlessChartContext(const HeadlessChartContext&) = delete;
    HeadlessChartContext& operator=(const HeadlessChartContext&) = delete;

private:
    ImGuiContext* m_imgui;
    plot::Context* m_plot;
};

}  // namespace quorvel
