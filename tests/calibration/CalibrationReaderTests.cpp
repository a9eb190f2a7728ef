#include "calibration/CalibrationCSVParser.h"
#include "calibration/CalibrationFileSystemError.h"

#include "CalibrationTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>

#include <malloc.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using testing::expectSameVolume;
using testing::readFixture;

const std::filesystem::path sourceURL = "/data/probe_reference.csv";

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// The message of a failed parse, or "" when the text parses.
std::string parseMessage(const std::string& bytes)
{
    try {
        CalibrationCSVParser().parseBytes(bytes, sourceURL);
        return "";
    } catch (const CalibrationError& e) {
        return e.what();
    }
}

std::string withCrLfAndBom(const std::string& text)
{
    std::string out = "\xEF\xBB\xBF";
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

std::string withLoneCr(std::string text)
{
    for (char& c : text)
        if (c == '\n') c = '\r';
    return text;
}

TEST(CalibrationReader, ReadsTheReferenceFile)
{
    const auto volume = CalibrationCSVParser().parse(testing::fixturePath("probe_reference.csv"));
    EXPECT_EQ(volume.displayName, "probe_reference");
    EXPECT_EQ(volume.sourceURL, testing::fixturePath("probe_reference.csv"));
    EXPECT_EQ(volume.formatName, "1.0");
    EXPECT_EQ(volume.probeType, "5-hole");
    EXPECT_EQ(volume.serialNumber, "PX-5H-0042");
    EXPECT_EQ(volume.sourceDataFile, "tunnel run 7, probe B.tdms");
    using namespace std::chrono;
    EXPECT_EQ(volume.generatedAtUTC, sys_days{2024y / 3 / 5} + 9h + 7min);
    EXPECT_EQ(volume.cxDiffLimit, 0.894427190999916);
    EXPECT_EQ(volume.csvPortMapping, (CalibrationPortMapping{2, 4, 0, 3, 1}));
    EXPECT_EQ(volume.xAxis, (std::vector<double>{2, 5, 15, 30}));
    EXPECT_EQ(volume.cxpAxis, (std::vector<double>{-1.2, -0.6, 0, 0.5, 1.2}));
    EXPECT_EQ(volume.cxyAxis, (std::vector<double>{-1.5, -0.9, -0.3, 0, 0.6, 1.5}));

    // Flat index (i * Np + j) * Ny + k with Np 5 and Ny 6; the axes have different lengths,
    // so a transposed index lands on a different value.
    const auto at = [](std::size_t i, std::size_t j, std::size_t k) { return (i * 5 + j) * 6 + k; };
    ASSERT_EQ(volume.cpx.size(), 120u);
    EXPECT_EQ(volume.cpx[at(0, 0, 0)], 0.911);
    EXPECT_EQ(volume.cpx[at(3, 4, 5)], 1.053);    // 0.9 + 0.12 + 0.06 - 0.045 + 0.018
    EXPECT_EQ(volume.cpx[at(1, 2, 3)], 0.92);     // x 5, CxP 0, CxY 0
    EXPECT_EQ(volume.yaw[at(0, 4, 5)], 47.1);     // 37.5 + 9 + 0.6
    EXPECT_EQ(volume.pitch[at(3, 0, 1)], -23.7);  // -26.4 + 1.8 + 0.9

    const std::size_t hole = at(2, 1, 4);
    EXPECT_TRUE(std::isnan(volume.cpx[hole]) && std::isnan(volume.yaw[hole]) && std::isnan(volume.pitch[hole]));
    ASSERT_EQ(volume.validMask.size(), 120u);
    for (std::size_t i = 0; i < volume.validMask.size(); ++i)
        EXPECT_EQ(volume.validMask[i] != 0, i != hole) << i;
}

// Every year the format can spell is held to the second, well beyond the 1677 to 2262 of
// the clock's nanosecond time points: written back, each date reads as it was written.
TEST(CalibrationReader, GeneratedAtUtcHoldsEveryYearOfTheFormat)
{
    using namespace std::chrono;
    struct Case {
        std::string text;
        sys_days day;
        seconds timeOfDay;
    };
    const std::vector<Case> cases{
        {"0001-01-01 00:00:00 UTC", sys_days{year{1} / 1 / 1}, 0s},
        {"1600-02-29 12:34:56 UTC", sys_days{year{1600} / 2 / 29}, 12h + 34min + 56s},
        {"1677-09-21 00:12:43 UTC", sys_days{year{1677} / 9 / 21}, 12min + 43s},
        {"1970-01-01 00:00:00 UTC", sys_days{year{1970} / 1 / 1}, 0s},
        {"2262-04-12 23:47:17 UTC", sys_days{year{2262} / 4 / 12}, 23h + 47min + 17s},
        {"9999-12-31 23:59:59 UTC", sys_days{year{9999} / 12 / 31}, 23h + 59min + 59s},
    };
    auto lines = splitLines(readFixture("probe_reference.csv"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        lines[3] = "META,GeneratedAtUtc," + c.text;
        const CalibrationTime at = CalibrationCSVParser().parseBytes(joinLines(lines), sourceURL).generatedAtUTC;
        EXPECT_EQ(at, c.day + c.timeOfDay);

        const auto day = floor<days>(at);
        const year_month_day date{day};
        const hh_mm_ss<seconds> time{at - day};
        char written[64];
        std::snprintf(written, sizeof written, "%04d-%02u-%02u %02lld:%02lld:%02lld UTC", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                      static_cast<long long>(time.seconds().count()));
        EXPECT_EQ(written, c.text);
    }
}

TEST(CalibrationReader, LineBreakStylesGiveEqualVolumes)
{
    const CalibrationCSVParser parser;
    const auto plain = parser.parseBytes(readFixture("probe_reference.csv"), sourceURL);
    expectSameVolume(plain, parser.parseBytes(readFixture("probe_bom_crlf.csv"), sourceURL));
    expectSameVolume(plain, parser.parseBytes(readFixture("probe_cr.csv"), sourceURL));

    // A quoted line break belongs to the value and moves every later record down one line.
    const std::string broken = readFixture("probe_quoted_break.csv");
    EXPECT_EQ(parser.parseBytes(broken, sourceURL).sourceDataFile, "tunnel run 7,\nprobe B.tdms");
    auto lines = splitLines(broken);
    lines[25] = "DATA,1,2";  // the record that starts on line 26 of this file
    EXPECT_EQ(parseMessage(joinLines(lines)), "Line 26: DATA must contain exactly 7 fields.");
    EXPECT_EQ(parseMessage(withCrLfAndBom(joinLines(lines))), "Line 26: DATA must contain exactly 7 fields.");
}

enum class Edit { replace, insertBefore, remove, truncateAfter, append };

struct Mutation {
    Edit edit;
    int line;  // 1-based line of the reference file
    std::string text;
    std::string expected;  // "" when the mutated file still parses
};

std::string applyMutation(const std::string& base, const Mutation& m)
{
    auto lines = splitLines(base);
    const auto at = lines.begin() + (m.line - 1);
    switch (m.edit) {
    case Edit::replace: *at = m.text; break;
    case Edit::insertBefore: lines.insert(at, m.text); break;
    case Edit::remove: lines.erase(at); break;
    case Edit::truncateAfter: lines.erase(at + 1, lines.end()); break;
    case Edit::append: lines.push_back(m.text); break;
    }
    return joinLines(lines);
}

// Layout of probe_reference.csv: META lines 1-18 (Format, SerialNumber, SourceFile,
// GeneratedAtUtc, CxDiffLimit, ProbeType, PortCentral, PortTop, PortBottom, PortLeft,
// PortRight, GroupCount, GroupOrder, SliceCount, RowCount, ColCount, RowAxisName,
// ColAxisName), AXIS_X 19, AXIS_CXP 20, AXIS_CXY 21, BEGIN_DATA 22; GROUP lines 23, 48 and
// 73; in each group SLICE_X every 6 lines from the group line + 1, each followed by five
// DATA rows of six values; 97 lines.
const std::vector<Mutation> mutations{
    // The format record.
    {Edit::replace, 1, "META, Format,1.0", "Calibration CSV must contain one META,Format record."},
    {Edit::insertBefore, 50, "META,Format,1.0", "Calibration CSV must contain one META,Format record."},
    {Edit::replace, 1, "META,Format,1.0,x", "Calibration CSV must contain one META,Format record."},
    {Edit::replace, 1, "META,Format,1.00", "Calibration CSV format '1.00' is not supported. Expected 1.0."},
    // Header records, in file order.
    {Edit::replace, 2, "META,SerialNumber", "Line 2: META requires at least three fields."},
    {Edit::insertBefore, 3, "META,SerialNumber,other", "Line 3: Duplicate META key 'SerialNumber'."},
    {Edit::replace, 13, "META,GroupOrder,Cpx,Yaw", "Line 13: GroupOrder must contain exactly 5 fields."},
    {Edit::replace, 6, "META,ProbeType,5-hole,", "Line 6: ProbeType must contain exactly 3 fields."},
    {Edit::insertBefore, 7, "META,Foo,1,2", "Line 7: Foo must contain exactly 3 fields."},
    {Edit::insertBefore, 7, "META,Foo,1", "Line 7: Unknown META key 'Foo' for format 1.0."},
    {Edit::insertBefore, 20, "AXIS_X,1,2", "Line 20: Duplicate AXIS_X record."},
    {Edit::insertBefore, 22, "AXIS_CXP,-2,2", "Line 22: Duplicate AXIS_CXP record."},
    {Edit::insertBefore, 22, "AXIS_CXY,-2,2", "Line 22: Duplicate AXIS_CXY record."},
    {Edit::replace, 19, "AXIS_X,2", "Line 19: AXIS_X must contain at least two values."},
    {Edit::replace, 20, "AXIS_CXP", "Line 20: AXIS_CXP must contain at least two values."},
    {Edit::replace, 19, "AXIS_X, 2,5,15,30", "Line 19: AXIS_X values must be finite numbers."},
    {Edit::replace, 19, "AXIS_X,2 ,5,15,30", "Line 19: AXIS_X values must be finite numbers."},
    {Edit::replace, 19, "AXIS_X,\"2,5\",15,30", "Line 19: AXIS_X values must be finite numbers."},
    {Edit::replace, 19, "AXIS_X,2,5,15,inf", "Line 19: AXIS_X values must be finite numbers."},
    {Edit::replace, 19, "AXIS_X,2,5,15,1e999", "Line 19: AXIS_X values must be finite numbers."},
    {Edit::replace, 19, "AXIS_X,1e-400,5,15,30", "Line 19: AXIS_X values must be finite numbers."},
    {Edit::replace, 19, "AXIS_X,2,5,15,30x", "Line 19: AXIS_X values must be finite numbers."},
    {Edit::replace, 21, "AXIS_CXY,-1.5,-0.9,-0.3,0,0.6,", "Line 21: AXIS_CXY values must be finite numbers."},
    {Edit::replace, 19, "AXIS_X,+2,5.,0x1.ep+3,3e1", ""},  // 2, 5, 15, 30 in other spellings
    {Edit::insertBefore, 5, "DATA,1", "Line 5: Unexpected record 'DATA' before BEGIN_DATA."},
    {Edit::remove, 22, "", "Line 22: Unexpected record 'GROUP' before BEGIN_DATA."},
    {Edit::truncateAfter, 21, "", "Calibration CSV is missing BEGIN_DATA."},
    {Edit::replace, 22, "BEGIN_DATA,", "Line 22: BEGIN_DATA must contain exactly 1 fields."},
    // Metadata as a whole.
    {Edit::remove, 4, "", "Calibration CSV is missing META,GeneratedAtUtc."},
    {Edit::remove, 18, "", "Calibration CSV is missing META,ColAxisName."},
    {Edit::replace, 2, "META,SerialNumber, \t ", "SerialNumber and SourceFile cannot be empty."},
    {Edit::replace, 3, "META,SourceFile,\"\n\"", "SerialNumber and SourceFile cannot be empty."},
    {Edit::replace, 2, "META,SerialNumber, PX ", ""},
    {Edit::replace, 6, "META,ProbeType,7-hole", "Calibration CSV probe type must be 5-hole for format 1.0."},
    {Edit::replace, 17, "META,RowAxisName,CxY", "Calibration CSV axis names must be CxP and CxY."},
    {Edit::replace, 18, "META,ColAxisName,cxy", "Calibration CSV axis names must be CxP and CxY."},
    {Edit::replace, 13, "META,GroupOrder,Cpx,Pitch,Yaw", "Calibration CSV group order must be Cpx, Yaw, Pitch."},
    {Edit::replace, 12, "META,GroupCount,4", "Calibration CSV group order must be Cpx, Yaw, Pitch."},
    {Edit::replace, 12, "META,GroupCount,0", "GroupCount must be a positive integer."},
    {Edit::replace, 12, "META,GroupCount,3.0", "GroupCount must be a positive integer."},
    {Edit::remove, 21, "", "Calibration CSV is missing one or more axis records."},
    {Edit::replace, 14, "META,SliceCount,-4", "SliceCount must be a positive integer."},
    {Edit::replace, 16, "META,ColCount, 6", "ColCount must be a positive integer."},
    {Edit::replace, 15, "META,RowCount,99999999999999999999", "RowCount must be a positive integer."},
    {Edit::replace, 15, "META,RowCount,+5", ""},
    {Edit::replace, 15, "META,RowCount,4", "Calibration CSV axis lengths do not match the metadata counts."},
    {Edit::replace, 19, "AXIS_X,2,5,5,30", "The x axis must be strictly increasing."},
    {Edit::replace, 20, "AXIS_CXP,-1.2,-0.6,0,-0.5,1.2", "The CxP axis must be strictly increasing."},
    {Edit::replace, 21, "AXIS_CXY,-1.5,-0.9,-0.3,0,0.6,0.6", "The CxY axis must be strictly increasing."},
    {Edit::replace, 5, "META,CxDiffLimit,0", "CxDiffLimit must be a positive finite number."},
    {Edit::replace, 5, "META,CxDiffLimit,-0.5", "CxDiffLimit must be a positive finite number."},
    {Edit::replace, 5, "META,CxDiffLimit,inf", "CxDiffLimit must be a positive finite number."},
    {Edit::replace, 5, "META,CxDiffLimit,0.5 ", "CxDiffLimit must be a positive finite number."},
    {Edit::replace, 5, "META,CxDiffLimit,1.21", "The CxP and CxY axes must cover CxDiffLimit."},
    {Edit::replace, 5, "META,CxDiffLimit,1.2", ""},  // the bounds are inclusive
    {Edit::replace, 8, "META,PortTop,6", "PortTop must be from 1 to 5."},
    {Edit::replace, 11, "META,PortRight,two", "PortRight must be from 1 to 5."},
    {Edit::replace, 8, "META,PortTop,3", "CSV port mapping must use each port number from 1 to 5 once."},
    {Edit::replace, 4, "META,GeneratedAtUtc,2024-02-30 10:00:00 UTC",
     "GeneratedAtUtc must use yyyy-MM-dd HH:mm:ss UTC."},
    {Edit::replace, 4, "META,GeneratedAtUtc,2024-01-05 7:08:09 UTC",
     "GeneratedAtUtc must use yyyy-MM-dd HH:mm:ss UTC."},
    {Edit::replace, 4, "META,GeneratedAtUtc,2024-03-05T09:07:00Z", "GeneratedAtUtc must use yyyy-MM-dd HH:mm:ss UTC."},
    {Edit::replace, 4, "META,GeneratedAtUtc,2024-03-05 24:00:00 UTC",
     "GeneratedAtUtc must use yyyy-MM-dd HH:mm:ss UTC."},
    {Edit::replace, 4, "META,GeneratedAtUtc,2023-02-29 10:00:00 UTC",
     "GeneratedAtUtc must use yyyy-MM-dd HH:mm:ss UTC."},
    {Edit::replace, 4, "META,GeneratedAtUtc,2024-02-29 23:59:59 UTC", ""},
    {Edit::replace, 4, "META,GeneratedAtUtc,1700-01-01 00:00:00 UTC", ""},
    {Edit::replace, 4, "META,GeneratedAtUtc,0000-12-31 23:59:59 UTC",
     "GeneratedAtUtc must use yyyy-MM-dd HH:mm:ss UTC."},
    // Tables.
    {Edit::truncateAfter, 22, "", "Calibration CSV is missing the Cpx group."},
    {Edit::truncateAfter, 72, "", "Calibration CSV is missing the Pitch group."},
    {Edit::replace, 23, "GROUP,Cpx,", "Line 23: GROUP must contain exactly 2 fields."},
    {Edit::replace, 23, "GROUP,Yaw", "Line 23: Expected GROUP,Cpx."},
    {Edit::truncateAfter, 23, "", "The Cpx group ended before all slices were read."},
    {Edit::truncateAfter, 44, "", "The Cpx group ended before all rows were read."},
    {Edit::replace, 30, "SLICE_X,5,5", "Line 30: SLICE_X must contain exactly 2 fields."},
    {Edit::replace, 30, "SLICE_X,5.000000002", "Line 30: SLICE_X does not match the AXIS_X value."},
    {Edit::replace, 30, "SLICE,5", "Line 30: SLICE_X does not match the AXIS_X value."},
    {Edit::replace, 30, "SLICE_X,5.0000000005", ""},
    {Edit::replace, 25, "DATA,1,2", "Line 25: DATA must contain exactly 7 fields."},
    {Edit::replace, 25, "DATUM,1,2,3,4,5,6", "Line 25: Expected DATA record."},
    {Edit::replace, 25, "DATA,nan,nan,nan,nan,nan,nan", "Line 25: DATA values must be finite numbers or NaN."},
    {Edit::replace, 25, "DATA,NAN,1,1,1,1,1", "Line 25: DATA values must be finite numbers or NaN."},
    {Edit::replace, 25, "DATA, NaN,1,1,1,1,1", "Line 25: DATA values must be finite numbers or NaN."},
    {Edit::replace, 25, "DATA,1,1,1,1,1,1e999", "Line 25: DATA values must be finite numbers or NaN."},
    {Edit::insertBefore, 48, "META,Note,x", "Line 48: GROUP must contain exactly 2 fields."},
    {Edit::insertBefore, 48, "META,Note", "Line 48: Expected GROUP,Yaw."},
    {Edit::insertBefore, 48, "", ""},
    {Edit::insertBefore, 48, " , ,\t,", ""},
    {Edit::append, 0, "DATA,1,2,3,4,5,6", "Line 98: Unexpected data after the Pitch group."},
    {Edit::replace, 25, "DATA,NaN,0.8858,0.8606,0.848,0.8228,0.785", "Cpx, Yaw and Pitch must use the same NaN mask."},
    // Quoting.
    {Edit::replace, 2, "META,SerialNumber,PX\"5", "Line 2: Invalid CSV quoting."},
    {Edit::replace, 2, "META,SerialNumber, \"PX\"", "Line 2: Invalid CSV quoting."},
    {Edit::replace, 2, "META,SerialNumber,\"PX\"x", "Line 2: Invalid CSV quoting."},
    // The quote opened on line 2 closes inside line 3, where text follows it.
    {Edit::replace, 2, "META,SerialNumber,\"PX", "Line 3: Invalid CSV quoting."},
    // Never closed: reported on the last line, after the final line break.
    {Edit::replace, 97, "DATA,\"0.5", "Line 98: Invalid CSV quoting."},
    {Edit::replace, 2, "META,SerialNumber,\"P\"\"X\"", ""},
};

TEST(CalibrationReader, SingleEditMutationsGiveTheirMessages)
{
    const std::string base = readFixture("probe_reference.csv");
    ASSERT_EQ(parseMessage(base), "");
    for (const auto& m : mutations) {
        const std::string text = applyMutation(base, m);
        SCOPED_TRACE("line " + std::to_string(m.line) + ": " + m.text);
        EXPECT_EQ(parseMessage(text), m.expected);
        // The same file saved with a byte order mark and CR LF, or with lone CRs, gives the
        // same message with the same line numbers.
        EXPECT_EQ(parseMessage(withCrLfAndBom(text)), m.expected) << "BOM + CR LF";
        EXPECT_EQ(parseMessage(withLoneCr(text)), m.expected) << "lone CR";
    }
}

// Two faults in one file: the check that runs first decides the message. Lines are
// replaced in place (an empty text leaves a blank line, which the reader skips), so the
// line numbers of the layout above still hold.
struct DoubleFault {
    std::vector<std::pair<int, std::string>> lines;
    std::string expected;
};

// One record one byte longer than the reader takes.
const std::string overLongRecord = "DATA," + std::string(CalibrationCSVParser::maxRecordBytes - 4, '1');

const std::vector<DoubleFault> doubleFaults{
    {{{97, "DATA,\xFF"}, {2, "META,SerialNumber,a\"b"}}, "Calibration CSV must be UTF-8 encoded."},
    {{{97, "DATA,\xFF"}, {2, overLongRecord}}, "Calibration CSV must be UTF-8 encoded."},
    // An over-long record is a fault of the CSV syntax: the first in the file decides.
    {{{90, overLongRecord}, {2, "META,SerialNumber,a\"b"}}, "Line 2: Invalid CSV quoting."},
    {{{2, overLongRecord}, {90, "DATA,a\"b,1,1,1,1,1"}},
     "Line 2: A record longer than 1 MiB cannot be part of a calibration."},
    {{{1, "META,Format,2.0"}, {90, overLongRecord}},
     "Line 90: A record longer than 1 MiB cannot be part of a calibration."},
    {{{90, "DATA,a\"b,1,1,1,1,1"}, {1, ""}}, "Line 90: Invalid CSV quoting."},
    {{{1, "META,Format,2.0"}, {7, "META,Foo,1"}}, "Calibration CSV format '2.0' is not supported. Expected 1.0."},
    {{{3, "META,SerialNumber,again"}, {5, "DATA,1"}}, "Line 3: Duplicate META key 'SerialNumber'."},
    {{{7, "META,Foo,1"}, {22, "BEGIN_DATA,x"}}, "Line 7: Unknown META key 'Foo' for format 1.0."},
    {{{18, ""}, {22, "BEGIN_DATA,x"}}, "Line 22: BEGIN_DATA must contain exactly 1 fields."},
    {{{2, ""}, {6, "META,ProbeType,7-hole"}}, "Calibration CSV is missing META,SerialNumber."},
    {{{2, "META,SerialNumber, "}, {6, "META,ProbeType,7-hole"}}, "SerialNumber and SourceFile cannot be empty."},
    {{{6, "META,ProbeType,7-hole"}, {17, "META,RowAxisName,X"}},
     "Calibration CSV probe type must be 5-hole for format 1.0."},
    {{{17, "META,RowAxisName,X"}, {13, "META,GroupOrder,Yaw,Cpx,Pitch"}},
     "Calibration CSV axis names must be CxP and CxY."},
    {{{13, "META,GroupOrder,Yaw,Cpx,Pitch"}, {12, "META,GroupCount,0"}},
     "Calibration CSV group order must be Cpx, Yaw, Pitch."},
    {{{12, "META,GroupCount,0"}, {21, ""}}, "GroupCount must be a positive integer."},
    {{{21, ""}, {14, "META,SliceCount,0"}}, "Calibration CSV is missing one or more axis records."},
    {{{14, "META,SliceCount,0"}, {15, "META,RowCount,x"}}, "SliceCount must be a positive integer."},
    // All three counts are read before any is compared with its axis.
    {{{15, "META,RowCount,4"}, {16, "META,ColCount,0"}}, "ColCount must be a positive integer."},
    {{{15, "META,RowCount,4"}, {19, "AXIS_X,2,5,5,30"}},
     "Calibration CSV axis lengths do not match the metadata counts."},
    {{{20, "AXIS_CXP,-1.2,-0.6,0,-0.5,1.2"}, {19, "AXIS_X,2,5,5,30"}}, "The x axis must be strictly increasing."},
    {{{20, "AXIS_CXP,-1.2,-0.6,0,-0.5,1.2"}, {5, "META,CxDiffLimit,0"}}, "The CxP axis must be strictly increasing."},
    {{{5, "META,CxDiffLimit,5"}, {8, "META,PortTop,6"}}, "The CxP and CxY axes must cover CxDiffLimit."},
    {{{8, "META,PortTop,6"}, {7, "META,PortCentral,0"}}, "PortCentral must be from 1 to 5."},
    {{{8, "META,PortTop,3"}, {4, "META,GeneratedAtUtc,2024-3-5 9:07:00 UTC"}},
     "CSV port mapping must use each port number from 1 to 5 once."},
    {{{4, "META,GeneratedAtUtc,2024-3-5 9:07:00 UTC"}, {25, "DATA,x,1,1,1,1,1"}},
     "GeneratedAtUtc must use yyyy-MM-dd HH:mm:ss UTC."},
    {{{25, "DATA,NaN,0.8858,0.8606,0.848,0.8228,0.785"}, {95, "DATA,x,1,1,1,1,1"}},
     "Line 95: DATA values must be finite numbers or NaN."},
};

TEST(CalibrationReader, FirstFailingCheckDecides)
{
    const auto base = splitLines(readFixture("probe_reference.csv"));
    for (const auto& fault : doubleFaults) {
        auto lines = base;
        for (const auto& [line, text] : fault.lines)
            lines[static_cast<std::size_t>(line - 1)] = text;
        SCOPED_TRACE(fault.expected);
        EXPECT_EQ(parseMessage(joinLines(lines)), fault.expected);
        // Each fault on its own is caught too, so the pair really tests the order.
        for (const auto& [line, text] : fault.lines) {
            auto single = base;
            single[static_cast<std::size_t>(line - 1)] = text;
            EXPECT_NE(parseMessage(joinLines(single)), "") << "line " << line << ": " << text;
        }
    }
    // Data after the Pitch group is found before the tables' NaN masks are compared.
    auto lines = base;
    lines[24] = "DATA,NaN,0.8858,0.8606,0.848,0.8228,0.785";
    lines.push_back("DATA,1,2,3,4,5,6");
    EXPECT_EQ(parseMessage(joinLines(lines)), "Line 98: Unexpected data after the Pitch group.");
}

TEST(CalibrationReader, FormatRecordAfterBeginDataIsMissingFromTheHeader)
{
    auto lines = splitLines(readFixture("probe_reference.csv"));
    const std::string format = lines[0];
    lines.erase(lines.begin());
    lines.insert(lines.begin() + 21, format);  // just after BEGIN_DATA
    EXPECT_EQ(parseMessage(joinLines(lines)), "Calibration CSV is missing META,Format.");
}

TEST(CalibrationReader, EmptyAndBlankFiles)
{
    for (const std::string text : {"", "\n\n", "  \r\n\t\r", ",,,\n , \n", "\xEF\xBB\xBF"})
        EXPECT_EQ(parseMessage(text), "Calibration CSV is empty.") << text;
}

TEST(CalibrationReader, QuotedFieldsKeepTheirContent)
{
    auto lines = splitLines(readFixture("probe_reference.csv"));
    lines[1] = "META,SerialNumber,\"P\"\"X, 7\"";
    lines[2] = "META,SourceFile, run 7 ";
    const auto volume = CalibrationCSVParser().parseBytes(joinLines(lines), sourceURL);
    EXPECT_EQ(volume.serialNumber, "P\"X, 7");
    EXPECT_EQ(volume.sourceDataFile, " run 7 ");  // never trimmed
}

TEST(CalibrationReader, Utf8IsDecodedStrictly)
{
    const std::string base = readFixture("probe_reference.csv");
    const auto withSerial = [&](const std::string& serial) {
        auto lines = splitLines(base);
        lines[1] = "META,SerialNumber," + serial;
        return joinLines(lines);
    };
    for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF",
                            "\xF8\x88\x80\x80\x80", "PX\xC3"})
        EXPECT_EQ(parseMessage(withSerial(bad)), "Calibration CSV must be UTF-8 encoded.");

    const std::string good = "Sonde \xCE\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80";
    EXPECT_EQ(CalibrationCSVParser().parseBytes(withSerial(good), sourceURL).serialNumber, good);

    // Text handed over as already decoded is held to the same rule.
    try {
        CalibrationCSVParser().parse(std::string_view(withSerial("\xE2\x82")), sourceURL);
        ADD_FAILURE() << "accepted";
    } catch (const CalibrationError& e) {
        EXPECT_STREQ(e.what(), "Calibration CSV must be UTF-8 encoded.");
    }

    // Only one byte order mark is dropped; a second one belongs to the first field.
    EXPECT_EQ(parseMessage("\xEF\xBB\xBF\xEF\xBB\xBF" + base), "Calibration CSV must contain one META,Format record.");
}

