// Changes inside several folders, each followed by its path, through one watch instance of the
// system: however many followed folders pass through a folder ("/", a shared parent), it is
// watched once, for what they need together.
//
// Each folder is followed as the file-event stream follows its directory: its entries created,
// written, replaced by rename or deleted are reported, and so is the folder itself, or any
// folder above it, being removed, renamed, created or replaced, after which the path is followed
// to whatever it names now. A symbolic link on the path is followed, and a link made, removed or
// pointed elsewhere counts as the folder being replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "eventloop/eventloop.h"
#include "eventloop/owned_fd.h"

namespace platform {

class FollowedFolders {
public:
    // Full paths: an entry's, or a followed folder's own path when it, or a folder above it,
    // changed.
    using OnChanges = std::function<void(const std::set<std::string>& changedPaths)>;

    // Nothing when the system has no watch instance to give (the user's limit of them reached).
    // `onChanges` runs on `loop`'s thread with what changed since it last ran; it may follow and
    // unfollow folders, and destroy this object.
    static std::unique_ptr<FollowedFolders> create(eventloop::EventLoop& loop, OnChanges onChanges);
    ~FollowedFolders();
    FollowedFolders(const FollowedFolders&) = delete;
    FollowedFolders& operator=(const FollowedFolders&) = delete;

    // Follows the folder at the absolute path `folder`, reporting the changes made from now on.
    // False, and nothing followed, when it cannot be watched (a folder on the path that this
    // user may not read, the system's limit of watches reached). Once followed, a folder whose
    // path later cannot be watched is looked at again every few seconds.
    [[nodiscard]] bool follow(const std::string& folder);
    void unfollow(const std::string& folder);
    bool isFollowing(const std::string& folder) const { return folders_.count(folder) != 0; }
    std::vector<std::string> followed() const;

private:
    enum class Placement { agreed, inDoubt, failed };
    struct Identity {
        uint64_t device;
        uint64_t inode;
        bool operator==(const Identity&) const = default;
    };
    // What a watch is there for on behalf of one followed folder: the folder itself (no
    // childName), or a folder on the way down to it, where only its own removal or move
    // matters, and, on the deepest one that exists while the folder is missing or where the
    // next step is a link, also the entry that leads down the path.
    struct Role {
        std::string folder;  // the followed folder
        std::string path;    // of the watched folder, as the followed path names it
        std::string childName;
        uint32_t mask;
    };
    // One watch descriptor: what the system watches it for is what its roles need together.
    struct Watch {
        Identity identity;
        uint32_t mask;
        std::vector<Role> roles;
    };
    struct Folder {
        std::vector<std::string> components;
        Placement placement;
        std::vector<int> wds;  // the watches that hold its roles
    };

    FollowedFolders(eventloop::OwnedFd inotifyFd, eventloop::EventLoop& loop, OnChanges onChanges);
    static std::optional<Identity> identityOf(int fd);
    static std::optional<Identity> identify(const std::string& path);
    Placement place(const std::string& folder);
    Placement placeOnce(const std::string& folder);
    Placement addRole(int folderFd, Identity identity, Role role);
    void removeRoles(const std::string& folder);
    void narrow(int wd, Watch& watch);
    void replace(const std::string& folder);
    void retryPlacements();
    void onReadable();
    void deliver();

    eventloop::OwnedFd inotifyFd_;  // first: closed last, after the watch on it, ending every watch with it
    OnChanges onChanges_;
    std::unique_ptr<eventloop::FdWatch> fdWatch_;
    eventloop::Timer retryTimer_;  // looks at paths again that were in doubt or could not be watched
    std::map<std::string, Folder> folders_;
    std::unordered_map<int, Watch> watches_;  // by watch descriptor
    std::set<std::string> changed_;
};

}  // namespace platform
