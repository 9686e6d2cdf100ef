#include "deskprobe/event_lines.h"
#include "deskprobe/paths.h"
#include "eventloop/eventloop.h"
#include "platform/home_directory.h"

int main() {
    buildPaths(platform::homeDirectory());
    emitReady();
    eventloop::mainLoop().run();
    return 0;
}