TEST(CalibrationReader, SeparatorsJoinedToACombiningMarkAreText)
{
    const std::string base = readFixture("probe_reference.csv");
    const auto withLine2 = [&](const std::string& line) {
        auto lines = splitLines(base);
        lines[1] = line;
        return joinLines(lines);
    };
    const std::string acute = "\xCC\x81";  // U+0301 COMBINING ACUTE ACCENT
    // The comma after PX carries the accent, so it does not split the field.
    EXPECT_EQ(CalibrationCSVParser().parseBytes(withLine2("META,SerialNumber,PX," + acute), sourceURL).serialNumber,
              "PX," + acute);
    EXPECT_EQ(parseMessage(withLine2("META,SerialNumber,PX,X")), "Line 2: SerialNumber must contain exactly 3 fields.");
    // Here the comma after the key carries it: one field fewer.
    EXPECT_EQ(parseMessage(withLine2("META,SerialNumber," + acute + "X")),
              "Line 2: META requires at least three fields.");
    // A quote with a mark is an ordinary character, even in the middle of a field.
    EXPECT_EQ(
        CalibrationCSVParser().parseBytes(withLine2("META,SerialNumber,a\"" + acute + "b"), sourceURL).serialNumber,
        "a\"" + acute + "b");
}

TEST(CalibrationReader, NumbersIgnoreTheProcessLocale)
{
    testing::GermanLocaleScope german;
    QUORVEL_REQUIRE_GERMAN_LOCALE(german);
    const CalibrationCSVParser parser;
    const std::string base = readFixture("probe_reference.csv");
    const auto underGerman = parser.parseBytes(base, sourceURL);
    std::setlocale(LC_ALL, "C");
    const auto underC = parser.parseBytes(base, sourceURL);
    expectSameVolume(underGerman, underC);
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    // A decimal comma is never a number, whatever the locale.
    auto lines = splitLines(base);
    lines[4] = "META,CxDiffLimit,\"0,5\"";
    EXPECT_EQ(parseMessage(joinLines(lines)), "CxDiffLimit must be a positive finite number.");
}

