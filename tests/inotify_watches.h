// The inotify instances this process holds, and what each of its watches is on, as /proc shows
// them, for tests of what the watches cost.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The descriptors of this process's inotify instances.
inline std::vector<int> inotifyInstances() {
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == "anon_inode:inotify")
            fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

struct InotifyWatch {
    uint64_t inode;
    uint32_t mask;
};

// Every watch of every instance: a line "inotify wd:1 ino:2a sdev:... mask:fce ..." each.
inline std::vector<InotifyWatch> inotifyWatches() {
    std::vector<InotifyWatch> watches;
    for (int fd : inotifyInstances()) {
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        std::string line;
        while (std::getline(info, line)) {
            if (line.rfind("inotify ", 0) != 0) continue;
            std::istringstream fields(line);
            std::string field;
            InotifyWatch watch{0, 0};
            while (fields >> field) {
                if (field.rfind("ino:", 0) == 0) watch.inode = std::stoull(field.substr(4), nullptr, 16);
                if (field.rfind("mask:", 0) == 0) watch.mask = static_cast<uint32_t>(std::stoul(field.substr(5), nullptr, 16));
            }
            watches.push_back(watch);
        }
    }
    return watches;
}

inline uint64_t inodeOf(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_ino;
}
