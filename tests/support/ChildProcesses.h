// The processes this process started, by name, read from /proc.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::testing {

// This process's children named `name` (at most 15 characters, as the kernel keeps it) that
// have not ended: one held in the kernel by a file system counts, one that has ended but
// has not been waited for yet does not.
inline std::vector<pid_t> liveChildren(const std::string& name)
{
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream statFile("/proc/" + std::string(entry->d_name) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        // "pid (name) state parent ...": the name may hold spaces and brackets of its own.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && state != 'Z' && stat.substr(open + 1, close - open - 1) == name)
            found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

}  // namespace quorvel::testing
