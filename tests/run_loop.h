// Runs the main loop for a while in a test.
#pragma once

#include "eventloop/eventloop.h"

// Runs the main loop for `duration`, then returns.
inline void runMainLoopFor(eventloop::Duration duration) {
    eventloop::mainLoop().postAfter(duration, [] { eventloop::mainLoop().stop(); });
    eventloop::mainLoop().run();
}
