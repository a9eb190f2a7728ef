/*
 * Implements the phase predicates, the conversion of a family name to a QString, hashing of
 * version-picker entries and the status texts of the workflow's own errors.
 */
#include "windows/firmware/FirmwareUpdateTypes.h"

namespace quorvel {

bool isWorkflowPhase(FirmwareUpdatePhase phase)
{
    // Every enumerator has a case and there is no default, so a new phase must be sorted here
    // explicitly.
    switch (phase) {
    case FirmwareUpdatePhase::enteringUpdateMode:
    case FirmwareUpdatePhase::waitingForMatchingDevice:
    case FirmwareUpdatePhase::downloading:
    case FirmwareUpdatePhase::flashing:
    case FirmwareUpdatePhase::waitingForReconnect: return true;
    case FirmwareUpdatePhase::idle:
    case FirmwareUpdatePhase::loadingCatalog:
    case FirmwareUpdatePhase::succeeded:
    case FirmwareUpdatePhase::failed: break;
    }
    // Reached by the four non-workflow phases, and by any value outside the enum.
    return false;
}

bool isBusyPhase(FirmwareUpdatePhase phase)
{
    // For example, loadingCatalog and flashing are busy, while idle, succeeded and failed are not.
    return phase == FirmwareUpdatePhase::loadingCatalog || isWorkflowPhase(phase);
}

QString familyDisplayName(ScannerFamily family)
{
    const std::string_view name = displayName(family);
    // The explicit size is passed because a string_view need not end in a null character.
    return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

size_t qHash(const FirmwareUpdateOption& option, size_t seed)
{
    // Hashes the same four fields that the defaulted operator== compares, so equal options hash
    // alike.
    return qHashMulti(seed, option.info, option.displayName, option.isRecommended, option.isCurrent);
}

QString FirmwareUpdateError::errorDescription() const
{
    switch (kind) {
    case Kind::dfuNotDetected:
        return QStringLiteral("The scanner did not enter the expected ") + familyDisplayName(family) +
               QStringLiteral(" update mode.");
    case Kind::enterDfuFailed: return QStringLiteral("Failed to stop the scanner and send the DFU command over USB.");
    case Kind::ambiguousDfuDevices:
        return QStringLiteral("Multiple new matching update devices appeared, so Quorvel refused to choose one.");
    case Kind::invalidRecoveryTarget:
        return QStringLiteral("Recovery requires exactly one supported Vandrik update device.");
    }
    // Only reached for a kind outside the enum, which yields an empty text.
    return QString();
}

}  // namespace quorvel
