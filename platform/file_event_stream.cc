#include "platform/file_event_stream.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

constexpr uint32_t kTargetMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// On an ancestor only the entry on the way to the watched directory matters.
constexpr uint32_t kAncestorMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string joinFirst(const std::vector<std::string>& parts, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) path += "/" + parts[i];
    return path.empty() ? "/" : path;
}

}  // namespace

std::unique_ptr<FileEventStream> FileEventStream::create(std::string directory,
                                                         FileEventCallback callback, void* info,
                                                         eventloop::Duration latency) {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::unique_ptr<FileEventStream>(
        new FileEventStream(fd, std::move(directory), callback, info, latency));
}

FileEventStream::FileEventStream(int inotifyFd, std::string directory, FileEventCallback callback,
                                 void* info, eventloop::Duration latency)
    : inotifyFd_(inotifyFd),
      directory_(std::move(directory)),
      callback_(callback),
      info_(info),
      latency_(latency) {}

FileEventStream::~FileEventStream() {
    fdWatch_.reset();
    close(inotifyFd_);
}

void FileEventStream::start() {
    if (fdWatch_ || !loop_) return;
    placeWatches();
    fdWatch_ = loop_->watchFd(inotifyFd_, EPOLLIN, [this](uint32_t) { onReadable(); });
}

// Watches the directory if it exists, and its nearest existing ancestor for the entry that
// leads to it, so that the directory's removal, creation or replacement is seen.
void FileEventStream::placeWatches() {
    for (const auto& [wd, watch] : watches_) inotify_rm_watch(inotifyFd_, wd);
    watches_.clear();
    int wd = inotify_add_watch(inotifyFd_, directory_.c_str(), kTargetMask);
    if (wd >= 0) watches_[wd] = Watch{directory_, ""};
    const std::vector<std::string> parts = components(directory_);
    for (size_t n = parts.size(); n-- > 0;) {
        std::string ancestor = joinFirst(parts, n);
        int ancestorWd = inotify_add_watch(inotifyFd_, ancestor.c_str(), kAncestorMask);
        if (ancestorWd >= 0) {
            watches_[ancestorWd] = Watch{ancestor, parts[n]};
            break;
        }
    }
}

void FileEventStream::onReadable() {
    alignas(inotify_event) char buffer[16384];
    bool pathChanged = false;
    for (;;) {
        ssize_t n = read(inotifyFd_, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            const std::string name = event->len ? std::string(event->name) : std::string();
            if (event->mask & IN_Q_OVERFLOW) {
                noteChange(directory_);
                pathChanged = true;
                continue;
            }
            auto it = watches_.find(event->wd);
            if (it == watches_.end()) continue;  // a watch that has been replaced
            const Watch& watch = it->second;
            const bool self = event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED);
            if (watch.childName.empty()) {
                noteChange(self || name.empty() ? directory_ : directory_ + "/" + name);
                pathChanged |= self;
            } else if (self || name == watch.childName) {
                noteChange(directory_);
                pathChanged = true;
            }
        }
    }
    if (pathChanged) placeWatches();
}

void FileEventStream::noteChange(const std::string& path) {
    pending_.insert(path);
    if (windowOpen_) return;
    windowOpen_ = true;
    loop_->postAfter(latency_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) deliver();
    });
}

void FileEventStream::deliver() {
    windowOpen_ = false;
    std::set<std::string> changed;
    changed.swap(pending_);
    callback_(*this, info_, changed);
}

}  // namespace platform
