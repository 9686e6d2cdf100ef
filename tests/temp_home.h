// A temporary home folder with the Focus database directory, and file helpers for tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

class TempHome {
public:
    TempHome() {
        static int counter = 0;
        root_ = std::filesystem::temp_directory_path() /
                ("probe-home-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(root_ / "Library/DoNotDisturb/DB");
    }
    ~TempHome() { std::filesystem::remove_all(root_); }
    std::string path() const { return root_.string(); }
    std::string db() const { return (root_ / "Library/DoNotDisturb/DB").string(); }

    // Written in place.
    static void write(const std::string& path, const std::string& contents) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    }
    // Written beside, then renamed over the file, as editors and atomic savers do.
    static void replace(const std::string& path, const std::string& contents) {
        write(path + ".tmp", contents);
        std::filesystem::rename(path + ".tmp", path);
    }

private:
    std::filesystem::path root_;
};

