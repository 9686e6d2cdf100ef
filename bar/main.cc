// probe-bar BAR BLOCK: one status-bar block, its state read in process, its lines written in
// BAR's form whenever they change.
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bar/block_lines.h"
#include "bar/block_output.h"
#include "bar/default_route.h"
#include "bar/names.h"
#include "bar/polybar_ipc.h"
#include "bar/power_block.h"
#include "bar/volume_block.h"
#include "deskprobe/focus_watcher.h"
#include "deskprobe/paths.h"
#include "eventloop/eventloop.h"
#include "platform/audio_objects.h"
#include "platform/home_directory.h"
#include "platform/network_path_monitor.h"
#include "platform/standard_output.h"

// Found by `strings probe-bar | grep version`.
[[gnu::used, gnu::retain]] static const char kVersion[] = "probe-bar version " PROBES_VERSION;

namespace {

using namespace std::chrono_literals;

constexpr char kUsage[] =
    "usage: probe-bar waybar|yambar|i3blocks|polybar|eww volume|focus|network|power\n"
    "       probe-bar polybar volume|focus|network|power PID MODULE\n";

// As deskprobe: a sound server that accepts and never answers holds the start back no longer.
constexpr auto kSoundServerAnswerWait = 400ms;

// A bar may start its blocks with these ignored, or leak descriptors into them (another
// block's pipe, which would then outlive that block): the block wants neither.
void takeDefaults() {
    for (int number : {SIGINT, SIGTERM, SIGHUP}) signal(number, SIG_DFL);
    syscall(SYS_close_range, 3U, ~0U, 0U);
}

}  // namespace

int main(int argc, char** argv) {
    // With PID and MODULE, the block drives polybar PID's custom/ipc module MODULE (polybar_ipc.h).
    const bool toPolybarModule = argc == 5 && std::string_view(argv[1]) == "polybar";
    const std::optional<bar::Bar> barName = argc == 3 || toPolybarModule ? bar::barNamed(argv[1]) : std::nullopt;
    const std::optional<bar::Block> block = argc == 3 || toPolybarModule ? bar::blockNamed(argv[2]) : std::nullopt;
    const std::optional<bar::PolybarModuleName> module =
        toPolybarModule ? bar::polybarModuleNamed(argv[3], argv[4]) : std::nullopt;
    if (!barName || !block || (toPolybarModule && !module)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    takeDefaults();
    const std::string socketPath =
        module ? bar::polybarSocketPath(module->pid, std::getenv("XDG_RUNTIME_DIR"), getuid()) : "";
    const int barConnection = module ? bar::leaveTheHook(socketPath, module->pid) : -1;
    platform::holdStandardDescriptors(module ? platform::StandardOutput::unused : platform::StandardOutput::lines);
    eventloop::EventLoop& loop = eventloop::mainLoop();  // made first: without it, no output
    std::optional<platform::OutputReaderWatch> outputReader;
    std::unique_ptr<bar::PolybarModule> polybarModule;
    if (module)
        polybarModule = std::make_unique<bar::PolybarModule>(loop, barConnection, socketPath, module->module,
                                                             [] { std::_Exit(EXIT_SUCCESS); });
    else
        outputReader.emplace(loop);
    bar::BlockOutput output = polybarModule ? bar::BlockOutput(*barName, [&](std::string_view line) {
        polybarModule->show(line);
    }) : bar::BlockOutput(*barName);

    // Each block's service lives as long as main, which never returns while the loop runs.
    std::shared_ptr<bar::VolumeBlock> volume;
    std::shared_ptr<FocusWatcher> focus;
    std::unique_ptr<platform::NetworkPathMonitor> network;
    std::unique_ptr<bar::PowerBlock> power;
    switch (*block) {
        case bar::Block::Volume:
            platform::audio::connectAudioSystem();
            platform::audio::awaitFirstAnswer(kSoundServerAnswerWait);
            volume = std::make_shared<bar::VolumeBlock>(
                [&output](const std::optional<bar::VolumeReading>& reading) { output.show(bar::volumeState(reading)); });
            volume->start();
            break;
        case bar::Block::Focus: {
            buildPaths(platform::homeDirectory());
            bool reported = false;
            focus = std::make_shared<FocusWatcher>([&output, &reported](bool enabled, const std::string& modeName) {
                reported = true;
                output.show(bar::focusState(bar::FocusReading{enabled, modeName}));
            });
            focus->start();
            // No database yet: off, until the watcher reads one.
            if (!reported) output.show(bar::focusState(std::nullopt));
            break;
        }
        case bar::Block::Network:
            network = std::make_unique<platform::NetworkPathMonitor>();
            network->setUpdateHandler([&output](const platform::NetworkPath& path) {
                output.show(bar::networkState(bar::defaultRoute(path)));
            });
            // Started from within the loop, so that its handler runs there without a thread.
            loop.post([&] {
                if (!network->start(loop)) output.show(bar::networkState(std::nullopt));
            });
            break;
        case bar::Block::Power:
            output.show(bar::powerState(std::nullopt));
            power = std::make_unique<bar::PowerBlock>(
                loop, [&output](const std::optional<bar::PowerReading>& reading) { output.show(bar::powerState(reading)); });
            break;
    }
    loop.run();
    return 0;
}
