#include "bar/block_program.h"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "eventloop/process_end.h"

namespace bar {

namespace {

BlockProgram::Destination destinationFromCommandLine(int argc, char** argv, Block block) {
    const bool toPolybarModule = argc == 5 && std::string_view(argv[1]) == "polybar";
    const std::optional<Bar> bar = argc == 3 || toPolybarModule ? barNamed(argv[1]) : std::nullopt;
    const std::optional<PolybarModuleName> module =
        toPolybarModule ? polybarModuleNamed(argv[3], argv[4]) : std::nullopt;
    if (!bar || blockNamed(argv[2]) != block || (toPolybarModule && !module)) eventloop::endWithUsage(kUsage);
    return {*bar, module};
}

// A bar may start its blocks with these ignored, or leak descriptors into them (another
// block's pipe, which would then outlive that block): the block wants neither. Its name is
// probe-bar's, whichever block's program runs.
void takeDefaults() {
    for (int number : {SIGINT, SIGTERM, SIGHUP}) signal(number, SIG_DFL);
    syscall(SYS_close_range, 3U, ~0U, 0U);
    prctl(PR_SET_NAME, "probe-bar");
}

std::string polybarSocketOf(const PolybarModuleName& module) {
    return polybarSocketPath(module.pid, std::getenv("XDG_RUNTIME_DIR"), getuid());
}

// Everything before the loop: a polybar module's block leaves its hook (a fork) before the
// loop's thread exists, and returns its connection to the bar.
eventloop::OwnedFd readyProcess(const BlockProgram::Destination& destination) {
    takeDefaults();
    if (destination.polybarModule)
        return leaveTheHook(polybarSocketOf(*destination.polybarModule), destination.polybarModule->pid);
    platform::holdStandardDescriptors(platform::StandardOutput::lines);
    return {};
}

}  // namespace

BlockProgram::BlockProgram(int argc, char** argv, Block block)
    : BlockProgram(destinationFromCommandLine(argc, argv, block)) {}

BlockProgram::BlockProgram(Destination destination) : BlockProgram(destination, readyProcess(destination)) {}

BlockProgram::BlockProgram(Destination destination, eventloop::OwnedFd barConnection)
    : destination_(std::move(destination)),
      loop_(eventloop::mainLoop()),
      output_(destination_.bar, [this](std::string_view line) {
          if (polybarModule_)
              polybarModule_->show(line);
          else
              platform::writeOutputLine(line);
      }) {
    if (destination_.polybarModule)
        polybarModule_ = std::make_unique<PolybarModule>(loop_, std::move(barConnection),
                                                         polybarSocketOf(*destination_.polybarModule),
                                                         destination_.polybarModule->module, eventloop::endReaderGone);
    else
        outputReader_.emplace(loop_);
}

BlockProgram::~BlockProgram() = default;

int BlockProgram::run() {
    loop_.run();
    return 0;
}

}  // namespace bar
