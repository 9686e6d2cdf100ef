#include "platform/socket_waiter.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "platform/followed_folders.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstShortRetry = 100ms;
constexpr auto kSlowRetry = 5s;

}  // namespace

std::unique_ptr<SocketWaiter> SocketWaiter::create(eventloop::EventLoop& loop, std::function<void()> onChange) {
    std::unique_ptr<SocketWaiter> waiter(new SocketWaiter(loop, std::move(onChange)));
    if (!waiter->folders_) return nullptr;
    return waiter;
}

SocketWaiter::SocketWaiter(eventloop::EventLoop& loop, std::function<void()> onChange)
    : onChange_(std::move(onChange)),
      folders_(FollowedFolders::create(loop, [this](const std::set<std::string>& changed) { onChanges(changed); })) {}

SocketWaiter::~SocketWaiter() = default;

std::vector<std::string> SocketWaiter::waitAt(const std::vector<std::string>& socketPaths) {
    std::map<std::string, std::vector<std::string>> byFolder;
    std::vector<std::string> unwatchable;
    for (const std::string& path : socketPaths) {
        const size_t slash = path.rfind('/');
        if (path.empty() || path[0] != '/' || slash + 1 == path.size()) {
            unwatchable.push_back(path);
            continue;
        }
        byFolder[slash == 0 ? "/" : path.substr(0, slash)].push_back(path);
    }
    for (const std::string& folder : folders_->followed())
        if (!byFolder.count(folder)) folders_->unfollow(folder);
    socketPaths_.clear();
    for (const auto& [folder, paths] : byFolder) {
        if (folders_->follow(folder))
            socketPaths_.insert(paths.begin(), paths.end());
        else
            unwatchable.insert(unwatchable.end(), paths.begin(), paths.end());
    }
    return unwatchable;
}

// Only a socket's own entry, or a followed folder itself, matters; the folders' other files do
// not.
void SocketWaiter::onChanges(const std::set<std::string>& changedPaths) {
    for (const std::string& path : changedPaths) {
        if (!socketPaths_.count(path) && !folders_->isFollowing(path)) continue;
        std::function<void()> onChange = onChange_;  // it may end this wait
        onChange();
        return;
    }
}

std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                        static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec};
}

std::vector<std::string> pathsBehind(const std::string& socketPath) {
    std::vector<std::string> paths{socketPath};
    int links = 0;
    for (size_t next = 0; next < paths.size() && links < kMostLinks; ++next) {
        const std::string path = paths[next];
        // Looks for the first link on the way down: what lies below it is reached through it.
        for (size_t end = 0; end != std::string::npos;) {
            end = path.find('/', end + 1);
            const std::string prefix = path.substr(0, end);
            struct stat status;
            if (lstat(prefix.c_str(), &status) != 0) break;  // nothing further down exists yet
            if (!S_ISLNK(status.st_mode)) continue;
            char target[PATH_MAX];
            const ssize_t length = readlink(prefix.c_str(), target, sizeof target);
            if (length <= 0 || static_cast<size_t>(length) == sizeof target) break;
            std::string through(target, static_cast<size_t>(length));
            if (through[0] != '/') through = prefix.substr(0, prefix.rfind('/') + 1) + through;
            if (end != std::string::npos) through += path.substr(end);
            ++links;
            if (std::find(paths.begin(), paths.end(), through) == paths.end()) paths.push_back(through);
            break;
        }
    }
    return paths;
}

Reconnect nextReconnect(bool canWatchAll, const std::vector<PathState>& paths, int shortTries) {
    bool refused = false;
    for (const PathState& path : paths) {
        if (path.isNew()) return Reconnect::now;
        refused = refused || path.current.has_value();
    }
    if (refused && shortTries < kShortTries) return Reconnect::shortly;
    return canWatchAll ? Reconnect::onChange : Reconnect::slowly;
}

