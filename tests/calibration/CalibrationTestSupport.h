// Helpers shared by the calibration tests: fixture paths and bitwise volume comparison.
#pragma once

#include "calibration/CalibrationTypes.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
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

// Writes a valid calibration of slices x rows x cols grid points to `out`, each value with
// 17 significant digits as a generating program writes them (so a DATA record is about
// 20 bytes a column), with `lineBreak` after every record. Returns the grid points.
inline std::size_t writeCalibration(std::ostream& out, int slices, int rows, int cols,
                                    const std::string& lineBreak = "\n")
{
    const auto axis = [](int n, double from, double to) {
        std::vector<double> values;
        for (int i = 0; i < n; ++i)
            values.push_back(from + (to - from) * i / (n - 1));
        return values;
    };
    const auto record = [&](const std::string& head, const std::vector<double>& values) {
        out << head;
        char number[32];
        for (double v : values) {
            std::snprintf(number, sizeof number, ",%.17g", v);
            out << number;
        }
        out << lineBreak;
    };
    const auto x = axis(slices, 1.0, 2000.0);
    const auto p = axis(rows, -1.5, 1.5);
    const auto y = axis(cols, -1.5, 1.5);
    for (const std::string meta :
         {"Format,1.0", "SerialNumber,GEN-1", "SourceFile,generated.tdms", "GeneratedAtUtc,2024-03-05 09:07:00 UTC",
          "CxDiffLimit,1.4", "ProbeType,5-hole", "PortCentral,1", "PortTop,2", "PortBottom,3", "PortLeft,4",
          "PortRight,5", "GroupCount,3", "GroupOrder,Cpx,Yaw,Pitch", "RowAxisName,CxP", "ColAxisName,CxY"})
        out << "META," << meta << lineBreak;
    out << "META,SliceCount," << slices << lineBreak << "META,RowCount," << rows << lineBreak << "META,ColCount,"
        << cols << lineBreak;
    record("AXIS_X", x);
    record("AXIS_CXP", p);
    record("AXIS_CXY", y);
    out << "BEGIN_DATA" << lineBreak;
    std::vector<double> values(y.size());
    for (const std::string group : {"Cpx", "Yaw", "Pitch"}) {
        out << "GROUP," << group << lineBreak;
        for (double xs : x) {
            record("SLICE_X", {xs});
            for (double ps : p) {
                for (std::size_t k = 0; k < y.size(); ++k)
                    values[k] = 0.9 + 1e-5 * xs + 0.05 * ps - 0.03 * y[k] + (group == "Cpx" ? 0.0 : 25.0 / 3.0);
                record("DATA", values);
            }
        }
    }
    return x.size() * p.size() * y.size();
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
