/*
 * Checks the text rules of the CSV log format. It covers when a cell is quoted and how its quotes
 * double, how the description line is flattened instead of quoted, and which stored texts name a
 * delimiter. It also covers UTC calibration dates from year 1 to 9999, column names that follow
 * slot IDs and calibration, and when calibration cells are filled. Most tests run a table of cases
 * through one csvlog function and compare exact text, streaming the case into the failure message.
 */
#include "acquisition/CSVDelimiterOption.h"
#include "acquisition/CSVLogFormat.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace quorvel {
namespace {

// A value is quoted only when it holds the active delimiter, a double quote, LF or CR. The other
// delimiter passes bare, inner quotes double, and an empty value stays empty while alwaysQuoted
// still wraps it as "".
TEST(CSVLogFormat, QuotingRule)
{
    struct Case {
        const char* value;
        char delimiter;
        const char* written;
    };
    const Case cases[] = {
        {"probe.csv", ',', "probe.csv"},
        {"a,b.csv", ',', "\"a,b.csv\""},
        {"a,b.csv", ';', "a,b.csv"},
        {"a;b.csv", ';', "\"a;b.csv\""},
        {"say \"hi\"", ',', "\"say \"\"hi\"\"\""},
        {"two\nlines", ';', "\"two\nlines\""},
        {"cr\rhere", ',', "\"cr\rhere\""},
        {"", ',', ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(csvlog::quoteIfNeeded(c.value, c.delimiter), c.written) << c.value;
    EXPECT_EQ(csvlog::alwaysQuoted(""), "\"\"");
    EXPECT_EQ(csvlog::alwaysQuoted("A\"1"), "\"A\"\"1\"");
}

// The description is never quoted: its delimiters become ".", its line breaks spaces, and
// everything else, double quotes included, stays as typed.
TEST(CSVLogFormat, DescriptionIsNeverQuoted)
{
    struct Case {
        const char* description;
        char delimiter;
        const char* line;
    };
    const Case cases[] = {
        {"Wind tunnel run 4", ',', "Description,Wind tunnel run 4"},
        {"say \"hi\"", ',', "Description,say \"hi\""},
        {"a,b;c", ',', "Description,a.b;c"},
        {"a,b;c", ';', "Description;a,b.c"},
        {"\"quoted, with comma\"", ',', "Description,\"quoted. with comma\""},
        {"one\r\ntwo\nthree\rfour", ';', "Description;one two three four"},
        {"  spaced  ", ',', "Description,  spaced  "},
    };
    for (const Case& c : cases) {
        // No scanners and a zero wall time keep the output to the fixed lines; index 1 is the
        // description. ASSERT ends the test before lines[1] could be read out of range.
        const auto lines = csvlog::headerLines({}, c.description, c.delimiter, WallClock::time_point{});
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.line) << c.description;
    }
}

// Only the exact texts name a delimiter; what a text that names none means is the
// preference's decision.
TEST(CSVLogFormat, DelimiterOptionsByStoredText)
{
    EXPECT_EQ(csvDelimiterOptionFromRaw(","), CSVDelimiterOption::comma);
    EXPECT_EQ(csvDelimiterOptionFromRaw(";"), CSVDelimiterOption::semicolon);
    // Only the exact one-character texts match: surrounding spaces, a doubled delimiter, tab, pipe
    // and empty text all give nullopt.
    for (const char* other : {"\t", ";;", "", "; ", " ,", "|"})
        EXPECT_EQ(csvDelimiterOptionFromRaw(other), std::nullopt) << other;
    // Round trip: each option's stored text parses back to that same option.
    for (const CSVDelimiterOption option : allCSVDelimiterOptions) {
        EXPECT_EQ(csvDelimiterOptionFromRaw(rawValue(option)), option);
    }
    EXPECT_EQ(delimiterCharacter(CSVDelimiterOption::comma), ',');
    EXPECT_EQ(delimiterCharacter(CSVDelimiterOption::semicolon), ';');
    EXPECT_EQ(label(CSVDelimiterOption::comma), "Comma (,)");
    EXPECT_EQ(label(CSVDelimiterOption::semicolon), "Semicolon (;)");
}

TEST(CSVLogFormat, CalibrationFileDateIsUtc)
{
    // 2024-03-05 14:07:09 UTC
    const CalibrationTime t{std::chrono::seconds(1709647629)};
    EXPECT_EQ(csvlog::formatCalibrationFileDate(t), "2024-03-05 14:07:09 UTC");
    // Every year a calibration file can spell, also beyond the nanosecond clock's 1677 to 2262.
    using namespace std::chrono;
    EXPECT_EQ(csvlog::formatCalibrationFileDate(CalibrationTime{sys_days{year{1} / 1 / 1}}), "0001-01-01 00:00:00 UTC");
    EXPECT_EQ(csvlog::formatCalibrationFileDate(CalibrationTime{sys_days{year{9999} / 12 / 31}} + 23h + 59min + 59s),
              "9999-12-31 23:59:59 UTC");
}

TEST(CSVLogFormat, ColumnsFollowSlotsAndCalibration)
{
    // Column prefixes are slotID plus one, so slot 3 becomes S4 and slot 5 becomes S6. Only the
    // scanner with calibration metadata gets the Yaw, Pitch and Velocity columns after its eight
    // pressures.
    CSVLogScannerMetadata s4;
    s4.slotID = 3;
    s4.calibration = CalibrationLoggingMetadata{};
    CSVLogScannerMetadata s6;
    s6.slotID = 5;
    const std::string line = csvlog::columnLine({s4, s6}, ';');
    EXPECT_EQ(line,
              "SysTime_ms;S4_P1;S4_P2;S4_P3;S4_P4;S4_P5;S4_P6;S4_P7;S4_P8;S4_Yaw_deg;S4_Pitch_deg;S4_Velocity_mps;"
              "S6_P1;S6_P2;S6_P3;S6_P4;S6_P5;S6_P6;S6_P7;S6_P8");
}

TEST(CSVLogFormat, CalibrationCellsOnlyForAUsableResult)
{
    // A default reading prints eight 0.00 cells, two decimals each, ahead of the calibration tail.
    PressureReading reading;
    CalibrationResult valid;
    valid.isValid = true;
    valid.yawDegrees = 1.2344;
    valid.pitchDegrees = -0.5676;
    valid.velocityMetersPerSecond = 25.0126;
    CalibrationResult invalid = valid;
    invalid.isValid = false;
    CalibrationResult missingPitch = valid;
    missingPitch.pitchDegrees.reset();
    CalibrationResult infiniteVelocity = valid;
    infiniteVelocity.velocityMetersPerSecond = std::numeric_limits<double>::infinity();

    struct Case {
        const char* name;
        const CalibrationResult* result;
        const char* tail;
    };
    // 1.2344, -0.5676 and 25.0126 round to 1.234, -0.568 and 25.013. A null, invalid, incomplete
    // or non-finite result leaves the three cells empty rather than partly filled.
    const Case cases[] = {
        {"valid", &valid, ",1.234,-0.568,25.013"},  // %.3f of the doubles
        {"none", nullptr, ",,,"},
        {"invalid", &invalid, ",,,"},
        {"missing pitch", &missingPitch, ",,,"},
        {"infinite velocity", &infiniteVelocity, ",,,"},
    };
    for (const Case& c : cases) {
        const CSVLogItem item = CSVLogItem::make(reading, c.result);
        std::string row;
        // With the third argument true, the three calibration cells follow the pressures, joined
        // by the given delimiter.
        csvlog::appendScannerCells(row, &item, true, ',');
        EXPECT_EQ(row, std::string("0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00") + c.tail) << c.name;
    }
}

}  // namespace
}  // namespace quorvel
