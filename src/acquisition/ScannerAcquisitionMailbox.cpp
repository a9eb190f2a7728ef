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

void ScannerAcquisitionPresentation::dropCalibratedResults()
{
    calibratedResults.clear();
    firstCalibratedReading = readings.size();
    latestCalibrationResult.reset();
}

void ScannerAcquisitionPresentation::keepCalibrationOf(std::uint64_t generation)
{
    if (calibrationGeneration == generation) return;
    dropCalibratedResults();
    calibrationGeneration = generation;
}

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
    // Results of an earlier calibration than the newest one posted are stale, whichever
    // side holds them (a worker posts in order, so it is the entry's).
    if (p.calibrationGeneration > entry.calibrationGeneration)
        entry.keepCalibrationOf(p.calibrationGeneration);
    else if (p.calibrationGeneration < entry.calibrationGeneration)
        p.dropCalibratedResults();
    const std::size_t firstOfPost = entry.readings.size() + p.firstCalibratedReading;
    if (entry.calibratedResults.empty()) {
        entry.firstCalibratedReading = firstOfPost;
    } else if (!p.calibratedResults.empty()) {
        // Readings posted without a result in between get a placeholder each, so that every
        // result still belongs to its own reading.
        entry.calibratedResults.resize(firstOfPost - entry.firstCalibratedReading,
                                       CalibrationResult::invalid("No calibration assigned"));
    }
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
    p.firstCalibratedReading = 0;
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
