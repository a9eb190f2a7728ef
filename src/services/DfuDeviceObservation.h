// What dfu-util reports about DFU devices, and the outcome of waiting for one.
#pragma once

#include "scanner/protocol/ScannerModel.h"

#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace quorvel {

// One DFU interface (one alternate setting of one device) of a listing.
struct DfuDeviceObservation {
    std::optional<ScannerFamily> family;  // told by targetName; absent for other targets
    QString vendorID;                     // "0483"
    QString productID;                    // "DF11"
    qint64 alternateSetting = -1;         // -1 when the line has no "alt"
    QString targetName;
    QString serialNumber;
    QString devicePath;

    bool hasKnownFamily() const { return family.has_value(); }
    // "<vendor>:<product>|<serial>|<path>|<alt>|<name>": the same interface across listings.
    QString identityKey() const;

    bool operator==(const DfuDeviceObservation&) const = default;
};

size_t qHash(const DfuDeviceObservation& observation, size_t seed = 0);

// The boot loader's memory description tells which scanner family a DFU device is.
std::optional<ScannerFamily> scannerFamilyForDfuTarget(QStringView targetName);

// Why a listing may have left devices out. The cause decides what the user can do about it:
// listing again helps only with the other causes.
struct DfuListingShortfall {
    enum class Cause {
        toolUnavailable,  // dfu-util is missing or cannot be started
        unopenedDevice,   // a device in update mode that dfu-util could not open was left out
        other,            // cut short, cancelled, or ended with an error status
    };
    Cause cause = Cause::other;
    QString reason;  // sentences, dfu-util's own words included

    bool operator==(const DfuListingShortfall&) const = default;
};

// One "dfu-util -l": the devices it printed, and why it may not be all of them.
struct DfuListing {
    QList<DfuDeviceObservation> devices;
    std::optional<DfuListingShortfall> shortfall;  // none: the listing is whole

    bool isWhole() const { return !shortfall; }
};

struct DfuTargetSearchResult {
    enum class Kind { found, timedOut, ambiguous, notFoundYet };

    Kind kind = Kind::timedOut;
    std::optional<DfuDeviceObservation> device;  // set for found only
    // timedOut only: why the last listing may have left devices out, when it may have.
    std::optional<DfuListingShortfall> incompleteListing;

    static DfuTargetSearchResult found(DfuDeviceObservation device) { return {Kind::found, std::move(device), {}}; }
    static DfuTargetSearchResult timedOut(std::optional<DfuListingShortfall> incompleteListing = std::nullopt)
    {
        return {Kind::timedOut, std::nullopt, std::move(incompleteListing)};
    }
    static DfuTargetSearchResult ambiguous() { return {Kind::ambiguous, std::nullopt, {}}; }
    static DfuTargetSearchResult notFoundYet() { return {Kind::notFoundYet, std::nullopt, {}}; }

    bool operator==(const DfuTargetSearchResult&) const = default;
};

}  // namespace quorvel
