// The event loop the programs run on: a queue of work, timers, delayed work and file
// descriptor watches, all delivered one at a time on the thread that runs the loop.
//
// Two loops exist per process: mainLoop(), run by the main thread for good, and
// globalQueue(), run by one worker thread that starts on first use. post() may be called
// from any thread; every other operation belongs to the loop's own thread (or to the main
// thread before mainLoop() runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "eventloop/owned_fd.h"

namespace eventloop {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

class EventLoop;

// What a descriptor is watched for, and what its callback is told is ready: a set of these,
// combined with | and looked into with has(). Error and hang-up are always reported, asked for
// or not. A type of its own, so that no other bit mask (a system's constant, say) passes for it.
enum class Readiness : uint32_t {
    none = 0,
    readable = 1u << 0,
    writable = 1u << 1,
    error = 1u << 2,
    hangUp = 1u << 3,
};

constexpr Readiness operator|(Readiness a, Readiness b) {
    return static_cast<Readiness>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr Readiness operator&(Readiness a, Readiness b) {
    return static_cast<Readiness>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}
constexpr Readiness& operator|=(Readiness& a, Readiness b) { return a = a | b; }
// Whether `set` holds any of `wanted`.
constexpr bool has(Readiness set, Readiness wanted) { return (set & wanted) != Readiness::none; }

// A timer held by its owner. start() arms it to fire once, `delay` from now (re-arming it from
// now when it is already armed, which suits a settle window); startRepeating() arms it to fire
// one interval from now and then every interval, on that grid, skipping fires the loop was too
// busy to make, until it is stopped. stop() disarms it, and destroying it disarms it, so its
// action never runs for an owner that is gone. The action may restart, stop or destroy its own
// timer. Belongs to the loop's thread.
class Timer {
public:
    Timer(EventLoop& loop, std::function<void()> action) : loop_(loop), action_(std::move(action)) {}
    ~Timer() { stop(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    void start(Duration delay);
    void startRepeating(Duration interval);
    void stop();
    bool isArmed() const { return armed_; }

private:
    friend class EventLoop;
    void arm(Clock::time_point due);
    EventLoop& loop_;
    std::function<void()> action_;
    bool armed_ = false;
    Duration repeat_{};  // zero: fires once
    std::pair<Clock::time_point, uint64_t> key_;
};

// Watches one descriptor while it lives; destroying it ends the watch, also from within its
// own callback. A descriptor may have several watches, each told only of the readiness it asked
// for (and of error and hang-up); ending one leaves the others.
class FdWatch {
public:
    ~FdWatch();
    FdWatch(const FdWatch&) = delete;
    FdWatch& operator=(const FdWatch&) = delete;
    // Changes what the descriptor is watched for.
    void setEvents(Readiness readiness);

private:
    friend class EventLoop;
    FdWatch(EventLoop& loop, uint64_t id) : loop_(loop), id_(id) {}
    EventLoop& loop_;
    uint64_t id_;
};

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs work as it becomes due until stop() is called. Sleeps while nothing is due.
    void run();
    // Makes run() return after the piece of work in progress. Any thread.
    void stop();
    // True on the thread inside run().
    bool isLoopThread() const;

    // Queues work to run once, after all work queued before it. Any thread.
    void post(std::function<void()> work);
    // Runs work once, no earlier than `delay` from now. It cannot be called off: work that
    // belongs to an owner who may be gone by then wants a Timer.
    void postAfter(Duration delay, std::function<void()> work);
    // Calls `onReady` with what is ready whenever `fd` is ready for what `readiness` asks;
    // nothing when the system refuses to watch it.
    std::unique_ptr<FdWatch> watchFd(int fd, Readiness readiness, std::function<void(Readiness)> onReady);

private:
    friend class Timer;
    friend class FdWatch;
    using TimerKey = std::pair<Clock::time_point, uint64_t>;
    struct TimerEntry {  // one of the two
        std::function<void()> posted;
        Timer* held = nullptr;
    };

    void drainQueue();
    void fireDueTimers();
    void armTimerFd();
    void schedule(TimerKey key, TimerEntry entry);
    void removeTimer(const TimerKey& key);
    struct Watch {
        int fd;
        Readiness readiness;
        std::function<void(Readiness)> onReady;
    };
    // What the system watches a descriptor for: everything its watches ask for together.
    struct WatchedFd {
        uint64_t tag;               // names this descriptor in the system's reports
        bool inEpoll;
        std::vector<uint64_t> ids;  // its watches, in the order they were made
    };
    bool updateFd(int fd);
    void removeWatch(uint64_t id);
    void dispatchFd(uint64_t tag, Readiness ready);

    OwnedFd epollFd_;
    OwnedFd wakeFd_;
    OwnedFd timerFd_;
    bool stopRequested_ = false;
    std::thread::id loopThread_;

    std::mutex queueMutex_;
    std::deque<std::function<void()>> queue_;

    uint64_t nextSeq_ = 0;
    std::map<TimerKey, TimerEntry> timers_;
    Clock::time_point armedFor_ = Clock::time_point::max();

    uint64_t nextWatchId_ = 1;
    uint64_t nextFdTag_ = 2;  // 0 and 1 tag the wake and timer descriptors
    std::unordered_map<uint64_t, Watch> watches_;     // by watch id
    std::unordered_map<int, WatchedFd> watchedFds_;    // by descriptor
    std::unordered_map<uint64_t, int> fdsByTag_;
};

// The loop of the main thread. A process whose loop cannot be made (no descriptors left, say)
// ends at once with status 1, so programs make it before they write anything.
EventLoop& mainLoop();

// A loop on a worker thread of its own, started on first use; its work never runs on the
// main thread. Ends the process as mainLoop() does when it cannot be made.
EventLoop& globalQueue();

}  // namespace eventloop
