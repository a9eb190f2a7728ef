#include "app/ToolWindows.h"

#include "app/WindowManager.h"
#include "viewmodel/QuorvelViewModel.h"
#include "windows/calibration_library/CalibrationLibraryWindow.h"
#include "windows/configure_device/ConfigureDeviceWindow.h"
#include "windows/configure_device/QuorvelDeviceConfigurationRuntime.h"
#include "windows/settings/SettingsWindow.h"

// Each tool window adds its include and one registration line below, e.g.
//   windows.registerWindow(WindowId::settings,
//                          [](const WindowContext& context) { return new SettingsWindow(context.settingsFile); });

namespace quorvel {

void registerToolWindows([[maybe_unused]] WindowManager& windows)
{
    windows.registerWindow(WindowId::configureDevice, [](const WindowContext& context) {
        return new ConfigureDeviceWindow(std::make_shared<QuorvelDeviceConfigurationRuntime>(*context.viewModel));
    });
    windows.registerWindow(WindowId::calibrationLibrary,
                           [](const WindowContext& context) { return new CalibrationLibraryWindow(*context.viewModel); });
    windows.registerWindow(WindowId::settings,
                           [](const WindowContext& context) { return new SettingsWindow(context.settingsFile); });
}

}  // namespace quorvel
