#include "platform/pulse_loop.h"

#include <pulse/mainloop-api.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <memory>
#include <optional>

// libpulse names these types only; a main-loop implementation defines them.
struct pa_io_event {
    pa_mainloop_api* api;
    int fd;
    pa_io_event_cb_t callback;
    void* userdata;
    pa_io_event_destroy_cb_t destroy = nullptr;
    std::unique_ptr<eventloop::FdWatch> watch;
};

struct pa_time_event {
    pa_mainloop_api* api;
    pa_time_event_cb_t callback;
    void* userdata;
    pa_time_event_destroy_cb_t destroy = nullptr;
    timeval due{};
    std::optional<eventloop::Timer> timer;
};

struct pa_defer_event {
    pa_mainloop_api* api;
    pa_defer_event_cb_t callback;
    void* userdata;
    pa_defer_event_destroy_cb_t destroy = nullptr;
    bool enabled = true;
    bool dispatching = false;
    bool freed = false;
    std::optional<eventloop::Timer> timer;
};

namespace platform {

namespace {

// libpulse marks a time as read from the monotonic clock by setting this bit in tv_usec, a
// value no microsecond count reaches.
constexpr suseconds_t kMonotonicTime = static_cast<suseconds_t>(1) << 30;

eventloop::EventLoop* loopOf(pa_mainloop_api* api) { return static_cast<eventloop::EventLoop*>(api->userdata); }

eventloop::Readiness readinessFor(pa_io_event_flags_t flags) {
    using eventloop::Readiness;
    return ((flags & PA_IO_EVENT_INPUT) ? Readiness::readable : Readiness::none) |
           ((flags & PA_IO_EVENT_OUTPUT) ? Readiness::writable : Readiness::none);
}

pa_io_event_flags_t flagsOf(eventloop::Readiness ready) {
    using eventloop::Readiness;
    unsigned flags = 0;
    if (has(ready, Readiness::readable)) flags |= PA_IO_EVENT_INPUT;
    if (has(ready, Readiness::writable)) flags |= PA_IO_EVENT_OUTPUT;
    if (has(ready, Readiness::hangUp)) flags |= PA_IO_EVENT_HANGUP;
    if (has(ready, Readiness::error)) flags |= PA_IO_EVENT_ERROR;
    return static_cast<pa_io_event_flags_t>(flags);
}

// How long from now until `due`, on whichever clock it was read from; zero when it has passed.
eventloop::Duration delayUntil(const timeval& due) {
    pa_usec_t now, then;
    if (due.tv_usec & kMonotonicTime) {
        now = pa_rtclock_now();
        then = static_cast<pa_usec_t>(due.tv_sec) * PA_USEC_PER_SEC + static_cast<pa_usec_t>(due.tv_usec & ~kMonotonicTime);
    } else {
        timeval wall;
        now = pa_timeval_load(pa_gettimeofday(&wall));
        then = pa_timeval_load(&due);
    }
    return then > now ? std::chrono::microseconds(then - now) : eventloop::Duration::zero();
}

pa_io_event* ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t flags, pa_io_event_cb_t callback, void* userdata) {
    auto* event = new pa_io_event{api, fd, callback, userdata, nullptr, nullptr};
    event->watch = loopOf(api)->watchFd(fd, readinessFor(flags), [event](eventloop::Readiness ready) {
        event->callback(event->api, event, event->fd, flagsOf(ready), event->userdata);
    });
    if (!event->watch) {  // cannot be watched: tell libpulse the descriptor failed
        delete event;
        return nullptr;
    }
    return event;
}

void ioEnable(pa_io_event* event, pa_io_event_flags_t flags) { event->watch->setEvents(readinessFor(flags)); }

void ioFree(pa_io_event* event) {
    if (event->destroy) event->destroy(event->api, event, event->userdata);
    delete event;  // also from within its own callback: the loop allows a watch to end itself
}

void ioSetDestroy(pa_io_event* event, pa_io_event_destroy_cb_t destroy) { event->destroy = destroy; }

void timeRestart(pa_time_event* event, const timeval* due) {
    if (!due) {
        event->timer->stop();
        return;
    }
    event->due = *due;
    event->timer->start(delayUntil(*due));
}

pa_time_event* timeNew(pa_mainloop_api* api, const timeval* due, pa_time_event_cb_t callback, void* userdata) {
    auto* event = new pa_time_event{api, callback, userdata, nullptr, {}, std::nullopt};
    event->timer.emplace(*loopOf(api), [event] { event->callback(event->api, event, &event->due, event->userdata); });
    timeRestart(event, due);
    return event;
}

void timeFree(pa_time_event* event) {
    if (event->destroy) event->destroy(event->api, event, event->userdata);
    delete event;  // also from within its own callback: the loop allows a timer to end itself
}

void timeSetDestroy(pa_time_event* event, pa_time_event_destroy_cb_t destroy) { event->destroy = destroy; }

// Deferred work runs once per turn of the loop for as long as it stays enabled.
void deferDispatch(pa_defer_event* event) {
    event->dispatching = true;
    event->callback(event->api, event, event->userdata);
    event->dispatching = false;
    if (event->freed) {
        delete event;
        return;
    }
    if (event->enabled) event->timer->start(eventloop::Duration::zero());
}

void deferEnable(pa_defer_event* event, int enabled) {
    event->enabled = enabled != 0;
    if (event->dispatching) return;  // re-armed, or not, when the dispatch ends
    if (event->enabled)
        event->timer->start(eventloop::Duration::zero());
    else
        event->timer->stop();
}

pa_defer_event* deferNew(pa_mainloop_api* api, pa_defer_event_cb_t callback, void* userdata) {
    auto* event = new pa_defer_event{api, callback, userdata, nullptr, true, false, false, std::nullopt};
    event->timer.emplace(*loopOf(api), [event] { deferDispatch(event); });
    event->timer->start(eventloop::Duration::zero());
    return event;
}

void deferFree(pa_defer_event* event) {
    if (event->destroy) event->destroy(event->api, event, event->userdata);
    if (event->dispatching) {
        event->freed = true;
        return;
    }
    delete event;
}

void deferSetDestroy(pa_defer_event* event, pa_defer_event_destroy_cb_t destroy) { event->destroy = destroy; }

void quit(pa_mainloop_api*, int) {}  // the program's loop runs for good

}  // namespace

pa_mainloop_api* pulseLoopApi(eventloop::EventLoop& loop) {
    return new pa_mainloop_api{&loop,        &ioNew,         &ioEnable,  &ioFree,    &ioSetDestroy,
                               &timeNew,     &timeRestart,   &timeFree,  &timeSetDestroy,
                               &deferNew,    &deferEnable,   &deferFree, &deferSetDestroy,
                               &quit};
}

}  // namespace platform
