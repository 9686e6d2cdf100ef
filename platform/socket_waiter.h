// Waits, without a timer, for servers' Unix sockets to appear at their paths or be replaced
// there: each socket's folder is followed as the file-event stream follows a directory, so a
// folder that is itself made, removed or replaced (a runtime folder made at login, say) is
// followed too. All the paths share one watch instance, and a folder holding several of them is
// watched once. ServerWait waits so at every place a client library may find its server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "eventloop/eventloop.h"
#include "eventloop/owned_fd.h"
#include "platform/server_places.h"

namespace platform {

class FollowedFolders;

class SocketWaiter {
public:
    // Nothing when the system has no watch instance to give. `onChange` runs on `loop`'s thread
    // each time something is made, removed or replaced at a path waited at, or a folder above
    // one changes.
    static std::unique_ptr<SocketWaiter> create(eventloop::EventLoop& loop, std::function<void()> onChange);
    ~SocketWaiter();
    SocketWaiter(const SocketWaiter&) = delete;
    SocketWaiter& operator=(const SocketWaiter&) = delete;

    // Waits at `socketPaths` from now on, and nowhere else; the folders already followed that
    // are still needed stay as they are. Returns the paths whose folder cannot be watched.
    std::vector<std::string> waitAt(const std::vector<std::string>& socketPaths);

private:
    SocketWaiter(eventloop::EventLoop& loop, std::function<void()> onChange);
    void onChanges(const std::set<std::string>& changedPaths);
    std::function<void()> onChange_;
    std::set<std::string> socketPaths_;
    std::unique_ptr<FollowedFolders> folders_;
};

// What is at a path, told apart from what was there before: device, inode and change time.
struct FileIdentity {
    uint64_t device;
    uint64_t inode;
    int64_t changedNanoseconds;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identityOf(const std::string& path);

// Every path at which the socket behind `socketPath` may appear: the path itself and, for each
// symbolic link met on the way down it (at most kMostLinks of them), the path through the
// link's target, so that a socket behind a link whose target is missing is seen when it comes.
constexpr int kMostLinks = 8;
std::vector<std::string> pathsBehind(const std::string& socketPath);

// What is at one followed path now, and what was there when the client last tried.
struct PathState {
    std::optional<FileIdentity> current;
    std::optional<FileIdentity> tried;
    bool isNew() const { return current && current != tried; }
};

// What a client does after its connection to a server failed or was lost, given what is at
// each path where the server may appear:
// - something new at a path: try it at once (now);
// - the same socket that just failed: a few more tries at growing intervals (shortly), since a
//   server binds its socket before it listens on it, and may drop its first clients until it
//   has set itself up;
// - otherwise, when every place can be watched: wait until something changes there (onChange);
//   a socket that keeps refusing is not tried again until it is replaced;
// - when some place cannot be watched (a network address, a folder that may not be read):
//   the slow timer (slowly).
enum class Reconnect { now, shortly, onChange, slowly };
constexpr int kShortTries = 5;
Reconnect nextReconnect(bool canWatchAll, const std::vector<PathState>& paths, int shortTries);

// Connects to `address` without a client library, to learn whether a server listens there: a
// refusal is known at once for a local address; a remote one may leave the connection pending,
// and then `connecting` holds the connecting socket, to be watched until it is writable.
enum class Knock { refused, accepted, pending };
struct KnockAnswer {
    Knock knock;
    eventloop::OwnedFd connecting = {};  // with Knock::pending only
};
KnockAnswer knockAt(const NetworkAddress& address);
// Whether the connection of a pending knock was accepted, once its socket is writable.
bool knockAccepted(int fd);

// A client's wait between connections to a server that may be at any of `places`, as
// nextReconnect decides: `tryAgain` runs on `loop`'s thread when it is time to connect again.
// The slow timer is 5 seconds, the Focus database's retry interval, so that an idle program
// never wakes more often than it already does. When only numeric network addresses keep the
// wait from watching everything, the slow timer knocks at them first and tries again only when
// one accepts: an attempt through the library may cost it a resolver thread. One watch
// instance serves all the paths, from the first failure until a connection is made, slow tries
// and all; the first kMostWatchedPaths paths are watched, and the slow timer stands in for the
// rest.
constexpr size_t kMostWatchedPaths = 64;
class ServerWait {
public:
    ServerWait(ServerPlaces places, eventloop::EventLoop& loop, std::function<void()> tryAgain);
    ~ServerWait();
    ServerWait(const ServerWait&) = delete;
    ServerWait& operator=(const ServerWait&) = delete;
    // Before each attempt: ends the wait and notes what is at every path now.
    void attempting();
    // After a failed or lost connection: waits for the next attempt.
    void failed();
    // After a connection is made: gives back what the wait held.
    void connected();

private:
    std::vector<std::string> followedPaths() const;
    std::vector<PathState> pathStates(const std::vector<std::string>& paths) const;
    // Waits at `paths`; false when some of them cannot be watched.
    bool watch(const std::vector<std::string>& paths);
    bool watchesAll(const std::vector<std::string>& paths);
    void somethingChanged();
    void startSlowTimer();
    void slowTimerFired();
    void knock();
    void knockAnswered(int fd);
    void endKnocks();

    const ServerPlaces places_;
    eventloop::EventLoop& loop_;
    std::function<void()> tryAgain_;
    eventloop::Timer retryTimer_;
    // Nothing while connected, and while no watch instance can be had.
    std::unique_ptr<SocketWaiter> waiter_;
    std::vector<std::string> watchedPaths_;
    bool watchesEveryPath_ = false;
    // Paths whose folder could not be watched: not tried again, since it would most likely
    // fail the same way at every slow try; the slow timer stands in for them.
    std::set<std::string> unwatchable_;
    std::map<std::string, std::optional<FileIdentity>> tried_;  // what each path held when last attempted
    int shortTries_ = 0;                                        // short tries the same sockets have had
    bool slow_ = false;                                         // the retry timer is the slow one
    struct PendingKnock {
        eventloop::OwnedFd fd;
        std::unique_ptr<eventloop::FdWatch> watch;  // after the socket: ends before it closes
    };
    std::vector<PendingKnock> knocks_;
};

}  // namespace platform
