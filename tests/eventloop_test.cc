/*
 * Exercises the event loop's contract. Work posted from any thread runs on the loop thread in
 * posting order, and delayed work and timers never run before their deadlines. Descriptor watches
 * report readiness separately for each watch. Several tests end a timer or watch from inside its
 * own callback, checking that the loop tolerates its callee being destroyed during dispatch. Every
 * run goes through runWithLimit, so a loop that never stops fails the test instead of hanging it.
 */
#include "eventloop/eventloop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback_port.h"

using namespace std::chrono_literals;
using eventloop::Clock;
using eventloop::EventLoop;
using eventloop::Readiness;

namespace {

// Stops the loop after `limit` in case a test's own stop never comes.
void runWithLimit(EventLoop& loop, eventloop::Duration limit = 5s) {
    // The guard is ordinary delayed work, so it runs only if nothing else stopped the loop within
    // limit.
    loop.postAfter(limit, [&loop] {
        ADD_FAILURE() << "loop still running after the limit";
        loop.stop();
    });
    loop.run();
}

}  // namespace

TEST(EventLoop, WorkPostedFromOtherThreadsRunsOnTheLoopThreadOnceAndInOrder) {
    EventLoop loop;
    constexpr int kThreads = 4, kItems = 2000;
    std::map<int, std::vector<int>> seen;  // touched only on the loop thread
    std::atomic<int> offLoop{0};
    // done needs no atomic: only posted work touches it, and posted work runs on the loop thread.
    int done = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i) {
                loop.post([&, t, i] {
                    if (!loop.isLoopThread()) ++offLoop;
                    seen[t].push_back(i);
                    // The last of the 8000 items stops the loop. Items from different threads
                    // interleave freely, so only the order within each thread is checked below.
                    if (++done == kThreads * kItems) loop.stop();
                });
            }
        });
    }
    // Posters may still be posting while run starts, and posts made before run must still be
    // queued and run.
    runWithLimit(loop);
    // Joined after run returns: the loop stops only once all 8000 items ran, so every poster has
    // finished posting by then.
    for (auto& p : posters) p.join();
    EXPECT_EQ(offLoop.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kItems));
        for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(EventLoop, WorkPostedOnTheLoopRunsAfterWorkQueuedBeforeIt) {
    EventLoop loop;
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        // Posted from inside item 1 while item 2 is already queued, so it lands behind 2, giving
        // the order 1, 2, 3.
        loop.post([&] {
            order.push_back(3);
            loop.stop();
        });
    });
    loop.post([&] { order.push_back(2); });
    runWithLimit(loop);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(EventLoop, DelayedWorkNeverRunsBeforeItsDeadlineAndRunsInDeadlineOrder) {
    EventLoop loop;
    // The two equal 10 ms delays test a tie, which must keep posting order. Sorting by delay gives
    // indices 1 (0 ms), 5 (1 ms), 2 and 4 (10 ms), 3 (20 ms) and 0 (30 ms).
    const std::vector<eventloop::Duration> delays = {30ms, 0ms, 10ms, 20ms, 10ms, 1ms};
    std::vector<std::pair<Clock::time_point, Clock::time_point>> ran;  // deadline, actual
    std::vector<size_t> order;
    for (size_t i = 0; i < delays.size(); ++i) {
        // The deadline is taken just before postAfter computes its own, so the actual run time
        // must be at or after this one.
        Clock::time_point deadline = Clock::now() + delays[i];
        loop.postAfter(delays[i], [&, deadline, i] {
            ran.push_back({deadline, Clock::now()});
            order.push_back(i);
            if (ran.size() == delays.size()) loop.stop();
        });
    }
    runWithLimit(loop);
    ASSERT_EQ(ran.size(), delays.size());
    for (auto& [deadline, actual] : ran) EXPECT_GE(actual, deadline);
    EXPECT_EQ(order, (std::vector<size_t>{1, 5, 2, 4, 3, 0}));
}

