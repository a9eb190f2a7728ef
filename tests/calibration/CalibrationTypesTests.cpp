/*
 * Checks the calibration value types: port mappings built from zero-based scanner channels or
 * one-based CSV port numbers, their description and hashing, how a definition's id differs from
 * its equality, and CalibrationResult equality with NaN and signed zero. Invalid input to each
 * mapping constructor throws CalibrationError with one fixed sentence for that constructor.
 */
#include "calibration/CalibrationTypes.h"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>
#include <vector>

namespace quorvel {
namespace {

TEST(CalibrationPortMapping, FromChannels)
{
    // fromChannels keeps the channel numbers as given; 0 through 7 stand for P1 through P8.
    EXPECT_EQ(CalibrationPortMapping::fromChannels({0, 1, 2, 3, 4}), (CalibrationPortMapping{0, 1, 2, 3, 4}));
    EXPECT_EQ(CalibrationPortMapping::fromChannels({7, 6, 5, 4, 3}), (CalibrationPortMapping{7, 6, 5, 4, 3}));
    // Too few, too many, a duplicate, a channel below 0 or above 7, and an empty list all fail
    // with the same message.
    const std::vector<std::vector<int>> bad{{0, 1, 2, 3},     {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 3},
                                            {-1, 1, 2, 3, 4}, {0, 1, 2, 3, 8},    {}};
    for (const auto& channels : bad) {
        try {
            CalibrationPortMapping::fromChannels(channels);
            ADD_FAILURE() << "accepted " << channels.size() << " channels";
        } catch (const CalibrationError& e) {
            EXPECT_STREQ(e.what(), "Port mapping must contain five different scanner channels from P1 through P8.");
            // errorDescription returns the same text as what().
            EXPECT_EQ(e.errorDescription(), e.what());
        }
    }
}

TEST(CalibrationPortMapping, FromCsvPorts)
{
    // fromCsvPorts subtracts one from each port, so CSV port 5 becomes channel 4; the input must
    // be a permutation of 1 through 5.
    EXPECT_EQ(CalibrationPortMapping::fromCsvPorts({1, 2, 3, 4, 5}), (CalibrationPortMapping{0, 1, 2, 3, 4}));
    EXPECT_EQ(CalibrationPortMapping::fromCsvPorts({5, 4, 3, 2, 1}), (CalibrationPortMapping{4, 3, 2, 1, 0}));
    for (const auto& ports :
         std::vector<std::vector<int>>{{0, 1, 2, 3, 4}, {1, 1, 2, 3, 4}, {1, 2, 3, 4, 6}, {1, 2, 3, 4}}) {
        try {
            CalibrationPortMapping::fromCsvPorts(ports);
            ADD_FAILURE() << "accepted";
        } catch (const CalibrationError& e) {
            EXPECT_STREQ(e.what(), "CSV port mapping must use each port number from 1 to 5 once.");
        }
    }
}

TEST(CalibrationPortMapping, DescriptionAndHash)
{
    // Channels print one-based, in the order Central, Top, Bottom, Left, Right.
    EXPECT_EQ((CalibrationPortMapping{0, 1, 2, 3, 4}).description(),
              "Central: P1, Top: P2, Bottom: P3, Left: P4, Right: P5");
    EXPECT_EQ((CalibrationPortMapping{4, 3, 2, 1, 0}).description(),
              "Central: P5, Top: P4, Bottom: P3, Left: P2, Right: P1");
    // Equal mappings hash and compare alike, so two equal initialisers collapse and three give a
    // set of two.
    const std::unordered_set<CalibrationPortMapping> set{{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {1, 0, 2, 3, 4}};
    EXPECT_EQ(set.size(), 2u);
}

// id() ignores displayName and fileURL while == compares them, so a renamed copy shares the id but
// is a different definition.
TEST(CalibrationDefinition, SameBytesSameIdButNotEqual)
{
    CalibrationDefinition a;
    a.displayName = "Wing A";
    a.fileURL = "/lib/Wing A_3F09C2A1.csv";
    a.fileHash = std::string(64, 'A');
    a.cxDiffLimit = 0.0;
    CalibrationDefinition b = a;
    b.displayName = "Wing B";
    b.fileURL = "/lib/Wing B_3F09C2A1.csv";
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.fileName(), "Wing A_3F09C2A1.csv");

    CalibrationDefinition c = a;
    c.cxDiffLimit = -0.0;  // numerically equal, so equal and hashing alike
    EXPECT_EQ(a, c);
    EXPECT_EQ(std::hash<CalibrationDefinition>{}(a), std::hash<CalibrationDefinition>{}(c));
    const std::unordered_set<CalibrationDefinition> set{a, b, c};
    // a and c collapse into one element and b stays, giving two.
    EXPECT_EQ(set.size(), 2u);
}

// Equality compares members with ==, so optionals holding NaN differ, an engaged and an empty x
// differ, and 0.0 equals -0.0.
TEST(CalibrationResult, MemberwiseEqualityWithNaN)
{
    auto a = CalibrationResult::invalid("Waiting for live data");
    auto b = CalibrationResult::invalid("Waiting for live data");
    EXPECT_EQ(a, b);
    a.x = std::numeric_limits<double>::quiet_NaN();
    b.x = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(a, b);
    b.x.reset();
    EXPECT_NE(a, b);
    a.x = 0.0;
    b.x = -0.0;
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace quorvel
