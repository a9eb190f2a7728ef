#include "acquisition/ScannerAcquisitionMailbox.h"

#include <iterator>

namespace quorvel {

namespace {

template <typename T>
void appendMoved(std::vector<T>& to, std::vector<T>& from)
{
    if (to.empty()) {
        to = std::move(from);
        return;
    }
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

void ScannerAcquisitionMailbox::post(ScannerAcquisitionPresentation p)
{
    std::lock_guard guard(lock);
    auto it = pendingBySessionID.find(p.sessionID);
    if (it == pendingBySessionID.end()) {
        Pending fresh;
        fresh.sessionID = p.sessionID;
        fresh.slotID = p.slotID;
        it = pendingBySessionID.insert(p.sessionID, std::move(fresh));
    }
    Pending& entry = it.value();
    entry.route = p.route;
    appendMoved(entry.rawReadings, p.rawReadings);
    appendMoved(entry.calibratedReadings, p.calibratedReadings);
    appendMoved(entry.calibratedResults, p.calibratedResults);
    entry.latestPressures = std::move(p.latestPressures);
    entry.packetReadingCount = p.packetReadingCount;
    if (p.latestCalibrationResult)
        entry.latestCalibrationResult = std::move(p.latestCalibrationResult);
    if (p.message)
        entry.messages.push_back(std::move(*p.message));
}

std::vector<ScannerAcquisitionPresentation> ScannerAcquisitionMailbox::drain()
{
    QHash<QUuid, Pending> taken;
    {
        std::lock_guard guard(lock);
        if (pendingBySessionID.isEmpty())
            return {};
        taken.swap(pendingBySessionID);
    }
    return makePresentations(std::move(taken));
}

void ScannerAcquisitionMailbox::discardPending(const QUuid& sessionID)
{
    std::lock_guard guard(lock);
    pendingBySessionID.remove(sessionID);
}

std::vector<ScannerAcquisitionPresentation> ScannerAcquisitionMailbox::makePresentations(QHash<QUuid, Pending> entries)
{
    std::vector<ScannerAcquisitionPresentation> out;
    out.reserve(static_cast<std::size_t>(entries.size()));
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        Pending& e = it.value();
        ScannerAcquisitionPresentation p;
        p.sessionID = e.sessionID;
        p.slotID = e.slotID;
        p.route = e.route;
        p.rawReadings = std::move(e.rawReadings);
        p.calibratedReadings = std::move(e.calibratedReadings);
        p.calibratedResults = std::move(e.calibratedResults);
        p.latestPressures = std::move(e.latestPressures);
        p.packetReadingCount = e.packetReadingCount;
        p.latestCalibrationResult = std::move(e.latestCalibrationResult);
        if (!e.messages.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < e.messages.size(); ++i) {
                if (i > 0)
                    joined += '\n';
                joined += e.messages[i];
            }
            p.message = std::move(joined);
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace quorvel
