/*
 * Manages the calibration folder on disk. scan() lists and parses every .csv file there, and
 * adopt() turns those results into cached volumes and definitions sorted by display name;
 * importCSV(), rename() and remove() change the folder's files. m_volumeCache maps each file path
 * to its parsed volume: every adopt() overload fills it, rename() and remove() drop a path from
 * it, and volume() reads from it. New names are given only through renameWithoutReplacing(), so an
 * existing file is never overwritten.
 */
#include "calibration/CalibrationRepository.h"

#include "calibration/CalibrationFileSystemError.h"
#include "calibration/CalibrationText.h"

#include <QByteArrayView>
#include <QChar>
#include <QCollator>
#include <QCryptographicHash>
#include <QStandardPaths>
#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Only the file name, not the whole path, is quoted for messages.
std::string quoted(const fs::path& path)
{
    return "\"" + path.filename().string() + "\"";
}

void createFolder(const fs::path& folder)
{
    // The error_code form reports a failure instead of throwing filesystem_error; an already
    // existing folder is not an error.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw CalibrationFileSystemError(ec.value(),
                                         "Could not create the calibration folder \"" + folder.string() + "\"");
}

// Moves `from` to `to` unless something already exists there; never replaces.
int renameWithoutReplacing(const fs::path& from, const fs::path& to)
{
    // Returns 0 or the errno of the failure. EINVAL or ENOSYS mean the flag or the call is
    // unsupported, which leads to the fallback. Any other error, EEXIST for a taken name included,
    // is returned as it is.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the flag: a hard link fails on an existing target.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// Writes the bytes to a hidden temporary file in the folder and only then gives it its
// name, so a full disk or a crash never leaves a truncated managed file behind.
void writeNewFile(const fs::path& target, std::string_view bytes)
{
    const std::string action = "Could not copy the calibration to " + quoted(target);
    // mkostemp replaces the six X's in place, so pattern ends up holding the temporary file's real
    // path for the later unlink and rename. The leading dot keeps the file out of scan().
    std::string pattern = (target.parent_path() / ".import-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw CalibrationFileSystemError(errno, action);
    // Closes and deletes the temporary file before throwing, so a failed write leaves nothing in
    // the folder.
    const auto failWith = [&](int error) {
        ::close(fd);
        ::unlink(pattern.c_str());
        throw CalibrationFileSystemError(error, action);
    };
    std::size_t written = 0;
    // write() may write fewer bytes than asked, so it loops until every byte is written, retrying
    // after EINTR.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            failWith(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file with mode 0600, which is widened here to 0644. fsync makes the
    // data durable before the rename publishes it under its name.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) failWith(errno);
    // close() can report a deferred write error; the descriptor is released by then, so only the
    // file is removed.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        throw CalibrationFileSystemError(error, action);
    }
    // The temporary file is also removed when the final name is taken or cannot be given.
    if (const int error = renameWithoutReplacing(pattern, target); error != 0) {
        ::unlink(pattern.c_str());
        throw CalibrationFileSystemError(error, action);
    }
}

// symlink_status does not follow links, so a dangling symbolic link still counts as something
// being there.
bool somethingAt(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Only A to Z are folded, byte by byte, so UTF-8 sequences pass unchanged and the result does not
// depend on the locale.
std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Counts grapheme boundaries after the start, which is user-perceived characters: a letter with a
// combining accent counts as one.
qsizetype graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QString toQString(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The upper-case form is the one stored in definitions and used in managed file names.
std::string upperHex(const QByteArray& digest)
{
    return digest.toHex().toUpper().toStdString();
}

// One read of the file, as a stream, serves both its volume and its hash.
std::pair<CalibrationVolume, std::string> readCalibration(const CalibrationCSVParser& parser, const fs::path& file,
                                                          std::uint64_t maxBytes)
{
    // Each piece the parser reads is added to the hash as it streams, so a single read of the file
    // yields both the volume and the digest.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    CalibrationVolume volume = parser.parseFile(file, maxBytes, [&hash](std::string_view piece) {
        hash.addData(QByteArrayView(piece.data(), static_cast<qsizetype>(piece.size())));
    });
    return {std::move(volume), upperHex(hash.result())};
}

}  // namespace

