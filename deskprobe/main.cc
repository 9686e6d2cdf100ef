#include <memory>

#include "deskprobe/event_lines.h"
#include "deskprobe/focus_watcher.h"
#include "deskprobe/paths.h"
#include "deskprobe/volume_watcher.h"
#include "eventloop/eventloop.h"
#include "platform/home_directory.h"

// Live until the process ends; nothing is torn down.
std::shared_ptr<FocusWatcher> focusWatcher;
std::shared_ptr<VolumeWatcher> volumeWatcher;

int main() {
    buildPaths(platform::homeDirectory());
    focusWatcher = std::make_shared<FocusWatcher>();
    volumeWatcher = std::make_shared<VolumeWatcher>();
    // The volume watcher starts first, so a host reads volume, then focus, then ready.
    volumeWatcher->start();
    focusWatcher->start();
    emitReady();
    eventloop::mainLoop().run();
    return 0;
}
