#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "eventloop/owned_fd.h"

namespace platform {

namespace {

bool isSmallRegularFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) <= kMaxFileSize;
}

// Reads at most `limit` + 1 bytes straight into the string, so that a file that grew past its
// reported size is caught. `expected` is the size the file reported.
std::optional<std::string> readAtMost(int fd, size_t expected, size_t limit) {
    std::string contents(std::min(expected, limit) + 1, '\0');
    size_t used = 0;
    for (;;) {
        if (used == contents.size())
            contents.resize(std::min(std::max<size_t>(2 * contents.size(), 4096), limit + 1));
        ssize_t n = read(fd, contents.data() + used, contents.size() - used);
        if (n > 0) {
            used += static_cast<size_t>(n);
            if (used > limit) return std::nullopt;
        } else if (n == 0) {
            contents.resize(used);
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
    const eventloop::OwnedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat status;
    if (fstat(fd.get(), &status) != 0 || !isSmallRegularFile(status)) return std::nullopt;
    return readAtMost(fd.get(), static_cast<size_t>(status.st_size), kMaxFileSize);
}

bool isReadableFile(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !isSmallRegularFile(status)) return false;
    return faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

}  // namespace platform
