#pragma once

#include "eventloop/eventloop.h"

namespace platform {

// Called first thing in main. A program whose standard output is closed has nobody to write to:
// it ends at once with status 1. Standard input and error, when closed, are opened on /dev/null,
// so that no descriptor of the program's own (its loop's, say) takes their number and receives
// what others mean for them.
void holdStandardDescriptors();

// Ends the process, as a write to a pipe without a reader would, as soon as the reader of
// standard output has gone (the pipe's read end closed, the terminal hung up), without waiting
// for a line to write. Where standard output cannot be watched (a regular file, /dev/null),
// nothing changes.
void endWhenOutputReaderLeaves(eventloop::EventLoop& loop);

}  // namespace platform
