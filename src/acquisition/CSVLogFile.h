// The open log file. Created exclusively (an existing file or a symbolic link at the path
// is an error, never overwritten or followed); every line goes out whole or not at all: a
// failed or short write is cut back to the line's start before the error is reported, so
// the file only ever holds complete lines.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

class CSVLogFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CSVLogFile {
public:
    CSVLogFile() = default;
    ~CSVLogFile();
    CSVLogFile(const CSVLogFile&) = delete;
    CSVLogFile& operator=(const CSVLogFile&) = delete;

    // Throws CSVLogFileError; the message is the user-facing description.
    void createExclusive(const std::filesystem::path& path);
    bool isOpen() const { return fd_ >= 0; }

    // Appends line + "\n". On failure the file is back at the line's start and
    // CSVLogFileError is thrown.
    void writeLine(std::string_view line);
    // Flushes to disk and closes. Throws CSVLogFileError when either fails (the file is
    // closed all the same).
    void syncAndClose();
    // Closes without syncing and without reporting (clean-up after an earlier error).
    void closeQuietly();

private:
    int fd_ = -1;
    long long size_ = 0;  // bytes of complete lines
    std::string buffer_;
};

}  // namespace quorvel
