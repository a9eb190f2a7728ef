// The main view model's record of one scanner in one slot. Only the view model's slot
// table owns a session; callbacks and tasks hold it weakly and, after every wait, check
// that the slot still holds this very session before they touch it. Main thread only,
// except the objects it owns (clients, endpoints, pipeline), which have their own rules.
#pragma once

#include "acquisition/ScannerAcquisitionPipeline.h"
#include "calibration/CalibrationTypes.h"
#include "scanner/protocol/ScannerModel.h"
#include "scanner/protocol/ScannerProtocolEndpoint.h"
#include "scanner/transport/SerialPortClient.h"
#include "scanner/transport/TcpSocketClient.h"

#include <QDateTime>
#include <QTimer>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// Capabilities of a discovered USB scanner of the family; a manual TCP scanner has all.
ScannerCapabilities capabilitiesForFamily(ScannerFamily family);
ScannerCapabilities manualScannerCapabilities();

// The running tare of a session. Releasing it (a tare reset, a new connection, a removal)
// ends the tare's one-second wait at once; the tare then finishes as usual, and only the
// request that is still the session's may change its state.
class TareTask {
public:
    explicit TareTask(std::shared_ptr<QTimer> wait) : m_wait(std::move(wait)) {}
    ~TareTask()
    {
        if (m_wait && m_wait->isActive()) m_wait->start(0);
    }
    TareTask(TareTask&& other) noexcept = default;
    TareTask& operator=(TareTask&&) = delete;
    TareTask(const TareTask&) = delete;
    TareTask& operator=(const TareTask&) = delete;

private:
    std::shared_ptr<QTimer> m_wait;
};

// One serial open handed to a session's serial client thread. The open may never come
// back (a device whose driver hangs in open()), and everything a client does waits for
// its thread, so while the open is out nobody on the main thread may call into the client
// or destroy it: whoever lets go of the client then hands it over here instead, and the
// open's own task destroys it on that thread once (if ever) the open returns. Nothing
// waits for a stuck thread, and a quit leaves it behind.
class UsbOpenTicket {
public:
    explicit UsbOpenTicket(std::string path) : path(std::move(path)) {}
    UsbOpenTicket(const UsbOpenTicket&) = delete;
    UsbOpenTicket& operator=(const UsbOpenTicket&) = delete;

    // The device path being opened.
    const std::string path;

    // Main thread: takes the client over while the open is still out (true); leaves it
    // with the caller once the open has returned (false).
    bool takeOver(std::unique_ptr<SerialPortClient>& client);
    // The client's thread, before the open: whether the client was already handed over
    // (then the open is skipped and finish() ends it).
    bool isAbandoned();
    // The client's thread, after the open: true when the owner still has the client and
    // wants the result; false when it was handed over, which destroys it here (closing a
    // port the open may have got) and lets its thread end by itself.
    bool finish();

private:
    std::mutex m_mutex;
    bool m_returned = false;
    std::unique_ptr<SerialPortClient> m_abandoned;
};

// What a scanner's TCP address and port show until it has its own.
inline constexpr const char* defaultTcpIpAddress = "192.168.0.50";
inline constexpr const char* defaultTcpPort = "50000";

struct ScannerSession {
    ScannerSession() = default;
    // Hands the serial client over to an open that is still out instead of waiting for it.
    ~ScannerSession();
    ScannerSession(const ScannerSession&) = delete;
    ScannerSession& operator=(const ScannerSession&) = delete;

    // Declared first so they are destroyed last: the clients' callbacks (destroyed first,
    // below) feed the endpoints, and the endpoints feed the pipeline.
    QUuid sessionID;
    int slotID = 0;
    SerialScannerDevice device;
    bool isManual = false;
    std::optional<std::string> usbPath;
    ScannerFamily family = ScannerFamily::tm40;
    ScannerCapabilities capabilities;
    ScannerIdentity identity;

    std::shared_ptr<ScannerAcquisitionPipeline> acquisitionPipeline;
    std::shared_ptr<ScannerProtocolEndpoint> usbProtocolEndpoint;
    std::shared_ptr<ScannerProtocolEndpoint> tcpProtocolEndpoint;  // TM-40 only
    std::unique_ptr<TcpSocketClient> tcpClient;
    std::unique_ptr<SerialPortClient> serialClient;

