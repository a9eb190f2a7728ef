// Processes and threads as /proc shows them: their state, and the children this process
// started, by name.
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

// What a process's (or a thread's) stat file in /proc says of it.
struct ProcessStat {
    std::string name;  // at most 15 characters, as the kernel keeps it
    char state = 0;    // 'R' running or runnable, 'S' or 'D' waiting, 'T' stopped, 'Z' ended...
    pid_t parent = 0;
    // When it started, in clock ticks since boot: with the pid, this names one process, as a
    // pid is used again once its process has been reaped.
    unsigned long long startTime = 0;
};

// "pid (name) state parent ... starttime ...": the name may hold spaces and brackets of its
// own, so the fields are counted from its last closing bracket.
inline std::optional<ProcessStat> parseProcessStat(const std::string& text)
{
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcessStat stat;
    stat.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    rest >> stat.state >> stat.parent;
    std::string skipped;
    for (int field = 5; field < 22; ++field)  // process group ... the interval timer
        rest >> skipped;
    rest >> stat.startTime;
    if (!rest) return std::nullopt;
    return stat;
}

// What /proc says of a process, or of one of its threads; nothing once it is gone (reaped).
inline std::optional<ProcessStat> processStat(pid_t pid)
{
    const std::optional<std::string> text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    return text ? parseProcessStat(*text) : std::nullopt;
}
inline std::optional<ProcessStat> threadStat(pid_t pid, pid_t thread)
{
    const std::optional<std::string> text =
        readProcFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/stat");
    return text ? parseProcessStat(*text) : std::nullopt;
}

// Where in the kernel a thread waits (a function's name, as /proc gives it), or "" once it
// is gone.
inline std::string waitChannel(pid_t pid, pid_t thread)
{
    return readProcFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/wchan").value_or("");
}

// The state letter of a process ("R", "S", "T" stopped, "Z" ended...), or "" once it is
// gone: reaped, or, given when it started, its pid now names another process.
inline std::string processState(pid_t pid, std::optional<unsigned long long> startTime = std::nullopt)
{
    const std::optional<ProcessStat> stat = processStat(pid);
    if (!stat || (startTime && stat->startTime != *startTime)) return {};
    return std::string(1, stat->state);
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
        const std::optional<ProcessStat> stat = processStat(pid);
        if (stat && stat->parent == ::getpid() && stat->name == name) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

}  // namespace quorvel::testing
