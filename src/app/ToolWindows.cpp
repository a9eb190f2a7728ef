#include "app/ToolWindows.h"

#include "app/WindowManager.h"
#include "viewmodel/QuorvelViewModel.h"
#include "windows/calibration_library/CalibrationLibraryWindow.h"
#include "windows/settings/SettingsWindow.h"

// Each tool window adds its include and one registration line below, e.g.
//   windows.registerWindow(WindowId::settings,
//                          [](const WindowContext& context) { return new SettingsWindow(context.settingsFile); });

namespace quorvel {

void registerToolWindows([[maybe_unused]] WindowManager& windows)
{
    windows.registerWindow(WindowId::calibrationLibrary,
                           [](const WindowContext& context) { return new CalibrationLibraryWindow(*context.viewModel); });
    windows.registerWindow(WindowId::settings,
                           [](const WindowContext& context) { return new SettingsWindow(context.settingsFile); });
}

}  // namespace quorvel