TEST(CalibrationReader, ReadFailureIsAFileSystemError)
{
    try {
        CalibrationCSVParser().parse(testing::fixturePath("no such file.csv"));
        FAIL() << "no error";
    } catch (const CalibrationFileSystemError& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_STREQ(e.what(), "Could not read \"no such file.csv\": No such file or directory.");
    }
}

TEST(CalibrationReader, TokenizerLineNumbers)
{
    const auto rows = CalibrationCSVParser::tokenize("a,b\n\n\"x\ny\",z\n,,\nlast");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (CalibrationCSVParser::Row{1, {"a", "b"}}));
    EXPECT_EQ(rows[1], (CalibrationCSVParser::Row{3, {"x\ny", "z"}}));
    EXPECT_EQ(rows[2], (CalibrationCSVParser::Row{6, {"last"}}));
    EXPECT_EQ(CalibrationCSVParser::tokenize("\"\""), (std::vector<CalibrationCSVParser::Row>{}));
    EXPECT_EQ(CalibrationCSVParser::tokenize("a,\"\""), (std::vector<CalibrationCSVParser::Row>{{1, {"a", ""}}}));
    // Bytes that are not UTF-8 (possible only when the caller skipped decoding) stay inside
    // the text: a truncated sequence at the very end.
    EXPECT_EQ(CalibrationCSVParser::tokenize("\xCC\x81,\xE2"),
              (std::vector<CalibrationCSVParser::Row>{{1, {"\xCC\x81", "\xE2"}}}));
}

