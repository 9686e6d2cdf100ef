// A block's lines: each state written in its bar's form, and only when the line differs from the
// one written last. They go to standard output, or to the writer given.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bar/block_lines.h"
#include "bar/names.h"

namespace bar {

class BlockOutput {
public:
    using Writer = std::function<void(std::string_view line)>;
    explicit BlockOutput(Bar bar);
    BlockOutput(Bar bar, Writer write) : bar_(bar), write_(std::move(write)) {}
    void show(const BlockState& state);

private:
    const Bar bar_;
    const Writer write_;
    std::string last_;
};

}  // namespace bar
