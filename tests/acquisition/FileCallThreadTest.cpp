// The file-call thread: a file opened there is in no descriptor table a child process
// inherits, and the number it has there reaches that file only, whatever the same number
// names in the window's table; what a call returns or throws reaches its caller, and
// callers on several threads take turns. The log file lives there.
#include "acquisition/CSVLogFile.h"
#include "acquisition/FileCallThread.h"

#include "support/StallingLogFiles.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Whether the window's table (the process's main one, which a child started from the
// window's thread inherits) holds the file.
bool inTheWindowsTable(const fs::path& file)
{
    std::error_code error;
    const fs::path wanted = fs::canonical(file, error);
    for (fs::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end; entry.increment(error)) {
        std::error_code linkError;
        if (fs::read_symlink(entry->path(), linkError) == wanted && !linkError) return true;
    }
    return false;
}

std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class FileCallThreadTest : public ::testing::Test {
protected:
    // The table is not the thread's own on an old kernel, and in the thread sanitizer's
    // build, which keeps the shared table.
    static constexpr const char* noOwnTable = "the file-call thread has no descriptor table of its own here";

    testing::TempDir dir;
    FileCallThread calls;
};

TEST_F(FileCallThreadTest, AFileOpenedThereIsOnlyInItsOwnTable)
{
    if (!calls.hasOwnTable()) GTEST_SKIP() << noOwnTable;
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
    const fs::path file = dir.path() / "log.csv";
    // There the file takes the very number of the pipe's write end here.
    const int fd = calls.run([&] {
        const int opened = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (opened < 0 || ::dup3(opened, pipeEnds[1], O_CLOEXEC) < 0) return -1;
        ::close(opened);
        return pipeEnds[1];
    });
    ASSERT_EQ(fd, pipeEnds[1]);
    EXPECT_TRUE(testing::isOpenHere(file));
    EXPECT_FALSE(inTheWindowsTable(file));

    EXPECT_EQ(calls.run([&] { return ::write(fd, "row\n", 4); }), 4);
    char buffer[8];
    EXPECT_EQ(::read(pipeEnds[0], buffer, sizeof buffer), -1) << "a write there reached the pipe here";
    EXPECT_EQ(readFile(file), "row\n");

    EXPECT_EQ(calls.run([&] { return ::close(fd); }), 0);
    EXPECT_FALSE(testing::isOpenHere(file));
    EXPECT_EQ(::write(pipeEnds[1], "x", 1), 1) << "the pipe here lost its write end";
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST_F(FileCallThreadTest, WhatACallReturnsOrThrowsReachesItsCaller)
{
    EXPECT_EQ(calls.run([] { return std::string("answer"); }), "answer");
    try {
        calls.run([] { throw CSVLogFileError("Could not write to the CSV log file: No space left on device."); });
        ADD_FAILURE() << "nothing was thrown";
    } catch (const CSVLogFileError& error) {
        EXPECT_STREQ(error.what(), "Could not write to the CSV log file: No space left on device.");
    }

    // Four callers at once: every call runs on the one thread, one at a time (a plain
    // counter, which the thread sanitizer would catch being shared).
    const long callerThread = ::syscall(SYS_gettid);
    const long fileThread = calls.run([] { return ::syscall(SYS_gettid); });
    EXPECT_NE(fileThread, callerThread);
    int counted = 0;
    int elsewhere = 0;
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                calls.run([&] {
                    ++counted;
                    if (::syscall(SYS_gettid) != fileThread) ++elsewhere;
                });
            }
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(counted, 2000);
    EXPECT_EQ(elsewhere, 0);
}

// The log file: open only in its file-call thread's table, from the create to the close,
// and the test's folder that stalls (its calls wait on a condition variable) still works
// from there.
TEST_F(FileCallThreadTest, TheLogFileIsOpenOnlyInItsOwnThreadsTable)
{
    if (!calls.hasOwnTable()) GTEST_SKIP() << noOwnTable;
    auto files = std::make_shared<testing::StallingLogFiles>();
    const fs::path path = dir.path() / "Log_File_1.csv";
    CSVLogFile log(files);
    log.createExclusive(path);
    EXPECT_TRUE(testing::isOpenHere(path));
    EXPECT_FALSE(inTheWindowsTable(path));

    files->holdWrites(true);
    std::thread writer([&] { log.writeLines("0,1\n1,2\n"); });
    ASSERT_TRUE(testing::spinUntil([&] { return files->waiting() == 1; }));
    EXPECT_FALSE(inTheWindowsTable(path));
    files->releaseAll();
    writer.join();

    log.syncAndClose();
    EXPECT_FALSE(testing::isOpenHere(path));
    EXPECT_EQ(readFile(path), "0,1\n1,2\n");
}

}  // namespace
}  // namespace quorvel
