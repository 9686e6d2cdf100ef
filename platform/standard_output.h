// The standard descriptors of a program, the one place that sets them up: what it checks and
// holds at start, how a line leaves it, and its end when the reader of its lines has gone.
#pragma once

#include <memory>
#include <string_view>

#include "eventloop/eventloop.h"

namespace platform {

// What a program does with its standard output.
enum class StandardOutput {
    lines,   // writes its lines there: a program with nobody to write to ends at once
    unused,  // writes nothing there: it is held by /dev/null
};

// What a program does with its standard error.
enum class StandardError {
    unused,    // writes nothing there: it is held by /dev/null
    messages,  // says there, in a line, why it waits or ends
};

// Called first thing in main. With StandardOutput::lines, a standard output that is closed, or
// open but not for writing, ends the process at once with status 1. Standard error is held by
// /dev/null unless the program has messages for it, so that the libraries the programs run
// write nothing there either; standard input and standard error, when closed, are opened on
// /dev/null; so no descriptor of the program's own (its loop's, a file being written) takes one
// of their numbers and receives what others mean for them.
void holdStandardDescriptors(StandardOutput output, StandardError error = StandardError::unused);

// For a process that has left whoever started it (a session of its own): /dev/null in place of
// all three, so that it holds none of the pipes or the terminal it was given.
void leaveStandardDescriptors();

// Writes `line` whole to standard output, in one write when the system takes it so. When the
// reader has gone, ends the process as SIGPIPE does (also when SIGPIPE is ignored). When the
// line cannot be written for any other reason (a full disk when the output is a file, say),
// ends the process with status 1: a line lost without a word would leave the reader believing
// a state that is no longer so. Any thread.
void writeOutputLine(std::string_view line);

// While it lives, ends the process, as a write to a pipe without a reader would, as soon as the
// reader of standard output has gone (the pipe's read end closed, the terminal hung up),
// without waiting for a line to write. Where standard output cannot be watched (a regular
// file, /dev/null), it does nothing.
class OutputReaderWatch {
public:
    explicit OutputReaderWatch(eventloop::EventLoop& loop);

private:
    std::unique_ptr<eventloop::FdWatch> watch_;
};

}  // namespace platform
