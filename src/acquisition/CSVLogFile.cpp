#include "acquisition/CSVLogFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quorvel {

namespace {

std::string systemMessage(int error)
{
    return std::strerror(error);
}

}  // namespace

CSVLogFile::~CSVLogFile()
{
    closeQuietly();
}

void CSVLogFile::createExclusive(const std::filesystem::path& path)
{
    closeQuietly();
    // O_EXCL also refuses a symbolic link at the path, dangling or not.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw CSVLogFileError("Could not create the CSV log file.");
    fd_ = fd;
    size_ = 0;
}

void CSVLogFile::writeLine(std::string_view line)
{
    if (fd_ < 0)
        throw CSVLogFileError("The CSV log file is not open.");
    buffer_.assign(line);
    buffer_ += '\n';
    std::size_t written = 0;
    while (written < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + written, buffer_.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const int error = n < 0 ? errno : EIO;
        if (written > 0) {
            // Leave no partial line behind. O_APPEND is not used, so the offset moves back too.
            if (::ftruncate(fd_, static_cast<off_t>(size_)) == 0)
                ::lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
        }
        throw CSVLogFileError("Could not write to the CSV log file: " + systemMessage(error) + ".");
    }
    size_ += static_cast<long long>(written);
}

void CSVLogFile::syncAndClose()
{
    if (fd_ < 0)
        return;
    const int fd = fd_;
    fd_ = -1;
    int error = 0;
    if (::fsync(fd) != 0 && errno != EINVAL)
        error = errno;
    if (::close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error != 0)
        throw CSVLogFileError("Could not finish the CSV log file: " + systemMessage(error) + ".");
}

void CSVLogFile::closeQuietly()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace quorvel
