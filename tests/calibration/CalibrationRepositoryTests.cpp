/*
 * Exercises CalibrationRepository against a throwaway data folder: listing and ordering, per-file
 * load errors, file-type and size bounds, import named by content hash, rename, delete, the volume
 * cache, link containment, name sanitising and the SHA-256 digest. The fixture points
 * XDG_DATA_HOME into a QTemporaryDir, so a default-constructed repository resolves its folder to
 * root/data/Quorvel/Calibrations; the previous value is restored afterwards. Helpers write and
 * read raw bytes, build distinct valid calibrations by changing the serial number, and turn a
 * thrown exception into its message so errors compare as plain strings. Some tests lower process
 * limits on file size or address space to make writes and allocations fail.
 */
#include "calibration/CalibrationFileSystemError.h"
#include "calibration/CalibrationRepository.h"

#include "CalibrationTestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Opens in binary mode so the bytes land unchanged, replacing any existing content; open and write
// failures are not checked, so a later expectation is what catches them.
void writeFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than an error.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists only the folder's direct entries, hidden ones included, as a sorted set so comparisons
// ignore directory order; used to prove that no temporary or stray file remains.
std::set<std::string> folderNames(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A valid calibration whose bytes differ by serial number, so each has its own hash.
std::string calibrationBytes(const std::string& serial = "PX-5H-0042")
{
    // The fixture must contain this exact serial record, since the result of find is used
    // unchecked; replacing only the value keeps the calibration valid while changing its SHA-256
    // digest.
    std::string text = testing::readFixture("probe_reference.csv");
    const std::string from = "META,SerialNumber,PX-5H-0042";
    text.replace(text.find(from), from.size(), "META,SerialNumber," + serial);
    return text;
}

// Runs f and returns the message of any std::exception it throws, or an empty string when it
// returns normally, so success and exact error sentences compare as strings.
template <typename F>
std::string errorOf(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Each test gets a fresh temporary root: root/data serves as XDG_DATA_HOME, and root/outside holds
// import sources that are never inside the managed folder.
class CalibrationRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        root = fs::path(temp.path().toStdString());
        // The previous value, or its absence, is kept so TearDown can restore the environment for
        // later tests in the same process.
        const char* old = std::getenv("XDG_DATA_HOME");
        previousDataHome = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        outside = root / "outside";
        fs::create_directories(outside);
    }
    void TearDown() override
    {
        if (previousDataHome)
            ::setenv("XDG_DATA_HOME", previousDataHome->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    // The path a default-constructed repository is expected to report from storageURL, derived
    // from the XDG_DATA_HOME set in SetUp.
    fs::path folder() const { return root / "data" / "Quorvel" / "Calibrations"; }

    fs::path outsideFile(const std::string& name, const std::string& bytes)
    {
        const fs::path path = outside / name;
        writeFile(path, bytes);
        return path;
    }

    // Removes the whole temporary tree when the fixture is destroyed, after TearDown has restored
    // the environment.
    QTemporaryDir temp;
    fs::path root;
    fs::path outside;
    std::optional<std::string> previousDataHome;
};

// A missing folder is not a load error: reload creates it and returns no definitions and no
// errors.
TEST_F(CalibrationRepositoryTest, FirstReloadCreatesTheFolderInTheUsersDataFolder)
{
    CalibrationRepository repository;
    EXPECT_EQ(repository.storageURL(), folder());
    EXPECT_FALSE(fs::exists(folder()));  // nothing is created before the first reload
    EXPECT_TRUE(repository.reload().empty());
    EXPECT_TRUE(repository.lastLoadErrors().empty());
    EXPECT_TRUE(fs::is_directory(folder()));
}

TEST_F(CalibrationRepositoryTest, ListingNamesAndOrder)
{
    fs::create_directories(folder());
    writeFile(folder() / "Wing A_3F09C2A1.csv", calibrationBytes("1"));
    writeFile(folder() / "Probe_v2.csv", calibrationBytes("2"));
    writeFile(folder() / "Probe_12345678_old.CSV", calibrationBytes("3"));
    writeFile(folder() / "beta.csv", calibrationBytes("4"));
    // These sixteen bytes are eight two-byte characters, so they form an eight-character suffix
    // and are stripped, leaving "Alpha"; "Probe_v2" keeps its two-character suffix, and
    // "Probe_12345678_old" keeps its digits because they are not at the end of the stem.
    writeFile(folder() / "Alpha_\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9.csv",
              calibrationBytes("5"));
    writeFile(folder() / "notes.txt", calibrationBytes("6"));
    writeFile(folder() / ".hidden.csv", calibrationBytes("7"));

    CalibrationRepository repository;
    const auto definitions = repository.reload();
    std::vector<std::string> names;
    for (const auto& d : definitions)
        names.push_back(d.displayName);
    // The 8-character suffix counts characters, not bytes; sorting ignores case.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Probe_12345678_old", "Probe_v2", "Wing A"}));
    EXPECT_TRUE(repository.lastLoadErrors().empty());

    // Wing A sorts last, so back() is its definition; its suffix is stripped from the display
    // name, while fileHash is computed from the file's content.
    const auto& wing = definitions.back();
    EXPECT_EQ(wing.fileURL, folder() / "Wing A_3F09C2A1.csv");
    EXPECT_EQ(wing.fileName(), "Wing A_3F09C2A1.csv");
    EXPECT_EQ(wing.fileHash, CalibrationRepository::sha256Digest(calibrationBytes("1")));
    EXPECT_EQ(wing.serialNumber, "1");
    EXPECT_EQ(wing.formatName, "1.0");
    EXPECT_EQ(wing.probeType, "5-hole");
    EXPECT_EQ(wing.sourceDataFile, "tunnel run 7, probe B.tdms");
    EXPECT_EQ(wing.csvPortMapping, (CalibrationPortMapping{2, 4, 0, 3, 1}));
    // importedAt is the file's modification time converted to the system clock and truncated to
    // whole seconds.
    EXPECT_EQ(wing.importedAt, std::chrono::floor<std::chrono::seconds>(
                                   std::chrono::file_clock::to_sys(fs::last_write_time(wing.fileURL))));
}

// Reload keeps going past unreadable files: each failure becomes "name: message", and the list
// comes out in file-name order, here empty, folder, latin1.
TEST_F(CalibrationRepositoryTest, BadFilesAreReportedWhileTheOthersLoad)
{
    fs::create_directories(folder());
    writeFile(folder() / "good.csv", calibrationBytes());
    writeFile(folder() / "empty.csv", "");
    writeFile(folder() / "latin1.csv", "META,SerialNumber,\xE9t\xE9\n");
    // A directory whose name ends in .csv is reported as not a regular file instead of being
    // skipped.
    fs::create_directories(folder() / "folder.csv");

    CalibrationRepository repository;
    const auto definitions = repository.reload();
    ASSERT_EQ(definitions.size(), 1u);
    EXPECT_EQ(definitions[0].displayName, "good");
    EXPECT_EQ(repository.lastLoadErrors(), (std::vector<std::string>{
                                               "empty.csv: Calibration CSV is empty.",
                                               "folder.csv: folder.csv is not a regular file.",
                                               "latin1.csv: Calibration CSV must be UTF-8 encoded.",
                                           }));
    // The next reload replaces the list as a whole.
    fs::remove(folder() / "empty.csv");
    fs::remove(folder() / "latin1.csv");
    fs::remove(folder() / "folder.csv");
    repository.reload();
    EXPECT_TRUE(repository.lastLoadErrors().empty());
}

// A FIFO would hold the reload forever and a link to /dev/zero would be read until memory
// runs out; neither is read, nor is a file above the size bound, and the others still load.
TEST_F(CalibrationRepositoryTest, OnlyRegularFilesWithinTheSizeBoundAreRead)
{
    fs::create_directories(folder());
    const std::string bytes = calibrationBytes();
    ASSERT_NE(bytes.size() % 1024, 0u);             // the bound then reads as a number of bytes
    writeFile(folder() / "good.csv", bytes);        // exactly at the bound
    writeFile(folder() / "big.csv", bytes + "\n");  // one byte above it
    // A link to a regular file inside the folder passes the regular-file check and is listed under
    // its own name, link.
    fs::create_symlink(folder() / "good.csv", folder() / "link.csv");
    ASSERT_EQ(::mkfifo((folder() / "pipe.csv").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder() / "zero.csv");

    // The second argument replaces the default byte bound with exactly the size of good.csv;
    // std::nullopt keeps the default folder.
    CalibrationRepository repository(std::nullopt, bytes.size());
    std::vector<std::string> names;
    for (const auto& d : repository.reload())
        names.push_back(d.displayName);
    EXPECT_EQ(names, (std::vector<std::string>{"good", "link"}));
    const std::string bound = std::to_string(bytes.size()) + " bytes";
    EXPECT_EQ(repository.lastLoadErrors(), (std::vector<std::string>{
                                               "big.csv: big.csv is larger than " + bound + ".",
                                               "pipe.csv: pipe.csv is not a regular file.",
                                               "zero.csv: zero.csv is not a regular file.",
                                           }));

    // Chosen for import, they fail the same way.
    ASSERT_EQ(::mkfifo((outside / "pipe.csv").c_str(), 0600), 0);
    // importCSV applies the same type and size checks to its source before reading it, whether the
    // source lies outside or inside the managed folder.
    EXPECT_EQ(errorOf([&] { repository.importCSV(outside / "pipe.csv"); }), "pipe.csv is not a regular file.");
    EXPECT_EQ(errorOf([&] { repository.importCSV(folder() / "zero.csv"); }), "zero.csv is not a regular file.");
    EXPECT_EQ(errorOf([&] { repository.importCSV(outsideFile("big.csv", bytes + "\n")); }),
              "big.csv is larger than " + bound + ".");
}

// Needs no fixture, since readFileBytes is static and checks the size reported for the path before
// reading any byte.
TEST(CalibrationFileBytes, TheDefaultBoundIs256MiB)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // Sparse: as large as that on paper, nothing on the disk.
    const fs::path huge = fs::path(temp.path().toStdString()) / "huge.csv";
    writeFile(huge, "");
    // maxFileBytes + 1 is 268,435,457 bytes, one over the bound of 256 × 1,048,576; this bound is
    // a whole number of MiB and is printed as such, unlike the byte count above.
    fs::resize_file(huge, CalibrationCSVParser::maxFileBytes + 1);
    EXPECT_EQ(errorOf([&] { CalibrationCSVParser::readFileBytes(huge); }), "huge.csv is larger than 256 MiB.");
    EXPECT_EQ(CalibrationCSVParser::maxFileBytes, 256u << 20);
}

// A plain file at root/data makes creating data/Quorvel/Calibrations fail, so reload returns
// nothing and reports a single error instead of throwing.
TEST_F(CalibrationRepositoryTest, FolderThatCannotBeCreatedIsReported)
{
    writeFile(root / "data", "a file where the folder should be");
    CalibrationRepository repository;
    EXPECT_TRUE(repository.reload().empty());
    ASSERT_EQ(repository.lastLoadErrors().size(), 1u);
    EXPECT_NE(repository.lastLoadErrors()[0].find("Could not create the calibration folder"), std::string::npos);
}

// The managed name is the source's stem with ':' replaced, an underscore and the first eight
// characters of the content hash, so "Tunnel: run 3.csv" becomes "Tunnel_ run 3_" plus those eight
// characters plus ".csv"; the source is copied, not moved.
TEST_F(CalibrationRepositoryTest, ImportCopiesUnderASanitisedHashedName)
{
    const std::string bytes = calibrationBytes();
    const fs::path source = outsideFile("Tunnel: run 3.csv", bytes);
    CalibrationRepository repository;
    const auto definition = repository.importCSV(source);

    const std::string hash = CalibrationRepository::sha256Digest(bytes);
    EXPECT_EQ(definition.fileURL, folder() / ("Tunnel_ run 3_" + hash.substr(0, 8) + ".csv"));
    EXPECT_EQ(definition.displayName, "Tunnel_ run 3");
    EXPECT_EQ(definition.fileHash, hash);
    EXPECT_EQ(readFile(definition.fileURL), bytes);
    EXPECT_TRUE(fs::exists(source));
    // No temporary file is left behind.
    EXPECT_EQ(folderNames(folder()), (std::set<std::string>{definition.fileName()}));

    const auto listed = repository.reload();
    ASSERT_EQ(listed.size(), 1u);
    // Reload rebuilds a definition equal to the one the import returned.
    EXPECT_EQ(listed[0], definition);
}

// Import looks up the content hash first: identical bytes under another source name return the
// existing entry, with the first name, and no second file is written.
TEST_F(CalibrationRepositoryTest, ImportOfKnownBytesReturnsTheLibraryEntry)
{
    CalibrationRepository repository;
    const auto first = repository.importCSV(outsideFile("first.csv", calibrationBytes()));
    const auto second = repository.importCSV(outsideFile("other name.csv", calibrationBytes()));
    EXPECT_EQ(second, first);
    EXPECT_EQ(folderNames(folder()).size(), 1u);
}

// The format is checked before anything is copied; an unreadable source reports its file name and
// the system's error text.
TEST_F(CalibrationRepositoryTest, ImportFailures)
{
    CalibrationRepository repository;
    EXPECT_EQ(errorOf([&] { repository.importCSV(outsideFile("bad.csv", "META,Format,2.0\n")); }),
              "Calibration CSV format '2.0' is not supported. Expected 1.0.");
    EXPECT_EQ(errorOf([&] { repository.importCSV(outside / "missing.csv"); }),
              "Could not read \"missing.csv\": No such file or directory.");

    // A different file already holds the target name: the import fails and leaves it alone.
    const std::string bytes = calibrationBytes();
    // The target name comes from the source's stem and the hash prefix, so planting other bytes
    // there forces a collision; the copy refuses to overwrite, reports the EEXIST text and leaves
    // only the planted file.
    const std::string taken = "probe_" + CalibrationRepository::sha256Digest(bytes).substr(0, 8) + ".csv";
    fs::create_directories(folder());
    writeFile(folder() / taken, calibrationBytes("somebody else"));
    EXPECT_EQ(errorOf([&] { repository.importCSV(outsideFile("probe.csv", bytes)); }),
              "Could not copy the calibration to \"" + taken + "\": File exists.");
    EXPECT_EQ(readFile(folder() / taken), calibrationBytes("somebody else"));
    EXPECT_EQ(folderNames(folder()), (std::set<std::string>{taken}));
}

// Lowers the largest file this process may write, the way a nearly full disk cuts a write
// short; writes beyond it fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimitScope {
public:
    // Ignoring SIGXFSZ first means a write past the lowered limit returns EFBIG instead of
    // terminating the test process; the previous handler is kept for the destructor.
    explicit FileSizeLimitScope(rlim_t bytes)
    {
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit lowered = m_previous;
        lowered.rlim_cur = bytes;
        // Only the soft limit is lowered, so restoring it needs no privilege; active() lets the
        // test assert that the limit actually took effect.
        m_active = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    // Undoes the constructor in reverse order: the file-size limit first, then the previous
    // SIGXFSZ handler.
    ~FileSizeLimitScope()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }
    bool active() const { return m_active; }

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = nullptr;
    bool m_active = false;
};

TEST_F(CalibrationRepositoryTest, ImportCutShortLeavesNoManagedFile)
{
    const std::string bytes = calibrationBytes();
    // The calibration must exceed the 1024-byte limit set below, so its copy is cut short partway.
    ASSERT_GT(bytes.size(), 1024u);
    const fs::path source = outsideFile("probe.csv", bytes);
    fs::create_directories(folder());
    CalibrationRepository repository;
    std::string error;
    {
        FileSizeLimitScope limit(1024);
        ASSERT_TRUE(limit.active());
        error = errorOf([&] { repository.importCSV(source); });
    }
    const std::string target = "probe_" + CalibrationRepository::sha256Digest(bytes).substr(0, 8) + ".csv";
    // "File too large" is the system text for EFBIG; the message names the managed target name.
    EXPECT_EQ(error, "Could not copy the calibration to \"" + target + "\": File too large.");
    // Neither a truncated calibration under its managed name nor the partial temporary file.
    EXPECT_TRUE(folderNames(folder()).empty());
    // Reload finds nothing, so no half-written file is listed or reported as an error.
    EXPECT_TRUE(repository.reload().empty());
    EXPECT_TRUE(repository.lastLoadErrors().empty());

    // With room again the same import succeeds.
    EXPECT_EQ(readFile(repository.importCSV(source).fileURL), bytes);
}

// The allocation failure is provoked in a forked child, because the child lowers both soft and
// hard address-space limits, which it could not raise again, and that would starve the rest of the
// test run.
TEST_F(CalibrationRepositoryTest, RunningOutOfMemoryReadsAsASentence)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
    // A valid calibration whose tables (about 2 MiB) do not fit into the address space left
    // to a reload in a child process: the reload reports the file and what went wrong in
    // words, never the exception's name.
    fs::create_directories(folder());
    {
        std::ofstream out(folder() / "big.csv", std::ios::binary);
        // 4 slices × 30 rows × 700 columns give 84,000 grid points; three groups of doubles need
        // 84,000 × 3 × 8 = 2,016,000 bytes, about 2 MiB.
        testing::writeCalibration(out, 4, 30, 700);
    }
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ends[0]);
        // The repository is constructed before VmSize is read, so its own allocations already
        // count toward the measured size.
        CalibrationRepository repository;
        long usedKiB = 0;
        std::ifstream status("/proc/self/status");
        // VmSize is given in kB; stol skips the padding after "VmSize:" and stops at " kB".
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) usedKiB = std::stol(line.substr(7));
        // The address space is capped at the current size plus 512 KiB, e.g. 200,000 kB in use
        // gives (200,000 + 512) × 1024 bytes, far below the 2 MiB the tables need.
        const rlim_t limit = static_cast<rlim_t>(usedKiB + 512) * 1024;
        const rlimit lowered{limit, limit};
        // Exit codes 2 and 3 mark setup failures in the child, distinct from 0 in the parent's
        // status check.
        if (::setrlimit(RLIMIT_AS, &lowered) != 0) ::_exit(2);
        repository.reload();
        std::string errors;
        for (const std::string& error : repository.lastLoadErrors())
            errors += error + "\n";
        // _exit skips static destructors and Google Test's shutdown in the child, leaving the
        // parent as the only process that reports results.
        const bool written = ::write(ends[1], errors.data(), errors.size()) == static_cast<ssize_t>(errors.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(ends[1]);
    std::string reported;
    char buffer[512];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        reported.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    // The pipe is drained before waitpid, so a child writing more than the pipe holds cannot block
    // forever.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(reported, "big.csv: There is not enough memory to read \"big.csv\".\n");

    // With the memory there, the same file reads.
    CalibrationRepository repository;
    EXPECT_EQ(repository.reload().size(), 1u);
    EXPECT_TRUE(repository.lastLoadErrors().empty());
#endif
}

// A leading dot in the source name is replaced with an underscore, so the managed file is not
// hidden and reload lists it, unlike .hidden.csv in the listing test.
TEST_F(CalibrationRepositoryTest, ImportedHiddenNameBecomesVisible)
{
    CalibrationRepository repository;
    const auto definition = repository.importCSV(outsideFile(".probe.csv", calibrationBytes()));
    EXPECT_EQ(definition.displayName, "_probe");
    EXPECT_EQ(repository.reload().size(), 1u);
}

// rename trims surrounding whitespace, the newline included, before sanitising, unlike
// sanitizedFileName, which turns a trailing newline into an underscore; the hash suffix and
// content hash carry over unchanged.
TEST_F(CalibrationRepositoryTest, RenameMovesTheFileAndSanitisesTheName)
{
    CalibrationRepository repository;
    const auto original = repository.importCSV(outsideFile("probe.csv", calibrationBytes()));
    const std::string suffix = "_" + original.fileHash.substr(0, 8) + ".csv";

    const auto renamed = repository.rename(original, "  New name \n");
    EXPECT_EQ(renamed.displayName, "New name");
    EXPECT_EQ(renamed.fileURL, folder() / ("New name" + suffix));
    EXPECT_FALSE(fs::exists(original.fileURL));
    EXPECT_EQ(renamed.fileHash, original.fileHash);
    // The old name's volume left the cache with the file; the new name serves it.
    EXPECT_EQ(errorOf([&] { repository.volume(original); }),
              "Could not read \"" + original.fileName() + "\": No such file or directory.");
    EXPECT_EQ(repository.volume(renamed).serialNumber, "PX-5H-0042");

    // "/" becomes an underscore, so the name "_" keeps the suffix and the file stays inside the
    // folder.
    const auto slash = repository.rename(renamed, "/");
    EXPECT_EQ(slash.fileURL, folder() / ("_" + suffix));
    EXPECT_EQ(slash.displayName, "_");

    const auto dotted = repository.rename(slash, ".secret");
    EXPECT_EQ(dotted.displayName, "_secret");

    // The same name moves nothing and gives a fresh definition of the same file.
    const auto same = repository.rename(dotted, "_secret");
    EXPECT_EQ(same.fileURL, dotted.fileURL);
    EXPECT_TRUE(fs::exists(same.fileURL));

    // A name of only whitespace is empty after trimming and is refused; the folder still holds the
    // single renamed file.
    EXPECT_EQ(errorOf([&] { repository.rename(same, " \t\n "); }), "Calibration display name cannot be empty.");
    EXPECT_EQ(folderNames(folder()), (std::set<std::string>{"_secret" + suffix}));
}

// Rename refuses a target that already exists, whatever it contains, and names the wanted display
// name in the error; neither file changes.
TEST_F(CalibrationRepositoryTest, RenameNeverReplacesAnotherFile)
{
    CalibrationRepository repository;
    const auto definition = repository.importCSV(outsideFile("probe.csv", calibrationBytes()));
    const std::string taken = "Target_" + definition.fileHash.substr(0, 8) + ".csv";
    writeFile(folder() / taken, "not even a calibration");

    EXPECT_EQ(errorOf([&] { repository.rename(definition, "Target"); }),
              "A managed calibration named 'Target' already exists.");
    EXPECT_TRUE(fs::exists(definition.fileURL));
    EXPECT_EQ(readFile(folder() / taken), "not even a calibration");

    // A copied definition whose path lies outside the managed folder is refused before anything
    // moves.
    CalibrationDefinition stranger = definition;
    stranger.fileURL = outsideFile("probe.csv", calibrationBytes());
    EXPECT_EQ(errorOf([&] { repository.rename(stranger, "x"); }),
              "Only files in the managed calibration folder can be renamed.");
}

// volume keeps what it parsed, so a later call for the same definition is served without reading
// the file.
TEST_F(CalibrationRepositoryTest, DeleteAndTheVolumeCache)
{
    CalibrationRepository repository;
    const auto definition = repository.importCSV(outsideFile("probe.csv", calibrationBytes()));
    EXPECT_EQ(repository.volume(definition).serialNumber, "PX-5H-0042");

    // Served from the cache while the file is gone behind the repository's back...
    fs::remove(definition.fileURL);
    EXPECT_EQ(repository.volume(definition).serialNumber, "PX-5H-0042");
    // ...and deleting a vanished file succeeds and drops the entry.
    EXPECT_EQ(errorOf([&] { repository.remove(definition); }), "");
    EXPECT_EQ(errorOf([&] { repository.volume(definition); }),
              "Could not read \"" + definition.fileName() + "\": No such file or directory.");

    // Once the entry is removed, importing the same bytes writes a new file instead of returning
    // the removed one.
    const auto again = repository.importCSV(outsideFile("probe.csv", calibrationBytes()));
    repository.remove(again);
    EXPECT_FALSE(fs::exists(again.fileURL));

    // remove refuses paths outside the folder and leaves them on disk.
    CalibrationDefinition stranger = again;
    stranger.fileURL = outsideFile("keep.csv", calibrationBytes());
    EXPECT_EQ(errorOf([&] { repository.remove(stranger); }),
              "Only files in the managed calibration folder can be deleted.");
    EXPECT_TRUE(fs::exists(stranger.fileURL));
}

// isManaged resolves links: a repository opened through a linked path and one opened on the real
// folder both claim the same file.
TEST_F(CalibrationRepositoryTest, SymbolicLinks)
{
    fs::create_directories(folder());
    fs::create_directory_symlink(folder(), root / "linked");
    CalibrationRepository throughLink(root / "linked");
    const auto definition = throughLink.importCSV(outsideFile("probe.csv", calibrationBytes()));
    EXPECT_TRUE(throughLink.isManaged(definition.fileURL));
    EXPECT_TRUE(CalibrationRepository(folder()).isManaged(definition.fileURL));

    // A sibling folder whose name merely starts with the folder's name is outside.
    fs::create_directories(root / "data" / "Quorvel" / "Calibrations2");
    // Containment is checked by path components, not by string prefix, and the folder itself does
    // not count as a file inside it.
    EXPECT_FALSE(throughLink.isManaged(root / "data" / "Quorvel" / "Calibrations2" / "x.csv"));
    EXPECT_FALSE(throughLink.isManaged(folder()));

    // A link inside the folder to a file elsewhere is listed, but it is not a managed file.
    const fs::path elsewhere = outsideFile("elsewhere.csv", calibrationBytes("E"));
    // Reload follows the link and lists its target's content, serial E, but the resolved path lies
    // outside, so remove refuses it and the outside file survives.
    fs::create_symlink(elsewhere, folder() / "linked_in.csv");
    CalibrationRepository repository;
    const auto listed = repository.reload();
    ASSERT_EQ(listed.size(), 2u);
    // Picks the link's entry without relying on the listing order.
    const auto& linked = listed[0].displayName == "linked_in" ? listed[0] : listed[1];
    EXPECT_EQ(linked.serialNumber, "E");
    EXPECT_FALSE(repository.isManaged(linked.fileURL));
    EXPECT_EQ(errorOf([&] { repository.remove(linked); }),
              "Only files in the managed calibration folder can be deleted.");
    EXPECT_TRUE(fs::exists(elsewhere));
}

// sanitizedFileName replaces path separators, control and format characters with underscores,
// trims spaces, replaces a leading dot even after trimmed spaces, keeps other non-ASCII text, and
// can return an empty string.
TEST(CalibrationRepositoryNames, SanitisedFileNames)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Tunnel: run 3", "Tunnel_ run 3"},
        {"a/b\\c", "a_b_c"},
        {"  spaced  ", "spaced"},
        {"\ttabbed\n", "_tabbed_"},               // replaced before trimming, so they stay
        {"zero\xE2\x80\x8Bwidth", "zero_width"},  // U+200B is a format character
        {"\xC2\x85next", "_next"},                // U+0085 is a control character
        {".hidden", "_hidden"},
        {"  .x", "_x"},
        {"Sonde \xCE\xA9", "Sonde \xCE\xA9"},
        {"   ", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(CalibrationRepository::sanitizedFileName(in), out) << in;
}

// The digest is written as 64 upper-case hexadecimal characters, and empty input has a fixed
// digest of its own.
TEST(CalibrationRepositoryNames, Sha256Digest)
{
    EXPECT_EQ(CalibrationRepository::sha256Digest("abc"),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(CalibrationRepository::sha256Digest(""),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

}  // namespace
}  // namespace quorvel