    bool isUsbConnected = false;
    std::uint64_t usbConnectionGeneration = 0;
    // Connect generation of the latest open handed to serialClient: only that open's
    // completion may close the port (an older, stale one would close the newer open).
    int latestUsbOpenGeneration = 0;
    // The open handed to serialClient's thread whose completion has not come back yet;
    // the device is not tried again meanwhile.
    std::shared_ptr<UsbOpenTicket> usbOpenInFlight;
    bool isTcpConnected = false;
    bool isUsbStreaming = false;
    bool isTcpStreaming = false;
    bool isTcpConnectInProgress = false;
    bool isTcpDisconnectInProgress = false;
    bool tcpConnectionDesired = false;
    std::optional<CommandRoute> lastStreamRoute;
    // Set for both routes once STOP_STREAM went out, or once a TM-50 said it no longer
    // streams what was shown: frames still in flight then must not mark the scanner as
    // streaming again. A start written for a route lifts that route's; a status that says
    // the scanner streams, asked for once every stop was acknowledged, lifts both when no
    // stream is known here.
    bool holdsUsbStreamMarkAfterStop = false;
    bool holdsTcpStreamMarkAfterStop = false;
    // The holds were set because a TM-50 said it no longer streams: the frames they hold may
    // also be a stream it started again by itself, so they ask it, a few times.
    bool holdsMarksSinceTheScannerStopped = false;
    std::optional<std::chrono::steady_clock::time_point> heldFramesLastAsked;
    int heldFramesQuestions = 0;
    // The last sign of life of the stream shown: its start written, or a frame on its route.
    // A TM-40's status does not tell whether the stream shown is running, so its frames do.
    std::optional<std::chrono::steady_clock::time_point> streamLastHeard;
    // A stop or start written and not acknowledged yet, in the order written. Each link
    // answers its commands in order, so an acknowledgement belongs to the oldest command with
    // its identifier on that link, and settles every command written there before it too
    // (the scanner has taken them; their acknowledgements were lost). Until a stop is
    // acknowledged, the scanner may answer a status request it took before the stop (asked
    // earlier, or over the other route) with "streaming"; until a start is, a status asked
    // over the other route may be answered before the scanner took the start. A command on a
    // connection that has gone since waits for nothing, nor does one whose acknowledgement is
    // later than streamCommandAcknowledgementLimit (it stays listed until it is settled, so
    // a late acknowledgement still finds it).
    struct StreamCommand {
        std::uint64_t sequence;
        ScannerControlCommand command;
        CommandRoute route;
        std::uint16_t acknowledgementID;
        std::uint64_t connection;
        std::chrono::steady_clock::time_point givenUpAt;
    };
    std::vector<StreamCommand> unacknowledgedStreamCommands;
    std::uint64_t streamCommandsWritten = 0;
    std::chrono::milliseconds streamCommandAcknowledgementLimit{2000};
    // A start pressed while a stream command on the other link was unacknowledged: the
    // scanner takes the two links' commands in no known order, so it goes out once that one
    // is acknowledged. A stop asked for meanwhile withdraws it.
    struct HeldStart {
        CommandRoute route;
        std::uint64_t requestID;
    };
    std::optional<HeldStart> heldStart;
    // REQ_DEV_STATUS written on a route's connection and not answered yet; how many of the
    // first of them were written before every stop was acknowledged: the scanner may have
    // answered those before it took a stop, over one route while the stop's acknowledgement
    // comes over the other first; and how many of the first of them may have been answered
    // before the scanner sent the stream shown here (asked before it was started or first
    // seen, or over the other route before its start was acknowledged). A route counts its
    // own; a new connection starts from none.
    struct StatusRequests {
        std::uint64_t connection = 0;
        std::uint64_t unanswered = 0;
        std::uint64_t mayPredateAStop = 0;
        std::uint64_t mayPredateTheStream = 0;
    };
    StatusRequests usbStatusRequests;
    StatusRequests tcpStatusRequests;
    bool isBeingRemoved = false;
    bool ignoreNextTcpDisconnectEvent = false;
    // The TCP link as its I/O thread sees it: the connect attempt it belongs to, and
    // whether its pressure frames may reach the pipeline (not while the peer may be
    // another scanner than the one this session knows).
    struct TcpLinkState {
        std::atomic<std::uint64_t> generation{0};
        std::atomic<bool> acceptsFrames{true};
    };
    std::shared_ptr<TcpLinkState> tcpLink = std::make_shared<TcpLinkState>();
    // The connect attempt whose connection is the current one (main thread).
    std::uint64_t tcpConnectionGeneration = 0;
    std::optional<QDateTime> pendingUSBReconnectUntil;
    bool resumeUSBStreamingAfterReconnect = false;
    std::optional<DeviceInfoSummary> latestDeviceInfo;
    std::optional<DeviceStatusSummary> latestDeviceStatus;
    bool isUpdateAvailable = false;
    CommandRoute commandRoute = CommandRoute::usb;
    std::string tcpIpAddress = defaultTcpIpAddress;
    std::string tcpPort = defaultTcpPort;
    int connectedPathMissingScans = 0;
    std::map<std::uint16_t, std::uint64_t> usbAckCounters;
    std::map<std::uint16_t, std::uint64_t> tcpAckCounters;
    std::array<float, pressureChannelCount> tareOffsets{};
    int tareSampleCount = 0;
    bool hasAnyTareOffset = false;
    bool isCollectingTare = false;
    std::optional<TareTask> tareTask;
    // The tare request that may still finish (0: none); a new tare replaces it.
    std::uint64_t tareRequestID = 0;
    std::array<float, pressureChannelCount> pendingPressures{};
    int pendingPacketReadingCount = 0;
    bool hasPendingPressureUpdate = false;
    int latestPacketReadingCount = 0;
    std::optional<CalibrationAssignment> calibrationAssignment;
    // Raised with every assignment (or removal) sent to the pipeline: results computed
    // with an earlier one are still on their way then and must never be shown.
    std::uint64_t calibrationGeneration = 0;
    CalibrationResult latestCalibrationResult = CalibrationResult::invalid("No calibration assigned");

