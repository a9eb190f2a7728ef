// The text of a CSV log: header lines, column line and data rows. Numbers never depend on
// the process locale (a Qt application switches LC_NUMERIC to the user's). Every header
// value that comes from a device or the user has its line breaks turned into spaces, so
// each header line stays one line, and is quoted when it could break the file's columns;
// the description instead has its delimiters turned into "." and is never quoted.
// Numbers go through appendPrintfFixed, as every number on screen does.
#pragma once

#include "acquisition/AcquisitionClock.h"
#include "calibration/CalibrationTypes.h"
#include "scanner/protocol/PrintfNumberText.h"
#include "scanner/protocol/ScannerModel.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Header facts of one logged scanner.
struct CSVLogScannerMetadata {
    int slotID = 0;
    std::string serialNumber;
    std::string firmwareVersion;
    std::string sensorModel;
    std::string sampleRate;
    std::string pressureRange;
    std::string outputMode;
    std::optional<CalibrationLoggingMetadata> calibration;  // present: the scanner has calibration columns
};

// One queued reading. Only what a row prints is kept: the three calibration cells are
// decided when the reading is queued, so the writer never copies a whole result.
struct CSVLogItem {
    std::array<float, pressureChannelCount> pressures{};
    bool hasCalibrationCells = false;  // a valid result with finite yaw, pitch and velocity
    double yawDegrees = 0;
    double pitchDegrees = 0;
    double velocityMetersPerSecond = 0;

    static CSVLogItem make(const PressureReading& reading, const CalibrationResult* result);
};

namespace csvlog {

// Quoted (inner double quotes doubled) when the value holds the delimiter, a double quote,
// a line feed or a carriage return; otherwise unchanged.
std::string quoteIfNeeded(std::string_view value, char delimiter);
// Always quoted, inner double quotes doubled.
std::string alwaysQuoted(std::string_view value);

// "yyyy-MM-dd HH:mm:ss" in the local time zone.
std::string formatSystemTime(WallClock::time_point time);
// "yyyy-MM-dd HH:mm:ss UTC".
std::string formatCalibrationFileDate(CalibrationTime time);

// Header lines and the empty line after them, scanners in ascending slot order; no line
// holds a line break.
std::vector<std::string> headerLines(const std::vector<CSVLogScannerMetadata>& scanners, std::string_view description,
                                     char delimiter, WallClock::time_point systemTime);
std::string columnLine(const std::vector<CSVLogScannerMetadata>& scanners, char delimiter);

// Cells of one scanner in a row (without the leading delimiter): eight pressures and, when
// withCalibration, three calibration cells. A null item gives empty cells.
void appendScannerCells(std::string& row, const CSVLogItem* item, bool withCalibration, char delimiter);

}  // namespace csvlog
}  // namespace quorvel
