// probe-bar BAR power: the batteries' charge and state, from UPower's display device.
#include <optional>

#include "bar/block_text.h"
#include "bar/block_program.h"
#include "bar/power_follower.h"

// Found by `strings probe-bar-power | grep version`.
[[gnu::used, gnu::retain]] static const char kVersion[] = "probe-bar version " PROBES_VERSION;

int main(int argc, char** argv) {
    bar::BlockProgram program(argc, argv, bar::Block::power);
    // Before the block: its readings come on the loop, and making it may wait for the bus.
    program.output().showUnlessShown(bar::powerState(std::nullopt));
    bar::PowerFollower power(program.loop(), [&program](const std::optional<bar::PowerReading>& reading) {
        program.output().show(bar::powerState(reading));
    });
    return program.run();
}