TEST(CalibrationReader, RecordsAreBoundInLengthQuotedLineBreaksIncluded)
{
    const auto base = splitLines(readFixture("probe_reference.csv"));
    const std::size_t bound = CalibrationCSVParser::maxRecordBytes;
    const std::string head = "META,SourceFile,";
    struct Case {
        std::string value;  // of SourceFile, on line 3
        bool refused;
    };
    const std::string half(bound / 2, 's');
    const std::vector<Case> cases{
        {std::string(bound - head.size(), 's'), false},
        {std::string(bound - head.size() + 1, 's'), true},
        // Quotes and a line break inside them count as the record's bytes.
        {'"' + half.substr(head.size() + 3) + "\n" + half + '"', false},
        {'"' + half.substr(head.size() + 2) + "\n" + half + '"', true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.size());
        auto lines = base;
        lines[2] = head + c.value;
        const std::string text = joinLines(lines);
        const std::string expected =
            c.refused ? "Line 3: A record longer than 1 MiB cannot be part of a calibration." : std::string();
        EXPECT_EQ(parseMessage(text), expected);
        // CR LF is one line break, so a file saved with them holds the same records.
        EXPECT_EQ(parseMessage(withCrLfAndBom(text)), expected) << "BOM + CR LF";
        EXPECT_EQ(parseMessage(withLoneCr(text)), expected) << "lone CR";
    }
}

