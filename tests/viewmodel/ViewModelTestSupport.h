// The view-model tests' reach into the view model's private state; the world, the wait and
// the private folder are the tests' support library.
#pragma once

#include "viewmodel/QuorvelViewModel.h"

#include "support/TestWorld.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>

namespace quorvel {

// Reaches the view model's private state where a test must put it into a state that later
// operations (logging start, firmware operations) would reach.
struct QuorvelViewModelTestAccess {
    // Goes through the view model's own setter rather than writing the flag directly.
    static void setLogging(QuorvelViewModel& vm, bool on) { vm.setIsLogging(on); }
    static void setTransition(QuorvelViewModel& vm, bool on) { vm.setIsLoggingTransitionInProgress(on); }
    // Returns a copy of the reason held for the next logging stop, or an empty optional when none
    // is held.
    static std::optional<QString> pendingStopReason(const QuorvelViewModel& vm)
    {
        return vm.m_pendingLoggingStopReason;
    }
    static void addPendingParticipant(QuorvelViewModel& vm, int slot)
    {
        // Keys the entry by slot and gives it a fresh random UUID, so a second call for the same
        // slot replaces that slot's UUID instead of adding another entry.
        vm.m_pendingLoggingSessions[slot] = QUuid::createUuid();
    }
    static void addLoggedSlot(QuorvelViewModel& vm, int slot) { vm.m_loggingSlotIDs.insert(slot); }
    static bool isStarted(const QuorvelViewModel& vm) { return vm.m_started; }
    static bool isDiscoveryScanInFlight(const QuorvelViewModel& vm) { return vm.m_isDiscoveryScanInFlight; }
    // Counts as running while any stored check task is not yet ready; with no tasks at all, any_of
    // gives false.
    static bool isFirmwareCheckRunning(const QuorvelViewModel& vm)
    {
        return std::any_of(vm.m_firmwareCheckTasks.begin(), vm.m_firmwareCheckTasks.end(),
                           [](const QCoro::Task<>& check) { return !check.isReady(); });
    }
    static bool isDfuListingRunning(const QuorvelViewModel& vm)
    {
        // False both when no DFU scan task exists and when the existing one has finished.
        return vm.m_dfuScanTask && !vm.m_dfuScanTask->isReady();
    }
    static bool hasConnectingSession(const QuorvelViewModel& vm) { return vm.m_connectingSession != nullptr; }
    static bool isCalibrationReadRunning(const QuorvelViewModel& vm) { return vm.m_calibrationReader.joinable(); }
    // Work that runs on the window's thread after everything posted to it before.
    static void postToMainThread(QuorvelViewModel& vm, MainThreadQueue::Work work)
    {
        vm.m_mainThreadQueue->post(std::move(work));
    }
    static bool isVersionCheckRunning(const QuorvelViewModel& vm)
    {
        return vm.m_appVersionCheckTask && !vm.m_appVersionCheckTask->isReady();
    }
    // Returns a non-owning pointer, which is valid only while the view model still keeps that
    // session in the slot.
    static ScannerSession* session(QuorvelViewModel& vm, int slot) { return vm.sessionInSlot(slot).get(); }
    static void reportTcpDisconnect(QuorvelViewModel& vm, int slot, const QString& reason, std::uint64_t linkGeneration)
    {
        // Reports the disconnect against whichever session holds the slot now, with the link
        // generation the test passes in.
        vm.handleTcpTransportDisconnected(vm.sessionInSlot(slot), reason, linkGeneration);
    }
    // The weak pointer does not keep the session alive, so a test can later check whether the view
    // model let it go.
    static std::weak_ptr<ScannerSession> weakSession(QuorvelViewModel& vm, int slot) { return vm.sessionInSlot(slot); }
    static std::shared_ptr<ScannerSession> strongSession(QuorvelViewModel& vm, int slot)
    {
        return vm.sessionInSlot(slot);
    }
    // Takes the session explicitly, so a test can deliver a packet from a session that no longer
    // holds its slot; the slot overload below always uses the current occupant.
    static void handlePacketFor(QuorvelViewModel& vm, const std::shared_ptr<ScannerSession>& session,
                                const ScannerPacket& packet, CommandRoute route)
    {
        vm.handlePacket(packet, session, route);
    }
    static void handlePacket(QuorvelViewModel& vm, int slot, const ScannerPacket& packet, CommandRoute route)
    {
        vm.handlePacket(packet, vm.sessionInSlot(slot), route);
    }
    // Both values follow the optional. A path sets the in-progress flag and records the path.
    // nullopt clears the flag and the path.
    static void setConnecting(QuorvelViewModel& vm, std::optional<QString> path)
    {
        vm.setIsConnectInProgress(path.has_value());
        vm.setConnectingDevicePath(path);
    }
    static void setFirmwareUpdateInProgress(QuorvelViewModel& vm, bool on) { vm.setIsFirmwareUpdateInProgress(on); }
    // What the calibration picker and the yaw/pitch indicator read, without a library.
    static void setCalibrationView(QuorvelViewModel& vm, std::vector<CalibrationDefinition> definitions,
                                   const QString& selectedID, const CalibrationResult& result)
    {
        // Writes the three fields directly instead of through setters, so no library has to be
        // loaded to reach this state.
        vm.m_calibrationDefinitions = std::move(definitions);
        vm.m_selectedCalibrationID = selectedID;
        vm.m_currentCalibrationResult = result;
    }

