// The open log file. Created exclusively (an existing file or a symbolic link at the path
// is an error, never overwritten or followed); only whole lines ever reach it: a failed or
// short write is cut back to the end of the last complete line before the error is
// reported. Every call that reaches the file runs on the file's own FileCallThread, so
// its descriptor exists only in that thread's table: a share that stops answering holds
// the caller, but no program the window starts meanwhile.
//
// A process that ends (exit()) while a share holds a write of its log does not wait for
// it, and cannot: the kernel keeps it until the share answers the part of the write it
// holds, then ends the write there, maybe inside a row, and nothing of the process runs
// any more to cut that row back. So the end of the process leaves, for each log file
// still open, a small process of its own behind ("log-row-cut"), which waits until the
// ending one is gone and then cuts off whatever follows the file's last whole line.
#pragma once

#include "acquisition/FileCallThread.h"

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

class CSVLogFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The calls through which a log reaches its folder: the exclusive create, the writes, the
// final sync and the close (which, on a network share, may send what is still to go).
// Plain POSIX; tests replace it with one that stalls like a share that stops answering.
// They run on the log file's FileCallThread: a replacement may wait on a mutex or a
// condition variable, but must wake nobody through a descriptor.
class CSVLogFileSystem {
public:
    virtual ~CSVLogFileSystem() = default;
    // As open(2) with `flags`; -1 and errno on failure.
    virtual int open(const std::filesystem::path& path, int flags, mode_t mode);
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
};

class CSVLogFile {
public:
    // Called after each write of whole lines with the lines it wrote; false: write no more
    // of them (writeLines then returns without an error). It runs on the file-call thread:
    // it may use memory and atomics, but wake nobody through a descriptor.
    using AfterWrite = std::function<bool(std::string_view)>;

    explicit CSVLogFile(std::shared_ptr<CSVLogFileSystem> files = {});
    ~CSVLogFile();
    CSVLogFile(const CSVLogFile&) = delete;
    CSVLogFile& operator=(const CSVLogFile&) = delete;

    // Throws CSVLogFileError; the message is the user-facing description.
    void createExclusive(const std::filesystem::path& path);
    bool isOpen() const { return m_fd >= 0; }

    // Appends line + "\n". On failure the file is back at the line's start and
    // CSVLogFileError is thrown.
    void writeLine(std::string_view line);
    // Appends complete lines, each ending in "\n", in writes of whole lines that a kill
    // cannot cut inside a line but at a page boundary within one line's copy (about one
    // write a page). On failure the file keeps the lines written whole and
    // CSVLogFileError is thrown.
    void writeLines(std::string_view lines, const AfterWrite& afterWrite = {});

    // Throws CSVLogFileError when the open file is no longer the one at the path it was
    // created at (deleted, moved, replaced, or its folder gone) or is shorter than what
    // was written: rows written from then on would be lost.
    void checkStillAtPath() const;

    // Flushes to disk and closes. Throws CSVLogFileError when either fails (the file is
    // closed all the same).
    void syncAndClose();
    // Closes without syncing and without reporting (clean-up after an earlier error).
    void closeQuietly();
    // What taking the file away again came to.
    struct Removal {
        enum class Fate {
            notCreated,  // no file is open: none was made, and there is none to take away
            removed,     // the path named this file and no longer does
            gone,        // nothing is at the path any more (deleted or moved by someone else)
            replaced,    // another file or a link has the name now; it is left alone
            notRemoved,  // the path still names this file: `error` says why it stays
        };
        Fate fate = Fate::notCreated;
        std::string error;
    };
    // Takes the file away again, if its path still names it, and closes it (clean-up of a
    // log that never began). Whatever has taken the name since is left alone.
    Removal removeIfStillAtPath();

private:
    // The calls above as they run on the file-call thread.
    void create(const std::filesystem::path& path);
    void writeWhole(std::string_view lines);
    void check() const;
    void syncAndCloseDescriptor();
    void closeDescriptor();
    Removal remove();
    // The files the end of the process looks after: this one from its create to its close.
    void enlist();
    void delist();
    // At exit(): a process left behind per open log file, to cut it back to whole lines
    // once this process is gone.
    static void leaveRowCutsBehind();

    std::shared_ptr<CSVLogFileSystem> m_files;
    // Where every call that reaches the file runs.
    mutable FileCallThread m_calls;
    int m_fd = -1;
    std::atomic<long long> m_size{0};  // bytes of complete lines; read at the process's end
    std::string m_buffer;
    std::filesystem::path m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    // The process that opened the file: one forked from it has a copy of this object, but
    // the log is not its to look after.
    pid_t m_openedBy = 0;
};

}  // namespace quorvel
