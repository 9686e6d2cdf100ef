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

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "eventloop/eventloop.h"

namespace platform {

class FileEventStream;
class FollowedFolders;

// `info` is the pointer given at creation; `changedPaths` holds full paths, the directory's
// own path when the directory itself (or a folder above it) changed.
using FileEventCallback = void (*)(FileEventStream& stream, void* info,
                                   const std::set<std::string>& changedPaths);

class FileEventStream {
public:
    // `info` is not owned. `directory` is an absolute path.
    static std::unique_ptr<FileEventStream> create(std::string directory, FileEventCallback callback,
                                                   void* info, eventloop::Duration latency);
    ~FileEventStream();
    FileEventStream(const FileEventStream&) = delete;
    FileEventStream& operator=(const FileEventStream&) = delete;

    // The loop that delivers the callbacks; must be set before start().
    void setQueue(eventloop::EventLoop& loop) { loop_ = &loop; }
    // False when the path cannot be watched (a folder on it that this user may not read, the
    // system's limit of watches or of watch instances reached): such a stream reports nothing
    // and should be dropped.
    [[nodiscard]] bool start();

private:
    FileEventStream(std::string directory, FileEventCallback callback, void* info, eventloop::Duration latency);
    void deliver();

    std::string directory_;
    FileEventCallback callback_;
    void* info_;
    eventloop::Duration latency_;
    eventloop::EventLoop* loop_ = nullptr;
    std::unique_ptr<FollowedFolders> folder_;
    std::optional<eventloop::Timer> windowTimer_;  // delivers the changes of one window
    std::set<std::string> pending_;
};

}  // namespace platform