TEST(CalibrationReader, AFileReadInPiecesReadsLikeItsBytes)
{
    // A file is read in pieces of 64 KiB. Padding the serial number moves the end of its
    // line across the end of the first piece byte by byte: a three-byte character, a comma
    // that carries a combining mark, a doubled quote and the line break each straddle it.
    const std::string tail = "\xE2\x9C\x93,\xCC\x81\"\"x";
    constexpr std::size_t piece = 65536;
    auto lines = splitLines(readFixture("probe_reference.csv"));
    lines[1] = "META,SerialNumber,\"@\"";
    const std::string marked = joinLines(lines);
    const auto file =
        std::filesystem::temp_directory_path() / ("quorvel-pieces-" + std::to_string(::getpid()) + ".csv");
    for (const std::string& bytes : {withCrLfAndBom(marked), withLoneCr(marked)}) {
        const std::size_t at = bytes.find('@');
        for (std::size_t shift = 0; shift <= tail.size() + 3; ++shift) {
            SCOPED_TRACE(shift);
            const std::string pad(piece - at - tail.size() - 3 + shift, 'p');
            const std::string text = bytes.substr(0, at) + pad + tail + "\"" + bytes.substr(at + 2);
            std::ofstream(file, std::ios::binary) << text;
            const std::string expected = pad + "\xE2\x9C\x93,\xCC\x81\"x";
            EXPECT_EQ(CalibrationCSVParser().parse(file).serialNumber, expected);
            EXPECT_EQ(CalibrationCSVParser().parseBytes(text, sourceURL).serialNumber, expected);
            // A record after the tables names its line: no line break was lost or doubled.
            std::ofstream(file, std::ios::binary) << text << "EXTRA";
            EXPECT_EQ(parseMessage(text + "EXTRA"), "Line 98: Unexpected data after the Pitch group.");
            try {
                CalibrationCSVParser().parse(file);
                ADD_FAILURE() << "accepted";
            } catch (const CalibrationError& e) {
                EXPECT_STREQ(e.what(), "Line 98: Unexpected data after the Pitch group.");
            }
        }
    }
    std::filesystem::remove(file);
}

