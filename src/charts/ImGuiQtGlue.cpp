#include "charts/ImGuiQtGlue.h"

#include "imgui.h"

#include <QWidget>

#include <cmath>

namespace quorvel {

void initImGuiQtGlue() {
    ImGui::GetIO().BackendPlatformName = "quorvel_qt_glue";
}

void shutdownImGuiQtGlue() {
    ImGui::GetIO().BackendPlatformName = nullptr;
}

void newImGuiQtGlueFrame(const QWidget& widget, double deltaSec) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(widget.width()), static_cast<float>(widget.height()));
    const auto scale = static_cast<float>(widget.devicePixelRatioF());
    io.DisplayFramebufferScale = ImVec2(scale > 0 ? scale : 1.0f, scale > 0 ? scale : 1.0f);
    const auto dt = static_cast<float>(deltaSec);
    io.DeltaTime = std::isfinite(dt) && dt > 0 ? dt : 1.0f / 60.0f;
}

}  // namespace quorvel
