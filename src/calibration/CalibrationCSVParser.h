// Reader of calibration CSV files, format "1.0": checks a file completely and returns its
// volume, or throws CalibrationError with one message (record faults name their line).
// A file is read as a stream of records, so reading it holds one record and the volume
// being built, never the whole file. Stateless; safe to call from any thread.
#pragma once

#include "calibration/CalibrationTypes.h"

#include <cstdint>
#include <filesystem>
#include <functional>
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

    // The file at `url`, read as a stream, within the default size bound; a read failure
    // throws CalibrationFileSystemError.
    CalibrationVolume parse(const std::filesystem::path& url) const;

    // The same, for files of at most `maxBytes` bytes (refused as readFileBytes refuses
    // them). `eachPiece`, when given, is handed the file's bytes in order, in pieces, for
    // as long as the file may still be a calibration: the library folder hashes them on the
    // way, so that the hash and the volume come from one read of the file.
    CalibrationVolume parseFile(const std::filesystem::path& url, std::uint64_t maxBytes = maxFileBytes,
                                const std::function<void(std::string_view)>& eachPiece = {}) const;

    // Raw file bytes: strict UTF-8, one leading byte order mark dropped, then parsed.
    CalibrationVolume parseBytes(std::string_view bytes, const std::filesystem::path& sourceURL) const;

    // Text already decoded (no byte order mark is removed here); `sourceURL` only names
    // the result. Text that is not well-formed UTF-8 is refused like undecodable bytes.
    CalibrationVolume parse(std::string_view text, const std::filesystem::path& sourceURL) const;

    // No real calibration comes near this size; a larger file is refused before it is read.
    static constexpr std::uint64_t maxFileBytes = std::uint64_t{256} << 20;

    // The longest record read, quoted line breaks included. A record of a real calibration
    // is a few kilobytes (one row of one table); a longer one is refused as soon as it is
    // seen, so a file that is one long line never costs more than this to look at.
    static constexpr std::size_t maxRecordBytes = std::size_t{1} << 20;

    // All bytes of a regular file (links followed) of at most `maxBytes` bytes. A read
    // failure throws CalibrationFileSystemError; anything else that is not a regular file
    // (a FIFO, a device, a folder) or a larger file throws CalibrationError. Each names the
    // file, and nothing here waits on a FIFO or reads a device. `afterRead`, when given, is
    // told the size of every piece as it is read, a page at most: a caller on another
    // thread can tell a file that is slow from one that does not answer.
    static std::string readFileBytes(const std::filesystem::path& url, std::uint64_t maxBytes = maxFileBytes,
                                     const std::function<void(std::size_t)>& afterRead = {});

    // UTF-8 text with LF line breaks only into records; blank records are left out. No
    // bound on a record's length: the text is already in memory.
    static std::vector<Row> tokenize(std::string_view text);

    // What a reader reports when memory runs out while it reads `url`: a sentence naming
    // the file, never the name of an exception.
    static CalibrationError outOfMemory(const std::filesystem::path& url);
};

}  // namespace quorvel
