// The processes this process started, by name, read from /proc.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::testing {

// The text of a /proc file, or nothing when it cannot be read: its process may end at any
// moment, and then its files read as an error (a stream would throw on that).
inline std::optional<std::string> readProcFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// This process's children named `name` (at most 15 characters, as the kernel keeps it) that
// have not been waited for: running, held in the kernel by a file system, or ended and not
// reaped yet (a zombie).
inline std::vector<pid_t> liveChildren(const std::string& name)
{
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const std::optional<std::string> stat = readProcFile("/proc/" + std::string(entry->d_name) + "/stat");
        if (!stat) continue;
        // "pid (name) state parent ...": the name may hold spaces and brackets of its own.
        const auto open = stat->find('(');
        const auto close = stat->rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat->substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && stat->substr(open + 1, close - open - 1) == name) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

}  // namespace quorvel::testing
