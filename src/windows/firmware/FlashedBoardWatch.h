// After a flash, whether the DFU listings show that the new firmware did not start: the
// scanner's boot loader is back in update mode, or never left it. One listing at a time, so
// the rule can be followed listing by listing on any clock.
#pragma once

#include "services/DfuDeviceObservation.h"

#include <QSet>
#include <QString>

#include <chrono>
#include <optional>

namespace quorvel {

class FlashedBoardWatch {
public:
    // `keysBeforeUpdateMode`: the DFU devices listed before the scanner was sent into update
    // mode (none for a recovery); they never count.
    FlashedBoardWatch(ScannerFamily family, DfuDeviceObservation flashed, QSet<QString> keysBeforeUpdateMode,
                      std::chrono::milliseconds settleTime);

    // One listing, made `sinceFlash` after the flash ended. Why the new firmware did not start,
    // once the listings show it; nothing while they do not.
    std::optional<QString> observe(const DfuListing& listing, std::chrono::nanoseconds sinceFlash);

    // A listing entry of the board that was flashed: the same USB device on the same port (by
    // its serial number when the listing gives no port). The serial number and the interface
    // names are not compared when the port is known: a board that is detaching may no longer
    // answer for its strings, and dfu-util then lists them as unknown.
    static bool isFlashedBoard(const DfuDeviceObservation& entry, const DfuDeviceObservation& flashed);

private:
    ScannerFamily m_family;
    DfuDeviceObservation m_flashed;
    QSet<QString> m_keysBeforeUpdateMode;
    std::chrono::milliseconds m_settleTime;
    bool m_flashedSeenGone = false;
};

}  // namespace quorvel
