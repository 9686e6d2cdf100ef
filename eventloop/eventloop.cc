#include "eventloop/eventloop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <system_error>
#include <vector>

#include "eventloop/process_end.h"

namespace eventloop {

namespace {

constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kTimerTag = 1;

uint32_t epollEventsFor(Readiness readiness) {
    return (has(readiness, Readiness::readable) ? EPOLLIN : 0u) | (has(readiness, Readiness::writable) ? EPOLLOUT : 0u);
}

Readiness readinessOf(uint32_t epollEvents) {
    Readiness ready = Readiness::none;
    if (epollEvents & EPOLLIN) ready |= Readiness::readable;
    if (epollEvents & EPOLLOUT) ready |= Readiness::writable;
    if (epollEvents & EPOLLERR) ready |= Readiness::error;
    if (epollEvents & (EPOLLHUP | EPOLLRDHUP)) ready |= Readiness::hangUp;
    return ready;
}

bool addToEpoll(int epollFd, int fd, uint32_t events, uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// A process without its loops can do nothing at all. The programs make their loops before
// their first line, so this ends them before any output.
[[noreturn]] void cannotMakeLoop() { endCannotRun("cannot set up its event loop"); }

}  // namespace

void Timer::start(Duration delay) {
    stop();
    repeat_ = Duration::zero();
    arm(Clock::now() + delay);
}

void Timer::startRepeating(Duration interval) {
    stop();
    repeat_ = interval;
    arm(Clock::now() + interval);
}

void Timer::arm(Clock::time_point due) {
    armed_ = true;
    key_ = {due, loop_.nextSeq_++};
    loop_.schedule(key_, EventLoop::TimerEntry{nullptr, this});
}

void Timer::stop() {
    if (!armed_) return;
    armed_ = false;
    loop_.removeTimer(key_);
}

FdWatch::~FdWatch() { loop_.removeWatch(id_); }

void FdWatch::setEvents(Readiness readiness) {
    auto it = loop_.watches_.find(id_);
    it->second.readiness = readiness;
    loop_.updateFd(it->second.fd);
}

EventLoop::EventLoop()
    : epollFd_(epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timerFd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      loopThread_(std::this_thread::get_id()) {
    if (!epollFd_ || !wakeFd_ || !timerFd_ || !addToEpoll(epollFd_.get(), wakeFd_.get(), EPOLLIN, kWakeTag) ||
        !addToEpoll(epollFd_.get(), timerFd_.get(), EPOLLIN, kTimerTag))
        cannotMakeLoop();
}

EventLoop::~EventLoop() = default;

bool EventLoop::isLoopThread() const { return std::this_thread::get_id() == loopThread_; }

void EventLoop::stop() {
    post([this] { stopRequested_ = true; });
}

void EventLoop::post(std::function<void()> work) {
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        wasEmpty = queue_.empty();
        queue_.push_back(std::move(work));
    }
    // One wake-up per batch: the drain takes everything queued until it swaps the queue out.
    if (wasEmpty) {
        uint64_t one = 1;
        while (write(wakeFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

void EventLoop::postAfter(Duration delay, std::function<void()> work) {
    schedule({Clock::now() + delay, nextSeq_++}, TimerEntry{std::move(work), nullptr});
}

std::unique_ptr<FdWatch> EventLoop::watchFd(int fd, Readiness readiness, std::function<void(Readiness)> onReady) {
    const uint64_t id = nextWatchId_++;
    auto [entry, fresh] = watchedFds_.try_emplace(fd, WatchedFd{nextFdTag_, false, {}});
    if (fresh) fdsByTag_.emplace(nextFdTag_++, fd);
    entry->second.ids.push_back(id);
    watches_.emplace(id, Watch{fd, readiness, std::move(onReady)});
    if (!updateFd(fd)) {
        removeWatch(id);
        return nullptr;
    }
    return std::unique_ptr<FdWatch>(new FdWatch(*this, id));
}

// Asks the system to watch `fd` for what its watches ask for together. A descriptor that was
// closed and numbered anew behind its watches' back is no longer in the epoll set: it is added
// again.
bool EventLoop::updateFd(int fd) {
    WatchedFd& entry = watchedFds_.at(fd);
    Readiness wanted = Readiness::none;
    for (uint64_t id : entry.ids) wanted |= watches_.at(id).readiness;
    epoll_event ev{};
    ev.events = epollEventsFor(wanted);
    ev.data.u64 = entry.tag;
    if (entry.inEpoll && epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    if (epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    entry.inEpoll = true;
    return true;
}

void EventLoop::removeWatch(uint64_t id) {
    auto watch = watches_.find(id);
    if (watch == watches_.end()) return;
    const int fd = watch->second.fd;
    watches_.erase(watch);
    WatchedFd& entry = watchedFds_.at(fd);
    std::erase(entry.ids, id);
    if (!entry.ids.empty()) {
        updateFd(fd);
        return;
    }
    if (entry.inEpoll) epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, fd, nullptr);
    fdsByTag_.erase(entry.tag);
    watchedFds_.erase(fd);
}

// Tells each watch of the descriptor what it asked for, looked up as it comes: an earlier
// callback may have ended a watch, or every watch of the descriptor.
void EventLoop::dispatchFd(uint64_t tag, Readiness ready) {
    auto fd = fdsByTag_.find(tag);
    if (fd == fdsByTag_.end()) return;
    const std::vector<uint64_t> ids = watchedFds_.at(fd->second).ids;
    for (uint64_t id : ids) {
        auto watch = watches_.find(id);
        if (watch == watches_.end()) continue;
        const Readiness told = ready & (watch->second.readiness | Readiness::error | Readiness::hangUp);
        if (told == Readiness::none) continue;
        auto onReady = watch->second.onReady;  // the callback may destroy its own watch
        onReady(told);
    }
}

void EventLoop::schedule(TimerKey key, TimerEntry entry) {
    timers_.emplace(key, std::move(entry));
    armTimerFd();
}

void EventLoop::removeTimer(const TimerKey& key) {
    timers_.erase(key);
    armTimerFd();
}

// Keeps the timer descriptor set to the earliest deadline, and disarmed when there is none,
// so that an idle loop sleeps without a tick.
void EventLoop::armTimerFd() {
    Clock::time_point next = timers_.empty() ? Clock::time_point::max() : timers_.begin()->first.first;
    if (next == armedFor_) return;
    armedFor_ = next;
    itimerspec spec{};
    if (next != Clock::time_point::max()) {
        // steady_clock is CLOCK_MONOTONIC on Linux, so its epoch is the timer's.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
        if (ns <= 0) ns = 1;  // zero would disarm
        spec.it_value.tv_sec = ns / 1000000000;
        spec.it_value.tv_nsec = ns % 1000000000;
    }
    timerfd_settime(timerFd_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void EventLoop::drainQueue() {
    uint64_t count;
    while (read(wakeFd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        batch.swap(queue_);
    }
    for (auto& work : batch) work();
}

void EventLoop::fireDueTimers() {
    uint64_t expirations;
    while (read(timerFd_.get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    // Only timers due at this moment fire; those that come due while they run wait for the
    // next turn, so that timers scheduling timers cannot starve the rest of the loop.
    const Clock::time_point now = Clock::now();
    armedFor_ = Clock::time_point::max();  // the descriptor has expired and is disarmed
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto node = timers_.extract(timers_.begin());
        TimerEntry& entry = node.mapped();
        if (entry.posted) {
            entry.posted();
            continue;
        }
        Timer* timer = entry.held;
        timer->armed_ = false;
        if (timer->repeat_ != Duration::zero()) {
            // Rearmed first, on the grid of its first deadline; the action may then stop it.
            Clock::time_point next = node.key().first + timer->repeat_;
            while (next <= now) next += timer->repeat_;
            timer->key_ = {next, nextSeq_++};
            timer->armed_ = true;
            timers_.emplace(timer->key_, TimerEntry{nullptr, timer});
        }
        // A copy: the action may destroy the timer that holds it.
        std::function<void()> action = timer->action_;
        action();
    }
    armTimerFd();
}

void EventLoop::run() {
    loopThread_ = std::this_thread::get_id();
    stopRequested_ = false;
    armedFor_ = Clock::time_point::max();
    armTimerFd();
    std::vector<epoll_event> events(16);
    while (!stopRequested_) {
        int n = epoll_wait(epollFd_.get(), events.data(), static_cast<int>(events.size()), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // the loop's own descriptor or buffer is broken: a fault of ours
        }
        for (int i = 0; i < n && !stopRequested_; ++i) {
            uint64_t tag = events[i].data.u64;
            if (tag == kWakeTag) {
                drainQueue();
            } else if (tag == kTimerTag) {
                fireDueTimers();
            } else {
                dispatchFd(tag, readinessOf(events[i].events));
            }
        }
    }
}

EventLoop& mainLoop() {
    static EventLoop* loop = new EventLoop();  // lives until the process ends
    return *loop;
}

EventLoop& globalQueue() {
    static EventLoop* loop = [] {
        auto* created = new EventLoop();
        std::promise<void> running;
        std::future<void> isRunning = running.get_future();
        try {
            std::thread([created, &running] {
                created->post([&running] { running.set_value(); });
                created->run();
            }).detach();
        } catch (const std::system_error&) {
            cannotMakeLoop();
        }
        // Wait until the worker owns the loop, so that later calls see its thread.
        isRunning.wait();
        return created;
    }();
    return *loop;
}

}  // namespace eventloop
