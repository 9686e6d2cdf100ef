#include "bar/block_program.h"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace bar {

namespace {

Bar barFromCommandLine(int argc, char** argv, Block block) {
    const std::optional<Bar> bar = argc == 3 ? barNamed(argv[1]) : std::nullopt;
    if (!bar || blockNamed(argv[2]) != block) {
        std::fputs(kUsage, stderr);
        std::exit(2);
    }
    return *bar;
}

// A bar may start its blocks with these ignored, or leak descriptors into them (another
// block's pipe, which would then outlive that block): the block wants neither. Its name is
// probe-bar's, whichever block's program runs.
eventloop::EventLoop& readyProcess() {
    for (int number : {SIGINT, SIGTERM, SIGHUP}) signal(number, SIG_DFL);
    syscall(SYS_close_range, 3U, ~0U, 0U);
    prctl(PR_SET_NAME, "probe-bar");
    platform::holdStandardDescriptors(platform::StandardOutput::lines);
    return eventloop::mainLoop();
}

}  // namespace

BlockProgram::BlockProgram(int argc, char** argv, Block block)
    : bar_(barFromCommandLine(argc, argv, block)), loop_(readyProcess()), outputReader_(loop_), output_(bar_) {}

int BlockProgram::run() {
    loop_.run();
    return 0;
}

}  // namespace bar
