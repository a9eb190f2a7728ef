// The values the firmware update window and its model share: what the window is doing,
// one entry of the version picker, the workflow's own failures and the operation in
// progress. Data only; the behaviour lives in FirmwareUpdateWindowViewModel.
#pragma once

#include "scanner/protocol/ScannerModel.h"
#include "services/FirmwareCatalogService.h"
#include "viewmodel/ViewModelTypes.h"

#include <QHashFunctions>
#include <QString>

#include <optional>
#include <unordered_set>

namespace quorvel {

enum class FirmwareUpdatePhase {
    idle,
    loadingCatalog,
    enteringUpdateMode,
    waitingForMatchingDevice,
    downloading,
    flashing,
    waitingForReconnect,
    succeeded,
    failed,
};

// The five phases of a running update or recovery: selection and catalogue stay frozen.
bool isWorkflowPhase(FirmwareUpdatePhase phase);
// Whether the phase alone makes the window busy (loading a catalogue or a workflow phase).
bool isBusyPhase(FirmwareUpdatePhase phase);

// "TM-40" / "TM-50" as a QString, for the window's texts.
QString familyDisplayName(ScannerFamily family);

struct FirmwareUpdateOption {
    FirmwareCatalogService::FirmwareInfo info;
    QString displayName;
    bool isRecommended = false;
    bool isCurrent = false;

    // The release's identity: "<family raw>:<version>:<url>"; the marks are not part of it.
    QString id() const { return info.id(); }
    bool operator==(const FirmwareUpdateOption&) const = default;
};

size_t qHash(const FirmwareUpdateOption& option, size_t seed = 0);

// The workflow's failures other than the flasher's, with the texts the status shows.
struct FirmwareUpdateError {
    enum class Kind { dfuNotDetected, enterDfuFailed, ambiguousDfuDevices, invalidRecoveryTarget };

    Kind kind = Kind::enterDfuFailed;
    ScannerFamily family = ScannerFamily::tm40;  // dfuNotDetected only

    static FirmwareUpdateError dfuNotDetected(ScannerFamily family) { return {Kind::dfuNotDetected, family}; }
    static FirmwareUpdateError enterDfuFailed() { return {Kind::enterDfuFailed}; }
    static FirmwareUpdateError ambiguousDfuDevices() { return {Kind::ambiguousDfuDevices}; }
    static FirmwareUpdateError invalidRecoveryTarget() { return {Kind::invalidRecoveryTarget}; }

    QString errorDescription() const;
};

struct ScannerUSBConnectionIdentityHash {
    std::size_t operator()(const ScannerUSBConnectionIdentity& identity) const noexcept
    {
        return std::hash<ScannerUSBConnectionIdentity>{}(identity);
    }
};

// The update or recovery from the user's confirmation until it succeeds, fails or is refused.
struct ActiveUpdateContext {
    ScannerFamily family = ScannerFamily::tm40;
    std::optional<QString> previousFirmwareVersion;
    QString targetDisplay;
    std::optional<int> preferredSlotID;
    std::optional<QString> targetStableIdentityKey;
    // The scanner's key in its USB form, also when the key above has its device form.
    std::optional<QString> targetUsbIdentityKey;
    bool startedAsRecovery = false;
    // A recovery of a board that only an earlier listing showed, when it began: it was last
    // seen in update mode, not seen there now.
    bool recoveryTargetLastSeen = false;
    // An update: set once the scanner is being sent into update mode. Until then it still runs
    // its firmware, nothing has been touched, and unplugging it only ends the update.
    bool sentToUpdateMode = false;
    // The version being written; a scanner that comes back with another one was not updated.
    std::optional<QString> flashedFirmwareVersion;
    // Every USB connection present at confirmation; the returning scanner brings a new one.
    std::unordered_set<ScannerUSBConnectionIdentity, ScannerUSBConnectionIdentityHash> connectionsPresentBeforeUpdate;
};

}  // namespace quorvel
