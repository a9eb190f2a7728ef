// Shared pieces of the tool-window tests: a widget application (offscreen unless a display
// is asked for), a private folder, and view-model dependencies that never leave it.
#pragma once

#include "viewmodel/ViewModelDependencies.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace quorvel::testing {

inline QApplication& widgetApplication()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "window-tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: at exit the platform plugin may already be gone.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

inline void deliverPosted()
{
    widgetApplication();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 10000)
{
    widgetApplication();
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

class WindowTempDir {
public:
    WindowTempDir()
    {
        std::random_device rd;
        m_path =
            std::filesystem::temp_directory_path() / ("quorvel-win-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(m_path);
    }
    ~WindowTempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class SilentAlerts : public AlertPresenter {
public:
    QCoro::Task<int> present(AlertRequest request) override
    {
        shown.push_back(request);
        co_return 0;
    }
    std::vector<AlertRequest> shown;
};

// A file chooser that answers with a set path (or nothing).
class FixedFilePicker : public FilePicker {
public:
    QCoro::Task<std::optional<QString>> chooseFile(QString, QStringList) override { co_return file; }
    std::optional<QString> file;
};

// Private settings file and calibration folder, no dfu-util, an empty USB bus and a
// catalogue host on a closed loopback port.
struct WindowTestWorld {
    WindowTempDir dir;
    std::shared_ptr<SilentAlerts> alerts = std::make_shared<SilentAlerts>();
    std::shared_ptr<FixedFilePicker> picker = std::make_shared<FixedFilePicker>();

    QString settingsFile() const { return QString::fromStdString((dir.path() / "settings.ini").string()); }
    std::filesystem::path calibrationFolder() const { return dir.path() / "calibrations"; }

    Dependencies dependencies() const
    {
        widgetApplication();
        Dependencies deps;
        deps.settingsFile = settingsFile();
        deps.calibrationFolder = calibrationFolder();
        deps.alerts = alerts;
        deps.filePicker = picker;
        deps.dfuSettings.executableCandidates = {QString::fromStdString((dir.path() / "no-dfu-util").string())};
        deps.discovery = std::make_shared<SerialDeviceDiscoveryService>(dir.path() / "no-sys", "/nonexistent");
        deps.catalogueEndpoint.host = QStringLiteral("127.0.0.1");
        deps.catalogueEndpoint.port = 9;
        return deps;
    }
};

}  // namespace quorvel::testing
