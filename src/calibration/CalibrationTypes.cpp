/*
 * Checks and builds probe port mappings, and hashes calibration values so they can serve as keys
 * in hashed containers. fromCsvPorts checks the file's port numbers 1..5, lowers each by one and
 * hands the result to fromChannels, which checks the values again as channels 0..7. Each hash
 * folds its fields into one seed with hashCombine, always in the same order.
 */
#include "calibration/CalibrationTypes.h"

#include "scanner/protocol/ScannerModel.h"

#include <functional>
#include <set>

namespace quorvel {

CalibrationPortMapping CalibrationPortMapping::fromChannels(const std::vector<int>& channels)
{
    // Duplicates shrink the set: {0, 1, 1, 2, 3} gives four distinct values and is refused.
    const std::set<int> distinct(channels.begin(), channels.end());
    bool ok = channels.size() == 5 && distinct.size() == 5;
    for (int c : channels)
        ok = ok && c >= 0 && c <= 7;
    if (!ok) throw CalibrationError("Port mapping must contain five different scanner channels from P1 through P8.");
    // Reached only with exactly five entries, so the indexing stays in range.
    return {channels[0], channels[1], channels[2], channels[3], channels[4]};
}

CalibrationPortMapping CalibrationPortMapping::fromCsvPorts(const std::vector<int>& ports)
{
    const std::set<int> distinct(ports.begin(), ports.end());
    bool ok = ports.size() == 5 && distinct.size() == 5;
    for (int p : ports)
        ok = ok && p >= 1 && p <= 5;
    if (!ok) throw CalibrationError("CSV port mapping must use each port number from 1 to 5 once.");
    // Ports {2, 1, 3, 4, 5} become channels {1, 0, 2, 3, 4}, which is central P2 and top P1.
    return fromChannels({ports[0] - 1, ports[1] - 1, ports[2] - 1, ports[3] - 1, ports[4] - 1});
}

std::string CalibrationPortMapping::description() const
{
    auto p = [](int channel) { return "P" + std::to_string(channel + 1); };
    return "Central: " + p(central) + ", Top: " + p(top) + ", Bottom: " + p(bottom) + ", Left: " + p(left) +
           ", Right: " + p(right);
}

namespace {

using detail::hashCombine;

template <typename T>
inline void combineValue(std::size_t& seed, const T& value)
{
    hashCombine(seed, std::hash<T>{}(value));
}

}  // namespace

std::size_t hashValue(const CalibrationPortMapping& m)
{
    std::size_t seed = 0;
    for (int channel : {m.central, m.top, m.bottom, m.left, m.right})
        combineValue(seed, channel);
    return seed;
}

std::size_t hashValue(const CalibrationDefinition& d)
{
    std::size_t seed = 0;
    combineValue(seed, d.displayName);
    hashCombine(seed, std::filesystem::hash_value(d.fileURL));
    combineValue(seed, d.fileHash);
    // Time points go in as their second counts, so equal instants hash alike.
    combineValue(seed, d.importedAt.time_since_epoch().count());
    combineValue(seed, d.formatName);
    combineValue(seed, d.probeType);
    combineValue(seed, d.serialNumber);
    combineValue(seed, d.sourceDataFile);
    combineValue(seed, d.generatedAtUTC.time_since_epoch().count());
    // Numeric equality: 0.0 and -0.0 are equal, so they must hash alike.
    combineValue(seed, d.cxDiffLimit == 0 ? 0.0 : d.cxDiffLimit);
    // The mapping enters as its own finished hash rather than as five separate fields.
    hashCombine(seed, hashValue(d.csvPortMapping));
    return seed;
}

}  // namespace quorvel
