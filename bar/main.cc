// probe-bar BAR BLOCK [PID MODULE]: one status-bar block. It becomes the block's own program,
// which lies in the blocks' folder beside it and maps only what that block reads its state
// with; the command line, the process and its descriptors stay the same, so the bar sees no
// difference. The block's program checks the rest of the command line.
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "bar/names.h"

// Found by `strings probe-bar | grep version`.
[[gnu::used, gnu::retain]] static const char kVersion[] = "probe-bar version " PROBES_VERSION;

namespace {

// The folder this program's file lies in, links resolved, so that a link to probe-bar on the
// PATH still finds the blocks installed beside the program itself.
std::optional<std::string> ownFolder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::nullopt;
    std::string own(path, static_cast<size_t>(length));
    const auto slash = own.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return own.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc != 3 && argc != 5) || !bar::blockNamed(argv[2])) {
        std::fputs(bar::kUsage, stderr);
        return 2;
    }
    const std::optional<std::string> folder = ownFolder();
    if (!folder) {
        std::fprintf(stderr, "probe-bar: cannot find its own file: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string block = *folder + "/" PROBE_BAR_BLOCKS_FROM_BINDIR "/probe-bar-" + argv[2];
    execv(block.c_str(), argv);
    std::fprintf(stderr, "probe-bar: cannot run %s: %s\n", block.c_str(), std::strerror(errno));
    return 1;
}