TEST(EventLoop, RepeatingTimerFiresOneIntervalAfterItsStartThenEveryIntervalUntilItStopsItself) {
    EventLoop loop;
    constexpr auto kInterval = 40ms;
    std::vector<Clock::time_point> fires;
    // The action captures timer by reference so that it can stop its own timer while firing.
    eventloop::Timer timer(loop, [&] {
        fires.push_back(Clock::now());
        if (fires.size() == 3) {
            timer.stop();
            // Stay a few intervals longer to see that it fires no more.
            loop.postAfter(4 * kInterval, [&] { loop.stop(); });
        }
    });
    const Clock::time_point started = Clock::now();
    // started is read before startRepeating, so fire i may come no earlier than (i+1) intervals
    // after it: 40, 80 and 120 ms.
    timer.startRepeating(kInterval);
    runWithLimit(loop);
    ASSERT_EQ(fires.size(), 3u);
    // A repeating timer reports not armed once its own action has stopped it.
    EXPECT_FALSE(timer.isArmed());
    for (size_t i = 0; i < fires.size(); ++i)
        EXPECT_GE(fires[i], started + static_cast<int>(i + 1) * kInterval) << "fire " << i;
}

TEST(EventLoop, RepeatingTimerStoppedFromOtherWorkOrDestroyedByItsOwnActionNeverFiresAgain) {
    EventLoop loop;
    int stoppedFires = 0, destroyedFires = 0;
    eventloop::Timer stopped(loop, [&] { ++stoppedFires; });
    // Started before run, so its first firing cannot come before the loop runs.
    stopped.startRepeating(20ms);
    std::unique_ptr<eventloop::Timer> destroyed;
    destroyed = std::make_unique<eventloop::Timer>(loop, [&] {
        ++destroyedFires;
        // Destroys the Timer whose action is running; the repeat must not fire again.
        destroyed.reset();
    });
    destroyed->startRepeating(10ms);
    // At 5 ms, before the first 20 ms firing is due, so stopped must never fire.
    loop.postAfter(5ms, [&] { stopped.stop(); });
    loop.postAfter(80ms, [&] { loop.stop(); });
    runWithLimit(loop);
    EXPECT_EQ(stoppedFires, 0);
    // One firing at 10 ms. Had the timer kept repeating, the 80 ms window would hold seven more.
    EXPECT_EQ(destroyedFires, 1);
}

TEST(EventLoop, FdWatchReportsReadinessAndMayEndItselfFromItsCallback) {
    EventLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int calls = 0;
    std::unique_ptr<eventloop::FdWatch> watch;
    watch = loop.watchFd(fds[0], Readiness::readable, [&](Readiness events) {
        ++calls;
        EXPECT_TRUE(has(events, Readiness::readable));
        watch.reset();  // the pipe stays readable: a live watch would be called again
        loop.postAfter(50ms, [&] { loop.stop(); });
    });
    // The write may land before or after run starts; either way the watch must report it.
    std::thread writer([&] { ASSERT_EQ(write(fds[1], "x", 1), 1); });
    runWithLimit(loop);
    writer.join();
    // One call only: the watch was destroyed in its first callback while the byte was still
    // unread.
    EXPECT_EQ(calls, 1);
    close(fds[0]);
    close(fds[1]);
}

