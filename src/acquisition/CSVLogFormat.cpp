/*
 * Turns readings and scanner metadata into the text of a CSV log: headerLines gives key/value
 * lines followed by an empty one, columnLine names the columns, and appendScannerCells fills one
 * scanner's share of a data row. The cells appendScannerCells writes for a scanner must match the
 * names columnLine gives it, so both must be called with the same calibration choice per scanner.
 * Header values pass through oneLine and, where needed, quoting, so no value can break a line or
 * add a column.
 */
#include "acquisition/CSVLogFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace quorvel {

// Pressures are always copied; the three calibration cells are set only when the result is valid
// and all three values are present and finite, so a NaN yaw leaves all three cells empty.
CSVLogItem CSVLogItem::make(const PressureReading& reading, const CalibrationResult* result)
{
    CSVLogItem item;
    item.pressures = reading.pressures;
    if (result && result->isValid && result->yawDegrees && result->pitchDegrees && result->velocityMetersPerSecond &&
        std::isfinite(*result->yawDegrees) && std::isfinite(*result->pitchDegrees) &&
        std::isfinite(*result->velocityMetersPerSecond)) {
        item.hasCalibrationCells = true;
        item.yawDegrees = *result->yawDegrees;
        item.pitchDegrees = *result->pitchDegrees;
        item.velocityMetersPerSecond = *result->velocityMetersPerSecond;
    }
    return item;
}

