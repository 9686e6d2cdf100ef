// Change notifications for everything directly inside one directory.
//
// A stream reports only changes made after start(). The first change opens a window of
// `latency`; at its end one callback reports every path that changed within it. Files created,
// written, replaced by rename or deleted all count, and so does the directory itself, or any
// folder above it, being removed, renamed, created or replaced: the stream keeps following the
// path, so changes inside a directory that replaced the first one are reported too. A symbolic
// link on the path is followed, and a link made, removed or pointed elsewhere counts as the
// directory being replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "eventloop/eventloop.h"

namespace platform {

class FileEventStream;

// `info` is the pointer given at creation; `changedPaths` holds full paths, the directory's
// own path when the directory itself (or a folder above it) changed.
using FileEventCallback = void (*)(FileEventStream& stream, void* info,
                                   const std::set<std::string>& changedPaths);

class FileEventStream {
public:
    // Nothing when the system cannot provide a stream. `info` is not owned. `directory` is an
    // absolute path.
    static std::unique_ptr<FileEventStream> create(std::string directory, FileEventCallback callback,
                                                   void* info, eventloop::Duration latency);
    ~FileEventStream();
    FileEventStream(const FileEventStream&) = delete;
    FileEventStream& operator=(const FileEventStream&) = delete;

    // The loop that delivers the callbacks; must be set before start().
    void setQueue(eventloop::EventLoop& loop) { loop_ = &loop; }
    // False when the path cannot be watched (a folder on it that this user may not read, the
    // system's limit of watches reached): such a stream reports nothing and should be dropped.
    [[nodiscard]] bool start();

private:
    enum class Placement { agreed, inDoubt, failed };
    struct Identity {
        uint64_t device;
        uint64_t inode;
        bool operator==(const Identity&) const = default;
    };
    // One folder on the path, from "/" down to the watched directory. Above the directory only
    // its own removal or move matters, and on the deepest one that exists while the directory
    // is missing, also the entry that leads down the path.
    struct Watch {
        std::string path;
        Identity identity;
        std::string childName;  // empty for the watched directory itself
    };

    FileEventStream(int inotifyFd, std::string directory, FileEventCallback callback, void* info,
                    eventloop::Duration latency);
    Placement placeWatches();
    Placement placeWatchesOnce();
    void removeWatches();
    void replaceWatches();
    void onReadable();
    void noteChange(const std::string& path);
    void deliver();

    int inotifyFd_;
    std::string directory_;
    std::vector<std::string> components_;
    FileEventCallback callback_;
    void* info_;
    eventloop::Duration latency_;
    eventloop::EventLoop* loop_ = nullptr;
    std::unique_ptr<eventloop::FdWatch> fdWatch_;
    std::optional<eventloop::Timer> windowTimer_;     // delivers the changes of one window
    std::optional<eventloop::Timer> placementTimer_;  // looks at the path again after a doubt

    std::unordered_map<int, Watch> watches_;  // by watch descriptor
    std::set<std::string> pending_;
};

}  // namespace platform
