/*
 * Batches directory change notifications from FollowedFolders. Changed paths collect in a set, and
 * the first change of a window arms a timer for `latency`. When the timer fires, the whole set
 * goes to the callback in one call. setQueue must come before start.
 */
#include "platform/file_event_stream.h"

#include "platform/followed_folders.h"

namespace platform {

std::unique_ptr<FileEventStream> FileEventStream::create(std::string directory, FileEventCallback callback,
                                                         void* info, eventloop::Duration latency) {
    return std::unique_ptr<FileEventStream>(new FileEventStream(std::move(directory), callback, info, latency));
}

FileEventStream::FileEventStream(std::string directory, FileEventCallback callback, void* info,
                                 eventloop::Duration latency)
    : directory_(std::move(directory)), callback_(callback), info_(info), latency_(latency) {}

FileEventStream::~FileEventStream() = default;

bool FileEventStream::start() {
    // A second start returns true again, and with no loop set it returns false and does nothing.
    if (folder_ || !loop_) return folder_ != nullptr;
    windowTimer_.emplace(*loop_, [this] { deliver(); });
    std::unique_ptr<FollowedFolders> folder =
        FollowedFolders::create(*loop_, [this](const std::set<std::string>& changedPaths) {
            pending_.insert(changedPaths.begin(), changedPaths.end());
            // Later changes join the open window without re-arming it: with 100 ms latency,
            // changes at 0 and 80 ms are both reported at 100 ms.
            if (!windowTimer_->isArmed()) windowTimer_->start(latency_);
        });
    // On failure, folder_ stays empty, so start can be tried again.
    if (!folder || !folder->follow(directory_)) return false;
    folder_ = std::move(folder);
    return true;
}

void FileEventStream::deliver() {
    std::set<std::string> changed;
    // Swapping empties pending_ before the callback runs, so changes that arrive during or after
    // it open a new window.
    changed.swap(pending_);
    callback_(*this, info_, changed);
}

}  // namespace platform
