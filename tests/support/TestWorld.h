// A private world for one view model under test: its settings file and calibration folder
// in a temporary folder, a console and alerts that record, a file chooser that answers
// with a set path, no dfu-util, an empty USB bus and a catalogue host on a closed loopback
// port (so a version check ends at once without leaving the machine).
#pragma once

#include "support/TempDir.h"
#include "support/Wait.h"

#include "viewmodel/ViewModelDependencies.h"

#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvel::testing {

class RecordingConsole : public ConsoleSink {
public:
    void writeLine(const QString& line) override
    {
        std::lock_guard lock(m_mutex);
        m_lines << line;
    }
    QStringList lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // The messages without their "[HH:mm:ss.zzz] " stamp.
    QStringList messages() const
    {
        QStringList out;
        for (const QString& line : lines())
            out << line.mid(15);
        return out;
    }
    bool contains(const QString& message) const { return messages().contains(message); }
    int count(const QString& message) const { return static_cast<int>(messages().count(message)); }
    bool containsPrefix(const QString& prefix) const
    {
        for (const QString& m : messages())
            if (m.startsWith(prefix)) return true;
        return false;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

// Records every alert and dismisses it with the default button.
class RecordingAlerts : public AlertPresenter {
public:
    QCoro::Task<int> present(AlertRequest request) override
    {
        shown.push_back(request);
        co_return 0;
    }
    std::vector<AlertRequest> shown;
};

// A file chooser that answers with a set path (or nothing, as a cancelled dialog).
class FixedFilePicker : public FilePicker {
public:
    QCoro::Task<std::optional<QString>> chooseFile(QString, QStringList, QString) override { co_return file; }
    std::optional<QString> file;
};

struct TestWorld {
    TempDir dir;
    std::shared_ptr<RecordingConsole> console = std::make_shared<RecordingConsole>();
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    std::shared_ptr<FixedFilePicker> picker = std::make_shared<FixedFilePicker>();

    QString settingsFile() const { return dir.filePath(QStringLiteral("settings.ini")); }
    std::filesystem::path calibrationFolder() const { return dir.path() / "calibrations"; }

    Dependencies dependencies() const
    {
        application();
        Dependencies deps;
        deps.settingsFile = settingsFile();
        deps.calibrationFolder = calibrationFolder();
        deps.console = console;
        deps.alerts = alerts;
        deps.filePicker = picker;
        deps.dfuSettings.executableCandidates = {dir.filePath(QStringLiteral("no-dfu-util"))};
        deps.discovery = std::make_shared<SerialDeviceDiscoveryService>(dir.path() / "no-sys", "/nonexistent");
        deps.catalogueEndpoint.host = QStringLiteral("127.0.0.1");
        deps.catalogueEndpoint.port = 9;
        deps.catalogueEndpoint.throughEnvironmentProxy = false;  // loopback, whatever the machine's proxy
        return deps;
    }
};

}  // namespace quorvel::testing
