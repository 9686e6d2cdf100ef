#include <cstdlib>
#include <memory>

#include "bridge/dconf_database.h"
#include "bridge/desktop_switches.h"
#include "bridge/focus_database.h"
#include "eventloop/eventloop.h"
#include "platform/bus_connection.h"
#include "platform/home_directory.h"
#include "platform/standard_output.h"

// Found by `strings focus-bridge | grep version`; the program itself takes no arguments.
[[gnu::used, gnu::retain]] static const char kVersion[] = "focus-bridge version " PROBES_VERSION;

// Live until the process ends; nothing is torn down.
std::unique_ptr<bridge::FocusDatabaseWriter> databaseWriter;
std::unique_ptr<bridge::DesktopSwitches> desktopSwitches;

int main() {
    platform::holdStandardDescriptors(platform::StandardOutput::unused);
    eventloop::EventLoop& loop = eventloop::mainLoop();
    const std::string home = platform::homeDirectory();
    if (home.empty()) return 1;  // no home directory: no database to keep
    databaseWriter = std::make_unique<bridge::FocusDatabaseWriter>(loop, bridge::focusDatabaseDirectory(home));
    desktopSwitches = bridge::DesktopSwitches::create(
        loop, platform::sessionBusAddress(),
        bridge::dconfUserDatabasePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), home),
        [](bool doNotDisturb) { databaseWriter->show(doNotDisturb); });
    if (!desktopSwitches) return 1;  // no session bus: nothing to follow
    loop.run();
    return 0;
}
