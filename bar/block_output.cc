/*
 * Turns a state into its bar's line and passes it to the writer only when it differs from the last
 * line.
 */
#include "bar/block_output.h"

namespace bar {

void BlockOutput::show(const BlockState& state) {
    std::string line = blockLine(bar_, state);
    if (line == last_) return;
    last_ = std::move(line);
    write_(last_);
}

void BlockOutput::showUnlessShown(const BlockState& state) {
    if (last_.empty()) show(state);
}

}  // namespace bar
