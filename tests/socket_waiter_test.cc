#include "platform/socket_waiter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "tests/inotify_watches.h"
#include "tests/loopback_port.h"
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
    auto waiter = platform::SocketWaiter::create(eventloop::mainLoop(), [&] { ++calls; });
    ASSERT_TRUE(waiter);
    ASSERT_TRUE(waiter->waitAt({socketPath}).empty());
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

platform::NetworkAddress addressOf(const LoopbackPort& port) { return {"127.0.0.1", port.port}; }

std::string knocked(const platform::NetworkAddress& address) {
    const platform::KnockAnswer answer = platform::knockAt(address);
    EXPECT_EQ(bool(answer.connecting), answer.knock == platform::Knock::pending)
        << "a socket is handed back only while pending";
    switch (answer.knock) {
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
    EXPECT_EQ(knocked(addressOf(refusing)), "refused");
    EXPECT_EQ(knocked(addressOf(listening)), "accepted");

    // A listener whose queue of connections is full drops the next one's opening: the knock is
    // pending until the opening is sent again (after about a second), and its socket is then
    // writable with the answer.
    for (const bool room : {true, false}) {
        auto full = std::make_unique<LoopbackPort>(0);
        EXPECT_EQ(knocked(addressOf(*full)), "accepted") << "fills the queue of one";
        const platform::KnockAnswer pending = platform::knockAt(addressOf(*full));
        ASSERT_EQ(pending.knock, platform::Knock::pending);
        const int fd = pending.connecting.get();
        if (room) close(accept(full->fd, nullptr, nullptr));
        else full.reset();  // nobody listens any more: the next opening is refused
        pollfd writable{fd, POLLOUT, 0};
        ASSERT_EQ(poll(&writable, 1, 5000), 1);
        EXPECT_EQ(platform::knockAccepted(fd), room);
    }
}

namespace {

// Whether a connection of this process to `port` on the loopback address has sent its opening
// and waits for the answer (SYN_SENT, as /proc/net/tcp numbers the states).
bool connectionPendingTo(uint16_t port) {
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        if (peer == remote && state == "02") return true;
    }
    return false;
}

}  // namespace

// The slow timer knocks at a network address. A knock left pending, since the listener's queue
// is full, and accepted a second later, when the opening is sent again, brings the next try at
// once: not only the slow try after it, five seconds after the knock.
TEST(ServerWait, AKnockAcceptedLaterBringsTheNextTryAtOnce) {
    LoopbackPort full(0);
    ASSERT_EQ(knocked(addressOf(full)), "accepted") << "fills the queue of one";
    eventloop::EventLoop& loop = eventloop::mainLoop();
    std::optional<eventloop::Clock::time_point> roomMadeAt, triedAt;
    std::unique_ptr<platform::ServerWait> wait;
    wait = std::make_unique<platform::ServerWait>(platform::ServerPlaces{{}, false, {addressOf(full)}}, loop, [&] {
        triedAt = eventloop::Clock::now();
        wait->attempting();
        loop.stop();
    });
    wait->attempting();
    wait->failed();
    eventloop::Timer lookForTheKnock(loop, [&] {
        if (!connectionPendingTo(full.port)) return;
        close(accept(full.fd, nullptr, nullptr));
        roomMadeAt = eventloop::Clock::now();
        lookForTheKnock.stop();
    });
    lookForTheKnock.startRepeating(10ms);
    eventloop::Timer limit(loop, [&] { loop.stop(); });
    limit.start(14s);
    loop.run();
    lookForTheKnock.stop();
    ASSERT_TRUE(roomMadeAt) << "the slow timer knocked, and the knock was left pending";
    ASSERT_TRUE(triedAt) << "tried again";
    EXPECT_LT(*triedAt - *roomMadeAt, 3s) << "when the knock was accepted, well before the next slow try";
}

// A wait at many socket paths holds one watch instance, which its slow tries keep and a
// connection gives back; its watches are on the folders of the first kMostWatchedPaths paths,
// and the slow timer stands in for the rest.
TEST(ServerWait, WaitsAtManyPathsThroughOneWatchInstanceAndCapsWhatItWatches) {
    TempHome home;
    platform::ServerPlaces places;
    std::vector<uint64_t> folderInodes;
    for (int i = 0; i < 300; ++i) {
        const std::string folder = home.db() + "/server-" + std::to_string(i);
        std::filesystem::create_directory(folder);
        folderInodes.push_back(inodeOf(folder));
        places.socketPaths.push_back(folder + "/native");
    }
    const size_t instancesBefore = inotifyInstances().size();
    int tries = 0;
    std::unique_ptr<platform::ServerWait> wait;
    wait = std::make_unique<platform::ServerWait>(places, eventloop::mainLoop(), [&] {
        ++tries;
        wait->attempting();  // as an owner whose connection is made at once, from within the watch's call
        wait->connected();
    });
    auto watchedFolders = [&] {
        std::set<uint64_t> watched;
        for (const InotifyWatch& watch : inotifyWatches()) watched.insert(watch.inode);
        std::vector<size_t> folders;
        for (size_t i = 0; i < folderInodes.size(); ++i)
            if (watched.count(folderInodes[i])) folders.push_back(i);
        return folders;
    };
    std::vector<size_t> firstFolders(platform::kMostWatchedPaths);
    std::iota(firstFolders.begin(), firstFolders.end(), 0);

    // Each slow try is an attempt that fails.
    for (int attempt = 0; attempt < 3; ++attempt) {
        wait->attempting();
        wait->failed();
        EXPECT_EQ(inotifyInstances().size(), instancesBefore + 1) << "attempt " << attempt;
        EXPECT_EQ(watchedFolders(), firstFolders) << "attempt " << attempt;
    }

    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    places.socketPaths[1].copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    runMainLoopFor(100ms);
    EXPECT_EQ(tries, 1) << "a server at a watched path, tried at once";
    EXPECT_EQ(inotifyInstances().size(), instancesBefore) << "a connected client holds no instance";
    close(server);
}
