#include "calibration/CalibrationCSVParser.h"

#include "calibration/CalibrationFileSystemError.h"
#include "calibration/CalibrationText.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvel {

namespace text = calibration_text;

namespace {

constexpr std::string_view formatVersion = "1.0";

// Every key of a format 1.0 header, in the order their absence is reported.
constexpr std::array<std::string_view, 18> requiredMetaKeys{
    "Format",      "SerialNumber", "SourceFile", "GeneratedAtUtc", "CxDiffLimit", "ProbeType",
    "PortCentral", "PortTop",      "PortBottom", "PortLeft",       "PortRight",   "GroupCount",
    "GroupOrder",  "SliceCount",   "RowCount",   "ColCount",       "RowAxisName", "ColAxisName"};

[[noreturn]] void fail(const std::string& message)
{
    throw CalibrationError(message);
}

[[noreturn]] void failAt(std::int64_t line, const std::string& message)
{
    throw CalibrationError("Line " + std::to_string(line) + ": " + message);
}

std::string fieldCountMessage(std::string_view record, std::size_t count)
{
    return std::string(record) + " must contain exactly " + std::to_string(count) + " fields.";
}

bool isBlank(std::string_view field)
{
    return text::trimWhitespaceAndNewlines(field).empty();
}

std::optional<double> finiteNumber(std::string_view field)
{
    const auto value = text::parseCNumber(field);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

// Marks the quote, comma and line-feed bytes that stand alone as a user-perceived
// character. Only text with non-ASCII scalars can join them to a neighbour (a combining
// mark after a comma, a prepended mark before it), so pure ASCII needs no look-up.
std::vector<bool> joinedSeparators(std::string_view utf8)
{
    std::vector<bool> joined;
    bool ascii = true;
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return joined;

    joined.assign(utf8.size(), false);
    const QString string = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, string);
    // Walk clusters in UTF-16 and bytes in UTF-8 side by side.
    qsizetype u16 = 0;
    std::size_t byte = 0;
    const auto advanceTo = [&](qsizetype target) {
        while (u16 < target && byte < utf8.size()) {
            const auto lead = static_cast<unsigned char>(utf8[byte]);
            const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            byte = std::min(byte + length, utf8.size());
            u16 += length == 4 ? 2 : 1;
        }
    };
    qsizetype start = 0;
    while (true) {
        const qsizetype end = finder.toNextBoundary();
        if (end < 0) break;
        if (end - start > 1) {
            // A cluster of several scalars: any separator byte inside it is ordinary text.
            const std::size_t first = byte;
            advanceTo(end);
            for (std::size_t b = first; b < byte; ++b)
                if (utf8[b] == '"' || utf8[b] == ',' || utf8[b] == '\n') joined[b] = true;
        } else {
            advanceTo(end);
        }
        start = end;
    }
    return joined;
}

std::string sizeText(std::uint64_t bytes)
{
    if (bytes != 0 && bytes % (std::uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// One record as the reader holds it: the fields' text back to back and where each field
// ends, so that a record of a million empty fields costs a few bytes a field.
struct Record {
    std::int64_t line = 0;
    std::string text;
    std::vector<std::size_t> ends;

    std::size_t size() const { return ends.size(); }
    std::string_view operator[](std::size_t i) const
    {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(text).substr(begin, ends[i] - begin);
    }
    bool blank() const
    {
        for (std::size_t i = 0; i < size(); ++i)
            if (!isBlank((*this)[i])) return false;
        return true;
    }
};

// Splits UTF-8 text with LF line breaks, handed over in pieces of any size, into records,
// and hands each record that is not blank to its sink. A line is looked at once it is
// complete (a separator followed by a combining mark from the next piece is text), so only
// one line and one record are held; a record longer than the bound is refused as soon as
// it is seen to be.
class Tokenizer {
public:
    using Sink = std::function<void(const Record&)>;

    Tokenizer(std::size_t maxRecordBytes, Sink sink) : m_maxRecordBytes(maxRecordBytes), m_sink(std::move(sink)) {}

    // Bad quoting or an over-long record throws.
    void feed(std::string_view text);
    // The end of the text: ends the last record.
    void finish();

private:
    enum class State { unquoted, quoted, afterQuote };

    void takeLine(std::string_view line);
    void lineBreak(std::size_t lineBytes);
    void endRecord();
    bool fieldEmpty() const { return m_record.text.size() == (m_record.ends.empty() ? 0 : m_record.ends.back()); }
    [[noreturn]] void tooLong() const
    {
        // The library names the file before every reason it gives for one.
        failAt(m_record.line,
               "A record longer than " + sizeText(m_maxRecordBytes) + " cannot be part of a calibration.");
    }

    std::size_t m_maxRecordBytes;
    Sink m_sink;
    std::string m_partialLine;  // a line whose end has not come yet
    Record m_record{1, {}, {}};
    std::size_t m_recordBytes = 0;  // the record's lines before the current one, with their breaks
    State m_state = State::unquoted;
    std::int64_t m_line = 1;
};

void Tokenizer::feed(std::string_view text)
{
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        const std::string_view piece = text.substr(0, lf);
        if (m_recordBytes + m_partialLine.size() + piece.size() > m_maxRecordBytes) tooLong();
        if (lf == std::string_view::npos) {
            m_partialLine.append(piece);
            return;
        }
        if (m_partialLine.empty()) {
            takeLine(piece);
            lineBreak(piece.size());
        } else {
            m_partialLine.append(piece);
            takeLine(m_partialLine);
            lineBreak(m_partialLine.size());
            m_partialLine.clear();
        }
        text.remove_prefix(lf + 1);
    }
}

void Tokenizer::takeLine(std::string_view line)
{
    const std::vector<bool> joined = joinedSeparators(line);
    const auto special = [&](std::size_t i, char c) { return line[i] == c && (joined.empty() || !joined[i]); };
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
        switch (m_state) {
        case State::unquoted: {
            // Ordinary text up to the next separator, in one piece.
            std::size_t end = i;
            while (end < n && !special(end, ',') && !special(end, '"'))
                ++end;
            m_record.text.append(line.substr(i, end - i));
            i = end;
            if (i == n) break;
            if (line[i] == ',') {
                m_record.ends.push_back(m_record.text.size());
            } else {
                if (!fieldEmpty()) failAt(m_line, "Invalid CSV quoting.");
                m_state = State::quoted;
            }
            ++i;
            break;
        }
        case State::quoted: {
            std::size_t end = i;
            while (end < n && !special(end, '"'))
                ++end;
            m_record.text.append(line.substr(i, end - i));
            i = end;
            if (i == n) break;
            if (i + 1 < n && special(i + 1, '"')) {
                m_record.text.push_back('"');
                i += 2;
            } else {
                m_state = State::afterQuote;
                ++i;
            }
            break;
        }
        case State::afterQuote:
            if (!special(i, ',')) failAt(m_line, "Invalid CSV quoting.");
            m_record.ends.push_back(m_record.text.size());
            m_state = State::unquoted;
            ++i;
            break;
        }
    }
}

void Tokenizer::lineBreak(std::size_t lineBytes)
{
    if (m_state == State::quoted) {
        // A line break inside quotes belongs to the field; the record goes on.
        m_record.text.push_back('\n');
        m_recordBytes += lineBytes + 1;
        ++m_line;
        return;
    }
    endRecord();
}

void Tokenizer::endRecord()
{
    m_record.ends.push_back(m_record.text.size());
    if (!m_record.blank()) m_sink(m_record);
    m_record.text.clear();
    m_record.ends.clear();
    m_recordBytes = 0;
    m_state = State::unquoted;
    ++m_line;
    m_record.line = m_line;
}

void Tokenizer::finish()
{
    if (!m_partialLine.empty()) {
        takeLine(m_partialLine);
        m_partialLine.clear();
    }
    if (m_state == State::quoted) failAt(m_line, "Invalid CSV quoting.");
    if (!fieldEmpty() || !m_record.ends.empty() || m_state == State::afterQuote) endRecord();
}

// "yyyy-MM-dd HH:mm:ss UTC" in canonical form only: fixed digits, real calendar dates.
std::optional<CalibrationTime> parseGeneratedAtUTC(std::string_view value)
{
    constexpr std::string_view pattern = "dddd-dd-dd dd:dd:dd UTC";
    if (value.size() != pattern.size()) return std::nullopt;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == 'd' ? (value[i] < '0' || value[i] > '9') : value[i] != pattern[i]) return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t digits) {
        int n = 0;
        for (std::size_t i = 0; i < digits; ++i)
            n = n * 10 + (value[at + i] - '0');
        return n;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = number(17, 2);
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return CalibrationTime(std::chrono::sys_days(date)) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

std::string fileStem(const std::filesystem::path& url)
{
    return url.filename().stem().string();
}

// Builds the volume from the records of a file as they come, header first, then the three
// tables, checking each record as it is taken; the end of the records finishes it.
class VolumeBuilder {
public:
    explicit VolumeBuilder(std::filesystem::path sourceURL) : m_sourceURL(std::move(sourceURL)) {}

    void take(const Record& row);
    CalibrationVolume finish();

private:
    // What the next record must be.
    enum class Stage { header, group, slice, data, done };
    static constexpr std::array<std::string_view, 3> groups{"Cpx", "Yaw", "Pitch"};

    void takeHeaderRecord(const Record& row);
    void checkHeader();
    void takeDataRecord(const Record& row);
    std::vector<double> parseAxisRecord(const Record& row, std::string_view name) const;
    static void validateAxis(const std::vector<double>& axis, std::string_view name);
    std::int64_t positiveInteger(std::string_view key) const;
    int portNumber(std::string_view key) const;
    const std::string& metaValue(std::string_view key) const { return m_meta.find(key)->second.front(); }
    std::string groupName() const { return std::string(groups[m_group]); }

    std::filesystem::path m_sourceURL;
    Stage m_stage = Stage::header;
    std::map<std::string, std::vector<std::string>, std::less<>> m_meta;
    std::optional<std::vector<double>> m_xAxis;
    std::optional<std::vector<double>> m_cxpAxis;
    std::optional<std::vector<double>> m_cxyAxis;
    // Known once the header has passed.
    double m_limit = 0;
    CalibrationPortMapping m_portMapping;
    CalibrationTime m_generatedAt;
    std::size_t m_rowCount = 0;
    std::size_t m_colCount = 0;
    // Where the tables are: group, slice and row of the next record. The tables grow with
    // the rows actually present: the counts alone never decide an allocation.
    std::size_t m_group = 0;
    std::size_t m_slice = 0;
    std::size_t m_row = 0;
    std::array<std::vector<double>, 3> m_tables;
};

std::vector<double> VolumeBuilder::parseAxisRecord(const Record& row, std::string_view name) const
{
    if (row.size() < 3) failAt(row.line, std::string(name) + " must contain at least two values.");
    std::vector<double> values;
    values.reserve(row.size() - 1);
    for (std::size_t i = 1; i < row.size(); ++i) {
        const auto value = finiteNumber(row[i]);
        if (!value) failAt(row.line, std::string(name) + " values must be finite numbers.");
        values.push_back(*value);
    }
    return values;
}

void VolumeBuilder::validateAxis(const std::vector<double>& axis, std::string_view name)
{
    if (axis.size() < 2) fail("The " + std::string(name) + " axis must contain at least two values.");
    for (std::size_t i = 0; i + 1 < axis.size(); ++i)
        if (!(axis[i] < axis[i + 1])) fail("The " + std::string(name) + " axis must be strictly increasing.");
}

std::int64_t VolumeBuilder::positiveInteger(std::string_view key) const
{
    const auto value = text::parseCInteger(metaValue(key));
    if (!value || *value <= 0) fail(std::string(key) + " must be a positive integer.");
    return *value;
}

int VolumeBuilder::portNumber(std::string_view key) const
{
    const auto value = text::parseCInteger(metaValue(key));
    if (!value || *value < 1 || *value > 5) fail(std::string(key) + " must be from 1 to 5.");
    return static_cast<int>(*value);
}

void VolumeBuilder::take(const Record& row)
{
    switch (m_stage) {
    case Stage::header: return takeHeaderRecord(row);
    case Stage::group:
        if (row.size() != 2) failAt(row.line, fieldCountMessage("GROUP", 2));
        if (row[0] != "GROUP" || row[1] != groups[m_group]) failAt(row.line, "Expected GROUP," + groupName() + ".");
        m_slice = 0;
        m_stage = Stage::slice;
        return;
    case Stage::slice: {
        if (row.size() != 2) failAt(row.line, fieldCountMessage("SLICE_X", 2));
        const auto sliceX = row[0] == "SLICE_X" ? finiteNumber(row[1]) : std::nullopt;
        if (!sliceX || !(std::fabs(*sliceX - (*m_xAxis)[m_slice]) <= 1e-9))
            failAt(row.line, "SLICE_X does not match the AXIS_X value.");
        m_row = 0;
        m_stage = Stage::data;
        return;
    }
    case Stage::data: return takeDataRecord(row);
    case Stage::done: failAt(row.line, "Unexpected data after the Pitch group.");
    }
}

void VolumeBuilder::takeHeaderRecord(const Record& row)
{
    const std::string kind(row[0]);
    if (kind == "BEGIN_DATA") {
        if (row.size() > 1) failAt(row.line, fieldCountMessage("BEGIN_DATA", 1));
        checkHeader();
        m_stage = Stage::group;
        return;
    }
    if (kind == "META") {
        if (row.size() < 3) failAt(row.line, "META requires at least three fields.");
        const std::string key(row[1]);
        if (m_meta.count(key) != 0) failAt(row.line, "Duplicate META key '" + key + "'.");
        const std::size_t expected = key == "GroupOrder" ? 5 : 3;
        if (row.size() != expected) failAt(row.line, fieldCountMessage(key, expected));
        bool known = false;
        for (std::string_view k : requiredMetaKeys)
            known = known || k == key;
        if (!known) failAt(row.line, "Unknown META key '" + key + "' for format 1.0.");
        std::vector<std::string> values;
        for (std::size_t i = 2; i < row.size(); ++i)
            values.emplace_back(row[i]);
        m_meta.emplace(key, std::move(values));
        return;
    }
    std::optional<std::vector<double>>* axis = kind == "AXIS_X"     ? &m_xAxis
                                               : kind == "AXIS_CXP" ? &m_cxpAxis
                                               : kind == "AXIS_CXY" ? &m_cxyAxis
                                                                    : nullptr;
    if (!axis) failAt(row.line, "Unexpected record '" + kind + "' before BEGIN_DATA.");
    if (axis->has_value()) failAt(row.line, "Duplicate " + kind + " record.");
    *axis = parseAxisRecord(row, kind);
}

// At BEGIN_DATA: the metadata present, then the table counts and the axes, the port
// mapping and the generation date.
void VolumeBuilder::checkHeader()
{
    for (std::string_view key : requiredMetaKeys)
        if (m_meta.find(key) == m_meta.end()) fail("Calibration CSV is missing META," + std::string(key) + ".");
    if (isBlank(metaValue("SerialNumber")) || isBlank(metaValue("SourceFile")))
        fail("SerialNumber and SourceFile cannot be empty.");
    if (metaValue("ProbeType") != "5-hole") fail("Calibration CSV probe type must be 5-hole for format 1.0.");
    if (metaValue("RowAxisName") != "CxP" || metaValue("ColAxisName") != "CxY")
        fail("Calibration CSV axis names must be CxP and CxY.");
    const auto& groupOrder = m_meta.find("GroupOrder")->second;
    if (groupOrder != std::vector<std::string>{"Cpx", "Yaw", "Pitch"})
        fail("Calibration CSV group order must be Cpx, Yaw, Pitch.");
    if (positiveInteger("GroupCount") != 3) fail("Calibration CSV group order must be Cpx, Yaw, Pitch.");

    if (!m_xAxis || !m_cxpAxis || !m_cxyAxis) fail("Calibration CSV is missing one or more axis records.");
    const std::int64_t sliceCount = positiveInteger("SliceCount");
    const std::int64_t rowCount = positiveInteger("RowCount");
    const std::int64_t colCount = positiveInteger("ColCount");
    if (static_cast<std::uint64_t>(sliceCount) != m_xAxis->size() ||
        static_cast<std::uint64_t>(rowCount) != m_cxpAxis->size() ||
        static_cast<std::uint64_t>(colCount) != m_cxyAxis->size())
        fail("Calibration CSV axis lengths do not match the metadata counts.");
    validateAxis(*m_xAxis, "x");
    validateAxis(*m_cxpAxis, "CxP");
    validateAxis(*m_cxyAxis, "CxY");
    const auto limit = finiteNumber(metaValue("CxDiffLimit"));
    if (!limit || !(*limit > 0)) fail("CxDiffLimit must be a positive finite number.");
    if (!(m_cxpAxis->front() <= -*limit && m_cxpAxis->back() >= *limit && m_cxyAxis->front() <= -*limit &&
          m_cxyAxis->back() >= *limit))
        fail("The CxP and CxY axes must cover CxDiffLimit.");

    std::vector<int> ports;
    for (std::string_view key : {"PortCentral", "PortTop", "PortBottom", "PortLeft", "PortRight"})
        ports.push_back(portNumber(key));
    m_portMapping = CalibrationPortMapping::fromCsvPorts(ports);
    const auto generatedAt = parseGeneratedAtUTC(metaValue("GeneratedAtUtc"));
    if (!generatedAt) fail("GeneratedAtUtc must use yyyy-MM-dd HH:mm:ss UTC.");

    m_limit = *limit;
    m_generatedAt = *generatedAt;
    m_rowCount = static_cast<std::size_t>(rowCount);
    m_colCount = static_cast<std::size_t>(colCount);
}

void VolumeBuilder::takeDataRecord(const Record& row)
{
    if (row.size() != m_colCount + 1) failAt(row.line, fieldCountMessage("DATA", m_colCount + 1));
    if (row[0] != "DATA") failAt(row.line, "Expected DATA record.");
    std::vector<double>& values = m_tables[m_group];
    for (std::size_t c = 1; c <= m_colCount; ++c) {
        const std::string_view field = row[c];
        if (field == "NaN") {
            values.push_back(std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        const auto value = finiteNumber(field);
        if (!value) failAt(row.line, "DATA values must be finite numbers or NaN.");
        values.push_back(*value);
    }
    if (++m_row < m_rowCount) return;
    m_stage = Stage::slice;
    if (++m_slice < m_xAxis->size()) return;
    m_stage = ++m_group < groups.size() ? Stage::group : Stage::done;
}

CalibrationVolume VolumeBuilder::finish()
{
    switch (m_stage) {
    case Stage::header: fail("Calibration CSV is missing BEGIN_DATA.");
    case Stage::group: fail("Calibration CSV is missing the " + groupName() + " group.");
    case Stage::slice: fail("The " + groupName() + " group ended before all slices were read.");
    case Stage::data: fail("The " + groupName() + " group ended before all rows were read.");
    case Stage::done: break;
    }

    CalibrationVolume volume;
    volume.cpx = std::move(m_tables[0]);
    volume.yaw = std::move(m_tables[1]);
    volume.pitch = std::move(m_tables[2]);
    // One NaN mask shared by the three tables.
    volume.validMask.resize(volume.cpx.size());
    for (std::size_t i = 0; i < volume.cpx.size(); ++i) {
        const bool hole = std::isnan(volume.cpx[i]);
        if (hole != std::isnan(volume.yaw[i]) || hole != std::isnan(volume.pitch[i]))
            fail("Cpx, Yaw and Pitch must use the same NaN mask.");
        volume.validMask[i] = !hole;
    }

    volume.displayName = fileStem(m_sourceURL);
    volume.sourceURL = m_sourceURL;
    volume.formatName = std::string(formatVersion);
    volume.probeType = "5-hole";
    volume.serialNumber = metaValue("SerialNumber");
    volume.sourceDataFile = metaValue("SourceFile");
    volume.generatedAtUTC = m_generatedAt;
    volume.cxDiffLimit = m_limit;
    volume.csvPortMapping = m_portMapping;
    volume.xAxis = std::move(*m_xAxis);
    volume.cxpAxis = std::move(*m_cxpAxis);
    volume.cxyAxis = std::move(*m_cxyAxis);
    return volume;
}

// The whole reading of one file, fed its bytes in pieces: the UTF-8 check, one leading
// byte order mark dropped when asked, CR LF and lone CR made LF, records, and the volume.
// The checks rank as if each ran over the whole file before the next (UTF-8 first, then
// the CSV syntax, then the format record anywhere in the file, then the records in file
// order), so a later fault of a higher rank still decides; a check that has failed simply
// stops looking, and with it what it held.
class CalibrationStream {
public:
    CalibrationStream(const std::filesystem::path& sourceURL, bool dropByteOrderMark, std::size_t maxRecordBytes)
        : m_tokenizer(std::in_place, maxRecordBytes, [this](const Record& row) { take(row); }),
          m_builder(std::in_place, sourceURL),
          m_headDone(!dropByteOrderMark)
    {
    }
    CalibrationStream(const CalibrationStream&) = delete;
    CalibrationStream& operator=(const CalibrationStream&) = delete;

    void feed(std::string_view bytes);
    // Nothing that follows can change the outcome: the bytes are not UTF-8.
    bool settled() const { return m_utf8.failed(); }
    // The outcome is a failure, whatever follows.
    bool failing() const { return m_utf8.failed() || m_syntaxFailure || m_recordFailure; }
    CalibrationVolume finish();

private:
    void feedText(std::string_view bytes);
    void normalised(std::string_view bytes);
    void take(const Record& row);

    text::Utf8Validator m_utf8;
    std::optional<Tokenizer> m_tokenizer;
    std::optional<VolumeBuilder> m_builder;
    std::optional<CalibrationError> m_syntaxFailure;
    std::optional<CalibrationError> m_recordFailure;
    std::string m_head;  // the first bytes, until it is known whether they are a byte order mark
    bool m_headDone;
    bool m_afterCr = false;
    bool m_anyRecord = false;
    std::size_t m_formatRecords = 0;
    std::size_t m_formatFields = 0;
    std::string m_formatValue;
};

void CalibrationStream::feed(std::string_view bytes)
{
    if (!m_utf8.feed(bytes)) return;
    if (!m_headDone) {
        constexpr std::string_view bom = "\xEF\xBB\xBF";
        const std::size_t taken = std::min(bom.size() - m_head.size(), bytes.size());
        m_head.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
        if (m_head.size() < bom.size()) return;
        m_headDone = true;
        if (m_head != bom) feedText(m_head);
    }
    feedText(bytes);
}

void CalibrationStream::feedText(std::string_view bytes)
{
    if (m_syntaxFailure) return;
    try {
        normalised(bytes);
    } catch (const CalibrationError& e) {
        m_syntaxFailure = e;
        m_tokenizer.reset();
        m_builder.reset();
    }
}

void CalibrationStream::normalised(std::string_view bytes)
{
    if (m_afterCr && !bytes.empty()) {
        m_afterCr = false;
        if (bytes.front() == '\n') bytes.remove_prefix(1);
    }
    while (!bytes.empty()) {
        const std::size_t cr = bytes.find('\r');
        m_tokenizer->feed(bytes.substr(0, cr));
        if (cr == std::string_view::npos) return;
        m_tokenizer->feed("\n");
        bytes.remove_prefix(cr + 1);
        if (bytes.empty()) {
            m_afterCr = true;  // its LF, if any, comes with the next piece
        } else if (bytes.front() == '\n') {
            bytes.remove_prefix(1);
        }
    }
}

void CalibrationStream::take(const Record& row)
{
    m_anyRecord = true;
    if (row.size() >= 2 && row[0] == "META" && row[1] == "Format" && ++m_formatRecords == 1) {
        m_formatFields = row.size();
        if (row.size() >= 3) m_formatValue = row[2];
    }
    if (!m_builder) return;
    try {
        m_builder->take(row);
    } catch (const CalibrationError& e) {
        m_recordFailure = e;
        m_builder.reset();
    }
}

CalibrationVolume CalibrationStream::finish()
{
    if (!m_utf8.complete()) fail("Calibration CSV must be UTF-8 encoded.");
    if (!m_headDone) {
        m_headDone = true;
        feedText(m_head);
    }
    if (!m_syntaxFailure) {
        try {
            m_tokenizer->finish();
        } catch (const CalibrationError& e) {
            m_syntaxFailure = e;
        }
    }
    if (m_syntaxFailure) throw *m_syntaxFailure;
    if (!m_anyRecord) fail("Calibration CSV is empty.");
    if (m_formatRecords != 1 || m_formatFields != 3) fail("Calibration CSV must contain one META,Format record.");
    if (m_formatValue != formatVersion)
        fail("Calibration CSV format '" + m_formatValue + "' is not supported. Expected " + std::string(formatVersion) +
             ".");
    if (m_recordFailure) throw *m_recordFailure;
    return m_builder->finish();
}

// A regular file opened for reading within a size bound; see readFileBytes.
class BoundedFile {
public:
    BoundedFile(const std::filesystem::path& url, std::uint64_t maxBytes);

    std::uint64_t sizeWhenOpened() const { return m_size; }
    // The next bytes, into `buffer`; empty at the end of the file.
    std::string_view read(char* buffer, std::size_t capacity);

private:
    CalibrationError tooLarge() const
    {
        return CalibrationError(m_name + " is larger than " + sizeText(m_maxBytes) + ".");
    }

    // Closed on every way out, a constructor that throws after the open included.
    struct Descriptor {
        int fd = -1;
        Descriptor() = default;
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor()
        {
            if (fd >= 0) ::close(fd);
        }
    };

    std::string m_name;
    std::uint64_t m_maxBytes;
    Descriptor m_fd;
    std::uint64_t m_size = 0;
    std::uint64_t m_read = 0;
};

BoundedFile::BoundedFile(const std::filesystem::path& url, std::uint64_t maxBytes)
    : m_name(url.filename().string()), m_maxBytes(maxBytes)
{
    const std::string action = "Could not read \"" + m_name + "\"";
    const auto notRegular = [&] { return CalibrationError(m_name + " is not a regular file."); };

    // Something that is plainly not a regular file is refused without opening it: opening
    // a device alone can do something.
    struct stat info {};
    if (::stat(url.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) throw notRegular();

    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    m_fd.fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m_fd.fd < 0) throw CalibrationFileSystemError(errno, action);
    // What was opened decides, whatever the path pointed at a moment before.
    if (::fstat(m_fd.fd, &info) != 0) throw CalibrationFileSystemError(errno, action);
    if (!S_ISREG(info.st_mode)) throw notRegular();
    m_size = static_cast<std::uint64_t>(info.st_size);
    if (m_size > maxBytes) throw tooLarge();
    if (const int flags = ::fcntl(m_fd.fd, F_GETFL); flags >= 0) ::fcntl(m_fd.fd, F_SETFL, flags & ~O_NONBLOCK);
}

std::string_view BoundedFile::read(char* buffer, std::size_t capacity)
{
    while (true) {
        const ssize_t n = ::read(m_fd.fd, buffer, capacity);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CalibrationFileSystemError(errno, "Could not read \"" + m_name + "\"");
        }
        // A file that grows while it is read is held to the same bound.
        if (static_cast<std::uint64_t>(n) > m_maxBytes - m_read) throw tooLarge();
        m_read += static_cast<std::uint64_t>(n);
        return std::string_view(buffer, static_cast<std::size_t>(n));
    }
}

CalibrationVolume parseText(std::string_view input, const std::filesystem::path& sourceURL, bool dropByteOrderMark)
{
    try {
        CalibrationStream stream(sourceURL, dropByteOrderMark, CalibrationCSVParser::maxRecordBytes);
        stream.feed(input);
        return stream.finish();
    } catch (const std::bad_alloc&) {
        throw CalibrationCSVParser::outOfMemory(sourceURL);
    }
}

}  // namespace

CalibrationError CalibrationCSVParser::outOfMemory(const std::filesystem::path& url)
{
    return CalibrationError("There is not enough memory to read \"" + url.filename().string() + "\".");
}

std::string CalibrationCSVParser::readFileBytes(const std::filesystem::path& url, std::uint64_t maxBytes,
                                                const std::function<void(std::size_t)>& afterRead)
{
    try {
        BoundedFile file(url, maxBytes);
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(file.sizeWhenOpened()));
        // One page at a time (no page is smaller): a read returns once its own page has come,
        // so a file on a share that sends its pages slowly is seen to make progress with
        // each of them. A larger read returns only when all its pages have come.
        char buffer[4096];
        while (true) {
            const std::string_view piece = file.read(buffer, sizeof buffer);
            if (piece.empty()) return bytes;
            bytes.append(piece);
            if (afterRead) afterRead(piece.size());
        }
    } catch (const std::bad_alloc&) {
        throw outOfMemory(url);
    }
}

std::vector<CalibrationCSVParser::Row> CalibrationCSVParser::tokenize(std::string_view input)
{
    std::vector<Row> rows;
    Tokenizer tokenizer(std::numeric_limits<std::size_t>::max(), [&rows](const Record& record) {
        Row& row = rows.emplace_back();
        row.line = record.line;
        for (std::size_t i = 0; i < record.size(); ++i)
            row.fields.emplace_back(record[i]);
    });
    tokenizer.feed(input);
    tokenizer.finish();
    return rows;
}

CalibrationVolume CalibrationCSVParser::parse(std::string_view input, const std::filesystem::path& sourceURL) const
{
    return parseText(input, sourceURL, false);
}

CalibrationVolume CalibrationCSVParser::parseBytes(std::string_view bytes, const std::filesystem::path& sourceURL) const
{
    return parseText(bytes, sourceURL, true);
}

CalibrationVolume CalibrationCSVParser::parse(const std::filesystem::path& url) const
{
    return parseFile(url);
}

CalibrationVolume CalibrationCSVParser::parseFile(const std::filesystem::path& url, std::uint64_t maxBytes,
                                                  const std::function<void(std::string_view)>& eachPiece) const
{
    try {
        BoundedFile file(url, maxBytes);
        CalibrationStream stream(url, true, maxRecordBytes);
        std::vector<char> buffer(std::size_t{1} << 16);
        while (!stream.settled()) {
            const std::string_view piece = file.read(buffer.data(), buffer.size());
            if (piece.empty()) break;
            if (eachPiece && !stream.failing()) eachPiece(piece);
            stream.feed(piece);
        }
        return stream.finish();
    } catch (const std::bad_alloc&) {
        throw outOfMemory(url);
    }
}

}  // namespace quorvel
