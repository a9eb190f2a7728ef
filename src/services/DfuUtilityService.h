// Every DFU operation is one run of dfu-util: listing DFU devices, waiting for the
// scanner that was just put into update mode, and flashing a firmware image into it.
#pragma once

#include "scanner/protocol/ScannerModel.h"
#include "services/CancelToken.h"
#include "services/CatalogueEndpoint.h"
#include "services/DfuDeviceObservation.h"
#include "services/FailureReason.h"
#include "services/HttpsFetcher.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

enum class FirmwareUpdateValidationError { familyMismatch, invalidFirmwareURL, ambiguousTarget, targetDisconnected };

QString errorDescription(FirmwareUpdateValidationError error);

// Lives on the main thread. Its tasks share the settings and the fetcher with it, so
// the service may be destroyed while a wait, a listing or a flash still runs. A wait or a
// listing then ends as it would have. A flash is ended on the spot, before the destructor
// returns, because the application may be quitting and its event loop never run again:
// dfu-util and whatever it started are killed and the image's folder is removed; if the
// flash's task resumes after all, it ends as a cancelled flash does.
class DfuUtilityService {
public:
    struct ProcessResult {
        // Standard output, a line feed when both streams have text, standard error.
        QString output;
        // The exit code, or the signal number when a signal ended the child.
        int exitStatus = 0;
        bool timedOut = false;
        // Set when the child could not be started; the other fields are then empty.
        std::optional<QString> launchError;
    };

    struct FlashResult {
        bool succeeded = false;
        QString log;
    };

    using ProgressCallback = std::function<QCoro::Task<>(const QString& text)>;
    using MonotonicClock = std::function<std::chrono::nanoseconds()>;

    struct Settings {
        // Paths tried in order; empty means the resources folder beside the executable.
        QStringList executableCandidates;
        std::chrono::milliseconds listingTimeLimit{5000};
        std::chrono::milliseconds flashTimeLimit{120000};
        std::chrono::milliseconds pollInterval{500};
        // Where a whole listing is needed, one that may have left a device out is taken
        // again, pollInterval apart, for at most this long on the monotonic clock.
        std::chrono::milliseconds completeListingTimeout{5000};
        MonotonicClock monotonicClock;  // empty: std::chrono::steady_clock
        // Folder under which each flash makes its private temporary folder; empty means
        // $XDG_RUNTIME_DIR when it is the user's own private folder, else the system's
        // temporary folder.
        QString temporaryRoot;
        CatalogueEndpoint endpoint = CatalogueEndpoint::production();
        CatalogueTimeouts networkTimeouts;
        // Each output stream of a run keeps at most this many bytes.
        qint64 outputCapBytes = 4 * 1024 * 1024;
        // Tests only: called with the image's path once it is written, before it is
        // checked and handed to dfu-util.
        std::function<void(const QString& imagePath)> imageWritten;
    };

    // Both boot loaders describe a 128 KiB application region at 0x08020000.
    static constexpr qint64 maxFirmwareImageBytes = 128 * 1024;

    DfuUtilityService();
    explicit DfuUtilityService(Settings settings);
    ~DfuUtilityService();
    DfuUtilityService(const DfuUtilityService&) = delete;
    DfuUtilityService& operator=(const DfuUtilityService&) = delete;

    const Settings& settings() const { return m_shared->settings; }

    // The first candidate that is an executable file, looked up anew at every call.
    std::optional<QString> locateExecutable() const;
    static QStringList defaultExecutableCandidates();

    // Runs the executable directly (no shell, no PATH search: a path that is not absolute
    // is a launch error) in its own process group.
    // On the time limit, or when the token is cancelled, the whole group is terminated
    // and killed at once. A limit below 100 ms counts as 100 ms.
    QCoro::Task<ProcessResult> run(QString executable, QStringList arguments, std::chrono::milliseconds timeout,
                                   QPointer<CancelToken> cancel = {});

    // One "dfu-util -l"; empty when dfu-util is missing or cannot be started.
    QCoro::Task<QList<DfuDeviceObservation>> listDevices(QPointer<CancelToken> cancel = {});
    // The same listing, with why it is empty or may be incomplete: a missing tool, a launch
    // failure, the time limit, a cancel, a status other than 0, or a device of the scanners'
    // boot loader that dfu-util could not open. The devices it printed are kept either way.
    QCoro::Task<DfuListing> listDevicesWithReason(QPointer<CancelToken> cancel = {});
    // Lists again while the listing may be incomplete, for at most completeListingTimeout.
    // The last listing; it has a shortfall only when it is not whole.
    QCoro::Task<DfuListing> listDevicesCompletely(QPointer<CancelToken> cancel = {});
    static QList<DfuDeviceObservation> parseDeviceList(const QString& text);
    static std::optional<DfuDeviceObservation> parseDeviceLine(const QString& line);
    static QStringList firstMatchCaptures(const QString& pattern, const QString& in);
    static QString quotedValue(const QString& forKey, const QString& in);
    static std::optional<qint64> integerValue(const QString& forKey, const QString& in);

