// A log folder that stops answering, as a hard-mounted network share does: while held, a
// create, a write or a close waits inside the call until the test releases it. Writes can
// also fail, as on a full disk. Header only; its users link the acquisition library.
#pragma once

#include "acquisition/CSVLogFile.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::testing {

class StallingLogFiles : public CSVLogFileSystem {
public:
    // Calls made from now on wait (or no longer do); calls already waiting go on waiting
    // until release().
    void holdCreates(bool hold) { setHold(m_holdCreates, hold); }
    void holdWrites(bool hold) { setHold(m_holdWrites, hold); }
    void holdCloses(bool hold) { setHold(m_holdCloses, hold); }
    // Writes from now on fail with this error (0: they do not).
    void failWrites(int error)
    {
        std::lock_guard lock(m_mutex);
        m_writeError = error;
    }
    // Lets every call waiting now go on.
    void release()
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        m_changed.notify_all();
    }
    // Holds nothing from now on and lets every waiting call go on: a test's end, whatever
    // it held.
    void releaseAll()
    {
        holdCreates(false);
        holdWrites(false);
        holdCloses(false);
        release();
    }
    // How many calls are waiting.
    int waiting() const
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

    int open(const std::filesystem::path& path, int flags, mode_t mode) override
    {
        waitWhile(m_holdCreates);
        return CSVLogFileSystem::open(path, flags, mode);
    }
    ssize_t write(int fd, const void* data, std::size_t size) override
    {
        waitWhile(m_holdWrites);
        {
            std::lock_guard lock(m_mutex);
            if (m_writeError != 0) {
                errno = m_writeError;
                return -1;
            }
        }
        return CSVLogFileSystem::write(fd, data, size);
    }
    int close(int fd) override
    {
        waitWhile(m_holdCloses);
        return CSVLogFileSystem::close(fd);
    }

private:
    void setHold(bool& flag, bool hold)
    {
        std::lock_guard lock(m_mutex);
        flag = hold;
    }
    void waitWhile(const bool& flag)
    {
        std::unique_lock lock(m_mutex);
        if (!flag) return;
        const unsigned long long entered = m_generation;
        ++m_waiting;
        m_changed.wait(lock, [&] { return m_generation != entered; });
        --m_waiting;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holdCreates = false;
    bool m_holdWrites = false;
    bool m_holdCloses = false;
    int m_writeError = 0;
    unsigned long long m_generation = 0;
    int m_waiting = 0;
};

// Whether this process still has the file open (a writer that has not closed it yet), in
// any thread's descriptor table: a log file is open only in its file-call thread's own.
inline bool isOpenHere(const std::filesystem::path& file)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path wanted = fs::canonical(file, error);
    // A thread that ends meanwhile has no table left to list: it holds nothing.
    for (fs::directory_iterator thread("/proc/self/task", error), end; !error && thread != end;
         thread.increment(error)) {
        std::error_code listError;
        for (fs::directory_iterator entry(thread->path() / "fd", listError); !listError && entry != end;
             entry.increment(listError)) {
            std::error_code linkError;
            if (fs::read_symlink(entry->path(), linkError) == wanted && !linkError) return true;
        }
    }
    return false;
}

// The data rows after the column line (the one starting "SysTime_ms"), and whether every
// line of the file, the last included, is whole: ends in a line end and has as many
// fields as the column line.
struct LogRows {
    std::size_t rows = 0;
    bool allWhole = false;
};

inline LogRows readLogRows(const std::filesystem::path& file, char delimiter = ',')
{
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LogRows result;
    if (text.empty() || text.back() != '\n') return result;
    std::size_t columns = 0;
    std::size_t begin = 0;
    bool whole = true;
    while (begin < text.size()) {
        const std::size_t end = text.find('\n', begin);
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        const std::size_t fields = static_cast<std::size_t>(std::count(line.begin(), line.end(), delimiter)) + 1;
        if (columns == 0) {
            if (line.rfind("SysTime_ms", 0) == 0) columns = fields;
            continue;
        }
        ++result.rows;
        if (fields != columns) whole = false;
    }
    result.allWhole = whole && columns > 0;
    return result;
}

// The data rows of a log (after its column line), each split into its cells.
inline std::vector<std::vector<std::string>> readLogCells(const std::filesystem::path& file, char delimiter = ',')
{
    std::ifstream in(file, std::ios::binary);
    std::vector<std::vector<std::string>> rows;
    bool columns = false;
    for (std::string line; std::getline(in, line);) {
        if (!columns) {
            columns = line.rfind("SysTime_ms", 0) == 0;
            continue;
        }
        std::vector<std::string>& cells = rows.emplace_back();
        std::stringstream split(line);
        for (std::string cell; std::getline(split, cell, delimiter);)
            cells.push_back(cell);
    }
    return rows;
}

}  // namespace quorvel::testing
