#include "platform/socket_waiter.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/file_event_stream.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstShortRetry = 100ms;
constexpr auto kSlowRetry = 5s;

}  // namespace

std::unique_ptr<SocketWaiter> SocketWaiter::create(const std::string& socketPath, eventloop::EventLoop& loop,
                                                   std::function<void()> onChange) {
    std::unique_ptr<SocketWaiter> waiter(new SocketWaiter(socketPath, std::move(onChange)));
    if (waiter->folder_.empty()) return nullptr;
    // No window: a server that appears is connected to at once.
    waiter->stream_ =
        FileEventStream::create(waiter->folder_, &SocketWaiter::onChanges, waiter.get(), eventloop::Duration::zero());
    if (!waiter->stream_) return nullptr;
    waiter->stream_->setQueue(loop);
    if (!waiter->stream_->start()) return nullptr;
    return waiter;
}

SocketWaiter::SocketWaiter(std::string socketPath, std::function<void()> onChange)
    : socketPath_(std::move(socketPath)), onChange_(std::move(onChange)) {
    const size_t slash = socketPath_.rfind('/');
    if (socketPath_.empty() || socketPath_[0] != '/' || slash + 1 == socketPath_.size()) return;
    folder_ = slash == 0 ? "/" : socketPath_.substr(0, slash);
}

SocketWaiter::~SocketWaiter() = default;

// Only the socket's own entry, or the folder itself, matters; the folder's other files do not.
void SocketWaiter::onChanges(FileEventStream&, void* raw, const std::set<std::string>& changedPaths) {
    auto* self = static_cast<SocketWaiter*>(raw);
    if (!changedPaths.count(self->socketPath_) && !changedPaths.count(self->folder_)) return;
    std::function<void()> onChange = self->onChange_;  // it may destroy the waiter
    onChange();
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

ServerWait::ServerWait(ServerPlaces places, eventloop::EventLoop& loop, std::function<void()> tryAgain)
    : places_(std::move(places)),
      loop_(loop),
      tryAgain_(std::move(tryAgain)),
      retryTimer_(loop, [this] { tryAgain_(); }) {}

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
    waiters_.clear();
    watchedPaths_.clear();
    retryTimer_.stop();
    std::map<std::string, std::optional<FileIdentity>> now;
    for (const std::string& path : followedPaths()) now[path] = identityOf(path);
    if (now != tried_) shortTries_ = 0;
    tried_ = std::move(now);
}

void ServerWait::failed() {
    const std::vector<std::string> paths = followedPaths();
    const bool canWatchAll = watch(paths) && !places_.elsewhere;
    switch (nextReconnect(canWatchAll, pathStates(paths), shortTries_)) {
        case Reconnect::now: retryTimer_.start(eventloop::Duration::zero()); break;
        case Reconnect::shortly:
            retryTimer_.start(kFirstShortRetry * (1 << shortTries_++));  // 100 ms, doubling
            break;
        case Reconnect::onChange: retryTimer_.stop(); break;
        case Reconnect::slowly: retryTimer_.start(kSlowRetry); break;
    }
}

bool ServerWait::watch(const std::vector<std::string>& paths) {
    waiters_.clear();
    watchedPaths_ = paths;
    bool all = true;
    for (const std::string& path : paths) {
        if (unwatchable_.count(path)) {
            all = false;
            continue;
        }
        if (auto waiter = SocketWaiter::create(path, loop_, [this] { somethingChanged(); }))
            waiters_.push_back(std::move(waiter));
        else {
            unwatchable_.insert(path);
            all = false;
        }
    }
    return all;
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
    if (!(watch(paths) && !places_.elsewhere) && !retryTimer_.isArmed()) retryTimer_.start(kSlowRetry);
}

}  // namespace platform
