#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "bridge/dconf_database.h"
#include "bridge/desktop_switches.h"
#include "bridge/focus_database.h"
#include "eventloop/eventloop.h"
#include "platform/bus_connection.h"
#include "platform/home_directory.h"

namespace {

// This program writes nothing on standard output or error, so neither may the libraries it
// runs (the bus library may report its troubles there): both are held by /dev/null, and so is
// standard input when it is closed, so that no descriptor of the program's own (a database file
// being written, say) takes one of their numbers and receives what others mean for them.
void quietStandardDescriptors() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fd == STDIN_FILENO && fcntl(fd, F_GETFD) >= 0) continue;
        // open() takes the lowest free number: this one when it is closed.
        int devNull = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (devNull < 0) std::_Exit(EXIT_FAILURE);
        if (devNull != fd) {
            dup2(devNull, fd);
            close(devNull);
        }
    }
}

}  // namespace

// Found by `strings focus-bridge | grep version`; the program itself takes no arguments.
[[gnu::used, gnu::retain]] static const char kVersion[] = "focus-bridge version " PROBES_VERSION;

// Live until the process ends; nothing is torn down.
std::unique_ptr<bridge::FocusDatabaseWriter> databaseWriter;
std::unique_ptr<bridge::DesktopSwitches> desktopSwitches;

int main() {
    quietStandardDescriptors();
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