    // The internal steps the tests call directly.
    using WeakSession = std::weak_ptr<ScannerSession>;
    static QUrl appDownloadPageUrl() { return QuorvelViewModel::appDownloadPageUrl(); }
    static QString commandHexString(const std::vector<std::uint8_t>& bytes)
    {
        return QuorvelViewModel::commandHexString(bytes);
    }
    static bool isAppVersionOlderThan(const QString& current, const QString& latest)
    {
        return QuorvelViewModel::isAppVersionOlderThan(current, latest);
    }
    static std::optional<std::vector<qlonglong>> parseAppVersion(const QString& text)
    {
        return QuorvelViewModel::parseAppVersion(text);
    }
    // Defaults to the view model's own lastLogFileNumber, so a test passes a number only to try a
    // different limit.
    static std::filesystem::path nextLogFileURL(const std::filesystem::path& folder,
                                                unsigned long long lastNumber = QuorvelViewModel::lastLogFileNumber)
    {
        return QuorvelViewModel::nextLogFileURL(folder, lastNumber);
    }
    static void connectUsbDevice(QuorvelViewModel& vm, const SerialScannerDevice& device)
    {
        vm.connectUsbDevice(device);
    }
    static void consoleLog(QuorvelViewModel& vm, const QString& message) { vm.consoleLog(message); }
    // Hands back the view model's task, so the test must await it to see the disconnect finish.
    static QCoro::Task<> disconnectAllSessions(QuorvelViewModel& vm, bool logAlways)
    {
        return vm.disconnectAllSessions(logAlways);
    }
    static QCoro::Task<> disconnectSession(QuorvelViewModel& vm, int slot, WeakSession expected, bool logAlways)
    {
        return vm.disconnectSession(slot, std::move(expected), logAlways);
    }
    static QCoro::Task<> disconnectTcp(QuorvelViewModel& vm, int slot, WeakSession expected, bool announce)
    {
        return vm.disconnectTcp(slot, std::move(expected), announce);
    }
    static void handleLoggingParticipantDisconnect(QuorvelViewModel& vm, int slot, const QString& reason)
    {
        vm.handleLoggingParticipantDisconnect(slot, reason);
    }
    static CSVLoggingService& loggingWriter(QuorvelViewModel& vm) { return vm.loggingWriter(); }
    static bool pendingDfuRefresh(const QuorvelViewModel& vm) { return vm.pendingDfuRefresh(); }
    static bool isUsbOpenOut(QuorvelViewModel& vm, const std::string& path) { return vm.isUsbOpenOut(path); }
    static void rebuildConnectedScannerItems(QuorvelViewModel& vm) { vm.rebuildConnectedScannerItems(); }
    static void requestDiscoveryScan(QuorvelViewModel& vm) { vm.requestDiscoveryScan(); }
    static QCoro::Task<bool> saveSettings(QuorvelViewModel& vm, int slot, std::optional<CommandRoute> route,
                                          WeakSession expected)
    {
        return vm.saveSettings(slot, route, std::move(expected));
    }
    // Every argument is forwarded unchanged; the byte vector, label and expected session are moved
    // rather than copied.
    static QCoro::Task<bool> sendCommandAwaitingAck(QuorvelViewModel& vm, int slot, std::vector<std::uint8_t> bytes,
                                                    std::uint16_t acknowledgementID, QString label, int timeoutMs,
                                                    std::optional<CommandRoute> route, WeakSession expected)
    {
        return vm.sendCommandAwaitingAck(slot, std::move(bytes), acknowledgementID, std::move(label), timeoutMs, route,
                                         std::move(expected));
    }
    static QCoro::Task<> sendStopStreamBeforeDisconnect(QuorvelViewModel& vm, WeakSession session, CommandRoute route)
    {
        return vm.sendStopStreamBeforeDisconnect(std::move(session), route);
    }
    static void setCalibrationAirDensityKgPerM3(QuorvelViewModel& vm, double value)
    {
        vm.setCalibrationAirDensityKgPerM3(value);
    }
    static void setCalibrationFlowOnXPa(QuorvelViewModel& vm, double value) { vm.setCalibrationFlowOnXPa(value); }
    static void setCalibrationFlowOffXPa(QuorvelViewModel& vm, double value) { vm.setCalibrationFlowOffXPa(value); }
    static QCoro::Task<> showCalibrationErrorAlert(QuorvelViewModel& vm, QString description)
    {
        return vm.showCalibrationErrorAlert(std::move(description));
    }
    static QCoro::Task<> stopLogging(QuorvelViewModel& vm, std::optional<QString> reason)
    {
        return vm.stopLogging(std::move(reason));
    }
    static void syncSelectedSessionFields(QuorvelViewModel& vm) { vm.syncSelectedSessionFields(); }
};

}  // namespace quorvel
