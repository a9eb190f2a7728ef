// Feeds arbitrary bytes to the calibration reader. A file it accepts must satisfy every
// promise the engine relies on, and the engine must run on it without touching memory
// outside the tables.
#include "calibration/CalibrationCSVParser.h"
#include "calibration/CalibrationEngine.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

bool strictlyIncreasing(const std::vector<double>& axis)
{
    for (std::size_t i = 0; i + 1 < axis.size(); ++i)
        if (!(axis[i] < axis[i + 1])) return false;
    return axis.size() >= 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The tokeniser is public and must stay inside the text even when it is not UTF-8.
    try {
        for (const auto& row : CalibrationCSVParser::tokenize(bytes))
            check(row.line >= 1 && !row.fields.empty());
    } catch (const CalibrationError&) {
    }

    CalibrationVolume volume;
    try {
        volume = CalibrationCSVParser().parseBytes(bytes, "/fuzz/input.csv");
    } catch (const CalibrationError& e) {
        check(e.what()[0] != '\0');
        return 0;
    }

    check(strictlyIncreasing(volume.xAxis) && strictlyIncreasing(volume.cxpAxis) && strictlyIncreasing(volume.cxyAxis));
    const std::size_t cells = volume.xAxis.size() * volume.cxpAxis.size() * volume.cxyAxis.size();
    check(volume.cpx.size() == cells && volume.yaw.size() == cells && volume.pitch.size() == cells &&
          volume.validMask.size() == cells);
    for (std::size_t i = 0; i < cells; ++i) {
        const bool hole = std::isnan(volume.cpx[i]);
        check(hole == std::isnan(volume.yaw[i]) && hole == std::isnan(volume.pitch[i]));
        check(volume.validMask[i] == !hole);
        check(hole || (std::isfinite(volume.cpx[i]) && std::isfinite(volume.yaw[i]) && std::isfinite(volume.pitch[i])));
    }
    check(volume.cxDiffLimit > 0 && std::isfinite(volume.cxDiffLimit));
    check(volume.formatName == "1.0" && volume.probeType == "5-hole");

    // Pressures taken from the input's own bytes reach the corners of the accepted volume.
    CalibrationEngine engine;
    std::array<float, 8> pressures{};
    for (std::size_t i = 0; i < pressures.size(); ++i)
        pressures[i] = static_cast<float>(static_cast<std::int8_t>(data[i % size])) * 0.75f;
    const CalibrationResult result = engine.compute(pressures, volume, volume.csvPortMapping);
    check(!result.statusText.empty());
    return 0;
}
