/*
 * Gives four of the window ids their content. Each registration stores a factory that
 * WindowManager calls the first time that window is opened, passing the context set through
 * setContext. Every factory builds its window around the shared view model. The firmware updater
 * also takes the catalogue endpoint and dfu settings from that context.
 */
#include "app/ToolWindows.h"

#include "app/DialogPresenters.h"
#include "app/WindowManager.h"
#include "viewmodel/QuorvelViewModel.h"
#include "windows/calibration_library/CalibrationLibraryWindow.h"
#include "windows/calibration_library/QuorvelCalibrationLibraryModel.h"
#include "windows/configure_device/ConfigureDeviceWindow.h"
#include "windows/configure_device/QuorvelDeviceConfigurationRuntime.h"
#include "windows/firmware/FirmwareUpdateWindow.h"
#include "windows/settings/SettingsWindow.h"

#include <QPointer>

#include <memory>

// Each tool window adds its include and one registration line below, e.g.
//   windows.registerWindow(WindowId::settings, [](const WindowContext& context) {
//       return new SettingsWindow(context.viewModel->csvDelimiterPreference());
//   });

namespace quorvel {

void registerToolWindows([[maybe_unused]] WindowManager& windows)
{
    windows.registerWindow(WindowId::configureDevice, [](const WindowContext& context) {
        // The factory dereferences context.viewModel, so the context must be set before this
        // window is first opened.
        return new ConfigureDeviceWindow(std::make_shared<QuorvelDeviceConfigurationRuntime>(*context.viewModel));
    });
    windows.registerWindow(WindowId::firmwareUpdate, [](const WindowContext& context) {
        FirmwareUpdateWindowViewModel::Settings settings;
        settings.catalogueEndpoint = context.catalogueEndpoint;
        settings.dfu = context.dfuSettings;
        // The confirmation and failure alerts are modal to the Firmware Updater window itself.
        auto host = std::make_shared<QPointer<QWidget>>();
        settings.alerts = std::make_shared<DialogAlertPresenter>(
            [host]() -> QWidget* { return *host ? (*host)->window() : nullptr; });
        auto* window = new FirmwareUpdateWindow(*context.viewModel, std::move(settings));
        *host = window;
        return window;
    });
    windows.registerWindow(WindowId::calibrationLibrary, [](const WindowContext& context) {
        return new CalibrationLibraryWindow(std::make_shared<QuorvelCalibrationLibraryModel>(*context.viewModel));
    });
    windows.registerWindow(WindowId::settings, [](const WindowContext& context) {
        return new SettingsWindow(context.viewModel->csvDelimiterPreference());
    });
}

}  // namespace quorvel
