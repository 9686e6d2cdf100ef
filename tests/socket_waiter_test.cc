#include "platform/socket_waiter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "tests/run_loop.h"
#include "tests/temp_home.h"

using namespace std::chrono_literals;
using platform::FileIdentity;
using platform::Reconnect;

TEST(SocketWaiter, DecidesWhenToTryAServerAgain) {
    const FileIdentity tried{1, 10, 100}, other{1, 11, 200};
    struct Case {
        const char* behaviour;
        bool canWatch;
        std::optional<FileIdentity> current;
        int shortTries;
        Reconnect next;
    };
    const Case cases[] = {
        {"nothing at the path: wait for it", true, std::nullopt, 0, Reconnect::onChange},
        {"a new socket at the path: at once", true, other, platform::kShortTries, Reconnect::now},
        {"the socket that just failed: again, shortly", true, tried, 0, Reconnect::shortly},
        {"the socket that failed a few times: still shortly", true, tried, platform::kShortTries - 1,
         Reconnect::shortly},
        {"the socket that kept failing: slowly", true, tried, platform::kShortTries, Reconnect::slowly},
        {"a path that cannot be watched: slowly", false, std::nullopt, 0, Reconnect::slowly},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::nextReconnect(c.canWatch, c.current, tried, c.shortTries), c.next) << c.behaviour;
}

TEST(SocketWaiter, CallsBackWhenTheSocketAppearsOrGoesAndOnlyThen) {
    TempHome home;
    const std::string socketPath = home.db() + "/native";
    int calls = 0;
    auto waiter = platform::SocketWaiter::create(socketPath, eventloop::mainLoop(), [&] { ++calls; });
    ASSERT_TRUE(waiter);
    TempHome::write(home.db() + "/pid", "42");
    runMainLoopFor(50ms);
    EXPECT_EQ(calls, 0) << "another file in the folder";

    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    runMainLoopFor(50ms);
    EXPECT_GE(calls, 1) << "the socket made";
    EXPECT_TRUE(platform::identityOf(socketPath).has_value());

    const int before = calls;
    close(server);
    std::filesystem::remove(socketPath);
    runMainLoopFor(50ms);
    EXPECT_GT(calls, before) << "the socket removed";
    EXPECT_FALSE(platform::identityOf(socketPath).has_value());
}
