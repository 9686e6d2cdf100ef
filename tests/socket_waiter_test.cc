#include "platform/socket_waiter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "tests/run_loop.h"
#include "tests/temp_home.h"

using namespace std::chrono_literals;
using platform::FileIdentity;
using platform::PathState;
using platform::Reconnect;

TEST(SocketWaiter, DecidesWhenToTryAServerAgain) {
    const FileIdentity tried{1, 10, 100}, other{1, 11, 200};
    const PathState nothing{std::nullopt, std::nullopt}, gone{std::nullopt, tried}, refusing{tried, tried},
        fresh{other, tried}, appeared{other, std::nullopt};
    struct Case {
        const char* behaviour;
        bool canWatchAll;
        std::vector<PathState> paths;
        int shortTries;
        Reconnect next;
    };
    const int spent = platform::kShortTries;
    const Case cases[] = {
        {"nothing at any path: wait for a change", true, {nothing, gone}, 0, Reconnect::onChange},
        {"a new socket at one path: at once", true, {nothing, fresh}, spent, Reconnect::now},
        {"a socket where there was none: at once", true, {appeared}, spent, Reconnect::now},
        {"a new socket, though another place cannot be watched: at once", false, {appeared}, 0, Reconnect::now},
        {"the socket that just failed: again, shortly", true, {refusing, nothing}, 0, Reconnect::shortly},
        {"the socket that failed a few times: still shortly", true, {refusing}, spent - 1, Reconnect::shortly},
        {"a socket that kept refusing: only once it is replaced", true, {refusing, nothing}, spent,
         Reconnect::onChange},
        {"a socket that kept refusing, and a place no watch can follow: slowly", false, {refusing}, spent,
         Reconnect::slowly},
        {"only places that cannot be watched (a network address): slowly", false, {}, 0, Reconnect::slowly},
        {"a path whose folder cannot be watched: slowly", false, {nothing}, 0, Reconnect::slowly},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::nextReconnect(c.canWatchAll, c.paths, c.shortTries), c.next) << c.behaviour;
}

TEST(SocketWaiter, FollowsEveryLinkOnTheWayToTheSocketAndStopsAtALoop) {
    TempHome home;
    namespace fs = std::filesystem;
    const std::string root = home.db();
    fs::create_directories(root + "/real/pulse");
    fs::create_symlink("real", root + "/runtime");                      // a folder link, relative
    fs::create_symlink(root + "/elsewhere/native", root + "/real/pulse/native");  // a dangling socket link
    fs::create_symlink("loop", root + "/loop");
    struct Case {
        const char* behaviour;
        std::string path;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no link: the path alone", root + "/real/none", {root + "/real/none"}},
        {"a missing folder: the path alone", root + "/missing/native", {root + "/missing/native"}},
        {"a folder link, then a socket link whose target is missing",
         root + "/runtime/pulse/native",
         {root + "/runtime/pulse/native", root + "/real/pulse/native", root + "/elsewhere/native"}},
        {"a link to itself: followed once", root + "/loop/native", {root + "/loop/native"}},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::pathsBehind(c.path), c.expected) << c.behaviour;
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

namespace {

// A TCP socket on the loopback address at a port of the kernel's choosing; listening when
// `backlog` is given, else only bound, so that connections to it are refused.
struct LoopbackPort {
    explicit LoopbackPort(std::optional<int> backlog) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        if (backlog) {
            EXPECT_EQ(listen(fd, *backlog), 0);
        }
    }
    ~LoopbackPort() { close(fd); }
    platform::NetworkAddress address() const { return {"127.0.0.1", port}; }
    int fd;
    uint16_t port;
};

std::string knocked(const platform::NetworkAddress& address) {
    int fd = -1;
    const platform::Knock knock = platform::knockAt(address, fd);
    EXPECT_EQ(fd >= 0, knock == platform::Knock::pending) << "a socket is handed back only while pending";
    if (fd >= 0) close(fd);
    switch (knock) {
        case platform::Knock::refused: return "refused";
        case platform::Knock::accepted: return "accepted";
        case platform::Knock::pending: return "pending";
    }
    return "?";
}

}  // namespace

// A knock learns without a client library whether a server listens at a numeric address.
TEST(SocketWaiter, KnocksAtANetworkAddress) {
    LoopbackPort refusing(std::nullopt), listening(5);
    EXPECT_EQ(knocked(refusing.address()), "refused");
    EXPECT_EQ(knocked(listening.address()), "accepted");

    // A listener whose queue of connections is full drops the next one's opening: the knock is
    // pending until the opening is sent again (after about a second), and its socket is then
    // writable with the answer.
    for (const bool room : {true, false}) {
        auto full = std::make_unique<LoopbackPort>(0);
        EXPECT_EQ(knocked(full->address()), "accepted") << "fills the queue of one";
        int fd = -1;
        ASSERT_EQ(platform::knockAt(full->address(), fd), platform::Knock::pending);
        if (room) close(accept(full->fd, nullptr, nullptr));
        else full.reset();  // nobody listens any more: the next opening is refused
        pollfd writable{fd, POLLOUT, 0};
        ASSERT_EQ(poll(&writable, 1, 5000), 1);
        EXPECT_EQ(platform::knockAccepted(fd), room);
        close(fd);
    }
}