TEST(EventLoop, SeveralWatchesOnOneDescriptorEachGetWhatTheyAskedForAndEndingOneLeavesTheOthers) {
    EventLoop loop;
    int fds[2];
    // Nonblocking stream pair, so fds[0] starts writable but has nothing to read.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    std::map<std::string, std::vector<Readiness>> told;
    std::map<std::string, std::unique_ptr<eventloop::FdWatch>> watches;
    auto watch = [&](const std::string& name, Readiness readiness) {
        // Each watch records under its own name, so the map shows which watches were called and
        // with what readiness.
        watches[name] = loop.watchFd(fds[0], readiness, [&, name](Readiness ready) { told[name].push_back(ready); });
        ASSERT_TRUE(watches[name]) << name;
    };
    auto turn = [&] {  // one pass of whatever is ready now
        told.clear();
        // The stop is delayed 20 ms so that every watch on a descriptor that is ready now gets
        // dispatched before the pass ends.
        loop.postAfter(20ms, [&] { loop.stop(); });
        runWithLimit(loop);
    };

    watch("reader", Readiness::readable);
    watch("writer", Readiness::writable);
    watch("second reader", Readiness::readable);
    turn();
    EXPECT_FALSE(told.count("reader")) << "nothing to read yet";
    EXPECT_FALSE(told.count("second reader"));
    ASSERT_TRUE(told.count("writer"));
    // Asking for writability alone, it is told only writable, even though other watches on the
    // same descriptor ask for readability.
    for (Readiness ready : told["writer"]) EXPECT_EQ(ready, Readiness::writable);

    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // With no events the watch stays alive but must not be called, though the socket is still
    // writable.
    watches["writer"]->setEvents(Readiness::none);
    turn();
    EXPECT_FALSE(told.count("writer")) << "asks for nothing now";
    for (const char* name : {"reader", "second reader"}) {
        ASSERT_TRUE(told.count(name)) << name;
        for (Readiness ready : told[name]) EXPECT_EQ(ready, Readiness::readable) << name;
    }

    // Erasing destroys that FdWatch and ends only that watch.
    watches.erase("reader");
    turn();
    EXPECT_FALSE(told.count("reader"));
    EXPECT_TRUE(told.count("second reader")) << "ending one watch leaves the others";

    // A watch that ends another watch of the same descriptor from its callback: the other is
    // not called afterwards within the same pass.
    watches["second reader"] = loop.watchFd(fds[0], Readiness::readable, [&](Readiness) {
        told["second reader"].push_back(Readiness::readable);
        // Destroys the third reader's watch from inside another watch's callback on the same
        // descriptor.
        watches.erase("third reader");
    });
    watch("third reader", Readiness::readable);
    turn();
    EXPECT_TRUE(told.count("second reader"));
    EXPECT_FALSE(told.count("third reader"));

    watches.clear();
    // Closing the peer makes fds[0] hang up. The byte written earlier is still unread, so the
    // descriptor is readable as well.
    close(fds[1]);
    watch("after the peer left", Readiness::readable);
    turn();
    ASSERT_TRUE(told.count("after the peer left"));
    // The watch asked only for readability, yet hangUp appears in its first report.
    EXPECT_TRUE(has(told["after the peer left"].front(), Readiness::hangUp)) << "hang-up is told, asked or not";
    watches.clear();
    close(fds[0]);
}

// Readiness is a type of its own: a bare bit mask, such as a system's constant for one kind of
// readiness, is none, and is refused wherever the loop asks for readiness.
template <typename Bits>
concept TakenAsReadiness = requires(EventLoop& loop, eventloop::FdWatch& watch, Bits bits) {
    // The concept holds only if both calls compile with Bits as the readiness argument.
    loop.watchFd(0, bits, [](auto) {});
    watch.setEvents(bits);
};
static_assert(TakenAsReadiness<Readiness>);
// Raw integer masks must not convert implicitly to Readiness.
static_assert(!TakenAsReadiness<uint32_t> && !TakenAsReadiness<int>, "a bit mask is no readiness");
// has is usable at compile time and reports whether a combined set includes a given kind.
static_assert(has(Readiness::readable | Readiness::hangUp, Readiness::hangUp));
static_assert(!has(Readiness::readable | Readiness::error, Readiness::writable));
static_assert(!has(Readiness::none, Readiness::readable));

// A connection whose opening a listener dropped, its queue being full, is pending until the
// opening is sent again; a watch for writability hears when it is accepted then.
TEST(EventLoop, AWatchForWritabilityHearsAConnectionAcceptedLater) {
    EventLoop loop;
    LoopbackPort listener(0);
    const int queued = listener.connectWithoutWaiting();
    pollfd answered{queued, POLLOUT, 0};
    // Writable within a second means the first connection completed and filled the listener's
    // queue.
    ASSERT_EQ(poll(&answered, 1, 1000), 1) << "the first fills the queue";
    const int pending = listener.connectWithoutWaiting();
    answered.fd = pending;
    // A zero-timeout poll finding nothing writable shows the second connection is still pending.
    ASSERT_EQ(poll(&answered, 1, 0), 0) << "the second is pending";

    std::vector<Readiness> told;
    std::unique_ptr<eventloop::FdWatch> watch;
    watch = loop.watchFd(pending, Readiness::writable, [&](Readiness ready) {
        told.push_back(ready);
        watch.reset();  // it stays writable
        loop.stop();
    });
    ASSERT_TRUE(watch);
    // Accepting and closing the queued connection makes room. The pending one becomes writable
    // only once the listener takes its opening when it is sent again.
    close(accept(listener.fd, nullptr, nullptr));  // room for the pending one
    runWithLimit(loop);
    EXPECT_EQ(told, std::vector<Readiness>{Readiness::writable});
    int error = -1;
    socklen_t errorLength = sizeof error;
    // SO_ERROR of 0 tells an accepted connection from a refused one, since a failed connect also
    // reports writable.
    EXPECT_EQ(getsockopt(pending, SOL_SOCKET, SO_ERROR, &error, &errorLength), 0);
    EXPECT_EQ(error, 0) << "accepted";
    close(pending);
    close(queued);
}

