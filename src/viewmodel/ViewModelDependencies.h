// Everything the main view model reaches outside the process through, in one struct with
// the real implementations as defaults. Tests replace what they must and nothing more.
#pragma once

#include "acquisition/CSVLogFile.h"
#include "scanner/transport/SerialDeviceDiscoveryService.h"
#include "scanner/transport/SerialPortClient.h"
#include "scanner/transport/TcpSocketClient.h"
#include "services/CatalogueEndpoint.h"
#include "services/DfuUtilityService.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quorvel {

// Every waiting time of the view model, with the product's values as defaults.
struct ViewModelTiming {
    using ms = std::chrono::milliseconds;
    ms ackPollInterval{20};
    ms usbReconnectWindow{15000};
    ms tcpConnectTimeout{3000};
    ms tcpConnectRetryDelay{250};
    // A serial open that has not returned by then is given up, so the next scan can try.
    ms usbOpenTimeout{5000};
    // A listed port that could not be opened (or whose open was given up) is tried again
    // after this, not at every scan: the scans in between connect the other scanners.
    ms usbOpenRetryDelay{3000};
    ms usbStreamResumeDelay{350};
    ms dfuEntryStopStreamDelay{50};
    ms dfuEntrySettleDelay{100};
    ms tcpResumeWait{5000};
    ms stopStreamTcpTimeout{500};
    ms stopStreamUsbDrainDelay{50};
    // The longest a USB stop-stream write and drain may take before the port is closed
    // anyway: a device that stopped reading must not hold up a disconnect or a quit.
    ms stopStreamUsbLimit{1000};
    ms statusAfterStreamChangeDelay{250};
    // How long that status request, or a start, waits for a stream command's acknowledgement
    // on the other link before it goes out anyway.
    ms streamCommandAcknowledgementLimit{2000};
    // A TM-40's stream shown without a frame for this long is shown as stopped. A healthy
    // stream never comes near it: at 50 Hz, the lowest rate, even a frame of 255 readings
    // (the most one can carry) comes every 5.1 s, which leaves almost 5 s for delays over USB
    // or TCP, retransmissions included; a log gives up a scanner silent for as long.
    ms streamSilenceLimit{10000};
    ms discoveryInterval{1000};
    ms dfuScanInterval{1000};
    ms userInterfaceFlushInterval{16};  // 60 Hz, to the timer's millisecond resolution
    ms pressureGridInterval{250};
    ms loggingNoDataTimeout{10000};
    // A log folder that has not finished a start (name search, create, header) or a write
    // by then is reported as not answering; a stop or quit waits that long for a writer
    // still inside a call to the folder before it gives the log up.
    ms logFolderStartLimit{3000};
    ms logFolderWriteLimit{5000};
    ms logWriterStopLimit{3000};
    // A log folder that has not answered a call for this long ends its log (or its start)
    // with what could not be written: a share that comes back sooner loses nothing, and
    // the readings held for it meanwhile stay bounded.
    ms logFolderGiveUpLimit{120000};
    ms tareCollection{1000};
    // A calibration file being imported that has not been read and checked by then is
    // given up: its folder is not answering.
    ms calibrationImportLimit{5000};
    // Device configuration: how long each frame's acknowledgement may take, and the
    // pauses around a save.
    ms tm40ConfigurationAckTimeout{1500};
    ms tm50ConfigurationAckTimeout{6000};
    ms saveSettingsAckTimeout{5000};
    ms saveStreamPause{100};
    ms saveSettlePause{250};
};

class ViewModelClock {
public:
    virtual ~ViewModelClock() = default;
    // Deadlines and the pressure grid's pace.
    virtual std::chrono::steady_clock::time_point monotonicNow() const { return std::chrono::steady_clock::now(); }
    // Console time stamps and reconnect windows.
    virtual QDateTime localNow() const { return QDateTime::currentDateTime(); }
};

// Where console lines go: standard output unless a test listens.
class ConsoleSink {
public:
    virtual ~ConsoleSink() = default;
    virtual void writeLine(const QString& line);
};

struct AlertRequest {
    enum class Style { warning, informational, critical };
    Style style = Style::warning;
    QString title;
    QString text;
    QStringList buttons;  // empty: the single default button
};

// Shows a window-modal alert; the task ends when it is dismissed, with the index of the
// button chosen (0 for the default button). The application supplies the dialog one; the
// default only writes the alert to the console, since this library has no widgets.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual QCoro::Task<int> present(AlertRequest request);
};

// How a chooser's task ends when the chooser stopped answering and a later press of the
// same button closed it and opened a new one in its place.
class ChooserReplaced : public std::runtime_error {
public:
    ChooserReplaced() : std::runtime_error("the chooser did not answer; it was closed and a new one opened") {}
};

// File and folder choosers; the application supplies the dialog ones. The default chooses
// nothing (as a cancelled dialog). A chooser that cannot be shown at all, or whose choice
// cannot be used, ends its task with an exception that says why (ChooserReplaced for one
// given up for a new one). Callers hold the picker until its task has ended.
class FilePicker {
public:
    virtual ~FilePicker() = default;
    virtual QCoro::Task<std::optional<QString>> chooseFile(QString title, QStringList nameFilters,
                                                           QString startFolder);
    virtual QCoro::Task<std::optional<QString>> chooseFolder(QString title, QString startFolder);
    // Closes every chooser still open: no answer is wanted any more (the application is
    // quitting, or its view model has gone). Their tasks end choosing nothing.
    virtual void abandonChoosers() {}
};

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Opens the address in the default browser; false when that failed.
    virtual bool open(const QUrl& url);
};

class SerialClientFactory {
public:
    virtual ~SerialClientFactory() = default;
    virtual std::unique_ptr<SerialPortClient> make() const { return std::make_unique<SerialPortClient>(options); }
    SerialPortClient::Options options;
};

class TcpClientFactory {
public:
    virtual ~TcpClientFactory() = default;
    virtual std::unique_ptr<TcpSocketClient> make() const { return std::make_unique<TcpSocketClient>(); }
};

struct Dependencies {
    std::shared_ptr<const SerialDeviceDiscoveryService> discovery = std::make_shared<SerialDeviceDiscoveryService>();
    std::shared_ptr<const SerialClientFactory> serialClients = std::make_shared<SerialClientFactory>();
    std::shared_ptr<const TcpClientFactory> tcpClients = std::make_shared<TcpClientFactory>();
    ViewModelTiming timing;
    std::shared_ptr<const ViewModelClock> clock = std::make_shared<ViewModelClock>();
    std::shared_ptr<ConsoleSink> console = std::make_shared<ConsoleSink>();
    std::shared_ptr<AlertPresenter> alerts = std::make_shared<AlertPresenter>();
    std::shared_ptr<FilePicker> filePicker = std::make_shared<FilePicker>();
    std::shared_ptr<UrlOpener> urlOpener = std::make_shared<UrlOpener>();
    // The calls through which the CSV log reaches its folder.
    std::shared_ptr<CSVLogFileSystem> logFiles = std::make_shared<CSVLogFileSystem>();
    // The preferences file; empty means the user's own settings of the application.
    QString settingsFile;
    // The calibration library folder; nothing means the user's data folder.
    std::optional<std::filesystem::path> calibrationFolder;
    CatalogueEndpoint catalogueEndpoint = CatalogueEndpoint::production();
    // How long each catalogue document may take (the firmware checks, the version check).
    CatalogueTimeouts catalogueTimeouts;
    DfuUtilityService::Settings dfuSettings;
};

}  // namespace quorvel
