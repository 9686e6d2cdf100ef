// A block's lines on standard output: each state written in its bar's form, and only when the
// line differs from the one written last.
#pragma once

#include <string>

#include "bar/block_lines.h"
#include "bar/names.h"

namespace bar {

class BlockOutput {
public:
    explicit BlockOutput(Bar bar) : bar_(bar) {}
    void show(const BlockState& state);

private:
    const Bar bar_;
    std::string last_;
};

}  // namespace bar