// The given path is moved out of the optional; only when none is given is the default folder
// computed.
CalibrationRepository::CalibrationRepository(std::optional<fs::path> storageURL, std::uint64_t maxFileBytes)
    : m_storageURL(storageURL ? std::move(*storageURL) : defaultStorageURL()), m_maxFileBytes(maxFileBytes)
{
}

std::string CalibrationRepository::readBytes(const fs::path& file) const
{
    return CalibrationCSVParser::readFileBytes(file, m_maxFileBytes);
}

fs::path CalibrationRepository::defaultStorageURL()
{
    // GenericDataLocation is the user's writable data folder; nothing is created here.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return fs::path(base.toStdString()) / "Quorvel" / "Calibrations";
}

std::string CalibrationRepository::sha256Digest(std::string_view bytes)
{
    return upperHex(QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                             QCryptographicHash::Sha256));
}

std::string CalibrationRepository::sanitizedFileName(std::string_view name)
{
    const QString input = toQString(name);
    QString replaced;
    replaced.reserve(input.size());
    // Works on whole code points, so a character outside the Basic Multilingual Plane is judged as
    // one scalar rather than as two surrogate halves.
    for (char32_t c : input.toUcs4()) {
        const auto category = QChar::category(c);
        if (c == U'/' || c == U':' || c == U'\\' || category == QChar::Other_Control ||
            category == QChar::Other_Format) {
            replaced += QLatin1Char('_');
        } else {
            replaced += QString::fromUcs4(&c, 1);
        }
    }
    // Trimming comes after replacement, so a name that is only white space ends up empty, which
    // rename() refuses.
    const QByteArray utf8 = replaced.toUtf8();
    std::string result(calibration_text::trimWhitespaceAndNewlines(
        std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
    // Examples: " a/b " becomes "a_b", and " .x" trims to ".x" and then becomes "_x".
    if (!result.empty() && result.front() == '.') result.front() = '_';
    return result;
}

bool CalibrationRepository::isManaged(const fs::path& file) const
{
    std::error_code ec;
    // Both paths are resolved as far as they exist and normalized. The file must then lie strictly
    // below the folder, so the folder itself is not managed.
    const fs::path folder = fs::weakly_canonical(m_storageURL, ec).lexically_normal();
    if (ec) return false;
    const fs::path resolved = fs::weakly_canonical(file, ec).lexically_normal();
    if (ec) return false;
    std::string prefix = folder.string();
    // The trailing '/' keeps a sibling such as "Calibrations2" from matching the prefix
    // "Calibrations".
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    const std::string path = resolved.string();
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

CalibrationDefinition CalibrationRepository::makeDefinition(const fs::path& file, const CalibrationVolume& volume,
                                                            std::string fileHash) const
{
    CalibrationDefinition definition;
    const std::string stem = file.filename().stem().string();
    definition.displayName = volume.displayName;
    // The file name overrides the volume's display name only when its stem ends in '_' followed by
    // exactly eight characters, the form importChecked() and rename() write. Example: "Probe
    // A_1A2B3C4D.csv" gives "Probe A".
    if (const auto underscore = stem.rfind('_'); underscore != std::string::npos) {
        if (graphemeCount(toQString(std::string_view(stem).substr(underscore + 1))) == 8)
            definition.displayName = stem.substr(0, underscore);
    }

    std::error_code ec;
    // The file's modification time, converted to system time, serves as the import time; if it
    // cannot be read, the current time is used. Either value is floored to CalibrationTime's
    // precision.
    const auto modified = fs::last_write_time(file, ec);
    definition.importedAt = std::chrono::floor<CalibrationTime::duration>(
        ec ? CalibrationClock::now() : std::chrono::file_clock::to_sys(modified));
    definition.fileHash = std::move(fileHash);
    definition.fileURL = file;
    definition.formatName = volume.formatName;
    definition.probeType = volume.probeType;
    definition.serialNumber = volume.serialNumber;
    definition.sourceDataFile = volume.sourceDataFile;
    definition.generatedAtUTC = volume.generatedAtUTC;
    definition.cxDiffLimit = volume.cxDiffLimit;
    definition.csvPortMapping = volume.csvPortMapping;
    return definition;
}

CalibrationDefinition CalibrationRepository::adopt(const fs::path& file, std::string_view bytes)
{
    // Parses from memory and hashes the same bytes, for a file just written from them.
    return adopt(file, m_parser.parseBytes(bytes, file), sha256Digest(bytes));
}

CalibrationDefinition CalibrationRepository::adopt(const fs::path& file, CalibrationVolume volume, std::string fileHash)
{
    // insert_or_assign replaces any volume cached earlier under the same path. The definition is
    // built from the cached copy, since the argument has been moved into the cache.
    const auto& cached = m_volumeCache.insert_or_assign(file, std::move(volume)).first->second;
    return makeDefinition(file, cached, std::move(fileHash));
}

std::vector<CalibrationDefinition> CalibrationRepository::reload()
{
    return adopt(scan(m_storageURL, m_maxFileBytes));
}

CalibrationRepository::FolderScan CalibrationRepository::scan(const fs::path& folder, std::uint64_t maxFileBytes)
{
    FolderScan result;
    try {
        // A folder that cannot be created is the only failure of the whole scan; it comes back in
        // folderError with no files.
        createFolder(folder);
    } catch (const CalibrationFileSystemError& e) {
        result.folderError = e.what();
        return result;
    }

    std::vector<fs::path> entries;
    {
        std::error_code ec;
        // Hidden entries, including the temporary files of an import, are skipped. A listing error
        // drops every entry collected so far, so a partial listing never stands in for the folder.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.empty() && name.front() != '.') entries.push_back(it->path());
        }
        if (ec) entries.clear();
    }
    // Listing order decides between equal display names; keep it the same on every run.
    std::sort(entries.begin(), entries.end());

    const CalibrationCSVParser parser;
    for (const fs::path& file : entries) {
        // The extension check is ASCII case-insensitive: "a.CSV" is read, while "a.csv.bak" has
        // the extension ".bak" and is not.
        if (lowerAscii(file.extension().string()) != ".csv") continue;
        FolderScan::File& scanned = result.files.emplace_back();
        scanned.file = file;
        try {
            auto [volume, hash] = readCalibration(parser, file, maxFileBytes);
            scanned.volume = std::move(volume);
            scanned.fileHash = std::move(hash);
        } catch (const std::bad_alloc&) {
            scanned.volume.reset();
            scanned.error = file.filename().string() + ": " + CalibrationCSVParser::outOfMemory(file).what();
        } catch (const std::exception& e) {
            scanned.volume.reset();
            scanned.error = file.filename().string() + ": " + e.what();
        }
    }
    return result;
}

std::vector<CalibrationDefinition> CalibrationRepository::adopt(FolderScan scan)
{
    // A folder error replaces the previous error list and leaves the cache as it was.
    if (scan.folderError) {
        m_lastLoadErrors = {*scan.folderError};
        return {};
    }
    std::vector<CalibrationDefinition> definitions;
    std::vector<std::string> errors;
    // Definitions follow the scan's path-sorted order, and the stable sort below keeps that order
    // among equal names.
    for (FolderScan::File& scanned : scan.files) {
        if (!scanned.volume) {
            errors.push_back(std::move(scanned.error));
            continue;
        }
        definitions.push_back(adopt(scanned.file, std::move(*scanned.volume), std::move(scanned.fileHash)));
    }
    m_lastLoadErrors = std::move(errors);

    // Sorting index keys instead of definitions lets each definition be moved only once. QCollator
    // compares the names in the user's locale, ignoring case.
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<std::pair<QString, std::size_t>> keys;
    keys.reserve(definitions.size());
    for (std::size_t i = 0; i < definitions.size(); ++i)
        keys.emplace_back(toQString(definitions[i].displayName), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [&](const auto& a, const auto& b) { return collator.compare(a.first, b.first) < 0; });
    std::vector<CalibrationDefinition> sorted;
    sorted.reserve(definitions.size());
    for (const auto& key : keys)
        sorted.push_back(std::move(definitions[key.second]));
    return sorted;
}

CalibrationDefinition CalibrationRepository::importCSV(const fs::path& source)
{
    // The bytes are read once: the copy is exactly what was checked and hashed.
    return importChecked(checkImport(source, readBytes(source)));
}

CalibrationRepository::CheckedImport CalibrationRepository::checkImport(const fs::path& source, std::string bytes)
{
    CheckedImport checked;
    // A parse failure throws here, before any hashing.
    checked.volume = CalibrationCSVParser().parseBytes(bytes, source);
    checked.fileHash = sha256Digest(bytes);
    checked.source = source;
    checked.bytes = std::move(bytes);
    return checked;
}

CalibrationDefinition CalibrationRepository::importChecked(const CheckedImport& checked)
{
    // Reloads the folder first, so the duplicate check sees its current files and lastLoadErrors()
    // is refreshed. Hashes are compared regardless of letter case.
    for (CalibrationDefinition& existing : reload())
        if (lowerAscii(existing.fileHash) == lowerAscii(checked.fileHash)) return existing;

    createFolder(m_storageURL);
    // The name carries the first 8 hash digits, so files with equal display names usually get
    // distinct names. If the name is taken anyway, writeNewFile() throws rather than replacing the
    // file.
    const fs::path target =
        m_storageURL / (sanitizedFileName(checked.volume.displayName) + "_" + checked.fileHash.substr(0, 8) + ".csv");
    writeNewFile(target, checked.bytes);
    // The new file is adopted from the bytes in memory rather than read back from disk.
    return adopt(target, checked.bytes);
}

CalibrationDefinition CalibrationRepository::rename(const CalibrationDefinition& definition, std::string_view newName)
{
    if (!isManaged(definition.fileURL))
        throw CalibrationError("Only files in the managed calibration folder can be renamed.");
    const std::string name = sanitizedFileName(calibration_text::trimWhitespaceAndNewlines(newName));
    if (name.empty()) throw CalibrationError("Calibration display name cannot be empty.");

    // The hash part of the name is kept, so only the display part changes. Renaming to the current
    // name moves no file and only reads the file again.
    const fs::path target = m_storageURL / (name + "_" + definition.fileHash.substr(0, 8) + ".csv");
    if (target.lexically_normal() != definition.fileURL.lexically_normal()) {
        if (somethingAt(target)) throw CalibrationError("A managed calibration named '" + name + "' already exists.");
        if (const int error = renameWithoutReplacing(definition.fileURL, target); error != 0)
            throw CalibrationFileSystemError(error, "Could not rename " + quoted(definition.fileURL));
        // The old path's cache entry is dropped. The file is then read at its new path, which also
        // refreshes its volume and hash.
        m_volumeCache.erase(definition.fileURL);
    }
    auto [volume, hash] = readCalibration(m_parser, target, m_maxFileBytes);
    return adopt(target, std::move(volume), std::move(hash));
}

void CalibrationRepository::remove(const CalibrationDefinition& definition)
{
    if (!isManaged(definition.fileURL))
        throw CalibrationError("Only files in the managed calibration folder can be deleted.");
    // ENOENT is tolerated in case the file vanished between the check and the unlink; the cache
    // entry is dropped either way.
    if (somethingAt(definition.fileURL) && ::unlink(definition.fileURL.c_str()) != 0 && errno != ENOENT)
        throw CalibrationFileSystemError(errno, "Could not delete " + quoted(definition.fileURL));
    m_volumeCache.erase(definition.fileURL);
}

CalibrationVolume CalibrationRepository::volume(const CalibrationDefinition& definition)
{
    // The caller always gets a copy. On a miss, the file is parsed and the result is cached before
    // that copy is returned.
    if (const auto it = m_volumeCache.find(definition.fileURL); it != m_volumeCache.end()) return it->second;
    CalibrationVolume parsed = m_parser.parseFile(definition.fileURL, m_maxFileBytes);
    return m_volumeCache.insert_or_assign(definition.fileURL, std::move(parsed)).first->second;
}

}  // namespace quorvel