    static DfuTargetSearchResult evaluateTargets(ScannerFamily family, const QSet<QString>& excludingKeys,
                                                 const QList<DfuDeviceObservation>& observations);
    // Lists again and again until exactly one new device of the family shows up (found),
    // several do (ambiguous), or the deadline passes or the token is cancelled (timedOut).
    // A listing that may be incomplete decides nothing: the device it shows may be another
    // one while the scanner's own is left out. When the last listing before the deadline was
    // such a listing, timedOut says why. A limit below 1 ms counts as 1 ms; one listing is
    // always made.
    QCoro::Task<DfuTargetSearchResult> waitForMatchingDevice(ScannerFamily family, QSet<QString> excludingKeys,
                                                             std::chrono::milliseconds timeout,
                                                             QPointer<CancelToken> cancel = {});

    static std::optional<FirmwareUpdateValidationError> validate(ScannerFamily family, const QString& firmwareURL,
                                                                 const DfuDeviceObservation& target,
                                                                 const CatalogueEndpoint& endpoint);
    std::optional<FirmwareUpdateValidationError> validate(ScannerFamily family, const QString& firmwareURL,
                                                          const DfuDeviceObservation& target) const;
    static QStringList flashArguments(const DfuDeviceObservation& target, const QString& imagePath);

    // Downloads the image into a private temporary folder and writes it with dfu-util.
    // Never throws. expectedSha256 (hex) is checked against the downloaded bytes when
    // given; just before dfu-util runs, the file on disk is checked again (its folder,
    // its size, its bytes and, when given, its SHA-256), so an image swapped in the
    // meantime is refused. Cancelling while dfu-util runs ends the run as a time-out
    // does; cancelling before flashes nothing. While dfu-util runs the application is a
    // child subreaper, so that nothing dfu-util started escapes the end of the run.
    QCoro::Task<FlashResult> flashFirmware(ScannerFamily family, QString firmwareURL, DfuDeviceObservation target,
                                           ProgressCallback progress = {},
                                           std::optional<QString> expectedSha256 = std::nullopt,
                                           QPointer<CancelToken> cancel = {});

private:
    struct Shared {
        explicit Shared(Settings s)
            : settings(std::move(s)), fetcher(settings.endpoint), shutdown(std::make_unique<CancelToken>())
        {
        }
        Settings settings;
        HttpsFetcher fetcher;
        // Cancelled by the destructor: every flash in progress ends at once.
        std::unique_ptr<CancelToken> shutdown;
    };
    using SharedPtr = std::shared_ptr<const Shared>;

    static std::chrono::nanoseconds now(const Settings& settings);
    static std::optional<QString> locateExecutable(const Settings& settings);
    // How far a run's end reaches: its process group, or (for a flash) also every process
    // it started, wherever that went.
    enum class Containment { processGroup, everything };
    static QCoro::Task<ProcessResult> runProcess(qint64 outputCapBytes, QString executable, QStringList arguments,
                                                 std::chrono::milliseconds timeout, QPointer<CancelToken> cancel,
                                                 Containment containment = Containment::processGroup);
    static QCoro::Task<DfuListing> listDevices(SharedPtr shared, QPointer<CancelToken> cancel);
    // Stops early on an incomplete listing that `enough` accepts.
    using ListingCheck = std::function<bool(const QList<DfuDeviceObservation>&)>;
    static QCoro::Task<DfuListing> listDevicesCompletely(SharedPtr shared, QPointer<CancelToken> cancel,
                                                         ListingCheck enough);
    static QCoro::Task<DfuTargetSearchResult> waitForMatchingDevice(SharedPtr shared, ScannerFamily family,
                                                                    QSet<QString> excludingKeys,
                                                                    std::chrono::milliseconds timeout,
                                                                    QPointer<CancelToken> cancel);
    static QCoro::Task<FlashResult> flashFirmware(SharedPtr shared, ScannerFamily family, QString firmwareURL,
                                                  DfuDeviceObservation target, ProgressCallback progress,
                                                  std::optional<QString> expectedSha256, QPointer<CancelToken> cancel);

    SharedPtr m_shared;
};

}  // namespace quorvel
