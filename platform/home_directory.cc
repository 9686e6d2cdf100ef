/*
 * Reads the real user's password entry, doubling the buffer for as long as getpwuid_r answers
 * ERANGE, and gives its home folder, or an empty string when no entry is found.
 */
#include "platform/home_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::string homeDirectory() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    return found && found->pw_dir ? std::string(found->pw_dir) : std::string();
}

}  // namespace platform