// The process's peak resident memory growth while `work` runs, in KiB. The kernel's
// high-water mark is reset first.
long peakGrowthKiB(const std::function<void()>& work)
{
    // Large blocks always come from the system and go back to it when freed, so a block
    // freed by an earlier read is never reused unseen by a later one.
    static const int fixedThreshold = ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    static_cast<void>(fixedThreshold);
    const auto highWaterKiB = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        return 0L;
    };
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = highWaterKiB();
    work();
    return highWaterKiB() - before;
}

TEST(CalibrationReader, LargeFilesAreReadOneRecordAtATime)
{
    // 24 MiB files, generated here: refused ones cost the reader a record at most, never
    // the file (read whole, or every cell of it made a string of its own, about forty
    // times its size); a valid one costs a small multiple of its tables.
    constexpr std::size_t size = std::size_t{24} << 20;
    const auto folder = std::filesystem::temp_directory_path() / ("quorvel-large-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto repeated = [](const std::string& unit) {
        return [unit](std::ostream& out) {
            for (std::size_t written = 0; written + unit.size() <= size; written += unit.size())
                out << unit;
            return std::size_t{0};
        };
    };
    // 20 x 30 x 700 grid points, about 24 MiB as written.
    const auto calibration = [](std::ostream& out) { return testing::writeCalibration(out, 20, 30, 700); };
    const std::string tooLong = "Line 1: A record longer than 1 MiB cannot be part of a calibration.";
    struct Shape {
        std::string file;
        std::function<std::size_t(std::ostream&)> write;  // returns the grid points of a valid file
        std::string message;
    };
    const std::vector<Shape> shapes{
        {"only commas.csv", repeated(","), tooLong},
        {"one line.csv", repeated("1,"), tooLong},
        {"short records.csv", repeated("x\n"), "Calibration CSV must contain one META,Format record."},
        {"numeric records.csv", repeated("DATA,0.1,-2,3,0.25,5,6\n"),
         "Calibration CSV must contain one META,Format record."},
        {"valid.csv", calibration, ""},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.file);
        const auto file = folder / shape.file;
        std::size_t points = 0;
        {
            std::ofstream out(file, std::ios::binary);
            points = shape.write(out);
        }
        ASSERT_GE(std::filesystem::file_size(file), size * 9 / 10);
        std::string message;
        std::size_t cells = 0;
        const long growthKiB = peakGrowthKiB([&] {
            try {
                cells = CalibrationCSVParser().parse(file).cpx.size();
            } catch (const CalibrationError& e) {
                message = e.what();
            }
        });
        std::filesystem::remove(file);
        EXPECT_EQ(message, shape.message);
        EXPECT_EQ(cells, points);
#if !defined(__SANITIZE_ADDRESS__)
        // The three tables with the slack of their growth, and a few MiB: a record, a piece
        // of the file. (The address sanitizer keeps freed memory back for a while, so there
        // the figure says nothing.)
        const long keptKiB = static_cast<long>(3 * points * sizeof(double) / 1024);
        EXPECT_LT(growthKiB, 2 * keptKiB + 8 * 1024) << growthKiB << " KiB";
#else
        static_cast<void>(growthKiB);
#endif
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorvel
