// A log writer killed while it writes must leave only whole rows behind. The kernel ends
// a write that a fatal signal interrupts at a page boundary, so a write that runs over one
// in the middle of a row can leave that row cut. Three tests of that: every write of a long
// catch-up is seen (this binary puts its own write() in front of the C library's) and may
// run over a page boundary only inside its first row; a child process that writes a long
// catch-up at full speed is killed with SIGKILL at random points of it, and its file must
// hold whole rows but for a last one cut at a page boundary; and a process that ends while
// a share holds its write after a first part that ends inside a row leaves whole rows once
// the share answers. A fourth checks what the end leaves behind to cut the file: it keeps
// nothing of the process and cuts no tail it could not read. QUORVEL_WRITER_KILLS sets the
// number of kills (20 unless set).
#include "PipelineTestSupport.h"
#include "support/ChildProcesses.h"
#include "support/StallingLogFiles.h"
#include "support/TempDir.h"
#include "support/UnansweringShare.h"
#include "support/Wait.h"
#include "acquisition/CSVLogFile.h"
#include "acquisition/CSVLoggingService.h"

#include <QScopeGuard>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

// Every write of the process passes here; those into the watched file are recorded with
// the file offset they start at (the log is opened for appending: its size).
namespace {
struct WriteRecord {
    long long offset;
    std::string bytes;
};
std::mutex recordMutex;
ino_t watchedInode = 0;
std::vector<WriteRecord> recordedWrites;
}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count)
{
    struct stat st {};
    if (watchedInode != 0 && ::fstat(fd, &st) == 0 && st.st_ino == watchedInode) {
        std::lock_guard lock(recordMutex);
        recordedWrites.push_back(
            {static_cast<long long>(st.st_size), std::string(static_cast<const char*>(buffer), count)});
    }
    return ::syscall(SYS_write, fd, buffer, count);
}

// Set by a child just before it ends, and so in what it leaves behind: a kernel without
// close_range, and a tail that cannot be read once the gate (a FIFO) has been opened.
namespace {
volatile bool endingWithoutCloseRange = false;
char tailReadGate[512];
}  // namespace

extern "C" int close_range(unsigned first, unsigned last, int flags)
{
    if (endingWithoutCloseRange) {
        errno = ENOSYS;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}

namespace {
ssize_t readOrFail(int fd, void* buffer, size_t count, off_t offset)
{
    if (!endingWithoutCloseRange) return ::syscall(SYS_pread64, fd, buffer, count, offset);
    char go = 0;
    const int gate = ::open(tailReadGate, O_RDONLY);
    if (gate >= 0 && ::read(gate, &go, 1) < 0) go = 0;
    if (gate >= 0) ::close(gate);
    errno = EIO;
    return -1;
}
}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    return readOrFail(fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset)
{
    return readOrFail(fd, buffer, count, offset);
}

namespace quorvel {
namespace {

using namespace quorvel::testing;
using namespace std::chrono_literals;

constexpr int scanners = 8;
constexpr int perFrame = 10;
constexpr std::size_t cellsPerRow = 1 + 11 * scanners;

// Eight calibrated scanners, `frames` frames each, queued as fast as possible, then the
// stop that writes them all: the writer runs flat out from the first frame to the last.
[[noreturn]] void writeInChild(const std::filesystem::path& file, int frames, int readyFd)
{
    std::vector<std::vector<PressureReading>> readings(static_cast<std::size_t>(frames));
    std::vector<CalibrationResult> results(perFrame);
    for (int f = 0; f < frames; ++f)
        for (int k = 0; k < perFrame; ++k) {
            const float v = static_cast<float>(f * perFrame + k);
            readings[static_cast<std::size_t>(f)].push_back(
                makeReading(static_cast<std::uint32_t>(f * perFrame + k), {v, -v, 101.25f, 0.5f, 7, 8, 9, 10}));
        }
    for (int k = 0; k < perFrame; ++k) {
        results[static_cast<std::size_t>(k)].isValid = true;
        results[static_cast<std::size_t>(k)].yawDegrees = 1.25 + k;
        results[static_cast<std::size_t>(k)].pitchDegrees = -0.5;
        results[static_cast<std::size_t>(k)].velocityMetersPerSecond = 25.125;
    }
    CSVLoggingService writer;
    std::vector<CSVLoggingService::ScannerMetadata> metadata;
    for (int s = 0; s < scanners; ++s) {
        CSVLoggingService::ScannerMetadata m;
        m.slotID = s;
        m.calibration = CalibrationLoggingMetadata{};
        metadata.push_back(m);
    }
    writer.start(file, metadata, 1000, "kill", CSVDelimiterOption::comma, 60s);
    const char ready = 'r';
    if (::write(readyFd, &ready, 1) != 1) ::_exit(2);
    for (const auto& frame : readings)
        for (int s = 0; s < scanners; ++s)
            writer.enqueue(s, frame, results);
    writer.stop().waitForFinished();
    ::_exit(0);
}

struct Child {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point started;
};

Child startChild(const std::filesystem::path& file, int frames)
{
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        writeInChild(file, frames, fds[1]);
    }
    ::close(fds[1]);
    char ready = 0;
    const bool ok = pid > 0 && ::read(fds[0], &ready, 1) == 1;
    ::close(fds[0]);
    return {ok ? pid : -1, std::chrono::steady_clock::now()};
}

// What is wrong with the rows of a killed writer's file, or nothing. Every row is whole
// but the last, which may be cut only where the kernel ends an interrupted write: at a page
// boundary, inside the one row that write runs over the boundary with.
std::string rowFault(const std::filesystem::path& file)
{
    const std::string text = readFile(file);
    const std::size_t columns = text.find("SysTime_ms");
    if (columns == std::string::npos) return "no column line";
    std::size_t start = text.find('\n', columns) + 1;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            if (text.size() % 4096 == 0) return {};
            return "cut after byte " + std::to_string(text.size()) + " (" + std::to_string(text.size() % 4096) +
                   " into a page): \"" + text.substr(start) + "\"";
        }
        const std::string row = text.substr(start, end - start);
        const auto cells = static_cast<std::size_t>(std::count(row.begin(), row.end(), ',')) + 1;
        if (cells != cellsPerRow)
            return "the row at byte " + std::to_string(start) + " has " + std::to_string(cells) + " cells";
        start = end + 1;
    }
    return {};
}

// Rows of irregular length (the numbers grow), a catch-up of some 600 kB: every write
// holds whole rows and runs over a page boundary only inside its first row.
TEST(WriterKill, WritesRunOverAPageBoundaryOnlyInsideTheirFirstRow)
{
    TempDir dir;
    const auto file = dir.path() / "log.csv";
    CSVLoggingService writer;
    std::vector<CSVLoggingService::ScannerMetadata> metadata;
    for (int s = 0; s < 2; ++s) {
        CSVLoggingService::ScannerMetadata m;
        m.slotID = s;
        metadata.push_back(m);
    }
    writer.start(file, metadata, 1000, "pages", CSVDelimiterOption::comma, 60s);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    watchedInode = st.st_ino;
    std::string joined = readFile(file);  // the header
    std::vector<PressureReading> readings;
    for (std::uint32_t n = 0; n < 4000; ++n) {
        const float v = static_cast<float>(n) * static_cast<float>(n) / 7.0f;
        readings.push_back(makeReading(n, {v, -v, 1, 2, 3, 4, 5, static_cast<float>(n)}));
    }
    for (int s = 0; s < 2; ++s)
        writer.enqueue(s, readings, {});
    writer.stop().waitForFinished();
    watchedInode = 0;

    std::lock_guard lock(recordMutex);
    ASSERT_FALSE(recordedWrites.empty());
    for (const WriteRecord& w : recordedWrites) {
        ASSERT_EQ(w.offset, static_cast<long long>(joined.size()));
        joined += w.bytes;
        ASSERT_EQ(w.bytes.back(), '\n') << "a write ends inside a row at offset " << w.offset;
        const long long firstRowEnd = w.offset + static_cast<long long>(w.bytes.find('\n')) + 1;
        for (long long page = (w.offset / 4096 + 1) * 4096; page < w.offset + static_cast<long long>(w.bytes.size());
             page += 4096) {
            const bool atRowEnd = w.bytes[static_cast<std::size_t>(page - w.offset - 1)] == '\n';
            EXPECT_TRUE(page < firstRowEnd || atRowEnd)
                << "the write at offset " << w.offset << " (" << w.bytes.size()
                << " bytes) runs over the page boundary at " << page << " in its row that starts at "
                << w.offset +
                       static_cast<long long>(w.bytes.rfind('\n', static_cast<std::size_t>(page - w.offset - 1))) + 1;
        }
    }
    EXPECT_EQ(joined, readFile(file));
    recordedWrites.clear();
}

TEST(WriterKill, AKilledWriterLeavesOnlyWholeRows)
{
    const int kills = std::getenv("QUORVEL_WRITER_KILLS") ? std::atoi(std::getenv("QUORVEL_WRITER_KILLS")) : 20;
    constexpr int frames = 3000;  // 30,000 rows, about 20 MB
    TempDir dir;

    // How large a whole catch-up grows: each kill falls once the file has passed a random
    // size inside it, so it lands while the writer writes however busy the machine is.
    const Child probe = startChild(dir.path() / "probe.csv", frames);
    ASSERT_GT(probe.pid, 0);
    int status = 0;
    ::waitpid(probe.pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(rowFault(dir.path() / "probe.csv"), "");
    const auto whole = static_cast<long long>(std::filesystem::file_size(dir.path() / "probe.csv"));
    std::filesystem::remove(dir.path() / "probe.csv");

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long long> where(0, whole / 2);
    int killed = 0;
    for (int i = 0; i < kills; ++i) {
        const auto file = dir.path() / ("kill-" + std::to_string(i) + ".csv");
        const Child child = startChild(file, frames);
        ASSERT_GT(child.pid, 0);
        const long long size = where(random);
        bool ended = false;
        spinUntil([&] {
            std::error_code error;
            ended = ::waitpid(child.pid, &status, WNOHANG) == child.pid;
            return ended || static_cast<long long>(std::filesystem::file_size(file, error)) > size;
        });
        if (!ended) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, &status, 0);
        }
        if (WIFSIGNALED(status)) ++killed;
        EXPECT_EQ(rowFault(file), "") << "kill " << i << " after " << size << " bytes";
        std::filesystem::remove(file);
    }
    std::printf("writer kills: %d of %d landed while writing\n", killed, kills);
    // Each kill is sent once the writer has written at most half of its file; one that still
    // comes too late on a busy machine only makes that run weaker.
    EXPECT_GT(killed, kills / 2);
}

// Three scanners at 1 kHz whose readings have queued up while the share was slow: the
// writer writes them in writes of about a page each. Once the share holds one, the test says
// quit, and the process ends as a quit ends it: the writer given up, then exit().
[[noreturn]] void quitWhileHeldInChild(const std::filesystem::path& file, int channel)
{
    // Nothing of the test's but the channel: above all not the share's device, which would
    // keep its connection open after the test has closed it.
    if (::dup2(channel, 3) != 3) ::_exit(2);
    ::close_range(4, ~0U, 0);
    std::vector<CSVLoggingService::ScannerMetadata> metadata;
    for (int s = 0; s < 3; ++s) {
        CSVLoggingService::ScannerMetadata m;
        m.slotID = s;
        metadata.push_back(m);
    }
    CSVLoggingService writer;
    writer.start(file, metadata, 1000, "quit", CSVDelimiterOption::comma, 60s);
    std::vector<PressureReading> readings;
    for (std::uint32_t n = 0; n < 20000; ++n) {
        const float v = 10048.0f + static_cast<float>(n % 977);
        readings.push_back(makeReading(n, {v, -v, 101.25f, 0.5f, 7, 8, 9, static_cast<float>(n)}));
    }
    for (int s = 0; s < 3; ++s)
        writer.enqueue(s, readings, {});
    char command = 0;
    if (::write(3, "r", 1) != 1 || ::read(3, &command, 1) != 1) ::_exit(2);
    // The quit cannot wait for the share: it gives the writer up and the process ends.
    writer.abandon();
    std::exit(0);
}

TEST(WriterKill, AProcessThatEndsWhileTheShareHoldsAWriteLeavesWholeRowsOnceItAnswers)
{
    TempDir dir;
    // A share that keeps holding a write whose caller is being killed, as a hard-mounted
    // one does: the process ends only once the share answers.
    UnansweringShare share(dir.path() / "net", UnansweringShare::Interrupts::ignored, 3 * waitLimit);
    if (!share.isMounted()) GTEST_SKIP() << share.skipReason().toStdString();
    // What the ending process leaves behind becomes this process's child, to be waited for.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto notSubreaper = qScopeGuard([] { ::prctl(PR_SET_CHILD_SUBREAPER, 0); });
    const std::filesystem::path file = share.answeringFolder() / "Log_File_1.csv";

    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    share.holdFilesFromAWriteEndingInsideALine();
    const pid_t child = ::fork();
    if (child == 0) quitWhileHeldInChild(file, channel[1]);
    ::close(channel[1]);
    ASSERT_GT(child, 0);
    const auto reaped = qScopeGuard([&] {
        share.release();
        ::waitpid(child, nullptr, 0);
    });
    char ready = 0;
    ASSERT_EQ(::read(channel[0], &ready, 1), 1);
    ASSERT_TRUE(spinUntil([&] { return share.heldNow() > 0; }));
    ASSERT_EQ(::write(channel[0], "q", 1), 1);
    ::close(channel[0]);
    // The process has ended but for the writer's thread, which the share holds.
    ASSERT_TRUE(spinUntil([&] { return processState(child) == "Z"; })) << processState(child);

    share.answerFiles();
    int status = 0;
    ASSERT_TRUE(spinUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Once the process is gone, what it left behind cuts the row the share took half of
    // back, and ends.
    EXPECT_TRUE(spinUntil([&] { return readLogRows(file).allWhole; }))
        << "ends in \"" << readFile(file).substr(readFile(file).rfind('\n') + 1) << "\"";
    std::vector<pid_t> cutters;
    EXPECT_TRUE(spinUntil([&] { return !(cutters = liveChildren("log-row-cut")).empty(); }));
    for (const pid_t cutter : cutters)
        EXPECT_TRUE(spinUntil([&] { return ::waitpid(cutter, nullptr, WNOHANG) == cutter; }));
    const LogRows rows = readLogRows(file);
    EXPECT_GT(rows.rows, 0u);
}

// This binary run again as a child of this process, for the one test `test` only, with
// QUORVEL_ENDING_PROCESS_FOLDER naming `folder` and QUORVEL_ENDING_PROCESS_CASE naming
// `ending`: the test's process that ends there, where no log of an earlier test has been
// opened. It has none of this process's descriptors but the standard ones and, as
// descriptor 3, `kept` when one is given; its standard output goes nowhere.
pid_t runAgainToEnd(const char* test, const std::filesystem::path& folder, const char* ending = "", int kept = -1)
{
    const std::string filter = std::string("--gtest_filter=WriterKill.") + test;
    const pid_t child = ::fork();
    if (child != 0) return child;
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet < 0 || ::dup2(quiet, STDOUT_FILENO) != STDOUT_FILENO) ::_exit(2);
    if (kept >= 0 && ::dup2(kept, 3) != 3) ::_exit(2);
    ::close_range(kept >= 0 ? 4 : 3, ~0U, 0);
    ::setenv("QUORVEL_ENDING_PROCESS_FOLDER", folder.c_str(), 1);
    ::setenv("QUORVEL_ENDING_PROCESS_CASE", ending, 1);
    ::execl("/proc/self/exe", "acquisition_kill_tests", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(2);
}

// In the process runAgainToEnd started: the folder it was given.
const char* endingProcessFolder()
{
    return std::getenv("QUORVEL_ENDING_PROCESS_FOLDER");
}

char forkHandlerMark[512];

// Writes a few rows, then a row's head as a writer past the fork would have left it, and
// ends with the log open, on a kernel without close_range and with a tail that cannot be
// read, descriptor 3 open and a handler to be run in children. Run in a process of its own
// (this binary again), where no log of an earlier test has been opened.
[[noreturn]] void endWithAnUnreadableTail(const std::filesystem::path& file)
{
    ::pthread_atfork(nullptr, nullptr, [] { ::close(::open(forkHandlerMark, O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); });
    std::vector<CSVLoggingService::ScannerMetadata> metadata(1);
    CSVLoggingService writer;
    writer.start(file, metadata, 1000, "tail", CSVDelimiterOption::comma, 60s);
    std::vector<PressureReading> readings;
    for (std::uint32_t n = 0; n < 50; ++n)
        readings.push_back(makeReading(n, {1, 2, 3, 4, 5, 6, 7, 8}));
    writer.enqueue(0, readings, {});
    // Every row written, and the log still open as the process ends.
    if (!spinUntil([&] { return readLogRows(file).rows == readings.size(); })) ::_exit(2);
    const int append = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (append < 0 || ::write(append, "9999,1.5", 8) != 8) ::_exit(2);
    ::close(append);
    endingWithoutCloseRange = true;
    std::exit(0);
}

// What a process leaves behind at its end to cut its log back to whole lines keeps none of
// its descriptors where the kernel has no close_range, runs nothing the process registered
// for its children, and cuts nothing when it cannot read the tail: that may hold rows
// written after it was forked.
TEST(WriterKill, WhatTheEndLeavesBehindCutsOnlyATailItReadAndKeepsNothingOfTheProcess)
{
    if (const char* folder = endingProcessFolder()) {
        const std::filesystem::path in(folder);
        std::snprintf(tailReadGate, sizeof tailReadGate, "%s", (in / "gate").c_str());
        std::snprintf(forkHandlerMark, sizeof forkHandlerMark, "%s", (in / "fork-handler-ran").c_str());
        endWithAnUnreadableTail(in / "Log_File_1.csv");
    }
    TempDir dir;
    const std::filesystem::path file = dir.path() / "Log_File_1.csv";
    const std::string gate = (dir.path() / "gate").string();
    const std::string mark = (dir.path() / "fork-handler-ran").string();
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto notSubreaper = qScopeGuard([] { ::prctl(PR_SET_CHILD_SUBREAPER, 0); });
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    const pid_t child =
        runAgainToEnd("WhatTheEndLeavesBehindCutsOnlyATailItReadAndKeepsNothingOfTheProcess", dir.path(), "", held[1]);
    ::close(held[1]);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(spinUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<pid_t> cutters;
    ASSERT_TRUE(spinUntil([&] { return !(cutters = liveChildren("log-row-cut")).empty(); }));
    // The child is gone and what it left behind waits at the gate: nothing holds the pipe.
    EXPECT_TRUE(spinUntil([&] {
        pollfd end{held[0], POLLIN, 0};
        return ::poll(&end, 1, 0) == 1 && (end.revents & POLLHUP) != 0;
    })) << "what the end left behind keeps the process's descriptors";
    ::close(held[0]);
    const int opened = ::open(gate.c_str(), O_WRONLY);
    ASSERT_GE(opened, 0);
    EXPECT_EQ(::write(opened, "g", 1), 1);
    ::close(opened);
    for (const pid_t cutter : cutters)
        EXPECT_TRUE(spinUntil([&] { return ::waitpid(cutter, nullptr, WNOHANG) == cutter; }));
    const std::string text = readFile(file);
    EXPECT_TRUE(text.ends_with("\n9999,1.5")) << "ends in \"" << text.substr(text.rfind('\n') + 1) << "\"";
    EXPECT_FALSE(std::filesystem::exists(mark)) << "a handler for children ran in what the end left behind";
}

// Writes two rows to a log, then leaves at its path something that ends without a line end
// (what a cut would take away) and ends by exit(), as the ending `ending` says:
//   - "replaced": the log moved away and another file put at its path, the log still open;
//   - "forked": a process forked from this one ends by exit() while the log is open here,
//     then the log is closed; the tail stands in for a row this process still writes;
//   - "closed": the log closed, then another program adds a line without its end.
[[noreturn]] void endAfterTheLogLeftItsPath(const std::string& ending, const std::filesystem::path& folder)
{
    const std::filesystem::path path = folder / "Log_File_1.csv";
    const auto append = [&](const char* text) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        const auto length = static_cast<ssize_t>(std::strlen(text));
        if (fd < 0 || ::write(fd, text, static_cast<std::size_t>(length)) != length) ::_exit(2);
        ::close(fd);
    };
    // Never destroyed: whatever this process ends with, it ends with this object as it is.
    auto* log = new CSVLogFile;
    log->createExclusive(path);
    log->writeLines("1,2\n3,4\n");
    if (ending == "replaced") {
        std::filesystem::rename(path, folder / "moved.csv");
        append("someone else's,file\nand a last line without its end");
    } else if (ending == "forked") {
        append("9999,1.5");
        const pid_t forked = ::fork();
        if (forked == 0) std::exit(0);
        int status = 0;
        if (forked < 0 || ::waitpid(forked, &status, 0) != forked || !WIFEXITED(status)) ::_exit(2);
        log->syncAndClose();
    } else {
        log->syncAndClose();
        append("a note, no line end");
    }
    std::exit(0);
}

// What the end of a process leaves behind cuts only a log that this process itself still
// has open, and only while its path still names it: never another file at that path, never a
// log of the process a forked one was made from (that one still writes it), never a log
// closed before the end.
TEST(WriterKill, WhatTheEndLeavesBehindCutsOnlyAnOpenLogOfItsOwnAtItsPath)
{
    if (const char* folder = endingProcessFolder())
        endAfterTheLogLeftItsPath(std::getenv("QUORVEL_ENDING_PROCESS_CASE"), folder);
    struct Case {
        const char* ending;
        const char* left;  // what the file at the log's path holds in the end
    };
    const Case cases[] = {
        {"replaced", "someone else's,file\nand a last line without its end"},
        {"forked", "1,2\n3,4\n9999,1.5"},
        {"closed", "1,2\n3,4\na note, no line end"},
    };
    // Whatever is left behind becomes this process's child, to be waited for.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto notSubreaper = qScopeGuard([] { ::prctl(PR_SET_CHILD_SUBREAPER, 0); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        TempDir dir;
        const pid_t child =
            runAgainToEnd("WhatTheEndLeavesBehindCutsOnlyAnOpenLogOfItsOwnAtItsPath", dir.path(), c.ending);
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_TRUE(spinUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Anything left behind by the ending process, or by one forked from it, is a child
        // of this one by now: once none is left, the file is as they left it.
        ASSERT_TRUE(spinUntil([] { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }))
            << "what the end left behind did not end";
        EXPECT_EQ(readFile(dir.path() / "Log_File_1.csv"), c.left);
    }
}

}  // namespace
}  // namespace quorvel
