// What each block's program shares: the command line checked, the process made ready to run
// beside its bar, and the loop its block runs on.
//
// probe-bar BAR BLOCK starts the block's own program with the same command line, so that a
// block maps only the libraries its state is read with (the sound server's for volume, the
// bus's for power), and the process looks to its bar, ps and pkill as probe-bar.
#pragma once

#include "bar/block_output.h"
#include "bar/names.h"
#include "eventloop/eventloop.h"
#include "platform/standard_output.h"

namespace bar {

class BlockProgram {
public:
    // Ends the process with the usage on standard error (status 2) unless the command line is
    // `probe-bar BAR BLOCK` with `block` as BLOCK. Otherwise takes the default dispositions of
    // the signals a bar ends its blocks with, closes every descriptor a bar leaked beyond the
    // standard three, holds those three and follows standard output's reader.
    BlockProgram(int argc, char** argv, Block block);
    BlockProgram(const BlockProgram&) = delete;
    BlockProgram& operator=(const BlockProgram&) = delete;

    eventloop::EventLoop& loop() { return loop_; }
    BlockOutput& output() { return output_; }
    // Runs the loop; returns only when it is stopped.
    int run();

private:
    const Bar bar_;
    eventloop::EventLoop& loop_;
    platform::OutputReaderWatch outputReader_;
    BlockOutput output_;
};

}  // namespace bar