KnockAnswer knockAt(const NetworkAddress& address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address.port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        length = sizeof *v6;
    } else {
        return {Knock::refused};
    }
    eventloop::OwnedFd socketFd(socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // No IPv6 here: nothing listens there. Any other failure: let the library try.
    if (!socketFd) return {errno == EAFNOSUPPORT ? Knock::refused : Knock::accepted};
    if (connect(socketFd.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0) return {Knock::accepted};
    if (errno != EINPROGRESS) return {Knock::refused};
    // A local server answers within the call: look before waiting on the loop for it.
    pollfd answered{socketFd.get(), POLLOUT, 0};
    if (poll(&answered, 1, 0) == 1) return {knockAccepted(socketFd.get()) ? Knock::accepted : Knock::refused};
    return {Knock::pending, std::move(socketFd)};
}

bool knockAccepted(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

ServerWait::ServerWait(ServerPlaces places, eventloop::EventLoop& loop, std::function<void()> tryAgain)
    : places_(std::move(places)),
      loop_(loop),
      tryAgain_(std::move(tryAgain)),
      retryTimer_(loop, [this] { slowTimerFired(); }) {}

ServerWait::~ServerWait() { endKnocks(); }

std::vector<std::string> ServerWait::followedPaths() const {
    std::vector<std::string> paths;
    for (const std::string& socketPath : places_.socketPaths)
        for (std::string& path : pathsBehind(socketPath))
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
    return paths;
}

std::vector<PathState> ServerWait::pathStates(const std::vector<std::string>& paths) const {
    std::vector<PathState> states;
    for (const std::string& path : paths) {
        auto tried = tried_.find(path);
        states.push_back({identityOf(path), tried == tried_.end() ? std::nullopt : tried->second});
    }
    return states;
}

void ServerWait::attempting() {
    if (waiter_) waiter_->waitAt({});
    watchedPaths_.clear();
    retryTimer_.stop();
    endKnocks();
    std::map<std::string, std::optional<FileIdentity>> now;
    for (const std::string& path : followedPaths()) now[path] = identityOf(path);
    if (now != tried_) shortTries_ = 0;
    tried_ = std::move(now);
}

void ServerWait::failed() {
    const std::vector<std::string> paths = followedPaths();
    const bool canWatchAll = watchesAll(paths);
    slow_ = false;
    switch (nextReconnect(canWatchAll, pathStates(paths), shortTries_)) {
        case Reconnect::now: retryTimer_.start(eventloop::Duration::zero()); break;
        case Reconnect::shortly:
            retryTimer_.start(kFirstShortRetry * (1 << shortTries_++));  // 100 ms, doubling
            break;
        case Reconnect::onChange: retryTimer_.stop(); break;
        case Reconnect::slowly: startSlowTimer(); break;
    }
}

void ServerWait::connected() { waiter_.reset(); }

// Watches the folders of `paths`; true when the watches see every place the server may be.
bool ServerWait::watchesAll(const std::vector<std::string>& paths) {
    return watch(paths) && !places_.elsewhere && places_.networkAddresses.empty();
}

void ServerWait::startSlowTimer() {
    slow_ = true;
    retryTimer_.start(kSlowRetry);
}

void ServerWait::slowTimerFired() {
    // Knocking is enough only when the numeric addresses are all that no watch follows.
    if (slow_ && !places_.elsewhere && watchesEveryPath_ && !places_.networkAddresses.empty())
        knock();
    else
        tryAgain_();
}

// Knocks at every numeric address: the library is asked to connect again once one accepts.
// Until then the slow timer runs on, and knocks still pending when it fires again are dropped.
void ServerWait::knock() {
    endKnocks();
    for (const NetworkAddress& address : places_.networkAddresses) {
        KnockAnswer answer = knockAt(address);
        switch (answer.knock) {
            case Knock::accepted: tryAgain_(); return;  // the attempt ends this wait
            case Knock::refused: break;
            case Knock::pending: {
                const int fd = answer.connecting.get();
                knocks_.push_back({std::move(answer.connecting),
                                   loop_.watchFd(fd, eventloop::Readiness::writable,
                                                 [this, fd](eventloop::Readiness) { knockAnswered(fd); })});
                break;
            }
        }
    }
    startSlowTimer();
}

void ServerWait::knockAnswered(int fd) {
    if (knockAccepted(fd)) {
        tryAgain_();  // ends this wait's knocks, the calling one among them
        return;
    }
    // A refused knock stays writable: nothing more to hear from it.
    for (PendingKnock& pending : knocks_)
        if (pending.fd.get() == fd) {
            pending.watch.reset();
            break;
        }
}

void ServerWait::endKnocks() { knocks_.clear(); }

bool ServerWait::watch(const std::vector<std::string>& paths) {
    watchedPaths_ = paths;
    std::vector<std::string> watchable;
    for (size_t i = 0; i < paths.size() && i < kMostWatchedPaths; ++i)
        if (!unwatchable_.count(paths[i])) watchable.push_back(paths[i]);
    if (!waiter_ && !paths.empty()) waiter_ = SocketWaiter::create(loop_, [this] { somethingChanged(); });
    watchesEveryPath_ = watchable.size() == paths.size() && (waiter_ || paths.empty());
    if (!waiter_) return watchesEveryPath_;
    for (std::string& path : waiter_->waitAt(watchable)) {
        unwatchable_.insert(std::move(path));
        watchesEveryPath_ = false;
    }
    return watchesEveryPath_;
}

// A watch saw something at a path or above it. Only what is at the paths counts: a folder
// made or watches placed anew are no reason to connect again.
void ServerWait::somethingChanged() {
    const std::vector<std::string> paths = followedPaths();
    for (const PathState& state : pathStates(paths)) {
        if (!state.isNew()) continue;
        tryAgain_();  // may end this wait's watches, the calling one among them
        return;
    }
    if (paths == watchedPaths_) return;
    // A link on the way moved: follow where it leads now.
    if (!watchesAll(paths) && !retryTimer_.isArmed()) startSlowTimer();
}

}  // namespace platform
