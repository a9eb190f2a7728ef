// Device configuration: the read-only snapshot of a slot and the changes that send
// configuration frames, wait for each acknowledgement and have the scanner save them.
// A TM-40 takes its frames on its command route and pauses a running stream around a
// save; a TM-50 is configured over USB only and saves after each change by itself.
//
// No session is held across a wait: every frame's wait is given the session found at the
// start, so a session replaced meanwhile ends the operation at its next frame.
#include "viewmodel/QuorvelViewModel.h"

#include "viewmodel/ConsolePrefix.h"

#include <QCoro/QCoroTimer>

namespace quorvel {

namespace {

// Turns the outcome of the save step into a result. Callers reach it only after the change itself
// was acknowledged, so a failed save still reports the change as applied.
ConfigurationCommandResult savedResult(bool saved)
{
    return saved ? ConfigurationCommandResult::appliedAndSaved : ConfigurationCommandResult::appliedNotSaved;
}

// One factory-default frame, paired with the label that names it in the console and in the
// acknowledgement wait.
struct ResetStep {
    EncodedScannerCommand frame;
    QString label;
};

// The factory defaults of a family, all encoded before anything is sent; nothing when
// the endpoint refuses one of them.
std::optional<std::vector<ResetStep>> factoryResetSteps(const ScannerProtocolEndpoint& endpoint, ScannerFamily family)
{
    std::vector<ResetStep> steps;
    // Returns false when the endpoint refuses to encode a value. Because each later call sits
    // behind `ok && add(...)`, the encoders after the first refusal are never called.
    const auto add = [&](std::optional<EncodedScannerCommand> frame, const char* label) {
        if (!frame) return false;
        steps.push_back({std::move(*frame), QString::fromLatin1(label)});
        return true;
    };
    // The sample-rate default is encoded for both families and is the first step sent. Later steps
    // are sent in the order they are added here.
    bool ok = add(endpoint.encodeSampleRate(1), "RESET_DEFAULT USB_RATE");
    if (family == ScannerFamily::tm40) {
        ok = ok && add(endpoint.encodePressureRange(5), "RESET_DEFAULT PRESSURE_RANGE");
        ok = ok && add(endpoint.encodeNetworkConfiguration({192, 168, 0, 50}, {255, 255, 255, 0}, 50000),
                       "RESET_DEFAULT NETWORK");
    } else {
        // The order of this table is the order in which the TM-50 defaults are sent. Each value is
        // passed to its TM50USBSetting factory as it stands.
        const std::pair<TM50USBSetting, const char*> defaults[] = {
            {TM50USBSetting::canPressureRate(6), "RESET_DEFAULT CAN_PRESSURE_RATE"},
            {TM50USBSetting::canBitrate(3), "RESET_DEFAULT CAN_BITRATE"},
            {TM50USBSetting::canSamplePoint(2), "RESET_DEFAULT CAN_SAMPLE_POINT"},
            {TM50USBSetting::canPressureBaseID(0x300), "RESET_DEFAULT CAN_PRESSURE_BASE_ID"},
            {TM50USBSetting::canStatusID(0x302), "RESET_DEFAULT CAN_STATUS_ID"},
            {TM50USBSetting::canCommandRequestID(0x303), "RESET_DEFAULT CAN_COMMAND_REQUEST_ID"},
            {TM50USBSetting::canDataFormat(0), "RESET_DEFAULT CAN_DATA_FORMAT"},
            {TM50USBSetting::canAutostart(true), "RESET_DEFAULT CAN_AUTOSTART"},
        };
        for (const auto& [setting, label] : defaults)
            ok = ok && add(endpoint.encodeUSBSetting(setting), label);
    }
    // Steps that were already encoded are dropped, so the caller gets either every step or none.
    if (!ok) return std::nullopt;
    return steps;
}

}  // namespace

// Copies what the session last reported into a value the caller can keep. A negative slot returns
// nothing without a lookup. When no device info or status has arrived, those fields keep the
// snapshot's default values.
std::optional<ScannerConfigurationSnapshot> QuorvelViewModel::configurationSnapshot(int slot) const
{
    const ScannerSession* s = slot < 0 ? nullptr : session(slot);
    if (!s) return std::nullopt;
    ScannerConfigurationSnapshot snapshot;
    snapshot.slotID = slot;
    snapshot.family = s->family;
    snapshot.capabilities = s->capabilities;
    snapshot.isUsbConnected = s->isUsbConnected;
    snapshot.isTcpConnected = s->isTcpConnected;
    snapshot.isAnyConnected = s->isAnyConnected();
    snapshot.isStreaming = s->isStreaming();
    snapshot.isUpdateAvailable = s->isUpdateAvailable;
    if (const auto& info = s->latestDeviceInfo) {
        snapshot.firmwareVersion = info->firmwareVersion;
        // Address, mask and port are copied only for families that support network configuration,
        // even if the device info carries them.
        if (s->capabilities.supportsNetworkConfiguration) {
            snapshot.ipAddress = info->ipAddress;
            snapshot.subnetMask = info->subnetMask;
            snapshot.port = info->port;
        }
    }
    if (const auto& status = s->latestDeviceStatus) {
        snapshot.sampleRate = status->sampleRate;
        snapshot.calibrationModeActive = status->calibrationModeActive;
        snapshot.boardCalibrationValid = status->boardCalibrationValid;
        snapshot.canPressureRateID = status->canPressureRateID;
        snapshot.canBitrateID = status->canBitrateID;
        snapshot.canAutostartEnabled = status->canAutostartEnabled;
        snapshot.canDataFormatID = status->canDataFormatID;
        snapshot.canSamplePointID = status->canSamplePointID;
        snapshot.canPressureBaseID = status->canPressureBaseID;
        snapshot.canStatusID = status->canStatusID;
        snapshot.canCommandRequestID = status->canCommandRequestID;
    }
    return snapshot;
}

// Encodes the rate change and the save frame up front. It sends the rate with the family's
// acknowledgement timeout, then saves: through the stream-pausing save on a TM-40, or with a
// direct USB save on a TM-50.
QCoro::Task<ConfigurationCommandResult> QuorvelViewModel::setSampleRate(int slot, std::uint8_t rateID, QString rateText)
{
    // After each co_await the view model may have been destroyed. Every later step checks this
    // guard and makes its calls through it.
    QPointer<QuorvelViewModel> self(this);
    const ViewModelTiming timing = m_deps.timing;
    WeakSession weak;
    std::optional<EncodedScannerCommand> rate;
    EncodedScannerCommand save;
    bool tm50 = false;
    {
        // The shared session pointer lives only inside this block, so it is released before the
        // first co_await. Only the weak handle crosses the wait.
        const auto session = sessionInSlot(slot);
        if (session) rate = session->usbProtocolEndpoint->encodeSampleRate(rateID);
        if (!rate) {
            consoleWarning(consolePrefix(u"TX", slot) + QStringLiteral("Invalid sample-rate ID %1.").arg(rateID));
            // A missing session and a rate ID the endpoint rejects both end here with noResponse,
            // and neither sends anything.
            co_return ConfigurationCommandResult::noResponse;
        }
        weak = session;
        tm50 = session->family == ScannerFamily::tm50;
        // The save frame is encoded while the session is still in hand, because later steps only
        // have the weak handle.
        save = session->usbProtocolEndpoint->encodeSaveSettings();
    }
    // A TM-50 and a TM-40 each get their own acknowledgement timeout, chosen from the family
    // recorded before the wait.
    const auto ackTimeout = tm50 ? timing.tm50ConfigurationAckTimeout : timing.tm40ConfigurationAckTimeout;
    // No route is forced, so the rate frame takes the session's default command route. Passing the
    // weak handle makes a replaced session fail the wait.
    const bool applied = co_await sendCommandAwaitingAck(slot, rate->bytes, rate->acknowledgementID,
                                                         QStringLiteral("SET_RATE ") + rateText,
                                                         static_cast<int>(ackTimeout.count()), std::nullopt, weak);
    if (!self || !applied) co_return ConfigurationCommandResult::noResponse;
    // Passing the weak handle means a session replaced during the rate change makes the save
    // report false, which yields appliedNotSaved.
    if (!tm50) co_return savedResult(co_await self->saveSettings(slot, std::nullopt, weak));

    co_return co_await self->saveTm50Settings(slot, save, QStringLiteral("SAVE_SETTINGS (TM-50 automatic)"), weak);
}

// A TM-50 saves after each change by itself, over USB, without touching its stream.
QCoro::Task<ConfigurationCommandResult> QuorvelViewModel::saveTm50Settings(int slot, EncodedScannerCommand save,
                                                                           QString label, WeakSession weak)
{
    const ViewModelTiming timing = m_deps.timing;
    // The save is forced onto USB with the TM-50 timeout, whatever route the change itself used.
    const bool saved = co_await sendCommandAwaitingAck(slot, save.bytes, save.acknowledgementID, label,
                                                       static_cast<int>(timing.tm50ConfigurationAckTimeout.count()),
                                                       CommandRoute::usb, weak);
    // The settle pause runs whether or not the save was acknowledged. This keeps the next frame
    // from following the save too closely.
    co_await QCoro::sleepFor(timing.saveSettlePause);
    co_return savedResult(saved);
}

// A running stream is paused around the save and resumed afterwards on the routes that
// were paused. A route whose stop command could not be written was never paused: it keeps
// its streaming flag and gets no start command.
QCoro::Task<bool> QuorvelViewModel::saveSettings(int slot, std::optional<CommandRoute> route,
                                                 std::weak_ptr<ScannerSession> expected)
{
    QPointer<QuorvelViewModel> self(this);
    const ViewModelTiming timing = m_deps.timing;
    WeakSession weak;
    EncodedScannerCommand save;
    bool pausedUsb = false;
    bool pausedTcp = false;
    {
        const auto session = sessionInSlot(slot);
        if (!session || !session->isAnyConnected()) {
            consoleWarning(consolePrefix(u"TX", slot) + QStringLiteral("Cannot save settings: not connected."));
            co_return false;
        }
        // Tells an empty weak pointer apart from one that was given but has since expired. An
        // empty pointer shares no owner with WeakSession{}, so it skips the check. An expired one
        // still has an owner: lock() then yields null, which differs from the live session, so the
        // save returns false.
        const bool expectsSession = expected.owner_before(WeakSession{}) || WeakSession{}.owner_before(expected);
        if (expectsSession && expected.lock() != session) co_return false;
        weak = session;
        save = session->usbProtocolEndpoint->encodeSaveSettings();
        const QString stopLabel = QStringLiteral("STOP_STREAM (pre-save)");
        // A stop is sent only on a route that is streaming now. Its result records whether that
        // route was actually paused.
        if (session->isUsbStreaming)
            pausedUsb = sendCommand(slot, ScannerControlCommand::stopStream, stopLabel, CommandRoute::usb);
        if (session->isTcpStreaming)
            pausedTcp = sendCommand(slot, ScannerControlCommand::stopStream, stopLabel, CommandRoute::tcp);
        // The streaming flags are cleared only after their stop was written. This lets the resume
        // step below restart exactly those routes.
        if (pausedUsb) session->isUsbStreaming = false;
        if (pausedTcp) session->isTcpStreaming = false;
    }
    const bool paused = pausedUsb || pausedTcp;
    if (paused) {
        // Pushes the cleared flags to the selected-session fields before the pause, so they show
        // the stream as stopped during the save.
        syncSelectedSessionFields();
        // This pause, between stopping the stream and sending the save frame, runs only when at
        // least one route was paused.
        co_await QCoro::sleepFor(timing.saveStreamPause);
        if (!self) co_return false;
    }

    const bool saved =
        co_await self->sendCommandAwaitingAck(slot, save.bytes, save.acknowledgementID, QStringLiteral("SAVE_SETTINGS"),
                                              static_cast<int>(timing.saveSettingsAckTimeout.count()), route, weak);
    if (!self) co_return false;
    // After the settle pause the session is looked up again. A save that was acknowledged still
    // returns false if the session was replaced meanwhile, and no stream is resumed.
    co_await QCoro::sleepFor(timing.saveSettlePause);
    if (!self) co_return false;
    if (!self->currentSession(weak)) {
        self->consoleWarning(
            consolePrefix(u"TX", slot) +
            QStringLiteral("Save completed after the original scanner session was replaced; stream resume cancelled."));
        co_return false;
    }
    // Nothing was paused, so there is no stream to restore and the acknowledgement result is
    // returned as is.
    if (!paused) co_return saved;

    if (const auto session = self->currentSession(weak)) {
        // The acquisition pipeline is told to expect a restart before any start command goes out
        // on either route.
        session->acquisitionPipeline->send(ScannerAcquisitionPipeline::PrepareForStreamRestart{});
        if (pausedUsb) {
            // USB resumes only if it is still connected. Otherwise its streaming flag stays false
            // from the pause.
            if (session->isUsbConnected) {
                if (self->sendCommand(slot, ScannerControlCommand::startStreamUSB,
                                      QStringLiteral("START_STREAM_USB (post-save)"), CommandRoute::usb)) {
                    session->isUsbStreaming = true;
                    session->lastStreamRoute = CommandRoute::usb;
                }
            } else {
                self->consoleWarning(consolePrefix(u"TX", slot) +
                                     QStringLiteral("USB stream resume skipped: USB not connected."));
            }
        }
    }
    if (pausedTcp) {
        bool tcpConnected = false;
        if (const auto session = self->currentSession(weak)) tcpConnected = session->isTcpConnected;
        // A paused TCP route that dropped during the save gets one reconnect attempt before the
        // resume is given up.
        if (!tcpConnected) {
            self->consoleLog(consolePrefix(u"TX", slot) +
                             QStringLiteral("TCP disconnected during save. Attempting reconnect for stream resume..."));
            co_await self->reconnectTcpForStreamResume(weak);
            // If the view model is gone after the reconnect, the save result is still returned,
            // but the stream is not resumed.
            if (!self) co_return saved;
        }
        // Looked up again because the reconnect wait may have replaced the session or changed its
        // connection state.
        const auto session = self->currentSession(weak);
        if (session && session->isTcpConnected) {
            if (self->sendCommand(slot, ScannerControlCommand::startStreamTCP,
                                  QStringLiteral("START_STREAM_TCP (post-save)"), CommandRoute::tcp)) {
                session->isTcpStreaming = true;
                session->lastStreamRoute = CommandRoute::tcp;
            }
        } else {
            self->consoleWarning(consolePrefix(u"TX", slot) +
                                 QStringLiteral("TCP stream resume skipped: TCP not connected."));
        }
    }
    // Runs after both resume attempts, so the flags are tidied with the final state of both routes
    // before the UI fields are synced.
    if (const auto session = self->currentSession(weak)) session->normalizeStreamingFlags();
    self->syncSelectedSessionFields();
    // A closing pause, even when no start command could be sent, before the caller can issue its
    // next frame.
    co_await QCoro::sleepFor(timing.saveStreamPause);
    co_return saved;
}

// Sends one TM-50 setting over USB. Encoding is attempted only for a TM-50 that is connected over
// USB; any other case logs the label and returns noResponse. With saveAfterwards false, an
// acknowledged change returns applied and no save is sent.
QCoro::Task<ConfigurationCommandResult> QuorvelViewModel::applyTM50USBSetting(int slot, TM50USBSetting setting,
                                                                              QString label, bool saveAfterwards)
{
    QPointer<QuorvelViewModel> self(this);
    const ViewModelTiming timing = m_deps.timing;
    WeakSession weak;
    std::optional<EncodedScannerCommand> frame;
    EncodedScannerCommand save;
    {
        const auto session = sessionInSlot(slot);
        if (session && session->family == ScannerFamily::tm50 && session->isUsbConnected)
            frame = session->usbProtocolEndpoint->encodeUSBSetting(setting);
        if (!frame) {
            consoleWarning(consolePrefix(u"TX", slot) + QStringLiteral("Invalid or unavailable TM-50 USB setting: ") +
                           label + QLatin1Char('.'));
            co_return ConfigurationCommandResult::noResponse;
        }
        weak = session;
        save = session->usbProtocolEndpoint->encodeSaveSettings();
    }
    const int timeoutMs = static_cast<int>(timing.tm50ConfigurationAckTimeout.count());
    const bool applied = co_await sendCommandAwaitingAck(slot, frame->bytes, frame->acknowledgementID, label, timeoutMs,
                                                         CommandRoute::usb, weak);
    if (!self || !applied) co_return ConfigurationCommandResult::noResponse;
    if (!saveAfterwards) co_return ConfigurationCommandResult::applied;
    // The save label repeats the setting's label, so the console shows which change the save
    // follows.
    co_return co_await self->saveTm50Settings(slot, save, QStringLiteral("SAVE_SETTINGS after ") + label, weak);
}

// The first step that is not acknowledged ends the reset; the steps after it are not
// sent and nothing is saved.
QCoro::Task<ConfigurationCommandResult> QuorvelViewModel::restoreFactoryDefaults(int slot)
{
    // Requires USB. All default frames are encoded before the first send, so a family without a
    // complete set sends nothing.
    QPointer<QuorvelViewModel> self(this);
    const ViewModelTiming timing = m_deps.timing;
    WeakSession weak;
    std::vector<ResetStep> steps;
    EncodedScannerCommand save;
    bool tm50 = false;
    {
        const auto session = sessionInSlot(slot);
        if (!session || !session->isUsbConnected) {
            consoleWarning(consolePrefix(u"TX", slot) + QStringLiteral("Factory reset requires a USB connection."));
            co_return ConfigurationCommandResult::noResponse;
        }
        auto encoded = factoryResetSteps(*session->usbProtocolEndpoint, session->family);
        if (!encoded) {
            consoleWarning(consolePrefix(u"TX", slot) +
                           QStringLiteral("Factory reset is not available for this scanner family."));
            co_return ConfigurationCommandResult::noResponse;
        }
        steps = std::move(*encoded);
        weak = session;
        tm50 = session->family == ScannerFamily::tm50;
        save = session->usbProtocolEndpoint->encodeSaveSettings();
    }
    // The timeout is chosen from the family once and used for every reset step.
    const int timeoutMs =
        static_cast<int>((tm50 ? timing.tm50ConfigurationAckTimeout : timing.tm40ConfigurationAckTimeout).count());
    for (const ResetStep& step : steps) {
        // Every step is forced onto USB and carries the weak handle, so a replaced session stops
        // the reset at the next step.
        const bool acknowledged = co_await self->sendCommandAwaitingAck(
            slot, step.frame.bytes, step.frame.acknowledgementID, step.label, timeoutMs, CommandRoute::usb, weak);
        if (!self || !acknowledged) co_return ConfigurationCommandResult::noResponse;
    }
    // A TM-40 is saved through the stream-pausing path, pinned to USB like the reset steps.
    if (!tm50) co_return savedResult(co_await self->saveSettings(slot, CommandRoute::usb, weak));
    co_return co_await self->saveTm50Settings(slot, save, QStringLiteral("SAVE_SETTINGS after RESET_DEFAULTS"), weak);
}

// Sends the address, mask and port only to families that report network support, then saves. The
// TM-40 acknowledgement timeout is used, and no route is forced for either the frame or the save.
QCoro::Task<ConfigurationCommandResult> QuorvelViewModel::setNetworkConfiguration(int slot, IPv4Octets address,
                                                                                  IPv4Octets mask, std::uint16_t port)
{
    QPointer<QuorvelViewModel> self(this);
    const ViewModelTiming timing = m_deps.timing;
    WeakSession weak;
    std::optional<EncodedScannerCommand> frame;
    {
        const auto session = sessionInSlot(slot);
        // Without the capability nothing is encoded, so the unsupported-family warning also covers
        // a slot with no session.
        if (session && session->capabilities.supportsNetworkConfiguration)
            frame = session->usbProtocolEndpoint->encodeNetworkConfiguration(address, mask, port);
        if (!frame) {
            consoleWarning(consolePrefix(u"TX", slot) +
                           QStringLiteral("Network configuration is not supported for this scanner family."));
            co_return ConfigurationCommandResult::noResponse;
        }
        weak = session;
    }
    const bool applied = co_await sendCommandAwaitingAck(
        slot, frame->bytes, frame->acknowledgementID, QStringLiteral("SET_NETWORK"),
        static_cast<int>(timing.tm40ConfigurationAckTimeout.count()), std::nullopt, weak);
    if (!self || !applied) co_return ConfigurationCommandResult::noResponse;
    // A save that is not acknowledged still counts the network change as applied, giving
    // appliedNotSaved.
    co_return savedResult(co_await self->saveSettings(slot, std::nullopt, weak));
}

}  // namespace quorvel
