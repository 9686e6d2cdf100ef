// Waits, without a timer, for a server's Unix socket to appear at its path or be replaced
// there: the socket's folder is followed as the file-event stream follows a directory, so a
// folder that is itself made, removed or replaced (a runtime folder made at login, say) is
// followed too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "eventloop/eventloop.h"

namespace platform {

class FileEventStream;

class SocketWaiter {
public:
    // Nothing when the folder cannot be watched. `onChange` runs on `loop`'s thread each time
    // something is made, removed or replaced at `socketPath`, or the folder above it changes.
    static std::unique_ptr<SocketWaiter> create(const std::string& socketPath, eventloop::EventLoop& loop,
                                                std::function<void()> onChange);
    ~SocketWaiter();
    SocketWaiter(const SocketWaiter&) = delete;
    SocketWaiter& operator=(const SocketWaiter&) = delete;

private:
    SocketWaiter(std::string socketPath, std::function<void()> onChange);
    static void onChanges(FileEventStream& stream, void* waiter, const std::set<std::string>& changedPaths);
    std::string socketPath_;
    std::string folder_;
    std::function<void()> onChange_;
    std::unique_ptr<FileEventStream> stream_;
};

// What is at a path, told apart from what was there before: device, inode and change time.
struct FileIdentity {
    uint64_t device;
    uint64_t inode;
    int64_t changedNanoseconds;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identityOf(const std::string& path);

}  // namespace platform
