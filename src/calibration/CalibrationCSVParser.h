// Reader of calibration CSV files, format "1.0": checks a file completely and returns its
// volume, or throws CalibrationError with one message (record faults name their line).
// Stateless; safe to call from any thread.
#pragma once

#include "calibration/CalibrationTypes.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class CalibrationCSVParser {
public:
    // One tokenised record: the line it starts on (1-based) and its fields (at least one).
    struct Row {
        std::int64_t line = 0;
        std::vector<std::string> fields;

        bool operator==(const Row&) const = default;
    };

    // Reads the whole file; a read failure throws CalibrationFileSystemError.
    CalibrationVolume parse(const std::filesystem::path& url) const;

    // Raw file bytes: strict UTF-8, one leading byte order mark dropped, then parsed.
    CalibrationVolume parseBytes(std::string_view bytes, const std::filesystem::path& sourceURL) const;

    // Text already decoded (no byte order mark is removed here); `sourceURL` only names
    // the result. Text that is not well-formed UTF-8 is refused like undecodable bytes.
    CalibrationVolume parse(std::string_view text, const std::filesystem::path& sourceURL) const;

    // No real calibration comes near this size; a larger file is refused before it is read.
    static constexpr std::uint64_t maxFileBytes = std::uint64_t{256} << 20;

    // All bytes of a regular file (links followed) of at most `maxBytes` bytes. A read
    // failure throws CalibrationFileSystemError; anything else that is not a regular file
    // (a FIFO, a device, a folder) or a larger file throws CalibrationError. Each names the
    // file, and nothing here waits on a FIFO or reads a device.
    static std::string readFileBytes(const std::filesystem::path& url, std::uint64_t maxBytes = maxFileBytes);

    // Strict UTF-8 check and byte-order-mark removal shared with the library folder.
    static std::string_view decodeUtf8(std::string_view bytes);

    // UTF-8 text with LF line breaks only into records; blank records are left out.
    static std::vector<Row> tokenize(std::string_view text);
};

}  // namespace quorvel
