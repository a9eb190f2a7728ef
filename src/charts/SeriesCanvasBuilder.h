// Fills a SeriesCanvas's update from one plot's series; the plot calls it at EndPlot.
#pragma once

#include "charts/SeriesCanvas.h"

#include <string>
#include <vector>

namespace quorvel::plot {

struct CanvasBuilder {
    struct Series {
        std::string label;
        ImVec4 colour;
        ImU32 colourU32 = 0;
        int yAxis = 0;  // 0: first y axis, 1: second
        SeriesData data;
    };
    struct Input {
        std::string plotId;
        // The series only gain samples at x above all earlier ones (and lose old ones at the
        // front, left of the x axis) while the revision stays; x is sorted. Without that
        // promise every frame redraws the canvas.
        bool appendOnly = false;
        std::uint64_t revision = 0;
        ImVec2 plotMin, plotMax;  // logical pixels
        float pixelScale = 1;
        double xMin = 0, xMax = 1;
        double yLimits[2][2] = {{0, 1}, {0, 1}};
        std::vector<Series> series;
    };
    static void build(SeriesCanvas& canvas, const Input& input);

private:
    static void markInk(SeriesCanvas& canvas, const CanvasUpdate& update);
};

}  // namespace quorvel::plot
