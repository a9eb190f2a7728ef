#include "app/ToolWindows.h"

#include "app/WindowManager.h"

// Each tool window adds its include and one registration line below, e.g.
//   windows.registerWindow(WindowId::settings,
//                          [](const WindowContext& context) { return new SettingsWindow(context.settingsFile); });

namespace quorvel {

void registerToolWindows([[maybe_unused]] WindowManager& windows)
{
}

}  // namespace quorvel
