// The engine against results computed by tests/fixtures/calibration/reference_engine.py
// from the same file and the same float32 pressures.
#include "calibration/CalibrationCSVParser.h"
#include "calibration/CalibrationEngine.h"

#include "CalibrationTestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// Checks CalibrationEngine against reference results kept as text fixtures. Probe cases hold a
// name, a count and pressures written as hex float32 bit patterns. Expected results hold a
// validity flag, eight optional doubles written as hex bit patterns or "-", and a status text. The
// two lists are paired by position and name, each case is computed, and every value must match the
// reference bit for bit. Each case is also computed into one result object reused across all
// cases, and the whole check runs again under a comma-decimal locale.
struct ProbeCase {
    std::string name;
    std::vector<float> pressures;
};

struct Expected {
    bool valid = false;
    std::optional<double> values[8];  // yaw, pitch, velocity, q, cpx, x, cxY, cxP
    std::string status;
};

std::vector<ProbeCase> loadCases()
{
    std::vector<ProbeCase> cases;
    std::istringstream in(testing::readFixture("probe_cases.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        ProbeCase c;
        std::size_t count = 0;
        fields >> c.name >> count;
        std::string bits;
        while (fields >> bits)
            c.pressures.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(bits, nullptr, 16))));
        // Count governs the final length: extra patterns are dropped and missing ones are padded
        // with 0.0f.
        c.pressures.resize(count);
        cases.push_back(c);
    }
    return cases;
}

std::vector<std::pair<std::string, Expected>> loadExpected()
{
    std::vector<std::pair<std::string, Expected>> results;
    std::istringstream in(testing::readFixture("expected_results.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name;
        int valid = 0;
        Expected e;
        fields >> name >> valid;
        e.valid = valid == 1;
        for (auto& value : e.values) {
            std::string text;
            fields >> text;
            // "-" leaves the optional empty, meaning the reference expects no value.
            if (text != "-") value = std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(text, nullptr, 16)));
        }
        // Skipping leading whitespace keeps the spaces inside the status, which runs to the end of
        // the line.
        fields >> std::ws;
        std::getline(fields, e.status);
        results.emplace_back(name, e);
    }
    return results;
}

std::string describe(const std::optional<double>& v)
{
    if (!v) return "absent";
    std::ostringstream out;
    out.precision(17);
    // Seventeen digits plus the raw bits make differences visible that default precision would
    // hide.
    out << *v << " (0x" << std::hex << std::bit_cast<std::uint64_t>(*v) << ")";
    return out.str();
}

void expectMatchesReference(const CalibrationEngine& engine)
{
    const auto volume = CalibrationCSVParser().parse(testing::fixturePath("probe_reference.csv"));
    const auto cases = loadCases();
    const auto expected = loadExpected();
    // Fixtures out of step stop the test, and the minimum case count catches a truncated file.
    ASSERT_EQ(cases.size(), expected.size());
    ASSERT_GE(cases.size(), 15u);
    CalibrationResult reused;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [name, want] = expected[i];
        ASSERT_EQ(cases[i].name, name);
        SCOPED_TRACE(name);
        const CalibrationResult got = engine.compute(cases[i].pressures, volume, volume.csvPortMapping);
        EXPECT_EQ(got.isValid, want.valid);
        EXPECT_EQ(got.statusText, want.status);
        const std::optional<double> values[8] = {
            got.yawDegrees, got.pitchDegrees, got.velocityMetersPerSecond, got.dynamicPressurePa, got.cpx, got.x,
            got.cxY,        got.cxP};
        const char* names[8] = {"yaw", "pitch", "velocity", "q", "cpx", "x", "cxY", "cxP"};
        for (int k = 0; k < 8; ++k) {
            // Bit equality, unlike ==, treats 0.0 and -0.0 as different and matches identical NaN
            // bit patterns.
            const bool same = values[k].has_value() == want.values[k].has_value() &&
                              (!values[k] || std::bit_cast<std::uint64_t>(*values[k]) ==
                                                 std::bit_cast<std::uint64_t>(*want.values[k]));
            EXPECT_TRUE(same) << names[k] << ": got " << describe(values[k]) << ", reference "
                              << describe(want.values[k]);
        }
        // A reused result gives the same answer, whatever the previous case left in it.
        engine.compute(cases[i].pressures, volume, volume.csvPortMapping, reused);
        EXPECT_EQ(reused.statusText, got.statusText);
        EXPECT_EQ(reused.x.has_value(), got.x.has_value());
        EXPECT_EQ(reused.yawDegrees, got.yawDegrees);
    }
}

TEST(CalibrationEngineReference, MatchesTheReferenceBitForBit)
{
    expectMatchesReference(CalibrationEngine{});
}

TEST(CalibrationEngineReference, SameResultsUnderACommaDecimalLocale)
{
    testing::GermanLocaleScope german;
    // The locale check confirms the scope really took effect.
    QUORVEL_REQUIRE_GERMAN_LOCALE(german);
    expectMatchesReference(CalibrationEngine{});
}

}  // namespace
}  // namespace quorvel
