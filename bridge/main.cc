#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "bridge/dconf_database.h"
#include "bridge/desktop_switches.h"
#include "bridge/focus_database_writer.h"
#include "bridge/switch_setter.h"
#include "bridge/switches.h"
#include "eventloop/eventloop.h"
#include "eventloop/process_end.h"
#include "platform/bus_connection.h"
#include "platform/home_directory.h"
#include "platform/standard_output.h"

// Found by `strings focus-bridge | grep version` too.
[[gnu::used, gnu::retain]] static const char kVersion[] = "focus-bridge version " PROBES_VERSION;

static const char kUsage[] =
    "usage: focus-bridge [on|off|toggle]\n"
    "       focus-bridge --help|--version\n";
static const char kHelp[] =
    "Without an argument, keeps the Focus database as the desktop's Do Not Disturb switch says.\n"
    "on, off, toggle: sets the desktop's Do Not Disturb switch and ends.\n";

namespace {

std::string dconfDatabase(const std::string& home) {
    return bridge::dconfUserDatabasePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), home);
}

// focus-bridge on|off|toggle: 0 once every live switch answered, 1 with a line saying why not.
int setSwitches(bridge::Command command) {
    platform::holdStandardDescriptors(platform::StandardOutput::unused, platform::StandardError::messages);
    eventloop::EventLoop& loop = eventloop::mainLoop();
    std::optional<std::string> failure;
    const auto setter = bridge::SwitchSetter::create(
        loop, platform::sessionBusAddress(), dconfDatabase(platform::homeDirectory()), command,
        [&](std::optional<std::string> why) {
            failure = std::move(why);
            loop.stop();
        });
    if (!setter) failure = "no session bus answered";
    else loop.run();
    if (failure) eventloop::endCannotRun(*failure);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) eventloop::endWithUsage(kUsage);
    if (argc == 2) {
        if (std::strcmp(argv[1], "--help") == 0) eventloop::endWithAnswer(std::string(kUsage) + kHelp);
        if (std::strcmp(argv[1], "--version") == 0) eventloop::endWithAnswer(std::string(kVersion) + "\n");
        const std::optional<bridge::Command> command = bridge::commandNamed(argv[1]);
        if (!command) eventloop::endWithUsage(kUsage);
        return setSwitches(*command);
    }
    platform::holdStandardDescriptors(platform::StandardOutput::unused, platform::StandardError::messages);
    const std::string home = platform::homeDirectory();
    if (home.empty()) return 1;  // no home directory: no database to keep
    const std::string directory = focusDatabaseDirectory(home);
    // One bridge keeps a folder; a second waits here, having written nothing, until the first ends.
    // Without a folder to lock (a file in the way), the writer's retries take over.
    const auto folderLock = bridge::FocusFolderLock::take(directory, [&] {
        std::fprintf(stderr, "focus-bridge: another focus-bridge keeps %s; waiting for it to end\n", directory.c_str());
    });
    eventloop::EventLoop& loop = eventloop::mainLoop();
    bridge::FocusDatabaseWriter databaseWriter(loop, directory);
    const auto desktopSwitches = bridge::DesktopSwitches::create(
        loop, platform::sessionBusAddress(), dconfDatabase(home),
        [&databaseWriter](bool doNotDisturb) { databaseWriter.writeDoNotDisturb(doNotDisturb); });
    if (!desktopSwitches) return 1;  // no session bus: nothing to follow
    loop.run();
    return 0;
}
