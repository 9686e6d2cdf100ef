// What each block's program shares: the command line checked, the process made ready to run
// beside its bar, and the loop its block runs on.
//
// probe-bar BAR BLOCK [PID MODULE] starts the block's own program with the same command line,
// so that a block maps only the libraries its state is read with (the sound server's for
// volume, the bus's for power), and the process looks to its bar, ps and pkill as probe-bar.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bar/block_output.h"
#include "bar/names.h"
#include "bar/polybar_ipc.h"
#include "eventloop/eventloop.h"
#include "eventloop/owned_fd.h"
#include "platform/standard_output.h"

namespace bar {

class BlockProgram {
public:
    // Where the block's lines go, and how it follows what reads them.
    struct Destination {
        Bar bar;
        std::optional<PolybarModuleName> polybarModule;  // its text set through polybar's socket
    };

    // Ends the process with the usage on standard error (status 2) unless the command line is
    // `probe-bar BAR BLOCK`, or `probe-bar polybar BLOCK PID MODULE`, with `block` as BLOCK.
    // Otherwise takes the default dispositions of the signals a bar ends its blocks with, closes
    // every descriptor a bar leaked beyond the standard three, and then either holds those three
    // and follows standard output's reader, or, for a polybar module, leaves the module's hook
    // (polybar_ipc.h) and follows the bar's socket.
    BlockProgram(int argc, char** argv, Block block);
    ~BlockProgram();
    BlockProgram(const BlockProgram&) = delete;
    BlockProgram& operator=(const BlockProgram&) = delete;

    eventloop::EventLoop& loop() { return loop_; }
    BlockOutput& output() { return output_; }
    // Runs the loop; returns only when it is stopped.
    int run();

private:
    explicit BlockProgram(Destination destination);
    // `barConnection`: a polybar module's, which its PolybarModule holds.
    BlockProgram(Destination destination, eventloop::OwnedFd barConnection);

    const Destination destination_;
    eventloop::EventLoop& loop_;
    std::optional<platform::OutputReaderWatch> outputReader_;
    std::unique_ptr<PolybarModule> polybarModule_;
    BlockOutput output_;
};

}  // namespace bar
