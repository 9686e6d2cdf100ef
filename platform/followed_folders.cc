#include "platform/followed_folders.h"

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
// Folders above a followed folder: their own removal or move only, so that the busy home
// folder costs nothing while the folder exists.
constexpr uint32_t kSelfMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Added on the deepest existing folder while the followed folder is missing, for the entry that
// leads down the path. A folder that exists needs none above it: replaced by a rename, it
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

// A descriptor of the folder at `path` that names it without reading it, or none.
eventloop::OwnedFd openFolder(const std::string& path) {
    return eventloop::OwnedFd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool isLink(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Watches the very folder that was looked up, through its descriptor; by its path only where
// there is no /proc.
int addWatch(int inotifyFd, int folderFd, const std::string& path, uint32_t mask) {
    const std::string viaDescriptor = "/proc/self/fd/" + std::to_string(folderFd);
    int wd = inotify_add_watch(inotifyFd, viaDescriptor.c_str(), mask);
    if (wd < 0 && errno == ENOENT) wd = inotify_add_watch(inotifyFd, path.c_str(), mask);
    return wd;
}

}  // namespace

std::unique_ptr<FollowedFolders> FollowedFolders::create(eventloop::EventLoop& loop, OnChanges onChanges) {
    eventloop::OwnedFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return nullptr;
    std::unique_ptr<FollowedFolders> folders(new FollowedFolders(std::move(fd), loop, std::move(onChanges)));
    if (!folders->fdWatch_) return nullptr;
    return folders;
}

FollowedFolders::FollowedFolders(eventloop::OwnedFd inotifyFd, eventloop::EventLoop& loop, OnChanges onChanges)
    : inotifyFd_(std::move(inotifyFd)),
      onChanges_(std::move(onChanges)),
      fdWatch_(loop.watchFd(inotifyFd_.get(), eventloop::Readiness::readable, [this](eventloop::Readiness) { onReadable(); })),
      retryTimer_(loop, [this] { retryPlacements(); }) {}

FollowedFolders::~FollowedFolders() = default;

bool FollowedFolders::follow(const std::string& folder) {
    if (folders_.count(folder)) return true;
    if (folder.empty() || folder[0] != '/') return false;
    folders_.emplace(folder, Folder{components(folder), Placement::agreed, {}});
    const Placement placement = place(folder);
    if (placement == Placement::failed) {
        unfollow(folder);
        return false;
    }
    if (placement == Placement::inDoubt) {
        // The path kept changing while it was looked at: it is looked at again, and reported
        // as changed, at the loop's next turn.
        folders_.at(folder).placement = Placement::inDoubt;
        retryTimer_.start(eventloop::Duration::zero());
    }
    return true;
}

void FollowedFolders::unfollow(const std::string& folder) {
    if (!folders_.count(folder)) return;
    removeRoles(folder);
    folders_.erase(folder);
}

std::vector<std::string> FollowedFolders::followed() const {
    std::vector<std::string> paths;
    for (const auto& [path, folder] : folders_) paths.push_back(path);
    return paths;
}

std::optional<FollowedFolders::Identity> FollowedFolders::identityOf(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) return std::nullopt;
    return Identity{status.st_dev, status.st_ino};
}

std::optional<FollowedFolders::Identity> FollowedFolders::identify(const std::string& path) {
    const eventloop::OwnedFd fd = openFolder(path);
    if (!fd) return std::nullopt;
    return identityOf(fd.get());
}