namespace csvlog {

namespace {

std::string scannerName(int slotID)
{
    // Slots count from 0 and names from 1: slot 0 is "S1".
    return "S" + std::to_string(slotID + 1);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to)
{
    std::size_t pos = 0;
    // Searching resumes after the inserted text, so a replacement is never rescanned: "±5" with
    // "±" replaced by "+/-" becomes "+/-5".
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

// Every line break (CR LF, CR or LF) becomes a single space, so a header value can never
// start a line of its own.
std::string oneLine(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\r') {
            out += ' ';
            // CR LF is one break: "a\r\nb" becomes "a b", not "a  b".
            if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// On one line, and delimiters become ".", so a description can never add a column either;
// it is never quoted, so a double quote stays as typed.
std::string sanitizedDescription(std::string_view description, char delimiter)
{
    std::string out = oneLine(description);
    // With ';' as delimiter, "run;2" becomes "run.2".
    std::replace(out.begin(), out.end(), delimiter, '.');
    return out;
}

std::string headerValue(std::string_view value, char delimiter)
{
    // The line break is removed first, so quoting is chosen only for a delimiter or double quote.
    return quoteIfNeeded(oneLine(value), delimiter);
}

std::string keyValue(std::string_view key, char delimiter, std::string_view value)
{
    // No quoting here; the caller has already made the value safe: "S1_FW", ',' and "V1.2" give
    // "S1_FW,V1.2".
    std::string line;
    line.reserve(key.size() + 1 + value.size());
    line += key;
    line += delimiter;
    line += value;
    return line;
}

std::string formatTm(const std::tm& tm)
{
    char buffer[64];
    // tm counts years from 1900 and months from 0, hence the offsets.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

std::time_t toTimeT(WallClock::time_point time)
{
    // Whole seconds, rounded toward the past so 09:15:02.9 prints as 09:15:02.
    return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count());
}

}  // namespace

std::string alwaysQuoted(std::string_view value)
{
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (char c : value) {
        // Each double quote is doubled inside the quotes: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string quoteIfNeeded(std::string_view value, char delimiter)
{
    for (char c : value) {
        // Anything that would split a cell or a line forces quotes; any other value is returned as
        // it is.
        if (c == delimiter || c == '"' || c == '\n' || c == '\r') return alwaysQuoted(value);
    }
    return std::string(value);
}

std::string formatSystemTime(WallClock::time_point time)
{
    const std::time_t t = toTimeT(time);
    std::tm tm{};
    // Printed in the local time zone, without a zone suffix, unlike the calibration date.
    localtime_r(&t, &tm);
    return formatTm(tm);
}

std::string formatCalibrationFileDate(CalibrationTime time)
{
    // Whole seconds for any year of the file format; the nanosecond wall clock of
    // toTimeT would overflow beyond 1677 to 2262.
    const auto t = static_cast<std::time_t>(time.time_since_epoch().count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    return formatTm(tm) + " UTC";
}

std::vector<std::string> headerLines(const std::vector<CSVLogScannerMetadata>& scanners, std::string_view description,
                                     char delimiter, WallClock::time_point systemTime)
{
    std::vector<std::string> lines;
    lines.push_back(keyValue("System_Time", delimiter, formatSystemTime(systemTime)));
    lines.push_back(keyValue("Description", delimiter, sanitizedDescription(description, delimiter)));
    for (const CSVLogScannerMetadata& s : scanners) {
        const std::string n = scannerName(s.slotID);
        // The serial number is quoted even when it needs no quotes.
        lines.push_back(keyValue(n + "_SN", delimiter, alwaysQuoted(oneLine(s.serialNumber))));
        lines.push_back(keyValue(n + "_FW", delimiter, headerValue("V" + s.firmwareVersion, delimiter)));
        lines.push_back(keyValue(n + "_ScannerModel", delimiter, headerValue(s.sensorModel, delimiter)));
        lines.push_back(keyValue(n + "_SampleRate", delimiter, headerValue(s.sampleRate, delimiter)));
        lines.push_back(keyValue(n + "_PressureRange", delimiter,
                                 headerValue(replaceAll(s.pressureRange, "\u00B1", "+/-"), delimiter)));
        lines.push_back(keyValue(n + "_OutputMode", delimiter, headerValue(s.outputMode, delimiter)));
        if (!s.calibration) continue;
        const CalibrationLoggingMetadata& c = *s.calibration;
        lines.push_back(keyValue(n + "_CalibrationFile", delimiter, headerValue(c.fileName, delimiter)));
        lines.push_back(keyValue(n + "_CalibrationFormat", delimiter, headerValue(c.formatName, delimiter)));
        lines.push_back(keyValue(n + "_CalibrationProbe", delimiter, headerValue(c.probeType, delimiter)));
        lines.push_back(keyValue(n + "_CalibrationSerialNumber", delimiter, headerValue(c.serialNumber, delimiter)));
        lines.push_back(
            keyValue(n + "_CalibrationFileDate", delimiter, formatCalibrationFileDate(c.calibrationFileDateUTC)));
        std::string density;
        appendPrintfFixed(density, c.airDensityKgPerM3, 6);
        // Six fixed decimals and no quoting; a number cannot hold the delimiter unless it is ','.
        lines.push_back(keyValue(n + "_CalibrationAirDensityKgPerM3", delimiter, density));
        // ": " in the mapping description becomes ":" before any quoting.
        lines.push_back(keyValue(n + "_CalibrationPortMapping", delimiter,
                                 headerValue(replaceAll(c.activePortMapping.description(), ": ", ":"), delimiter)));
    }
    // The empty last entry leaves a blank line after the header.
    lines.emplace_back();
    return lines;
}

std::string columnLine(const std::vector<CSVLogScannerMetadata>& scanners, char delimiter)
{
    // Each scanner adds one column per pressure channel and, only when it has calibration
    // metadata, three more.
    std::string line = "SysTime_ms";
    for (const CSVLogScannerMetadata& s : scanners) {
        const std::string n = scannerName(s.slotID);
        for (int channel = 1; channel <= pressureChannelCount; ++channel) {
            line += delimiter;
            line += n + "_P" + std::to_string(channel);
        }
        if (s.calibration) {
            for (const char* suffix : {"_Yaw_deg", "_Pitch_deg", "_Velocity_mps"}) {
                line += delimiter;
                line += n + suffix;
            }
        }
    }
    return line;
}

void appendScannerCells(std::string& row, const CSVLogItem* item, bool withCalibration, char delimiter)
{
    for (int i = 0; i < pressureChannelCount; ++i) {
        // No delimiter goes before the first cell; the caller puts the one that separates this
        // scanner from what comes before.
        if (i > 0) row += delimiter;
        // Without an item the cells stay empty but their delimiters are still written, so a row
        // keeps as many columns as the column line.
        if (item) appendPrintfFixed(row, static_cast<double>(item->pressures[static_cast<std::size_t>(i)]), 2);
    }
    if (!withCalibration) return;
    // Calibration columns are written whenever the scanner has them; they stay empty when the item
    // is missing or has no calibration cells.
    const bool cells = item && item->hasCalibrationCells;
    row += delimiter;
    if (cells) appendPrintfFixed(row, item->yawDegrees, 3);
    row += delimiter;
    if (cells) appendPrintfFixed(row, item->pitchDegrees, 3);
    row += delimiter;
    if (cells) appendPrintfFixed(row, item->velocityMetersPerSecond, 3);
}

}  // namespace csvlog
}  // namespace quorvel
