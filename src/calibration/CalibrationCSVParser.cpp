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
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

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

// Reads UTF-8 text with LF line breaks one record at a time, leaving out blank records.
// Only the record in hand is held, so reading a file costs memory for its largest record,
// not for all of its cells.
class RecordCursor {
public:
    using Row = CalibrationCSVParser::Row;

    explicit RecordCursor(std::string_view input) : m_input(input), m_joined(joinedSeparators(input)) {}

    // The next record into `row`; false at the end of the text. Bad quoting throws.
    bool next(Row& row);
    void rewind()
    {
        m_position = 0;
        m_line = 1;
    }

private:
    bool special(std::size_t i, char c) const { return m_input[i] == c && (m_joined.empty() || !m_joined[i]); }

    std::string_view m_input;
    std::vector<bool> m_joined;
    std::size_t m_position = 0;
    std::int64_t m_line = 1;
};

bool RecordCursor::next(Row& row)
{
    enum class State { unquoted, quoted, afterQuote };
    const std::size_t n = m_input.size();
    while (m_position < n) {
        row.line = m_line;
        row.fields.clear();
        std::string field;
        State state = State::unquoted;
        bool ended = false;
        std::size_t i = m_position;
        for (; i < n && !ended; ++i) {
            const char c = m_input[i];
            switch (state) {
            case State::unquoted:
                if (special(i, '"')) {
                    if (!field.empty()) failAt(m_line, "Invalid CSV quoting.");
                    state = State::quoted;
                } else if (special(i, ',')) {
                    row.fields.push_back(std::move(field));
                    field.clear();
                } else if (special(i, '\n')) {
                    ended = true;
                } else {
                    field.push_back(c);
                }
                break;
            case State::quoted:
                if (special(i, '"')) {
                    if (i + 1 < n && special(i + 1, '"')) {
                        field.push_back('"');
                        ++i;
                    } else {
                        state = State::afterQuote;
                    }
                } else {
                    if (special(i, '\n')) ++m_line;
                    field.push_back(c);
                }
                break;
            case State::afterQuote:
                if (special(i, ',')) {
                    row.fields.push_back(std::move(field));
                    field.clear();
                    state = State::unquoted;
                } else if (special(i, '\n')) {
                    ended = true;
                } else {
                    failAt(m_line, "Invalid CSV quoting.");
                }
                break;
            }
        }
        if (!ended && state == State::quoted) failAt(m_line, "Invalid CSV quoting.");
        m_position = i;
        row.fields.push_back(std::move(field));
        ++m_line;
        bool blank = true;
        for (const std::string& f : row.fields)
            blank = blank && isBlank(f);
        if (!blank) return true;
    }
    return false;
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

class Reader {
public:
    explicit Reader(std::string_view text) : m_records(text) {}

    CalibrationVolume read(const std::filesystem::path& sourceURL);

private:
    using Row = CalibrationCSVParser::Row;

    std::vector<double> parseAxisRecord(const Row& row, std::string_view name) const;
    static void validateAxis(const std::vector<double>& axis, std::string_view name);
    std::int64_t positiveInteger(std::string_view key) const;
    int portNumber(std::string_view key) const;
    const std::string& metaValue(std::string_view key) const { return m_meta.at(std::string(key)).front(); }
    std::vector<double> readGroup(std::string_view group, const std::vector<double>& xAxis, std::size_t rowCount,
                                  std::size_t colCount);

    RecordCursor m_records;
    std::map<std::string, std::vector<std::string>, std::less<>> m_meta;
};

std::vector<double> Reader::parseAxisRecord(const Row& row, std::string_view name) const
{
    if (row.fields.size() < 3) failAt(row.line, std::string(name) + " must contain at least two values.");
    std::vector<double> values;
    values.reserve(row.fields.size() - 1);
    for (std::size_t i = 1; i < row.fields.size(); ++i) {
        const auto value = finiteNumber(row.fields[i]);
        if (!value) failAt(row.line, std::string(name) + " values must be finite numbers.");
        values.push_back(*value);
    }
    return values;
}

void Reader::validateAxis(const std::vector<double>& axis, std::string_view name)
{
    if (axis.size() < 2) fail("The " + std::string(name) + " axis must contain at least two values.");
    for (std::size_t i = 0; i + 1 < axis.size(); ++i)
        if (!(axis[i] < axis[i + 1])) fail("The " + std::string(name) + " axis must be strictly increasing.");
}

std::int64_t Reader::positiveInteger(std::string_view key) const
{
    const auto value = text::parseCInteger(metaValue(key));
    if (!value || *value <= 0) fail(std::string(key) + " must be a positive integer.");
    return *value;
}

int Reader::portNumber(std::string_view key) const
{
    const auto value = text::parseCInteger(metaValue(key));
    if (!value || *value < 1 || *value > 5) fail(std::string(key) + " must be from 1 to 5.");
    return static_cast<int>(*value);
}

std::vector<double> Reader::readGroup(std::string_view group, const std::vector<double>& xAxis, std::size_t rowCount,
                                      std::size_t colCount)
{
    const std::string name(group);
    Row row;
    if (!m_records.next(row)) fail("Calibration CSV is missing the " + name + " group.");
    if (row.fields.size() != 2) failAt(row.line, fieldCountMessage("GROUP", 2));
    if (row.fields[0] != "GROUP" || row.fields[1] != group) failAt(row.line, "Expected GROUP," + name + ".");
    // Grows with the rows actually present: the counts alone never decide an allocation.
    std::vector<double> values;
    for (double x : xAxis) {
        Row& slice = row;
        if (!m_records.next(slice)) fail("The " + name + " group ended before all slices were read.");
        if (slice.fields.size() != 2) failAt(slice.line, fieldCountMessage("SLICE_X", 2));
        const auto sliceX = slice.fields[0] == "SLICE_X" ? finiteNumber(slice.fields[1]) : std::nullopt;
        if (!sliceX || !(std::fabs(*sliceX - x) <= 1e-9))
            failAt(slice.line, "SLICE_X does not match the AXIS_X value.");
        for (std::size_t r = 0; r < rowCount; ++r) {
            Row& data = row;
            if (!m_records.next(data)) fail("The " + name + " group ended before all rows were read.");
            if (data.fields.size() != colCount + 1) failAt(data.line, fieldCountMessage("DATA", colCount + 1));
            if (data.fields[0] != "DATA") failAt(data.line, "Expected DATA record.");
            for (std::size_t c = 1; c <= colCount; ++c) {
                const std::string& field = data.fields[c];
                if (field == "NaN") {
                    values.push_back(std::numeric_limits<double>::quiet_NaN());
                    continue;
                }
                const auto value = finiteNumber(field);
                if (!value) failAt(data.line, "DATA values must be finite numbers or NaN.");
                values.push_back(*value);
            }
        }
    }
    return values;
}

CalibrationVolume Reader::read(const std::filesystem::path& sourceURL)
{
    // The structure first, one record at a time and nothing kept: the quoting of the whole
    // text, and the format record, which is looked for everywhere, tables included. A file
    // that is no calibration at all is refused before anything is built from it.
    Row row;
    bool empty = true;
    std::optional<Row> format;
    std::size_t formatCount = 0;
    while (m_records.next(row)) {
        empty = false;
        if (row.fields.size() >= 2 && row.fields[0] == "META" && row.fields[1] == "Format") {
            ++formatCount;
            if (formatCount == 1) format = row;
        }
    }
    if (empty) fail("Calibration CSV is empty.");
    if (formatCount != 1 || format->fields.size() != 3) fail("Calibration CSV must contain one META,Format record.");
    if (format->fields[2] != formatVersion)
        fail("Calibration CSV format '" + format->fields[2] + "' is not supported. Expected " +
             std::string(formatVersion) + ".");
    m_records.rewind();

    // Header records, in file order.
    std::optional<std::vector<double>> xAxis;
    std::optional<std::vector<double>> cxpAxis;
    std::optional<std::vector<double>> cxyAxis;
    bool sawBeginData = false;
    while (m_records.next(row)) {
        const std::string& kind = row.fields[0];
        if (kind == "BEGIN_DATA") {
            sawBeginData = true;
            break;
        }
        if (kind == "META") {
            if (row.fields.size() < 3) failAt(row.line, "META requires at least three fields.");
            const std::string& key = row.fields[1];
            if (m_meta.count(key) != 0) failAt(row.line, "Duplicate META key '" + key + "'.");
            const std::size_t expected = key == "GroupOrder" ? 5 : 3;
            if (row.fields.size() != expected) failAt(row.line, fieldCountMessage(key, expected));
            bool known = false;
            for (std::string_view k : requiredMetaKeys)
                known = known || k == key;
            if (!known) failAt(row.line, "Unknown META key '" + key + "' for format 1.0.");
            m_meta.emplace(key, std::vector<std::string>(row.fields.begin() + 2, row.fields.end()));
            continue;
        }
        std::optional<std::vector<double>>* axis = kind == "AXIS_X"     ? &xAxis
                                                   : kind == "AXIS_CXP" ? &cxpAxis
                                                   : kind == "AXIS_CXY" ? &cxyAxis
                                                                        : nullptr;
        if (axis) {
            if (axis->has_value()) failAt(row.line, "Duplicate " + kind + " record.");
            *axis = parseAxisRecord(row, kind);
            continue;
        }
        failAt(row.line, "Unexpected record '" + kind + "' before BEGIN_DATA.");
    }
    if (!sawBeginData) fail("Calibration CSV is missing BEGIN_DATA.");
    if (row.fields.size() > 1) failAt(row.line, fieldCountMessage("BEGIN_DATA", 1));

    // Metadata present, then the table counts and the axes.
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

    if (!xAxis || !cxpAxis || !cxyAxis) fail("Calibration CSV is missing one or more axis records.");
    const std::int64_t sliceCount = positiveInteger("SliceCount");
    const std::int64_t rowCount = positiveInteger("RowCount");
    const std::int64_t colCount = positiveInteger("ColCount");
    if (static_cast<std::uint64_t>(sliceCount) != xAxis->size() ||
        static_cast<std::uint64_t>(rowCount) != cxpAxis->size() ||
        static_cast<std::uint64_t>(colCount) != cxyAxis->size())
        fail("Calibration CSV axis lengths do not match the metadata counts.");
    validateAxis(*xAxis, "x");
    validateAxis(*cxpAxis, "CxP");
    validateAxis(*cxyAxis, "CxY");
    const auto limit = finiteNumber(metaValue("CxDiffLimit"));
    if (!limit || !(*limit > 0)) fail("CxDiffLimit must be a positive finite number.");
    if (!(cxpAxis->front() <= -*limit && cxpAxis->back() >= *limit && cxyAxis->front() <= -*limit &&
          cxyAxis->back() >= *limit))
        fail("The CxP and CxY axes must cover CxDiffLimit.");

    // Port mapping and generation date.
    std::vector<int> ports;
    for (std::string_view key : {"PortCentral", "PortTop", "PortBottom", "PortLeft", "PortRight"})
        ports.push_back(portNumber(key));
    const CalibrationPortMapping csvPortMapping = CalibrationPortMapping::fromCsvPorts(ports);
    const auto generatedAt = parseGeneratedAtUTC(metaValue("GeneratedAtUtc"));
    if (!generatedAt) fail("GeneratedAtUtc must use yyyy-MM-dd HH:mm:ss UTC.");

    // The three table groups, straight after BEGIN_DATA, and nothing after them.
    const auto nRows = static_cast<std::size_t>(rowCount);
    const auto nCols = static_cast<std::size_t>(colCount);
    CalibrationVolume volume;
    volume.cpx = readGroup("Cpx", *xAxis, nRows, nCols);
    volume.yaw = readGroup("Yaw", *xAxis, nRows, nCols);
    volume.pitch = readGroup("Pitch", *xAxis, nRows, nCols);
    if (m_records.next(row)) failAt(row.line, "Unexpected data after the Pitch group.");

    // One NaN mask shared by the three tables.
    volume.validMask.resize(volume.cpx.size());
    for (std::size_t i = 0; i < volume.cpx.size(); ++i) {
        const bool hole = std::isnan(volume.cpx[i]);
        if (hole != std::isnan(volume.yaw[i]) || hole != std::isnan(volume.pitch[i]))
            fail("Cpx, Yaw and Pitch must use the same NaN mask.");
        volume.validMask[i] = !hole;
    }

    volume.displayName = fileStem(sourceURL);
    volume.sourceURL = sourceURL;
    volume.formatName = std::string(formatVersion);
    volume.probeType = "5-hole";
    volume.serialNumber = metaValue("SerialNumber");
    volume.sourceDataFile = metaValue("SourceFile");
    volume.generatedAtUTC = *generatedAt;
    volume.cxDiffLimit = *limit;
    volume.csvPortMapping = csvPortMapping;
    volume.xAxis = std::move(*xAxis);
    volume.cxpAxis = std::move(*cxpAxis);
    volume.cxyAxis = std::move(*cxyAxis);
    return volume;
}

}  // namespace

