#include "bar/polybar_ipc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/run_loop.h"

using namespace std::chrono_literals;
using bar::PolybarModuleName;

TEST(PolybarIpc, ThePidAndModuleAreTakenOnlyAsPolybarNamesThem) {
    const std::tuple<const char*, const char*, std::optional<PolybarModuleName>> cases[] = {
        {"1234", "probe-volume", PolybarModuleName{1234, "probe-volume"}},
        {"1", "x", PolybarModuleName{1, "x"}},
        {"0", "x", std::nullopt},
        {"01234", "x", std::nullopt},
        {"-12", "x", std::nullopt},
        {"+12", "x", std::nullopt},
        {"12a", "x", std::nullopt},
        {" 12", "x", std::nullopt},
        {"", "x", std::nullopt},
        {"99999999999", "x", std::nullopt},  // beyond pid_t
        {"%pid%", "x", std::nullopt},        // a polybar that put nothing in its place
        {"12", "", std::nullopt},
        {"12", "probe.volume", std::nullopt},  // polybar's actions end the name at the first '.'
        {"12", "probe volume", std::nullopt},
        {"12", "probe\tvolume", std::nullopt},
        {"12", "probe\nvolume", std::nullopt},
    };
    for (const auto& [pid, module, expected] : cases)
        EXPECT_EQ(bar::polybarModuleNamed(pid, module), expected) << "'" << pid << "' '" << module << "'";
}

TEST(PolybarIpc, TheSocketIsWherePolybarPutsIt) {
    EXPECT_EQ(bar::polybarSocketPath(4321, "/run/user/1000", 1000), "/run/user/1000/polybar/ipc.4321.sock");
    EXPECT_EQ(bar::polybarSocketPath(4321, nullptr, 1000), "/tmp/polybar-1000/ipc.4321.sock");
}

TEST(PolybarIpc, AnActionIsFramedAsPolybarMsgFramesIt) {
    // What `polybar-msg action '#a.send.%{F#f00}x.y'` (polybar 3.6.3) wrote to the socket, as
    // strace showed it.
    const std::string written("polyipc\x00\x13\x00\x00\x00\x02#a.send.%{F#f00}x.y", 32);
    EXPECT_EQ(bar::polybarActionMessage(bar::polybarSendAction("a", "%{F#f00}x.y")), written);
    EXPECT_EQ(bar::polybarActionMessage(""), std::string("polyipc\x00\x00\x00\x00\x00\x02", 13));
}

namespace {

// A stand-in for polybar's socket: accepts connections when asked, reads a message whole, and
// answers as polybar does (an empty message of type 0) and closes.
class BarSocket {
public:
    BarSocket() {
        folder_ = std::filesystem::temp_directory_path() / ("polybar-ipc-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        path_ = (folder_ / "ipc.sock").string();
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 8), 0);
    }
    ~BarSocket() {
        close(listener_);
        std::filesystem::remove_all(folder_);
    }
    const std::string& path() const { return path_; }
    // The next connection waiting, or -1 when none is.
    int accept() const { return accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
    // The connection's message, whole: the header and the payload the header counts.
    static std::string message(int fd) {
        std::string bytes;
        char buffer[512];
        while (bytes.size() < 13 || bytes.size() < 13 + size(bytes)) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            bytes.append(buffer, static_cast<size_t>(got));
        }
        return bytes;
    }
    // Answers and ends the connection, as polybar does; the block closes its own end then.
    static void answer(int fd) {
        const std::string ok("polyipc\x00\x00\x00\x00\x00\x00", 13);
        EXPECT_EQ(write(fd, ok.data(), ok.size()), 13);
        shutdown(fd, SHUT_WR);
    }
    // Whether the block has closed its end of the connection (and then closes ours).
    static bool closedByTheBlock(int fd) {
        char byte;
        if (recv(fd, &byte, 1, MSG_DONTWAIT) != 0) return false;
        close(fd);
        return true;
    }

private:
    static uint32_t size(const std::string& bytes) {
        uint32_t size;
        std::memcpy(&size, bytes.data() + 8, sizeof size);
        return size;
    }
    std::filesystem::path folder_;
    std::string path_;
    int listener_;
};

// The next connection, the main loop run until one waits (at most 5 s).
int acceptWithinTheLoop(const BarSocket& bar) {
    for (int turn = 0; turn < 5000; ++turn) {
        if (const int fd = bar.accept(); fd >= 0) return fd;
        runMainLoopFor(1ms);
    }
    return -1;
}

std::string sent(const char* text) {
    return bar::polybarActionMessage(bar::polybarSendAction("probe-volume", text));
}

// A block driving the module "probe-volume" of the bar listening at `barSocket`, started with a
// connection held to that bar (the bar's end: held[1]); `gone` counts the times it found the bar
// gone.
struct BlockAtBar {
    static std::array<int, 2> heldConnection() {
        std::array<int, 2> ends{-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
        return ends;
    }
    BarSocket barSocket;
    std::array<int, 2> held = heldConnection();
    int gone = 0;
    bar::PolybarModule module{eventloop::mainLoop(), eventloop::OwnedFd(held[0]), barSocket.path(), "probe-volume",
                              [this] { ++gone; }};
};

}  // namespace

TEST(PolybarIpc, TextsGoOneAtATimeInOrderAndOfThoseGivenMeanwhileOnlyTheLast) {
    BlockAtBar block;
    auto& [bar, held, gone, module] = block;

    // A text is sent from show() itself, or from the loop once the answer before it has come.
    module.show("volume 40%\n");
    const int first = bar.accept();
    ASSERT_GE(first, 0);
    EXPECT_EQ(BarSocket::message(first), sent("volume 40%"));
    module.show("volume 40% muted\n");
    module.show("volume 45% muted\n");
    module.show("volume 45%\n");
    EXPECT_LT(bar.accept(), 0) << "a message sent before polybar answered the one before";

    BarSocket::answer(first);
    const int second = acceptWithinTheLoop(bar);
    close(first);
    ASSERT_GE(second, 0);
    EXPECT_EQ(BarSocket::message(second), sent("volume 45%"));
    BarSocket::answer(second);
    for (int turn = 0; turn < 5000 && !BarSocket::closedByTheBlock(second); ++turn) runMainLoopFor(1ms);
    EXPECT_LT(bar.accept(), 0) << "a text sent again once it was answered";
    module.show("volume 50%\n");
    const int third = acceptWithinTheLoop(bar);
    ASSERT_GE(third, 0);
    EXPECT_EQ(BarSocket::message(third), sent("volume 50%"));
    BarSocket::answer(third);
    close(third);
    EXPECT_FALSE(gone);
    close(held[1]);
}

TEST(PolybarIpc, TheBarIsGoneWhenTheConnectionHeldToItCloses) {
    BlockAtBar block;
    auto& [bar, held, gone, module] = block;
    runMainLoopFor(1ms);
    EXPECT_EQ(gone, 0);
    close(held[1]);
    for (int turn = 0; turn < 5000 && gone == 0; ++turn) runMainLoopFor(1ms);
    EXPECT_EQ(gone, 1);
}

TEST(PolybarIpc, ATextForABarThatHasGoneIsNotSentAnywhere) {
    // A bar reloaded listens again at the same path: a block whose held connection has closed
    // sends nothing there.
    BlockAtBar block;
    auto& [bar, held, gone, module] = block;
    close(held[1]);
    module.show("volume 40%\n");
    EXPECT_EQ(gone, 1);
    EXPECT_LT(bar.accept(), 0);
}
