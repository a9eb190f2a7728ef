// Helpers shared by the calibration tests: fixture paths and bitwise volume comparison.
#pragma once

#include "calibration/CalibrationTypes.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::testing {

inline std::filesystem::path fixturePath(const std::string& name)
{
    return std::filesystem::path(QUORVEL_TEST_DATA_DIR) / "calibration" / name;
}

inline std::string readFixture(const std::string& name)
{
    std::ifstream in(fixturePath(name), std::ios::binary);
    EXPECT_TRUE(in) << "missing fixture " << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Doubles compared by their bits, so NaN holes compare equal to themselves.
inline std::vector<std::uint64_t> bitsOf(const std::vector<double>& values)
{
    std::vector<std::uint64_t> bits;
    for (double v : values)
        bits.push_back(std::bit_cast<std::uint64_t>(v));
    return bits;
}

inline void expectSameVolume(const CalibrationVolume& a, const CalibrationVolume& b)
{
    EXPECT_EQ(a.displayName, b.displayName);
    EXPECT_EQ(a.formatName, b.formatName);
    EXPECT_EQ(a.probeType, b.probeType);
    EXPECT_EQ(a.serialNumber, b.serialNumber);
    EXPECT_EQ(a.sourceDataFile, b.sourceDataFile);
    EXPECT_EQ(a.generatedAtUTC, b.generatedAtUTC);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.cxDiffLimit), std::bit_cast<std::uint64_t>(b.cxDiffLimit));
    EXPECT_EQ(a.csvPortMapping, b.csvPortMapping);
    EXPECT_EQ(bitsOf(a.xAxis), bitsOf(b.xAxis));
    EXPECT_EQ(bitsOf(a.cxpAxis), bitsOf(b.cxpAxis));
    EXPECT_EQ(bitsOf(a.cxyAxis), bitsOf(b.cxyAxis));
    EXPECT_EQ(bitsOf(a.cpx), bitsOf(b.cpx));
    EXPECT_EQ(bitsOf(a.yaw), bitsOf(b.yaw));
    EXPECT_EQ(bitsOf(a.pitch), bitsOf(b.pitch));
    EXPECT_EQ(a.validMask, b.validMask);
}

// Switches the C library to a comma-decimal locale for one scope; the test skips when the
// locale is not installed (scripts/setup.sh generates it; CI has it).
class GermanLocaleScope {
public:
    GermanLocaleScope()
    {
        m_previous = std::setlocale(LC_ALL, nullptr);
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8"})
            if (std::setlocale(LC_ALL, name)) {
                m_active = true;
                break;
            }
    }
    ~GermanLocaleScope() { std::setlocale(LC_ALL, m_previous.c_str()); }
    bool active() const { return m_active; }

private:
    std::string m_previous;
    bool m_active = false;
};

#define QUORVEL_REQUIRE_GERMAN_LOCALE(scope) \
    if (!(scope).active()) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (run scripts/setup.sh to generate it)"

}  // namespace quorvel::testing
