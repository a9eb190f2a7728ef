// Plain values of the calibration subsystem. No Qt types: the engine and the acquisition
// workers use them on every reading, and they are handed between threads by copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel {

// The one error of the calibration subsystem; what() is the full-sentence message,
// shown to the user unchanged.
class CalibrationError : public std::runtime_error {
public:
    explicit CalibrationError(const std::string& message) : std::runtime_error(message) {}
    std::string errorDescription() const { return what(); }
};

// Calendar instants in whole seconds. The file format writes dates to the second for
// any year from 0001 to 9999; the clock's own nanosecond time points end in 1677 and 2262.
using CalibrationClock = std::chrono::system_clock;
using CalibrationTime = std::chrono::time_point<CalibrationClock, std::chrono::seconds>;

// Which scanner channel (0..7, shown P1..P8) feeds each hole of the five-hole probe.
struct CalibrationPortMapping {
    int central = 0;
    int top = 1;
    int bottom = 2;
    int left = 3;
    int right = 4;

    // Five different channels 0..7, or CalibrationError.
    static CalibrationPortMapping fromChannels(const std::vector<int>& channels);
    // A file's own port numbers 1..5 (each once), lowered by one, or CalibrationError.
    static CalibrationPortMapping fromCsvPorts(const std::vector<int>& ports);

    // "Central: P1, Top: P2, Bottom: P3, Left: P4, Right: P5"
    std::string description() const;

    bool operator==(const CalibrationPortMapping&) const = default;
};

struct CalibrationVolume {
    std::string displayName;
    std::filesystem::path sourceURL;
    std::string formatName;  // "1.0"
    std::string probeType;   // "5-hole"
    std::string serialNumber;
    std::string sourceDataFile;
    CalibrationTime generatedAtUTC{};
    double cxDiffLimit = 0;
    CalibrationPortMapping csvPortMapping;
    std::vector<double> xAxis;
    std::vector<double> cxpAxis;
    std::vector<double> cxyAxis;
    // Flat tables; grid point (i on x, j on CxP, k on CxY) sits at (i * Np + j) * Ny + k.
    std::vector<double> cpx;
    std::vector<double> yaw;
    std::vector<double> pitch;
    // 1 where the grid point holds values, 0 in a hole. Bytes rather than the bits of
    // std::vector<bool>: the engine reads eight of them for every reading.
    std::vector<std::uint8_t> validMask;
};

struct CalibrationDefinition {
    std::string displayName;
    std::filesystem::path fileURL;
    std::string fileHash;  // SHA-256, 64 upper-case hex digits; also the id
    CalibrationTime importedAt{};
    std::string formatName;
    std::string probeType;
    std::string serialNumber;
    std::string sourceDataFile;
    CalibrationTime generatedAtUTC{};
    double cxDiffLimit = 0;
    CalibrationPortMapping csvPortMapping;

    const std::string& id() const { return fileHash; }
    std::string fileName() const { return fileURL.filename().string(); }
    bool operator==(const CalibrationDefinition&) const = default;
};

struct CalibrationAssignment {
    CalibrationDefinition definition;
    CalibrationVolume volume;
    CalibrationPortMapping portMapping;
};

struct CalibrationResult {
    bool isValid = false;
    std::string statusText;
    std::optional<double> yawDegrees;
    std::optional<double> pitchDegrees;
    std::optional<double> velocityMetersPerSecond;
    std::optional<double> dynamicPressurePa;
    std::optional<double> cpx;
    std::optional<double> x;
    std::optional<double> cxY;
    std::optional<double> cxP;

    // Memberwise: two absent values are equal, a NaN never equals anything.
    bool operator==(const CalibrationResult&) const = default;

    // An invalid result carrying only a status text (all eight values absent).
    static CalibrationResult invalid(std::string statusText)
    {
        CalibrationResult r;
        r.statusText = std::move(statusText);
        return r;
    }
};

struct CalibrationLoggingMetadata {
    std::string fileName;
    std::string formatName;
    std::string probeType;
    std::string serialNumber;
    CalibrationTime calibrationFileDateUTC{};
    double airDensityKgPerM3 = 0;
    CalibrationPortMapping activePortMapping;
};

// Hashing combines the fields in declaration order, so equal values hash equally.
std::size_t hashValue(const CalibrationPortMapping& mapping);
std::size_t hashValue(const CalibrationDefinition& definition);

}  // namespace quorvel

template <>
struct std::hash<quorvel::CalibrationPortMapping> {
    std::size_t operator()(const quorvel::CalibrationPortMapping& m) const { return quorvel::hashValue(m); }
};

template <>
struct std::hash<quorvel::CalibrationDefinition> {
    std::size_t operator()(const quorvel::CalibrationDefinition& d) const { return quorvel::hashValue(d); }
};
