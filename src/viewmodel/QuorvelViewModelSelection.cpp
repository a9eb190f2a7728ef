// The selected scanner's derived state: what the windows read to enable their controls,
// the pressure grid's rows and the calibrated chart's axes. Nothing here is stored; the
// views ask again whenever a published property changes.
#include "viewmodel/QuorvelViewModel.h"

#include "viewmodel/ConsolePrefix.h"

namespace quorvel {

bool QuorvelViewModel::isSelectedScannerConnecting() const
{
    const ScannerSession* s = selectedSession();
    return s && s->usbPath && !s->isUsbConnected && m_isConnectInProgress && m_connectingDevicePath &&
           *m_connectingDevicePath == QString::fromStdString(*s->usbPath);
}

// While a log starts, runs or ends, nothing that changes what it writes is offered: its
// scanners, their streams, routes and tare.
bool QuorvelViewModel::canConnectTcp() const
{
    const ScannerSession* s = selectedSession();
    return s && s->capabilities.supportsTCP && !isLogActive() && !s->isTcpConnected && !s->isTcpConnectInProgress;
}

bool QuorvelViewModel::canSelectCommandRoute() const
{
    const ScannerSession* s = selectedSession();
    return s && s->capabilities.supportsTCP && !isLogActive() && s->isAnyConnected();
}

bool QuorvelViewModel::canStartUsbStream() const
{
    const ScannerSession* s = selectedSession();
    return s && !isLogActive() && s->isUsbConnected && !s->isStreaming();
}

bool QuorvelViewModel::canStartTcpStream() const
{
    const ScannerSession* s = selectedSession();
    return s && !isLogActive() && s->capabilities.supportsTCP && s->isTcpConnected && !s->isStreaming();
}

bool QuorvelViewModel::canStopStream() const
{
    const ScannerSession* s = selectedSession();
    return s && !isLogActive() && s->isStreaming();
}

bool QuorvelViewModel::canTare() const
{
    const ScannerSession* s = selectedSession();
    return s && !isLogActive() && s->isAnyConnected() && !s->isCollectingTare;
}

// Every connected scanner streams and reports the same, non-blank rate text; a scanner
// that is only discovered (no open transport) does not take part.
bool QuorvelViewModel::canStartLogging() const
{
    return !startLoggingBlocker();
}

std::optional<QString> QuorvelViewModel::startLoggingBlocker() const
{
    if (m_logFolderStall) return *m_logFolderStall;
    if (m_isLogging) return QStringLiteral("A log is already running.");
    if (m_isLoggingTransitionInProgress) return QStringLiteral("A log is starting or stopping.");
    if (m_isFirmwareUpdateInProgress) return QStringLiteral("A firmware update is running.");
    if (m_logFolderPath.trimmed().isEmpty()) return QStringLiteral("No log folder is chosen.");
    std::vector<const ScannerSession*> connected;
    for (const auto& [slot, session] : m_sessionsBySlot)
        if (session->isAnyConnected()) connected.push_back(session.get());
    if (connected.empty()) return QStringLiteral("No scanner is connected.");
    const auto name = [](const ScannerSession* s) { return slotLabel(s->slotID); };
    // Each rule names the first scanner, in slot order, that breaks it.
    for (const ScannerSession* s : connected) {
        if (!s->isStreaming())
            return name(s) + QStringLiteral(" is connected but not streaming: every connected scanner must stream.");
    }
    for (const ScannerSession* s : connected) {
        if (!s->latestDeviceStatus)
            return name(s) + QStringLiteral(" has not reported its status yet, so its sample rate is unknown.");
    }
    const ScannerSession* first = connected.front();
    const std::string& rate = first->latestDeviceStatus->sampleRate;
    if (QString::fromStdString(rate).trimmed().isEmpty())
        return name(first) + QStringLiteral(" reports no sample rate.");
    for (const ScannerSession* s : connected) {
        if (s->latestDeviceStatus->sampleRate != rate)
            return name(s) + QStringLiteral(" reports ") + QString::fromStdString(s->latestDeviceStatus->sampleRate) +
                   QStringLiteral(" but ") + name(first) + QStringLiteral(" ") + QString::fromStdString(rate) +
                   QStringLiteral(": every connected scanner must report the same sample rate.");
    }
    return std::nullopt;
}

void QuorvelViewModel::announceStartLoggingBlocker()
{
    assign(m_announcedStartLoggingBlocker, startLoggingBlocker(), &QuorvelViewModel::startLoggingBlockerChanged);
}

std::vector<PressureGridRowData> QuorvelViewModel::pressureGridRows() const
{
    return quorvel::pressureGridRows(m_gridSlotPressures);
}

std::optional<CalibrationDefinition> QuorvelViewModel::selectedCalibrationDefinition() const
{
    const std::string id = m_selectedCalibrationID.toStdString();
    for (const CalibrationDefinition& definition : m_calibrationDefinitions)
        if (definition.fileHash == id) return definition;
    return std::nullopt;
}

bool QuorvelViewModel::isCalibrationResultOutOfRange() const
{
    return selectedCalibrationDefinition().has_value() && !m_currentCalibrationResult.isValid &&
           m_currentCalibrationResult.statusText != "Waiting for live data";
}

// A limit that is not a number fails the comparison and gives the default range.
std::pair<double, double> QuorvelViewModel::calibrationChartAngleRange() const
{
    if (m_calibrationChartAngleMax > m_calibrationChartAngleMin)
        return {m_calibrationChartAngleMin, m_calibrationChartAngleMax};
    return {-50.0, 50.0};
}

std::pair<double, double> QuorvelViewModel::calibrationChartVelocityRange() const
{
    if (m_calibrationChartVelocityMax > m_calibrationChartVelocityMin)
        return {m_calibrationChartVelocityMin, m_calibrationChartVelocityMax};
    return {0.0, 20.0};
}

}  // namespace quorvel
