// The selected scanner's derived state: what the windows read to enable their controls,
// the pressure grid's rows and the calibrated chart's axes. Nothing here is stored; the
// views ask again whenever a published property changes.
#include "viewmodel/QuorvelViewModel.h"

namespace quorvel {

bool QuorvelViewModel::isSelectedScannerConnecting() const
{
    const ScannerSession* s = selectedSession();
    return s && s->usbPath && !s->isUsbConnected && m_isConnectInProgress && m_connectingDevicePath
        && *m_connectingDevicePath == QString::fromStdString(*s->usbPath);
}

bool QuorvelViewModel::canConnectTcp() const
{
    const ScannerSession* s = selectedSession();
    return s && s->capabilities.supportsTCP && !m_isLogging && !s->isTcpConnected && !s->isTcpConnectInProgress;
}

bool QuorvelViewModel::canSelectCommandRoute() const
{
    const ScannerSession* s = selectedSession();
    return s && s->capabilities.supportsTCP && !m_isLogging && s->isAnyConnected();
}

bool QuorvelViewModel::canStartUsbStream() const
{
    const ScannerSession* s = selectedSession();
    return s && !m_isLogging && s->isUsbConnected && !s->isStreaming();
}

bool QuorvelViewModel::canStartTcpStream() const
{
    const ScannerSession* s = selectedSession();
    return s && !m_isLogging && s->capabilities.supportsTCP && s->isTcpConnected && !s->isStreaming();
}

bool QuorvelViewModel::canStopStream() const
{
    const ScannerSession* s = selectedSession();
    return s && !m_isLogging && s->isStreaming();
}

bool QuorvelViewModel::canTare() const
{
    const ScannerSession* s = selectedSession();
    return s && !m_isLogging && s->isAnyConnected() && !s->isCollectingTare;
}

// Every connected scanner streams and reports the same, non-blank rate text; a scanner
// that is only discovered (no open transport) does not take part.
bool QuorvelViewModel::canStartLogging() const
{
    if (m_isLogging || m_isLoggingTransitionInProgress || m_isFirmwareUpdateInProgress) return false;
    if (m_logFolderPath.trimmed().isEmpty()) return false;
    std::vector<const ScannerSession*> connected;
    for (const auto& [slot, session] : m_sessionsBySlot)
        if (session->isAnyConnected()) connected.push_back(session.get());
    if (connected.empty()) return false;
    if (std::any_of(connected.begin(), connected.end(), [](const ScannerSession* s) { return !s->isStreaming(); }))
        return false;
    const auto& first = connected.front()->latestDeviceStatus;
    if (!first || QString::fromStdString(first->sampleRate).trimmed().isEmpty()) return false;
    return std::all_of(connected.begin(), connected.end(), [&](const ScannerSession* s) {
        return s->latestDeviceStatus && s->latestDeviceStatus->sampleRate == first->sampleRate;
    });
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
    return selectedCalibrationDefinition().has_value() && !m_currentCalibrationResult.isValid
        && m_currentCalibrationResult.statusText != "Waiting for live data";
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
