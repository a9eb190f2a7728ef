#include "acquisition/CSVLogFile.h"

#include "acquisition/DescriptorClosing.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorvel {

namespace {

std::string systemMessage(int error)
{
    return std::strerror(error);
}

// The log files open in this process, for its end. Never destroyed: exit() reads it after
// the destructors of statics made later have run.
std::mutex openFilesMutex;
std::vector<const CSVLogFile*>& openFiles()
{
    static auto* files = new std::vector<const CSVLogFile*>;
    return *files;
}

// Cuts off what follows the file's last line end, if anything does. The first `whole` bytes
// are known to be whole lines. A tail that cannot be read is left as it is: rows written
// after `whole` was taken may lie in it.
void cutAfterLastWholeLine(int fd, long long whole)
{
    struct stat own {};
    if (::fstat(fd, &own) != 0 || own.st_size <= whole) return;
    long long keep = whole;
    char tail[4096];
    for (long long end = own.st_size; end > whole;) {
        const long long from = std::max(whole, end - static_cast<long long>(sizeof tail));
        const auto length = static_cast<std::size_t>(end - from);
        if (::pread(fd, tail, length, from) != static_cast<ssize_t>(length)) return;
        if (const void* lineEnd = ::memrchr(tail, '\n', length)) {
            keep = from + (static_cast<const char*>(lineEnd) - tail) + 1;
            break;
        }
        end = from;
    }
    if (keep < own.st_size) ::ftruncate(fd, keep);
}

// The process a log file's process leaves behind at its end, forked from it while its
// other threads may still run: only calls that are safe there, and nothing of it kept.
[[noreturn]] void cutOnceProcessHasEnded(const char* path, dev_t device, ino_t inode, long long whole, pid_t ended,
                                         int endedPidfd, unsigned descriptorLimit)
{
    // Not its signal handlers (they write to its descriptors), nor its terminal's signals,
    // nor any of its descriptors (its display connection above all), but the one that
    // tells when it is gone.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number)
        ::sigaction(number, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    ::prctl(PR_SET_NAME, "log-row-cut");
    if (endedPidfd > 0) closeDescriptors(0, static_cast<unsigned>(endedPidfd) - 1, descriptorLimit);
    closeDescriptors(endedPidfd < 0 ? 0 : static_cast<unsigned>(endedPidfd) + 1, ~0U, descriptorLimit);

    // Opened now, while the ending process still holds its write: whatever has the name
    // once it is gone is not looked at.
    const int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat own {};
    if (fd < 0 || ::fstat(fd, &own) != 0 || own.st_dev != device || own.st_ino != inode) ::_exit(0);
    // Gone once its last thread has left the write the share held.
    bool gone = false;
    if (endedPidfd >= 0) {
        pollfd end{endedPidfd, POLLIN, 0};
        int ready = 0;
        while ((ready = ::poll(&end, 1, -1)) < 0 && errno == EINTR) {
        }
        gone = ready > 0;
    }
    const timespec pause{0, 100'000'000};
    while (!gone && ::getppid() == ended)
        ::nanosleep(&pause, nullptr);
    cutAfterLastWholeLine(fd, whole);
    ::_exit(0);
}

// The fixed sentence first, then where and why, so the user can act on it.
CSVLogFileError createFailure(const std::filesystem::path& path, int error)
{
    return CSVLogFileError("Could not create the CSV log file. " + path.string() + ": " + systemMessage(error) + ".");
}

}  // namespace

int CSVLogFileSystem::open(const std::filesystem::path& path, int flags, mode_t mode)
{
    return ::open(path.c_str(), flags, mode);
}

ssize_t CSVLogFileSystem::write(int fd, const void* data, std::size_t size)
{
    return ::write(fd, data, size);
}

int CSVLogFileSystem::fsync(int fd)
{
    return ::fsync(fd);
}

int CSVLogFileSystem::close(int fd)
{
    return ::close(fd);
}

CSVLogFile::CSVLogFile(std::shared_ptr<CSVLogFileSystem> files)
    : m_files(files ? std::move(files) : std::make_shared<CSVLogFileSystem>())
{
}

CSVLogFile::~CSVLogFile()
{
    closeQuietly();
}

void CSVLogFile::createExclusive(const std::filesystem::path& path)
{
    m_calls.run([&] { create(path); });
}

void CSVLogFile::create(const std::filesystem::path& path)
{
    closeDescriptor();
    // O_EXCL also refuses a symbolic link at the path, dangling or not. O_APPEND: a file
    // cut short by someone else stays short of what was written (rather than being
    // filled up again behind a run of zero bytes), so the check can tell.
    const int fd = m_files->open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw createFailure(path, errno);
    struct stat own {};
    if (::fstat(fd, &own) != 0) {
        const int error = errno;
        m_files->close(fd);
        throw createFailure(path, error);
    }
    m_fd = fd;
    m_size = 0;
    m_path = path;
    m_device = own.st_dev;
    m_inode = own.st_ino;
    enlist();
}

void CSVLogFile::enlist()
{
    m_openedBy = ::getpid();
    std::lock_guard lock(openFilesMutex);
    static bool atExit = false;
    if (!atExit) atExit = std::atexit(&CSVLogFile::leaveRowCutsBehind) == 0;
    openFiles().push_back(this);
}

void CSVLogFile::delist()
{
    std::lock_guard lock(openFilesMutex);
    std::erase(openFiles(), this);
}

void CSVLogFile::leaveRowCutsBehind()
{
    std::lock_guard lock(openFilesMutex);
    const pid_t self = ::getpid();
    int selfPidfd = -1;
    // Where the kernel cannot close a range, what is left behind closes each descriptor up
    // to the limit (or a bound, where there is none).
    constexpr unsigned descriptorBound = 1U << 16;
    unsigned descriptorLimit = descriptorBound;
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
        descriptorLimit = static_cast<unsigned>(std::min<rlim_t>(descriptors.rlim_cur, descriptorBound));
    for (const CSVLogFile* file : openFiles()) {
        if (file->m_openedBy != self) continue;
        // Tells the process left behind when this one is gone; without it, it looks for a
        // new parent now and then.
        if (selfPidfd < 0) selfPidfd = static_cast<int>(::syscall(SYS_pidfd_open, self, 0));
        // A fork refused leaves the file as the kernel ends it. _Fork: nothing registered to
        // run in a child of this process (pthread_atfork) runs in one that only cuts a file.
        if (::_Fork() == 0)
            cutOnceProcessHasEnded(file->m_path.c_str(), file->m_device, file->m_inode, file->m_size, self, selfPidfd,
                                   descriptorLimit);
    }
    if (selfPidfd >= 0) ::close(selfPidfd);
}

void CSVLogFile::writeLine(std::string_view line)
{
    m_buffer.assign(line);
    m_buffer += '\n';
    writeLines(m_buffer);
}

namespace {

// The kernel copies a write into the file a page at a time and, once a fatal signal (a
// kill) is pending, ends the write at the next page boundary. A write that runs over page
// boundaries in the middle of rows (a 64 KiB batch runs over sixteen) leaves half a row
// behind whenever a kill lands while it is copied. So a write holds whole rows and runs
// over a page boundary only inside its first row: all that is copied before the kernel
// looks for the signal at that boundary is the head of that one row. A kill can still cut
// a row in that moment, about a microsecond once a page, but no longer anywhere in a
// batch. (Larger folios only have fewer boundaries, each on a page boundary.)
constexpr long long pageBytes = 4096;

// The length of the next write of `lines` (complete lines) into the file at `offset`.
std::size_t nextWriteLength(std::string_view lines, long long offset)
{
    std::size_t end = lines.find('\n');
    if (end == std::string_view::npos) return lines.size();
    ++end;
    const long long firstRowEnd = offset + static_cast<long long>(end);
    const long long boundary = (firstRowEnd + pageBytes - 1) / pageBytes * pageBytes;
    while (end < lines.size()) {
        const std::size_t next = lines.find('\n', end);
        const std::size_t nextEnd = next == std::string_view::npos ? lines.size() : next + 1;
        if (offset + static_cast<long long>(nextEnd) > boundary) break;
        end = nextEnd;
    }
    return end;
}

}  // namespace

void CSVLogFile::writeLines(std::string_view lines, const AfterWrite& afterWrite)
{
    if (m_fd < 0) throw CSVLogFileError("The CSV log file is not open.");
    // All writes of the lines in one hand-over: each costs the caller two thread switches.
    m_calls.run([&] {
        while (!lines.empty()) {
            const std::size_t length = nextWriteLength(lines, m_size);
            writeWhole(lines.substr(0, length));
            const bool more = !afterWrite || afterWrite(lines.substr(0, length));
            lines.remove_prefix(length);
            if (!more) return;
        }
    });
}

void CSVLogFile::writeWhole(std::string_view lines)
{
    std::size_t written = 0;
    while (written < lines.size()) {
        const ssize_t n = m_files->write(m_fd, lines.data() + written, lines.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int error = n < 0 ? errno : EIO;
        // Keep the lines that went out whole and cut the partial one off the end.
        const std::size_t lastLineEnd = written == 0 ? std::string_view::npos : lines.rfind('\n', written - 1);
        const std::size_t kept = lastLineEnd == std::string_view::npos ? 0 : lastLineEnd + 1;
        m_size += static_cast<long long>(kept);
        struct stat own {};
        if (written > kept && ::fstat(m_fd, &own) == 0)
            ::ftruncate(m_fd, own.st_size - static_cast<off_t>(written - kept));
        throw CSVLogFileError("Could not write to the CSV log file: " + systemMessage(error) + ".");
    }
    m_size += static_cast<long long>(written);
}

void CSVLogFile::checkStillAtPath() const
{
    if (m_fd >= 0) m_calls.run([&] { check(); });
}

void CSVLogFile::check() const
{
    // Only what proves the loss is reported; a check that cannot be made (a folder
    // without search permission, say) leaves the log running.
    struct stat atPath {};
    if (::lstat(m_path.c_str(), &atPath) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            throw CSVLogFileError(
                "The CSV log file was deleted or moved, or its folder was, while the log was being written.");
        return;
    }
    if (atPath.st_dev != m_device || atPath.st_ino != m_inode)
        throw CSVLogFileError(
            "The CSV log file was replaced by another file or a link while the log was being written.");
    struct stat own {};
    if (::fstat(m_fd, &own) != 0) return;
    if (own.st_nlink == 0) throw CSVLogFileError("The CSV log file was deleted while the log was being written.");
    if (own.st_size < m_size)
        throw CSVLogFileError("The CSV log file was cut short by another program while the log was being written.");
}

void CSVLogFile::syncAndClose()
{
    if (m_fd >= 0) m_calls.run([&] { syncAndCloseDescriptor(); });
}

void CSVLogFile::syncAndCloseDescriptor()
{
    delist();
    const int fd = m_fd;
    m_fd = -1;
    int error = 0;
    if (m_files->fsync(fd) != 0 && errno != EINVAL) error = errno;
    if (m_files->close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error != 0) throw CSVLogFileError("Could not finish the CSV log file: " + systemMessage(error) + ".");
}

void CSVLogFile::closeQuietly()
{
    if (m_fd >= 0) m_calls.run([&] { closeDescriptor(); });
}

void CSVLogFile::closeDescriptor()
{
    if (m_fd >= 0) {
        delist();
        m_files->close(m_fd);
    }
    m_fd = -1;
}

CSVLogFile::Removal CSVLogFile::removeIfStillAtPath()
{
    if (m_fd < 0) return {Removal::Fate::notCreated, {}};
    return m_calls.run([&] { return remove(); });
}

CSVLogFile::Removal CSVLogFile::remove()
{
    using Fate = Removal::Fate;
    Removal result{Fate::removed, {}};
    struct stat atPath {};
    if (::lstat(m_path.c_str(), &atPath) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            result.fate = Fate::gone;
        } else {
            result = {Fate::notRemoved, systemMessage(error)};
        }
    } else if (atPath.st_dev != m_device || atPath.st_ino != m_inode) {
        result.fate = Fate::replaced;
    } else if (::unlink(m_path.c_str()) != 0) {
        const int error = errno;
        // Taken away between the look and the unlink: not this file's any more either way.
        result = error == ENOENT ? Removal{Fate::gone, {}} : Removal{Fate::notRemoved, systemMessage(error)};
    }
    closeDescriptor();
    return result;
}

}  // namespace quorvel
