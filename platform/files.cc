#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

bool isSmallRegularFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) <= kMaxFileSize;
}

// Reads at most `limit` + 1 bytes, so that a file that grew past its reported size is caught.
std::optional<std::string> readAtMost(int fd, size_t limit) {
    std::string contents;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            contents.append(chunk, static_cast<size_t>(n));
            if (contents.size() > limit) return std::nullopt;
        } else if (n == 0) {
            return contents;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

}  // namespace

std::optional<std::string> readWholeFile(const std::string& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer. The type is judged on what was
    // opened, not on an earlier look at the path, which could have been swapped since.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat status;
    std::optional<std::string> contents;
    if (fstat(fd, &status) == 0 && isSmallRegularFile(status))
        contents = readAtMost(fd, kMaxFileSize);
    close(fd);
    return contents;
}

bool isReadableFile(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !isSmallRegularFile(status)) return false;
    return faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

}  // namespace platform
