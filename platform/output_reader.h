#pragma once

#include "eventloop/eventloop.h"

namespace platform {

// Ends the process, as a write to a pipe without a reader would, as soon as the reader of
// standard output has gone (the pipe's read end closed, the terminal hung up), without waiting
// for a line to write. Where standard output cannot be watched (a regular file, /dev/null),
// nothing changes.
void endWhenOutputReaderLeaves(eventloop::EventLoop& loop);

}  // namespace platform