    std::uint64_t ackCount(CommandRoute route, std::uint16_t identifier) const;
    // Closes the serial port without callbacks; while an open is out, hands the client
    // over to it instead (serialClient is then empty), so the caller never waits for it.
    void closeSerialPort();
    bool isAnyConnected() const { return isUsbConnected || isTcpConnected; }
    bool isStreaming() const { return isUsbStreaming || isTcpStreaming; }

    // A streaming flag never outlives its transport's connection.
    void normalizeStreamingFlags();
    // Pressure frames arrived on `route`: the scanner streams there, whoever started it (a
    // scanner may still stream from an earlier run when it connects). True when a flag
    // changed. Frames of a route that is no longer connected, or in flight after a stop,
    // mark nothing. Frames on the route shown are its sign of life.
    bool markStreamingFromFrames(CommandRoute route, std::chrono::steady_clock::time_point now);
    // STOP_STREAM went out on `route`: frames on either route mark nothing until a start or
    // a status that comes after the stop's acknowledgement.
    void holdStreamMarksAfterStop(CommandRoute route, std::uint16_t acknowledgementID,
                                  std::chrono::steady_clock::time_point now);
    // A start of the stream on `route` went out over `link`: that route's frames mark the
    // stream again. The caller sets the streaming flags.
    void startWritten(CommandRoute route, CommandRoute link, std::uint16_t acknowledgementID,
                      std::chrono::steady_clock::time_point now);
    // A command acknowledgement arrived on `route`.
    void acknowledgementArrived(CommandRoute route, std::uint16_t identifier);
    // REQ_DEV_STATUS went out on `route`.
    void statusRequested(CommandRoute route, std::chrono::steady_clock::time_point now);
    // A status arrived on `route`. A TM-50's that says it does not stream ends the stream
    // shown here (true when one was shown), unless the status may be older than that stream;
    // frames still in flight then mark nothing. A TM-40's status moves no streaming flag:
    // which of its links its flag speaks for is not known. One that says the scanner
    // streams, while no stream is known here, lets its frames mark it again, unless it may
    // be older than a stop: a stop is still unacknowledged, or the status was asked for
    // before every stop was.
    bool statusAnswered(CommandRoute route, bool isStreaming, std::chrono::steady_clock::time_point now);
    // The stops and starts written on the other link than `route` that are still awaited:
    // the scanner may take them after a command written on `route` now.
    std::vector<StreamCommand> streamCommandsAwaitedBeside(CommandRoute route,
                                                           std::chrono::steady_clock::time_point now);
    // Whether the command is still unacknowledged on its connection (awaited or given up).
    bool isUnacknowledged(std::uint64_t sequence);
    // Frames on `route` are held since a TM-50 said it stopped, no status asked for over the
    // command route is unanswered, the last time they asked is at least `spacing` before
    // `now`, and they have not asked three times yet: the scanner is to be asked whether it
    // streams (the caller asks).
    bool asksAboutHeldFrames(CommandRoute route, std::chrono::steady_clock::time_point now,
                             std::chrono::milliseconds spacing);
    // A TM-40's stream shown here that has given no sign of life for longer than `limit` is
    // shown as stopped (true when it was). Frames that come later mark it again.
    bool endsSilentStream(std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit);
    // tcp only while the family has TCP, TCP is connected, and tcp was chosen or USB is down.
    void normalizeCommandRoute();
};

}  // namespace quorvel
