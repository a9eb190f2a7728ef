#include "acquisition/ScannerAcquisitionMailbox.h"

#include <iterator>

namespace quorvel {

namespace {

// Moves from's items to the end of to and leaves from empty. An empty list takes from's
// storage whole and hands its own back, so nothing is copied.
template <typename T>
void takeInto(std::vector<T>& to, std::vector<T>& from)
{
    if (to.empty())
        to.swap(from);
    else
        to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
}

}  // namespace

void ScannerAcquisitionMailbox::post(ScannerAcquisitionPresentation& p)
{
    std::lock_guard guard(lock);
    auto it = pendingBySessionID.find(p.sessionID);
    if (it == pendingBySessionID.end()) {
        ScannerAcquisitionPresentation fresh;
        fresh.sessionID = p.sessionID;
        fresh.slotID = p.slotID;
        it = pendingBySessionID.insert(p.sessionID, std::move(fresh));
    }
    ScannerAcquisitionPresentation& entry = it.value();
    entry.route = p.route;
    // Readings posted while no calibration was assigned get a placeholder result, so that
    // result i still belongs to reading i once calibrated results follow them.
    if (!p.calibratedResults.empty() && entry.calibratedResults.size() < entry.readings.size())
        entry.calibratedResults.resize(entry.readings.size(), CalibrationResult::invalid("No calibration assigned"));
    takeInto(entry.readings, p.readings);
    takeInto(entry.calibratedResults, p.calibratedResults);
    // A post without readings (a calibration status) leaves the newest pressures pending.
    if (p.latestPressures) {
        entry.latestPressures = *p.latestPressures;
        entry.packetReadingCount = p.packetReadingCount;
    }
    if (p.latestCalibrationResult) entry.latestCalibrationResult = std::move(p.latestCalibrationResult);
    if (p.message) {
        if (entry.message) {
            *entry.message += '\n';
            *entry.message += *p.message;
        } else {
            entry.message = std::move(p.message);
        }
    }
    p.latestPressures.reset();
    p.packetReadingCount = 0;
    p.latestCalibrationResult.reset();
    p.message.reset();
}

std::vector<ScannerAcquisitionPresentation> ScannerAcquisitionMailbox::drain()
{
    QHash<QUuid, ScannerAcquisitionPresentation> taken;
    {
        std::lock_guard guard(lock);
        if (pendingBySessionID.isEmpty()) return {};
        taken.swap(pendingBySessionID);
    }
    std::vector<ScannerAcquisitionPresentation> out;
    out.reserve(static_cast<std::size_t>(taken.size()));
    for (auto it = taken.begin(); it != taken.end(); ++it)
        out.push_back(std::move(it.value()));
    return out;
}

void ScannerAcquisitionMailbox::discardPending(const QUuid& sessionID)
{
    std::lock_guard guard(lock);
    pendingBySessionID.remove(sessionID);
}

}  // namespace quorvel
