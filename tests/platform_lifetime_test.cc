// Each platform object destroyed right after its start, before the loop has run the work the
// start scheduled: nothing of it may run afterwards (AddressSanitizer would see it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <filesystem>

#include "platform/file_event_stream.h"
#include "platform/network_path_monitor.h"
#include "platform/power_source_notifier.h"
#include "tests/run_loop.h"
#include "tests/temp_home.h"

using namespace std::chrono_literals;

namespace {

// Shared by all three tests and reset at each start; a callback that fires after its object is
// gone raises it above 0.
int calls = 0;
void count(platform::FileEventStream&, void*, const std::set<std::string>&) { ++calls; }
void countPower(void*) { ++calls; }

// A bus daemon of our own that stands in for the system bus while it lives.
class PrivateBus {
public:
    // Starts dbus-daemon with stdout on a pipe, reads the address it prints up to the first
    // newline, and points DBUS_SYSTEM_BUS_ADDRESS at it. up() stays false if the pipe fails or no
    // address is read.
    PrivateBus() {
        int out[2];
        if (pipe(out) != 0) return;
        daemon_ = fork();
        if (daemon_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        // Closing the parent's write end lets read() return 0 when the child exits without
        // printing, instead of blocking.
        close(out[1]);
        std::string address;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') address += c;
        close(out[0]);
        if (address.empty()) return;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        up_ = true;
    }
    // Only a positive pid is signalled and reaped.
    ~PrivateBus() {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
    }
    bool up() const { return up_; }

private:
    pid_t daemon_ = -1;
    bool up_ = false;
};

}  // namespace

TEST(PlatformLifetime, AFileEventStreamDestroyedRightAfterItsStartRunsNothing) {
    TempHome home;
    calls = 0;
    auto stream = platform::FileEventStream::create(home.db(), &count, nullptr, 10ms);
    stream->setQueue(eventloop::mainLoop());
    ASSERT_TRUE(stream->start());
    // The write and the rename both happen before reset, so the work they cause is still pending
    // when the stream is destroyed.
    TempHome::write(home.db() + "/Assertions.json", "{}");
    std::filesystem::rename(home.path() + "/Library", home.path() + "/Moved");  // a re-placement too
    stream.reset();
    // 100 ms is well past the stream's 10 ms delay, so delayed work would have had time to run.
    runMainLoopFor(100ms);
    EXPECT_EQ(calls, 0);
}

TEST(PlatformLifetime, ANetworkPathMonitorDestroyedRightAfterItsStartRunsNothing) {
    calls = 0;
    auto monitor = std::make_unique<platform::NetworkPathMonitor>();
    monitor->setUpdateHandler([](const platform::NetworkPath&) { ++calls; });
    ASSERT_TRUE(monitor->start(eventloop::mainLoop()));
    monitor.reset();
    runMainLoopFor(100ms);
    EXPECT_EQ(calls, 0);
}

TEST(PlatformLifetime, APowerSourceNotifierDestroyedRightAfterItsStartRunsNothing) {
    // The notifier needs a system bus; the private daemon stands in for it for as long as the test
    // runs.
    PrivateBus bus;
    ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
    calls = 0;
    auto notifier = platform::PowerSourceNotifier::create(eventloop::mainLoop(), &countPower, nullptr);
    ASSERT_TRUE(notifier);
    notifier.reset();
    runMainLoopFor(100ms);
    EXPECT_EQ(calls, 0);
}
