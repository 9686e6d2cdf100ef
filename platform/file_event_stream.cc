#include "platform/file_event_stream.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kTargetMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Folders above the directory: their own removal or move only, so that the busy home folder
// costs nothing while the directory exists.
constexpr uint32_t kSelfMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Added on the deepest existing folder while the directory is missing, for the entry that
// leads down the path. A directory that exists needs none above it: replaced by a rename, it
// reports its own deletion.
constexpr uint32_t kEntryMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// A path that keeps changing while it is being watched is looked at this many times in a row,
// then again after kPlacementRetry, so that a swapping loop cannot hold the program.
constexpr int kPlacementAttempts = 8;
constexpr auto kPlacementRetry = 1s;
// A folder that may not be watched (not readable by this user, say) is looked at again only
// this often.
constexpr auto kFailedPlacementRetry = 5s;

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

// A descriptor of the folder at `path` that names it without reading it, or -1.
int openFolder(const std::string& path) { return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

bool isLink(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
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
      components_(components(directory_)),
      callback_(callback),
      info_(info),
      latency_(latency) {}

FileEventStream::~FileEventStream() {
    fdWatch_.reset();
    close(inotifyFd_);
}

bool FileEventStream::start() {
    if (fdWatch_ || !loop_) return fdWatch_ != nullptr;
    windowTimer_.emplace(*loop_, [this] { deliver(); });
    placementTimer_.emplace(*loop_, [this] { replaceWatches(); });
    const Placement placement = placeWatches();
    if (placement == Placement::failed) {
        removeWatches();
        return false;
    }
    fdWatch_ = loop_->watchFd(inotifyFd_, eventloop::Readiness::readable,
                              [this](eventloop::Readiness) { onReadable(); });
    if (!fdWatch_) {
        removeWatches();
        return false;
    }
    if (placement == Placement::inDoubt) replaceWatches();
    return true;
}

FileEventStream::Placement FileEventStream::placeWatches() {
    for (int attempt = 0; attempt < kPlacementAttempts; ++attempt) {
        const Placement placement = placeWatchesOnce();
        if (placement != Placement::inDoubt) return placement;
    }
    return Placement::inDoubt;
}

// Watches every folder of the path that exists, each on the very folder that was looked up
// (through its descriptor); a folder reached through a symbolic link is watched where the link
// leads, and the link's own entry in the folder above it, so that a link made, removed or
// pointed elsewhere is seen. Then checks that the path still names those folders and that the
// first missing one is still missing: a folder created or swapped while the watches were being
// placed would otherwise be seen by nobody.
FileEventStream::Placement FileEventStream::placeWatchesOnce() {
    removeWatches();
    const size_t depth = components_.size();  // the directory's level; "/" is level 0
    std::vector<std::pair<int, Identity>> folders;
    for (size_t level = 0; level <= depth; ++level) {
        int fd = openFolder(joinFirst(components_, level));
        struct stat status;
        if (fd < 0) break;
        if (fstat(fd, &status) != 0) {
            close(fd);
            break;
        }
        folders.push_back({fd, Identity{status.st_dev, status.st_ino}});
    }
    Placement placement = Placement::agreed;
    for (size_t level = 0; level < folders.size() && placement == Placement::agreed; ++level) {
        const bool target = level == depth;
        uint32_t mask = target ? kTargetMask : kSelfMask;
        if (!target && (level + 1 == folders.size() || isLink(joinFirst(components_, level + 1)))) mask |= kEntryMask;
        const std::string path = joinFirst(components_, level);
        const std::string viaDescriptor = "/proc/self/fd/" + std::to_string(folders[level].first);
        int wd = inotify_add_watch(inotifyFd_, viaDescriptor.c_str(), mask);
        if (wd < 0 && errno == ENOENT) wd = inotify_add_watch(inotifyFd_, path.c_str(), mask);  // no /proc
        if (wd >= 0) {
            watches_[wd] = Watch{path, folders[level].second, target ? std::string() : components_[level]};
        } else {
            // A folder that went between its lookup and its watch is a race, to be looked at
            // again; anything else (no permission, no watches left) will not mend itself soon.
            placement = (errno == ENOENT || errno == ENOTDIR) ? Placement::inDoubt : Placement::failed;
        }
    }
    for (const auto& folder : folders) close(folder.first);
    if (placement != Placement::agreed) return placement;

    auto identify = [](const std::string& path) -> std::optional<Identity> {
        int fd = openFolder(path);
        if (fd < 0) return std::nullopt;
        struct stat status;
        std::optional<Identity> identity;
        if (fstat(fd, &status) == 0) identity = Identity{status.st_dev, status.st_ino};
        close(fd);
        return identity;
    };
    for (const auto& [wd, watch] : watches_)
        if (identify(watch.path) != watch.identity) return Placement::inDoubt;
    if (folders.size() <= depth && identify(joinFirst(components_, folders.size())))
        return Placement::inDoubt;
    return Placement::agreed;
}

void FileEventStream::removeWatches() {
    for (const auto& [wd, watch] : watches_) inotify_rm_watch(inotifyFd_, wd);
    watches_.clear();
}

// The path changed: whatever the directory holds now may differ, so that is a change too.
void FileEventStream::replaceWatches() {
    noteChange(directory_);
    const Placement placement = placeWatches();
    if (placement != Placement::agreed && !placementTimer_->isArmed())
        placementTimer_->start(placement == Placement::failed ? kFailedPlacementRetry : kPlacementRetry);
}

void FileEventStream::onReadable() {
    // Room for at least one event with the longest name; the loop reads until none is left.
    alignas(inotify_event) char buffer[4096];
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
                pathChanged = true;
                continue;
            }
            auto it = watches_.find(event->wd);
            if (it == watches_.end()) continue;  // a watch that has been replaced
            const Watch& watch = it->second;
            const bool self = event->mask & kSelfEvents;
            if (watch.childName.empty()) {
                if (self) pathChanged = true;
                else noteChange(name.empty() ? directory_ : directory_ + "/" + name);
            } else if (self || name == watch.childName) {
                pathChanged = true;
            }
        }
    }
    if (pathChanged) replaceWatches();
}

void FileEventStream::noteChange(const std::string& path) {
    pending_.insert(path);
    if (!windowTimer_->isArmed()) windowTimer_->start(latency_);
}

void FileEventStream::deliver() {
    std::set<std::string> changed;
    changed.swap(pending_);
    callback_(*this, info_, changed);
}

}  // namespace platform
