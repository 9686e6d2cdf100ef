// libpulse's main-loop interface served by one of our event loops, so that the sound-server
// connection runs on the thread of that loop with no thread of its own: libpulse's
// descriptors, timers and deferred work become fd watches and held timers of `loop`.
#pragma once

#include "eventloop/eventloop.h"

struct pa_mainloop_api;

namespace platform {

// Lives until the process ends; every call belongs to `loop`'s thread.
pa_mainloop_api* pulseLoopApi(eventloop::EventLoop& loop);

}  // namespace platform