std::string_view CalibrationCSVParser::decodeUtf8(std::string_view bytes)
{
    if (!text::isValidUtf8(bytes)) fail("Calibration CSV must be UTF-8 encoded.");
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (bytes.substr(0, bom.size()) == bom) bytes.remove_prefix(bom.size());
    return bytes;
}

namespace {

std::string sizeText(std::uint64_t bytes)
{
    if (bytes != 0 && bytes % (std::uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace

std::string CalibrationCSVParser::readFileBytes(const std::filesystem::path& url, std::uint64_t maxBytes)
{
    const std::string name = url.filename().string();
    const std::string action = "Could not read \"" + name + "\"";
    const auto notRegular = [&] { return CalibrationError(name + " is not a regular file."); };
    const auto tooLarge = [&] { return CalibrationError(name + " is larger than " + sizeText(maxBytes) + "."); };

    // Something that is plainly not a regular file is refused without opening it: opening
    // a device alone can do something.
    struct stat info {};
    if (::stat(url.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) throw notRegular();

    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw CalibrationFileSystemError(errno, action);
    // Closed on every way out, including a failed allocation while the bytes grow.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // What was opened decides, whatever the path pointed at a moment before.
    if (::fstat(fd, &info) != 0) throw CalibrationFileSystemError(errno, action);
    if (!S_ISREG(info.st_mode)) throw notRegular();
    if (static_cast<std::uint64_t>(info.st_size) > maxBytes) throw tooLarge();
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CalibrationFileSystemError(errno, action);
        }
        if (n == 0) return bytes;
        // A file that grows while it is read is held to the same bound.
        if (static_cast<std::uint64_t>(n) > maxBytes - bytes.size()) throw tooLarge();
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<CalibrationCSVParser::Row> CalibrationCSVParser::tokenize(std::string_view input)
{
    RecordCursor records(input);
    std::vector<Row> rows;
    Row row;
    while (records.next(row))
        rows.push_back(std::move(row));
    return rows;
}

namespace {

CalibrationVolume parseDecoded(std::string_view input, const std::filesystem::path& sourceURL)
{
    // CR LF, then any lone CR, become LF; text without CR is read as it stands.
    if (input.find('\r') == std::string_view::npos) return Reader(input).read(sourceURL);
    std::string normalised;
    normalised.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\r') {
            normalised.push_back('\n');
            if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
        } else {
            normalised.push_back(input[i]);
        }
    }
    return Reader(normalised).read(sourceURL);
}

}  // namespace

CalibrationVolume CalibrationCSVParser::parse(std::string_view input, const std::filesystem::path& sourceURL) const
{
    // The grapheme walk of the tokeniser relies on well-formed UTF-8.
    if (!text::isValidUtf8(input)) fail("Calibration CSV must be UTF-8 encoded.");
    return parseDecoded(input, sourceURL);
}

CalibrationVolume CalibrationCSVParser::parseBytes(std::string_view bytes, const std::filesystem::path& sourceURL) const
{
    return parseDecoded(decodeUtf8(bytes), sourceURL);
}

CalibrationVolume CalibrationCSVParser::parse(const std::filesystem::path& url) const
{
    const std::string bytes = readFileBytes(url);
    return parseBytes(bytes, url);
}

}  // namespace quorvel
