#include "platform/socket_waiter.h"

#include <sys/stat.h>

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

Reconnect nextReconnect(bool canWatch, const std::optional<FileIdentity>& current,
                        const std::optional<FileIdentity>& tried, int shortTries) {
    if (!canWatch) return Reconnect::slowly;
    if (!current) return Reconnect::onChange;
    if (current != tried) return Reconnect::now;
    return shortTries < kShortTries ? Reconnect::shortly : Reconnect::slowly;
}

ServerWait::ServerWait(std::optional<std::string> socketPath, eventloop::EventLoop& loop,
                       std::function<void()> tryAgain)
    : socketPath_(std::move(socketPath)),
      loop_(loop),
      tryAgain_(std::move(tryAgain)),
      retryTimer_(loop, [this] { tryAgain_(); }) {}

void ServerWait::attempting() {
    waiter_.reset();
    retryTimer_.stop();
    if (!socketPath_) return;
    std::optional<FileIdentity> current = identityOf(*socketPath_);
    if (current != tried_) shortTries_ = 0;
    tried_ = current;
}

void ServerWait::failed() {
    if (socketPath_) waiter_ = SocketWaiter::create(*socketPath_, loop_, tryAgain_);
    const std::optional<FileIdentity> current = socketPath_ ? identityOf(*socketPath_) : std::nullopt;
    switch (nextReconnect(waiter_ != nullptr, current, tried_, shortTries_)) {
        case Reconnect::now: retryTimer_.start(eventloop::Duration::zero()); break;
        case Reconnect::shortly:
            retryTimer_.start(kFirstShortRetry * (1 << shortTries_++));  // 100 ms, doubling
            break;
        case Reconnect::onChange: break;
        case Reconnect::slowly: retryTimer_.start(kSlowRetry); break;
    }
}

}  // namespace platform
