// probe-bar BAR network: the default route's interface and address, from the kernel's tables.
#include <optional>

#include "bar/block_text.h"
#include "bar/block_program.h"
#include "bar/default_route.h"
#include "platform/network_path_monitor.h"

// Found by `strings probe-bar-network | grep version`.
[[gnu::used, gnu::retain]] static const char kVersion[] = "probe-bar version " PROBES_VERSION;

int main(int argc, char** argv) {
    bar::BlockProgram program(argc, argv, bar::Block::network);
    // On the block's own loop, where linkprobe's monitor runs on the global queue's thread: the
    // block shows each path where it reads it, and a second thread would only cost it memory.
    platform::NetworkPathMonitor network;
    network.setUpdateHandler([&program](const platform::NetworkPath& path) {
        program.output().show(bar::networkState(bar::defaultRoute(path)));
    });
    // The first path comes on the loop's first turn; "offline", a path's state as well, shown
    // before it would flash on a machine that is online.
    if (!network.start(program.loop())) program.output().showUnlessShown(bar::networkState(std::nullopt));
    return program.run();
}
