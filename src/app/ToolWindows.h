// The one place that gives each tool window id its content.
#pragma once

namespace quorvel {

class WindowManager;

// Registers every tool window built so far; a window not registered here keeps its File
// menu item disabled.
void registerToolWindows(WindowManager& windows);

}  // namespace quorvel
