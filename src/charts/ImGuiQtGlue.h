// What a Dear ImGui platform backend does for a chart, from its Qt window: the display size
// in logical pixels, the framebuffer scale from the device pixel ratio, and the time step.
// The charts take no input, so there is no event translation and nothing to bind to a
// particular window between frames.
#pragma once

class QWindow;

namespace quorvel {

void initImGuiQtGlue();
void shutdownImGuiQtGlue();

// Loads the desktop's interface font (the file fontconfig names for the application's font)
// into the current context's atlas at the font's pixel size times the window's device pixel
// ratio, so the charts read like the widgets around them. Keeps Dear ImGui's own font when no TrueType or
// OpenType file is found.
void loadDesktopFont(const QWindow& window);

// For the current Dear ImGui context, before ImGui::NewFrame(). A step that is not a
// positive finite number (the first frame, a clock hiccup) becomes 1/60 s.
void newImGuiQtGlueFrame(const QWindow& window, double deltaSec);

}  // namespace quorvel