FollowedFolders::Placement FollowedFolders::place(const std::string& folder) {
    for (int attempt = 0; attempt < kPlacementAttempts; ++attempt) {
        const Placement placement = placeOnce(folder);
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
FollowedFolders::Placement FollowedFolders::placeOnce(const std::string& folder) {
    removeRoles(folder);
    const std::vector<std::string>& parts = folders_.at(folder).components;
    const size_t depth = parts.size();  // the followed folder's level; "/" is level 0
    std::vector<std::pair<eventloop::OwnedFd, Identity>> levels;
    for (size_t level = 0; level <= depth; ++level) {
        eventloop::OwnedFd fd = openFolder(joinFirst(parts, level));
        if (!fd) break;
        const std::optional<Identity> identity = identityOf(fd.get());
        if (!identity) break;
        levels.emplace_back(std::move(fd), *identity);
    }
    Placement placement = Placement::agreed;
    for (size_t level = 0; level < levels.size() && placement == Placement::agreed; ++level) {
        const bool target = level == depth;
        uint32_t mask = target ? kTargetMask : kSelfMask;
        if (!target && (level + 1 == levels.size() || isLink(joinFirst(parts, level + 1)))) mask |= kEntryMask;
        Role role{folder, joinFirst(parts, level), target ? std::string() : parts[level], mask};
        placement = addRole(levels[level].first.get(), levels[level].second, std::move(role));
    }
    const size_t existing = levels.size();
    levels.clear();  // the folders' descriptors: the checks below look the paths up afresh
    if (placement != Placement::agreed) return placement;

    for (int wd : folders_.at(folder).wds) {
        const Watch& watch = watches_.at(wd);
        for (const Role& role : watch.roles)
            if (role.folder == folder && identify(role.path) != watch.identity) return Placement::inDoubt;
    }
    if (existing <= depth && identify(joinFirst(parts, existing))) return Placement::inDoubt;
    return Placement::agreed;
}

// Adds what `role` needs to what the folder behind `folderFd` is watched for. A folder that
// went between its lookup and its watch is a race, to be looked at again; any other failure
// (no permission, no watches left) will not mend itself soon.
FollowedFolders::Placement FollowedFolders::addRole(int folderFd, Identity identity, Role role) {
    const int wd = addWatch(inotifyFd_.get(), folderFd, role.path, role.mask | IN_MASK_ADD);
    if (wd < 0) return (errno == ENOENT || errno == ENOTDIR) ? Placement::inDoubt : Placement::failed;
    auto [entry, fresh] = watches_.try_emplace(wd, Watch{identity, 0, {}});
    Watch& watch = entry->second;
    watch.mask |= role.mask;
    folders_.at(role.folder).wds.push_back(wd);
    watch.roles.push_back(std::move(role));
    return Placement::agreed;
}

void FollowedFolders::removeRoles(const std::string& folder) {
    std::vector<int> wds;
    wds.swap(folders_.at(folder).wds);
    for (int wd : wds) {
        auto entry = watches_.find(wd);
        if (entry == watches_.end()) continue;  // met twice: two levels of the path on one folder
        Watch& watch = entry->second;
        std::erase_if(watch.roles, [&](const Role& role) { return role.folder == folder; });
        if (watch.roles.empty()) {
            inotify_rm_watch(inotifyFd_.get(), wd);
            watches_.erase(entry);
        } else {
            narrow(wd, watch);
        }
    }
}

// Stops watching a folder for what none of its roles needs any more (the entries of a busy
// folder that no longer leads to a missing folder, say), through the folder as a remaining
// role's path names it, when that is still the watched folder. Otherwise the watch keeps asking
// for a little more than it needs, and its roles ignore the rest.
void FollowedFolders::narrow(int wd, Watch& watch) {
    uint32_t needed = 0;
    for (const Role& role : watch.roles) needed |= role.mask;
    if (needed == watch.mask) return;
    const std::string& path = watch.roles.front().path;
    const eventloop::OwnedFd fd = openFolder(path);
    if (!fd) return;
    if (identityOf(fd.get()) == watch.identity && addWatch(inotifyFd_.get(), fd.get(), path, needed) == wd)
        watch.mask = needed;
}

// The path changed: whatever the folder holds now may differ, so that is a change too.
void FollowedFolders::replace(const std::string& folder) {
    changed_.insert(folder);
    Folder& entry = folders_.at(folder);
    entry.placement = place(folder);
    if (entry.placement != Placement::agreed && !retryTimer_.isArmed())
        retryTimer_.start(entry.placement == Placement::failed ? kFailedPlacementRetry : kPlacementRetry);
}

void FollowedFolders::retryPlacements() {
    std::vector<std::string> unsettled;
    for (const auto& [path, folder] : folders_)
        if (folder.placement != Placement::agreed) unsettled.push_back(path);
    for (const std::string& path : unsettled) replace(path);
    deliver();
}

void FollowedFolders::onReadable() {
    // Room for at least one event with the longest name; the loop reads until none is left.
    alignas(inotify_event) char buffer[4096];
    std::set<std::string> moved;  // followed folders whose path changed
    for (;;) {
        ssize_t n = read(inotifyFd_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                for (const auto& [path, folder] : folders_) moved.insert(path);
                continue;
            }
            auto watch = watches_.find(event->wd);
            if (watch == watches_.end()) continue;  // a watch that has been removed
            const std::string name = event->len ? std::string(event->name) : std::string();
            const bool self = event->mask & kSelfEvents;
            for (const Role& role : watch->second.roles) {
                if (role.childName.empty()) {
                    if (self) moved.insert(role.folder);
                    else changed_.insert(name.empty() ? role.folder : role.folder + "/" + name);
                } else if (self || name == role.childName) {
                    moved.insert(role.folder);
                }
            }
        }
    }
    for (const std::string& folder : moved) replace(folder);
    deliver();
}

void FollowedFolders::deliver() {
    if (changed_.empty()) return;
    std::set<std::string> changed;
    changed.swap(changed_);
    OnChanges onChanges = onChanges_;  // it may destroy this object
    onChanges(changed);
}

}  // namespace platform
