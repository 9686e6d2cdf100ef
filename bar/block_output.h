// A block's lines: each state written in its bar's form, and only when the line differs from the
// one written last, to the writer given (standard output's, or a polybar module's).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bar/block_text.h"
#include "bar/names.h"

namespace bar {

class BlockOutput {
public:
    using Writer = std::function<void(std::string_view line)>;
    BlockOutput(Bar bar, Writer write) : bar_(bar), write_(std::move(write)) {}
    void show(const BlockState& state);
    // Shows `state` unless a state has been shown: a block's state while its service has had
    // nothing to say, shown as soon as the block knows that nothing is coming at once.
    void showUnlessShown(const BlockState& state);

private:
    const Bar bar_;
    const Writer write_;
    std::string last_;
};

}  // namespace bar
