// probe-bar BAR network: the default route's interface and address, from the kernel's tables.
#include <optional>

#include "bar/block_lines.h"
#include "bar/block_program.h"
#include "bar/default_route.h"
#include "platform/network_path_monitor.h"

// Found by `strings probe-bar-network | grep version`.
[[gnu::used, gnu::retain]] static const char kVersion[] = "probe-bar version " PROBES_VERSION;

int main(int argc, char** argv) {
    bar::BlockProgram program(argc, argv, bar::Block::Network);
    platform::NetworkPathMonitor network;
    network.setUpdateHandler([&program](const platform::NetworkPath& path) {
        program.output().show(bar::networkState(bar::defaultRoute(path)));
    });
    // Started from within the loop, so that its handler runs there without a thread.
    program.loop().post([&] {
        if (!network.start(program.loop())) program.output().show(bar::networkState(std::nullopt));
    });
    return program.run();
}
