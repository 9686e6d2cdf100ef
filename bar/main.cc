// probe-bar BAR BLOCK [PID MODULE]: one status-bar block. It becomes the block's own program,
// which lies in the blocks' folder beside it and maps only what that block reads its state
// with; the command line, the process and its descriptors stay the same, so the bar sees no
// difference. The block's program checks the rest of the command line. probe-bar --help and
// probe-bar --version answer on standard output.
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "bar/names.h"
#include "eventloop/process_end.h"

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
    if (argc == 2 && argv[1] == std::string_view("--help")) eventloop::endWithAnswer(bar::kUsage);
    if (argc == 2 && argv[1] == std::string_view("--version")) eventloop::endWithAnswer(std::string(kVersion) + "\n");
    if ((argc != 3 && argc != 5) || !bar::blockNamed(argv[2])) eventloop::endWithUsage(bar::kUsage);
    const std::optional<std::string> folder = ownFolder();
    if (!folder) eventloop::endCannotRun(std::string("cannot find its own file: ") + std::strerror(errno));
    const std::string block = *folder + "/" PROBE_BAR_BLOCKS_FROM_BINDIR "/probe-bar-" + argv[2];
    execv(block.c_str(), argv);
    eventloop::endCannotRun("cannot run " + block + ": " + std::strerror(errno));
}
