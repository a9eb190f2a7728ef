/*
 * Turns route text into a CommandRoute, regroups the published pressure grid from one row per slot
 * into one row per channel for the window table, and defines the std::hash specialisations
 * declared in the header. Each hash seeds from the first field and folds in every other field of
 * its type with hashCombine, so values equal under their defaulted == also hash alike.
 */
#include "viewmodel/ViewModelTypes.h"

#include <functional>

namespace quorvel {

std::optional<CommandRoute> commandRouteFromRaw(std::string_view raw)
{
    // A linear search over both routes, comparing byte for byte with rawValue, so only an exact
    // match is accepted.
    for (CommandRoute route : allCommandRoutes) {
        if (raw == rawValue(route)) return route;
    }
    return std::nullopt;
}

// Transposes the grid: rows[k].scannerValues[s] is grid[s][k]. For example, grid[2][5] lands in
// the row named "P6", at slot 2; an absent cell stays absent.
std::vector<PressureGridRowData> pressureGridRows(const GridSlotPressures& grid)
{
    std::vector<PressureGridRowData> rows;
    rows.reserve(pressureChannelCount);
    for (int channel = 0; channel < pressureChannelCount; ++channel) {
        PressureGridRowData row;
        row.id = channel;
        // The channel index is zero-based and the name one-based, so channel 0 becomes "P1".
        row.channelName = "P" + std::to_string(channel + 1);
        for (int slot = 0; slot < scannerSlotCount; ++slot) {
            row.scannerValues[static_cast<std::size_t>(slot)] =
                grid[static_cast<std::size_t>(slot)][static_cast<std::size_t>(channel)];
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace quorvel

using quorvel::detail::hashCombine;

std::size_t std::hash<quorvel::ScannerSettingOption>::operator()(const quorvel::ScannerSettingOption& o) const noexcept
{
    std::size_t seed = std::hash<int>{}(o.value);
    hashCombine(seed, std::hash<std::string>{}(o.displayName));
    return seed;
}

std::size_t std::hash<quorvel::ConnectedScannerItem>::operator()(
    const quorvel::ConnectedScannerItem& item) const noexcept
{
    std::size_t seed = std::hash<int>{}(item.slotID);
    hashCombine(seed, std::hash<quorvel::ScannerFamily>{}(item.family));
    hashCombine(seed, std::hash<std::string>{}(item.displayName));
    hashCombine(seed, std::hash<bool>{}(item.isUsbConnected));
    hashCombine(seed, std::hash<std::uint64_t>{}(item.usbConnectionGeneration));
    hashCombine(seed, std::hash<bool>{}(item.supportsFirmwareUpdate));
    hashCombine(seed, std::hash<bool>{}(item.isUpdateAvailable));
    hashCombine(seed, std::hash<std::optional<std::string>>{}(item.firmwareVersion));
    hashCombine(seed, std::hash<std::optional<std::string>>{}(item.stableIdentityKey));
    hashCombine(seed, std::hash<std::optional<std::string>>{}(item.usbIdentityKey));
    return seed;
}

std::size_t std::hash<quorvel::ScannerUSBConnectionIdentity>::operator()(
    const quorvel::ScannerUSBConnectionIdentity& identity) const noexcept
{
    std::size_t seed = std::hash<int>{}(identity.slotID);
    hashCombine(seed, std::hash<std::uint64_t>{}(identity.generation));
    return seed;
}
