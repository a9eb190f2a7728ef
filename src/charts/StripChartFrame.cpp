#include "charts/StripChartFrame.h"

#include "charts/ChartData.h"
#include "charts/Plot.h"

#include <algorithm>

namespace quorvel {

void applyStripChartStyle()
{
    ImGuiIO& io = ImGui::GetIO();
    // No keyboard navigation: the chart takes no key input, and Dear ImGui 1.86 insists on
    // a key map as soon as it is enabled.
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    // Nothing of the chart's layout is worth keeping between runs, and the working
    // directory is no place for files of ours.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui::StyleColorsLight();
    plot::StyleColorsAuto();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowPadding = ImVec2(chartWindowPadding, chartWindowPadding);
    style.WindowRounding = 0;
    style.WindowBorderSize = 0;
    style.FrameRounding = 2;
    style.FrameBorderSize = 0;
    style.Colors[ImGuiCol_WindowBg] = ImVec4(1, 1, 1, 1);
}

void drawStripChartWindow(ChartData& data, double nowSec, plot::SeriesCanvas* canvas)
{
    const ImGuiIO& io = ImGui::GetIO();
    // The kind only changes on the main thread, which is the one building this frame, so
    // it stays the same until the plot is done.
    bool calibrated;
    {
        std::lock_guard lock(data.dataMutex);
        calibrated = data.showsCalibrated();
    }
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    constexpr ImGuiWindowFlags windowFlags =
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
        ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus |
        // The host clears the surface to the window background colour before each frame.
        ImGuiWindowFlags_NoBackground;
    ImGui::Begin(calibrated ? "CalibratedStrip" : "PressureStrip", nullptr, windowFlags);

    if (plot::BeginPlot(calibrated ? "##CalibratedPlot" : "##PressurePlot", ImVec2(-1, -1))) {
        if (calibrated) {
            plot::SetupAxis(plot::Axis_X1, chartTimeAxisTitle);
            plot::SetupAxis(plot::Axis_Y1, chartAngleAxisTitle);
            plot::SetupAxis(plot::Axis_Y2, chartVelocityAxisTitle, plot::AxisFlags_Opposite);
        } else {
            plot::SetupAxes(chartTimeAxisTitle, chartPressureAxisTitle);
        }
        plot::SetupLegend(plot::Location_NorthWest);
        plot::SetupSeriesCanvas(canvas);

        {
            std::lock_guard lock(data.dataMutex);
            ChartBuffer& ring = data.shownBuffer();
            // Between resets a ring only grows at its newest end.
            plot::SetupAppendOnlyData(ring.revision);
            const ChartData::FrameLimits limits = data.frameLimits(nowSec);
            plot::SetupAxisLimits(plot::Axis_X1, limits.xMin, limits.xMax);
            plot::SetupAxisLimits(plot::Axis_Y1, limits.yMin, limits.yMax);
            if (calibrated) plot::SetupAxisLimits(plot::Axis_Y2, limits.y2Min, limits.y2Max);

            forEachSeriesPiece(ring, calibrated,
                               [](const char* label, std::size_t i, bool secondAxis, const double* times,
                                  const double* values, int count) {
                                   plot::SetAxes(plot::Axis_X1, secondAxis ? plot::Axis_Y2 : plot::Axis_Y1);
                                   plot::SetNextLineStyle(seriesColors[i]);
                                   plot::PlotLine(label, times, values, count);
                               });
            plot::EndPlot();
        }
    }
    ImGui::End();
}

}  // namespace quorvel
