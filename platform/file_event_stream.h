// Change notifications for everything directly inside one directory.
//
// A stream reports only changes made after start(). The first change opens a window of
// `latency`; at its end one callback reports every path that changed within it. Files created,
// written, replaced by rename or deleted all count, and so does the directory itself being
// removed or created: the stream keeps following the path, so changes inside a directory that
// replaced the first one are reported too.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "eventloop/eventloop.h"

namespace platform {

class FileEventStream;

// `info` is the pointer given at creation; `changedPaths` holds full paths, the directory's
// own path when the directory itself changed.
using FileEventCallback = void (*)(FileEventStream& stream, void* info,
                                   const std::set<std::string>& changedPaths);

class FileEventStream {
public:
    // Nothing when the system cannot provide a stream. `info` is not owned.
    static std::unique_ptr<FileEventStream> create(std::string directory, FileEventCallback callback,
                                                   void* info, eventloop::Duration latency);
    ~FileEventStream();
    FileEventStream(const FileEventStream&) = delete;
    FileEventStream& operator=(const FileEventStream&) = delete;

    // The loop that delivers the callbacks; must be set before start().
    void setQueue(eventloop::EventLoop& loop) { loop_ = &loop; }
    void start();

private:
    FileEventStream(int inotifyFd, std::string directory, FileEventCallback callback, void* info,
                    eventloop::Duration latency);
    void placeWatches();
    void onReadable();
    void noteChange(const std::string& path);
    void deliver();

    int inotifyFd_;
    std::string directory_;
    FileEventCallback callback_;
    void* info_;
    eventloop::Duration latency_;
    eventloop::EventLoop* loop_ = nullptr;
    std::unique_ptr<eventloop::FdWatch> fdWatch_;

    // By watch descriptor: the watched directory itself, or its nearest existing ancestor, of
    // whose entries only the one leading to the watched directory matters.
    struct Watch {
        std::string path;
        std::string childName;  // empty for the watched directory itself
    };
    std::unordered_map<int, Watch> watches_;
    std::set<std::string> pending_;
    bool windowOpen_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform
