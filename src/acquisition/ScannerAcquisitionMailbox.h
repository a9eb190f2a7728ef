// Hand-over point between the acquisition workers and the main thread. Workers post one
// presentation per processed frame; the user-interface flush drains at 60 Hz. Between two
// drains everything posted for one session is merged into one entry, so the main thread
// sees at most one presentation per session per drain and no reading is lost.
#pragma once

#include "calibration/CalibrationTypes.h"
#include "scanner/protocol/ScannerModel.h"

#include <QHash>
#include <QUuid>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct ScannerAcquisitionPresentation {
    QUuid sessionID;
    int slotID = 0;
    CommandRoute route = CommandRoute::usb;
    std::vector<PressureReading> rawReadings;         // tared, on chart time
    std::vector<PressureReading> calibratedReadings;  // the readings calibratedResults belong to
    std::vector<CalibrationResult> calibratedResults; // smoothed; empty without a calibration
    std::vector<float> latestPressures;               // tared P1..P8 of the newest reading, or empty
    int packetReadingCount = 0;
    std::optional<CalibrationResult> latestCalibrationResult;
    std::optional<std::string> message;
};

class ScannerAcquisitionMailbox {
public:
    struct Pending {
        QUuid sessionID;
        int slotID = 0;
        CommandRoute route = CommandRoute::usb;
        std::vector<PressureReading> rawReadings;
        std::vector<PressureReading> calibratedReadings;
        std::vector<CalibrationResult> calibratedResults;
        std::vector<float> latestPressures;
        int packetReadingCount = 0;
        std::optional<CalibrationResult> latestCalibrationResult;
        std::vector<std::string> messages;
    };

    // Any thread. Merges p into its session's pending entry.
    void post(ScannerAcquisitionPresentation p);
    // Main thread. Everything pending, one presentation per session; leaves nothing behind.
    std::vector<ScannerAcquisitionPresentation> drain();
    // Main thread. Drops one session's pending results so nothing computed before a reset
    // reaches the user interface after it.
    void discardPending(const QUuid& sessionID);

    static std::vector<ScannerAcquisitionPresentation> makePresentations(QHash<QUuid, Pending> entries);

private:
    std::mutex lock;
    QHash<QUuid, Pending> pendingBySessionID;
};

}  // namespace quorvel
