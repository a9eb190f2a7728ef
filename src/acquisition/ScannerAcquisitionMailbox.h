// Hand-over point between the acquisition workers and the main thread. Workers post one
// presentation per processed frame; the user-interface flush drains at 60 Hz. Between two
// drains everything posted for one session is merged into one entry, so the main thread
// sees at most one presentation per session per drain and no reading is lost.
#pragma once

#include "calibration/CalibrationTypes.h"
#include "scanner/protocol/ScannerModel.h"

#include <QHash>
#include <QUuid>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// One frame's presentation as posted, and also the merged entry of a session.
struct ScannerAcquisitionPresentation {
    QUuid sessionID;
    int slotID = 0;
    CommandRoute route = CommandRoute::usb;
    std::vector<PressureReading> readings;  // tared, on chart time
    // Smoothed; entry i belongs to readings entry firstCalibratedReading + i. Empty without
    // a calibration; the readings before the first one came without a calibration or with
    // an earlier one.
    std::vector<CalibrationResult> calibratedResults;
    std::size_t firstCalibratedReading = 0;
    // The calibration assignment the results (the list and the latest) were computed with,
    // as numbered by whoever assigns them. A newer assignment makes the results of the
    // earlier ones stale: they are dropped, never shown.
    std::uint64_t calibrationGeneration = 0;
    // Tared P1..P8 of the newest reading; a post without it leaves the entry's as it was.
    std::optional<std::array<float, pressureChannelCount>> latestPressures;
    int packetReadingCount = 0;
    std::optional<CalibrationResult> latestCalibrationResult;
    std::optional<std::string> message;  // a merged entry's messages, joined by "\n"

    // Drops the results unless they were computed with the calibration `generation`, which
    // is the entry's from then on; the readings stay.
    void keepCalibrationOf(std::uint64_t generation);
    void dropCalibratedResults();
};

class ScannerAcquisitionMailbox {
public:
    // Any thread. Merges p into its session's pending entry and leaves p empty. A list
    // appended to an entry that already holds items keeps its storage, so a worker that
    // posts the same record every frame reuses it; the first post after a drain takes the
    // storage along and leaves p's lists without any.
    void post(ScannerAcquisitionPresentation& p);
    void post(ScannerAcquisitionPresentation&& p) { post(p); }
    // Main thread. Everything pending, one presentation per session; leaves nothing behind.
    std::vector<ScannerAcquisitionPresentation> drain();
    // Main thread. Drops one session's pending results so nothing computed before a reset
    // reaches the user interface after it.
    void discardPending(const QUuid& sessionID);

private:
    std::mutex lock;
    QHash<QUuid, ScannerAcquisitionPresentation> pendingBySessionID;
};

}  // namespace quorvel
