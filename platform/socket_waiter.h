// Waits, without a timer, for a server's Unix socket to appear at its path or be replaced
// there: the socket's folder is followed as the file-event stream follows a directory, so a
// folder that is itself made, removed or replaced (a runtime folder made at login, say) is
// followed too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "eventloop/eventloop.h"

namespace platform {

class FileEventStream;

class SocketWaiter {
public:
    // Nothing when the folder cannot be watched. `onChange` runs on `loop`'s thread each time
    // something is made, removed or replaced at `socketPath`, or the folder above it changes.
    static std::unique_ptr<SocketWaiter> create(const std::string& socketPath, eventloop::EventLoop& loop,
                                                std::function<void()> onChange);
    ~SocketWaiter();
    SocketWaiter(const SocketWaiter&) = delete;
    SocketWaiter& operator=(const SocketWaiter&) = delete;

private:
    SocketWaiter(std::string socketPath, std::function<void()> onChange);
    static void onChanges(FileEventStream& stream, void* waiter, const std::set<std::string>& changedPaths);
    std::string socketPath_;
    std::string folder_;
    std::function<void()> onChange_;
    std::unique_ptr<FileEventStream> stream_;
};

// What is at a path, told apart from what was there before: device, inode and change time.
struct FileIdentity {
    uint64_t device;
    uint64_t inode;
    int64_t changedNanoseconds;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identityOf(const std::string& path);

// What a client does after its connection to a server's socket failed or was lost, given
// what is at the socket's path now and what was there when it last tried:
// - nothing there: wait for it to appear (onChange);
// - something new there: try it at once (now);
// - the same socket that just failed: a few more tries at growing intervals (shortly), since a
//   server binds its socket before it listens on it, and may drop its first clients until it
//   has set itself up; after kShortTries of them, only when the path changes or on a slow
//   timer, since that socket refuses connections (slowly);
// - a path that cannot be watched: the slow timer (slowly).
enum class Reconnect { now, shortly, onChange, slowly };
constexpr int kShortTries = 5;
Reconnect nextReconnect(bool canWatch, const std::optional<FileIdentity>& current,
                        const std::optional<FileIdentity>& tried, int shortTries);

// A client's wait between connections to a server at `socketPath` (nothing when the server is
// not at a local path), as nextReconnect decides: `tryAgain` runs on `loop`'s thread when it is
// time to connect again. The slow timer is 5 seconds, the Focus database's retry interval, so
// that an idle program never wakes more often than it already does.
class ServerWait {
public:
    ServerWait(std::optional<std::string> socketPath, eventloop::EventLoop& loop, std::function<void()> tryAgain);
    // Before each attempt: ends the wait and notes what is at the path now.
    void attempting();
    // After a failed or lost connection: waits for the next attempt.
    void failed();

private:
    const std::optional<std::string> socketPath_;
    eventloop::EventLoop& loop_;
    std::function<void()> tryAgain_;
    eventloop::Timer retryTimer_;
    std::unique_ptr<SocketWaiter> waiter_;
    std::optional<FileIdentity> tried_;  // what was at the path when last attempted
    int shortTries_ = 0;                 // short tries that socket has had
};

}  // namespace platform
