#include <memory>

#include "deskprobe/event_lines.h"
#include "deskprobe/focus_watcher.h"
#include "deskprobe/paths.h"
#include "eventloop/eventloop.h"
#include "platform/home_directory.h"

// Lives until the process ends; nothing is torn down.
std::shared_ptr<FocusWatcher> focusWatcher;

int main() {
    buildPaths(platform::homeDirectory());
    focusWatcher = std::make_shared<FocusWatcher>();
    focusWatcher->start();
    emitReady();
    eventloop::mainLoop().run();
    return 0;
}
