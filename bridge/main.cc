#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "bridge/dconf_database.h"
#include "bridge/desktop_switches.h"
#include "bridge/focus_database_writer.h"
#include "eventloop/eventloop.h"
#include "platform/bus_connection.h"
#include "platform/home_directory.h"
#include "platform/standard_output.h"

// Found by `strings focus-bridge | grep version`; the program itself takes no arguments.
[[gnu::used, gnu::retain]] static const char kVersion[] = "focus-bridge version " PROBES_VERSION;

int main() {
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
        loop, platform::sessionBusAddress(),
        bridge::dconfUserDatabasePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), home),
        [&databaseWriter](bool doNotDisturb) { databaseWriter.writeDoNotDisturb(doNotDisturb); });
    if (!desktopSwitches) return 1;  // no session bus: nothing to follow
    loop.run();
    return 0;
}
