// The calibration library: one folder of calibration CSV files owned by the application
// ($XDG_DATA_HOME/Quorvel/Calibrations unless told otherwise). The folder is the only
// store: each managed file is named "<display name>_<first 8 hash digits>.csv" and the
// display name is read back from that name. Main thread only; not thread-safe.
#pragma once

#include "calibration/CalibrationCSVParser.h"
#include "calibration/CalibrationTypes.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class CalibrationRepository {
public:
    // The folder is `storageURL`, or else the user's data folder + "Quorvel/Calibrations".
    // Nothing is created on disk yet. Files larger than `maxFileBytes` are refused unread.
    explicit CalibrationRepository(std::optional<std::filesystem::path> storageURL = std::nullopt,
                                   std::uint64_t maxFileBytes = CalibrationCSVParser::maxFileBytes);

    const std::filesystem::path& storageURL() const { return m_storageURL; }
    const CalibrationCSVParser& parser() const { return m_parser; }
    // One text per file that failed in the latest reload: "<file name>: <reason>".
    const std::vector<std::string>& lastLoadErrors() const { return m_lastLoadErrors; }

    // Every readable calibration in the folder, sorted by display name (case-insensitive,
    // user's locale, stable). Files that fail (unreadable, invalid, not a regular file,
    // too large) are reported in lastLoadErrors(). The same as adopt(scan(...)) of the
    // folder.
    std::vector<CalibrationDefinition> reload();

    // What the files of a folder hold, read and checked: one entry per calibration file,
    // in listing order, with its volume and hash or why it failed.
    struct FolderScan {
        struct File {
            std::filesystem::path file;
            std::optional<CalibrationVolume> volume;
            std::string fileHash;
            std::string error;  // "<file name>: <reason>" when the file failed
        };
        std::vector<File> files;
        std::optional<std::string> folderError;  // the folder itself could not be made
    };
    // The slow half of a reload: reads and checks every file. It uses nothing of a
    // repository, so it may run on any thread while the repository is in use.
    static FolderScan scan(const std::filesystem::path& folder, std::uint64_t maxFileBytes);
    // The other half, on the repository's thread: takes the scan's volumes into the cache
    // and its failures into lastLoadErrors(), and returns the definitions as reload() does.
    std::vector<CalibrationDefinition> adopt(FolderScan scan);
    std::uint64_t maxFileBytes() const { return m_maxFileBytes; }

    // Copies a checked calibration file into the folder, or returns the library entry that
    // already has the same bytes. Throws CalibrationError or CalibrationFileSystemError.
    // The same as importChecked(checkImport(source, <the file's bytes>)).
    CalibrationDefinition importCSV(const std::filesystem::path& source);

    // A calibration file to import, read whole and checked.
    struct CheckedImport {
        std::filesystem::path source;
        std::string bytes;
        CalibrationVolume volume;
        std::string fileHash;
    };
    // The slow half of an import, given the file's bytes: parses and hashes them. It uses
    // nothing of a repository, so it may run on any thread. Throws CalibrationError.
    static CheckedImport checkImport(const std::filesystem::path& source, std::string bytes);
    // The other half, on the repository's thread: the library entry with the same bytes,
    // or a copy of exactly the checked bytes in the folder.
    CalibrationDefinition importChecked(const CheckedImport& checked);

    // Gives a managed file a new display name; never replaces another file.
    CalibrationDefinition rename(const CalibrationDefinition& definition, std::string_view newName);

    // Deletes a managed file; a file that is already gone is not an error.
    void remove(const CalibrationDefinition& definition);

    // The parsed content of a definition's file, from the cache when there.
    CalibrationVolume volume(const CalibrationDefinition& definition);

    // Whether the file lies inside the folder, symbolic links resolved on both sides.
    bool isManaged(const std::filesystem::path& file) const;

    // `fileHash` is the digest of the same bytes the volume was parsed from.
    CalibrationDefinition makeDefinition(const std::filesystem::path& file, const CalibrationVolume& volume,
                                         std::string fileHash) const;

    // A display name as a safe file-name stem: "/", ":", "\" and control or format
    // characters become "_", white space is trimmed, and a leading "." becomes "_" so the
    // file is never hidden from the listing.
    static std::string sanitizedFileName(std::string_view name);

    // SHA-256 as 64 upper-case hexadecimal digits.
    static std::string sha256Digest(std::string_view bytes);

    static std::filesystem::path defaultStorageURL();

private:
    // Parses a managed file's bytes, caches the volume under the file and describes it:
    // one read of the file serves both the volume and its hash.
    CalibrationDefinition adopt(const std::filesystem::path& file, std::string_view bytes);
    // Caches a parsed volume under its file and describes it.
    CalibrationDefinition adopt(const std::filesystem::path& file, CalibrationVolume volume, std::string fileHash);

    // All bytes of a file to import, within the size bound: the copy made of them is
    // exactly what was checked and hashed. (The library's own files are read as streams.)
    std::string readBytes(const std::filesystem::path& file) const;

    CalibrationCSVParser m_parser;
    std::filesystem::path m_storageURL;
    std::uint64_t m_maxFileBytes;
    std::map<std::filesystem::path, CalibrationVolume> m_volumeCache;
    std::vector<std::string> m_lastLoadErrors;
};

}  // namespace quorvel