TEST(EventLoop, GlobalQueueWorkNeverRunsOnTheCallingThread) {
    std::promise<std::thread::id> ranOn;
    std::promise<bool> onQueueThread;
    // No run call here, so the global queue must drive its own thread.
    eventloop::globalQueue().post([&] {
        ranOn.set_value(std::this_thread::get_id());
        onQueueThread.set_value(eventloop::globalQueue().isLoopThread());
    });
    auto id = ranOn.get_future();
    // Bounded wait: a queue that never runs the work fails after 5 s instead of blocking forever
    // on get.
    ASSERT_EQ(id.wait_for(5s), std::future_status::ready);
    EXPECT_NE(id.get(), std::this_thread::get_id());
    EXPECT_TRUE(onQueueThread.get_future().get());
    // Asked from the test thread, so it must be false here while it was true inside the work.
    EXPECT_FALSE(eventloop::globalQueue().isLoopThread());
}

TEST(EventLoop, AHeldTimerFiresOnceAtItsLatestStartAndNeverAfterStopOrDestruction) {
    EventLoop loop;
    std::vector<std::string> fired;
    const Clock::time_point begin = Clock::now();
    Clock::time_point againFiredAt{};
    eventloop::Timer once(loop, [&] { fired.push_back("once"); });
    eventloop::Timer again(loop, [&] {
        fired.push_back("again");
        againFiredAt = Clock::now();
    });
    eventloop::Timer stopped(loop, [&] { fired.push_back("stopped"); });
    auto destroyed = std::make_unique<eventloop::Timer>(loop, [&] { fired.push_back("destroyed"); });
    once.start(10ms);
    again.start(10ms);
    stopped.start(10ms);
    destroyed->start(10ms);
    // Restarting an armed timer replaces its deadline: re-armed at 5 ms for 30 ms, it must skip
    // the 10 ms firing and fire once, at 35 ms or later.
    loop.postAfter(5ms, [&] { again.start(30ms); });  // re-armed from now: due at about 35 ms
    // Stopped and destroyed before run, so their 10 ms firings never come.
    stopped.stop();
    destroyed.reset();
    EXPECT_TRUE(once.isArmed());
    EXPECT_FALSE(stopped.isArmed());
    loop.postAfter(100ms, [&] { loop.stop(); });
    runWithLimit(loop);
    // once comes first because its 10 ms deadline precedes again's deadline of about 35 ms.
    EXPECT_EQ(fired, (std::vector<std::string>{"once", "again"}));
    EXPECT_GE(againFiredAt - begin, 35ms);
    EXPECT_FALSE(once.isArmed());
}

TEST(EventLoop, AHeldTimerMayRestartOrDestroyItselfFromItsAction) {
    EventLoop loop;
    int restarts = 0;
    std::unique_ptr<eventloop::Timer> selfDestroying;
    eventloop::Timer restarting(loop, [&] {
        // Restarting from the action re-arms the timer: the first start plus two restarts make
        // three firings.
        if (++restarts < 3) restarting.start(1ms);
    });
    // Resetting the pointer destroys the timer whose action is running.
    selfDestroying = std::make_unique<eventloop::Timer>(loop, [&] { selfDestroying.reset(); });
    restarting.start(1ms);
    selfDestroying->start(1ms);
    loop.postAfter(50ms, [&] { loop.stop(); });
    runWithLimit(loop);
    EXPECT_EQ(restarts, 3);
    // The action ran and destroyed its own timer.
    EXPECT_EQ(selfDestroying, nullptr);
}
