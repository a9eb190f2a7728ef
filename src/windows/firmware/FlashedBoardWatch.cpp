#include "windows/firmware/FlashedBoardWatch.h"

namespace quorvel {

FlashedBoardWatch::FlashedBoardWatch(ScannerFamily family, DfuDeviceObservation flashed,
                                     QSet<QString> keysBeforeUpdateMode, std::chrono::milliseconds settleTime)
    : m_family(family),
      m_flashed(std::move(flashed)),
      m_keysBeforeUpdateMode(std::move(keysBeforeUpdateMode)),
      m_settleTime(settleTime)
{
}

bool FlashedBoardWatch::isFlashedBoard(const DfuDeviceObservation& entry, const DfuDeviceObservation& flashed)
{
    if (entry.vendorID.compare(flashed.vendorID, Qt::CaseInsensitive) != 0 ||
        entry.productID.compare(flashed.productID, Qt::CaseInsensitive) != 0)
        return false;
    if (!entry.devicePath.isEmpty() && !flashed.devicePath.isEmpty()) return entry.devicePath == flashed.devicePath;
    return !flashed.serialNumber.isEmpty() && entry.serialNumber == flashed.serialNumber;
}

// The flashed board counts once a listing has shown it gone and a later one shows it again,
// or when it stays listed without a break for the settle time: right after dfu-util returns
// it is often still listed while it detaches. Another device of the family that was not
// there before update mode counts at once. A listing that failed, was cut short, ended with an
// error status or could not open a device in update mode shows nothing for sure: a board
// left out of it may still be there, so it has neither gone nor come back.
std::optional<QString> FlashedBoardWatch::observe(const DfuListing& listing, std::chrono::nanoseconds sinceFlash)
{
    if (!listing.isWhole()) return std::nullopt;
    bool flashedListed = false;
    bool otherListed = false;
    for (const DfuDeviceObservation& entry : listing.devices) {
        if (isFlashedBoard(entry, m_flashed))
            flashedListed = true;
        else if (entry.family == m_family && !m_keysBeforeUpdateMode.contains(entry.identityKey()))
            otherListed = true;
    }
    if (otherListed || (flashedListed && m_flashedSeenGone))
        return QStringLiteral("The scanner came back in update mode: the new firmware did not start.");
    if (flashedListed && sinceFlash >= m_settleTime)
        return QStringLiteral("The scanner stayed in update mode: the new firmware did not start.");
    if (!flashedListed) m_flashedSeenGone = true;
    return std::nullopt;
}

}  // namespace quorvel
