#include "bar/block_output.h"

#include "platform/standard_output.h"

namespace bar {

BlockOutput::BlockOutput(Bar bar) : BlockOutput(bar, platform::writeOutputLine) {}

void BlockOutput::show(const BlockState& state) {
    std::string line = blockLine(bar_, state);
    if (line == last_) return;
    last_ = std::move(line);
    write_(last_);
}

}  // namespace bar
