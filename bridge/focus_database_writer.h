// The Focus database as focus-bridge writes and keeps it: the two files deskprobe reads
// (deskprobe/focus_reader.h, which knows where they are and reads them for the bridge too),
// naming one mode, "Do Not Disturb", asserted while the desktop's switch is on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "deskprobe/focus_reader.h"
#include "eventloop/eventloop.h"
#include "eventloop/owned_fd.h"

namespace platform {
class FollowedFolders;
}

namespace bridge {

constexpr const char* kModeName = "Do Not Disturb";

struct FocusDocuments {
    std::optional<std::string> modeConfigurations;  // nothing: the file stands as it is
    std::string assertions;
};
// Both files' contents: the mode always configured, and asserted from `onSince` (seconds since
// 2001-01-01 UTC, the database's epoch) when `doNotDisturb`, else no assertion at all.
FocusDocuments focusDocuments(bool doNotDisturb, double onSince);
// The same over the mode configurations file as it is now (`current`; nothing when there is no
// file), into which only the mode is put: every other mode and every other field is kept, and
// the file is left as it is when it already names the mode as above. Nothing when the mode
// cannot be put into it without losing some of it: contents that do not parse (a typo, or a
// file still being written), nested deeper than modes ever are, or shaped so that deskprobe
// would find no modes in them and the mode's place is taken by something else.
std::optional<FocusDocuments> focusDocuments(bool doNotDisturb, double onSince,
                                             const std::optional<std::string>& current);

// What the two files' contents say, as deskprobe reads them (decideFocusState): true when the
// mode on is named kModeName, false when no mode is on, nothing when another mode is on or the
// files cannot be read as the database.
std::optional<bool> focusDatabaseState(std::string_view assertions, std::string_view modeConfigurations);

// Seconds since 2001-01-01 UTC now.
double focusTimestampNow();

// One version of a file: written in place or replaced, it has another.
struct FileVersion {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t changedSeconds = 0;  // the inode's change time
    int64_t changedNanoseconds = 0;
    bool operator==(const FileVersion&) const = default;
};

// Replaces the files in `directory`, making the folder and those above it (0700) when they
// are missing. Each file is written whole beside its final name and renamed over it, so a
// reader sees the old file or the new one, never part of one; the mode configurations go
// first, so that an assertion never names a mode that is not there yet. Files are 0600 (less
// under a stricter umask). With `modesRead`, the mode configurations are put in place only
// while the file there is still that version, so that a write of someone else's that began
// after it was read is not thrown away.
// False when either could not be written; nothing staged is left behind.
bool writeFocusDatabase(const std::string& directory, const FocusDocuments& documents,
                        const FileVersion* modesRead = nullptr);

// Keeps the database saying the switch's state. The first state is written only when the
// files do not say it already; each change after that is written at once. The folder is
// watched: files deleted, or replaced so that they say anything else, are written again (other
// programs' modes kept), no sooner than kRewriteSpacing after the last write, so that another
// program rewriting them over and over costs a write per interval at most. After a failed
// write it tries again every 5 seconds (the interval deskprobe retries a database it cannot
// read) until one succeeds, with the latest state, or sooner when something in the folder
// changes. When the folder cannot be watched (no inotify instance left, say), the database is
// written on changes only.
//
// The mode configurations are the user's as much as the bridge's, so they are never replaced
// by a file of the bridge's own: while the file there cannot be read, or the mode cannot be
// put into it (see focusDocuments), neither file is written, and the writer waits for the
// file to change. Before the mode is put into a file, the file must have stayed as it is for
// kSettleTime, so that one being written in place is not taken half-way.
class FocusDatabaseWriter {
public:
    static constexpr eventloop::Duration kRewriteSpacing = std::chrono::milliseconds(500);
    static constexpr eventloop::Duration kSettleTime = std::chrono::milliseconds(300);

    FocusDatabaseWriter(eventloop::EventLoop& loop, std::string directory);
    ~FocusDatabaseWriter();
    FocusDatabaseWriter(const FocusDatabaseWriter&) = delete;
    FocusDatabaseWriter& operator=(const FocusDatabaseWriter&) = delete;

    void writeDoNotDisturb(bool doNotDisturb);

private:
    void keep();
    void write();
    bool settled(const FileVersion& modes);

    std::string directory_;
    std::optional<bool> wanted_;  // nothing until the switches have been read
    double onSince_ = 0;
    eventloop::Clock::time_point lastWrite_{};
    // The mode configurations as first seen unchanged, and when, while they settle.
    std::optional<std::pair<FileVersion, eventloop::Clock::time_point>> settling_;
    eventloop::Timer retryTimer_;
    eventloop::Timer rewriteTimer_;
    eventloop::Timer settleTimer_;
    eventloop::Timer gatherTimer_;  // the folder's changes of one moment looked at together
    std::unique_ptr<platform::FollowedFolders> folder_;
};

// An advisory lock on the database folder, held for the object's life, so that one
// focus-bridge keeps a folder: two that see different switches (two session buses, say) would
// otherwise rewrite each other's state for ever.
class FocusFolderLock {
public:
    // Locks `directory`, making it (and those above it, 0700) when missing. When another process
    // holds the lock, calls `onWait` once and waits until that process lets go of it or ends.
    // Nothing when the folder cannot be made or opened.
    static std::optional<FocusFolderLock> take(const std::string& directory, const std::function<void()>& onWait);

private:
    explicit FocusFolderLock(eventloop::OwnedFd fd) : fd_(std::move(fd)) {}
    eventloop::OwnedFd fd_;
};

}  // namespace bridge
