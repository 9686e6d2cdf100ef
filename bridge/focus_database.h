// The Focus database as focus-bridge keeps it: the two files deskprobe reads, naming one
// mode, "Do Not Disturb", asserted while the desktop's switch is on.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "eventloop/eventloop.h"

namespace platform {
class FollowedFolders;
}

namespace bridge {

constexpr const char* kModeName = "Do Not Disturb";

// The database folder under a home directory.
std::string focusDatabaseDirectory(const std::string& homeDirectory);

struct FocusDocuments {
    std::optional<std::string> modeConfigurations;  // nothing: the file stands as it is
    std::string assertions;
};
// Both files' contents: the mode always configured, and asserted from `onSince` (seconds since
// 2001-01-01 UTC, the database's epoch) when `doNotDisturb`, else no assertion at all.
FocusDocuments focusDocuments(bool doNotDisturb, double onSince);
// The same over the mode configurations the database holds now (`current`; nothing when the
// file could not be read): every other mode in them is kept, and they are left as they are
// when they already name the mode as above. Contents in which deskprobe would find no modes,
// or nested deeper than modes ever are, are replaced whole.
FocusDocuments focusDocuments(bool doNotDisturb, double onSince, const std::optional<std::string>& current);

// What the two files' contents say, read as deskprobe reads them: true when the mode on is
// named kModeName, false when no mode is on, nothing when another mode is on or the files
// cannot be read as the database. (An asserted mode is looked up by its identifier as written;
// deskprobe also finds one written in another Unicode form, which here reads as another mode.)
std::optional<bool> focusDatabaseState(std::string_view assertions, std::string_view modeConfigurations);

// Seconds since 2001-01-01 UTC now.
double focusTimestampNow();

// Replaces the files in `directory`, making the folder and those above it (0700) when they
// are missing. Each file is written whole beside its final name and renamed over it, so a
// reader sees the old file or the new one, never part of one; the mode configurations go
// first, so that an assertion never names a mode that is not there yet. Files are 0600 (less
// under a stricter umask).
// False when either could not be written; nothing staged is left behind.
bool writeFocusDatabase(const std::string& directory, const FocusDocuments& documents);

// Keeps the database saying the switch's state. The first state is written only when the
// files do not say it already; each change after that is written at once. The folder is
// watched: files deleted, or replaced so that they say anything else, are written again (other
// programs' modes kept), no sooner than kRewriteSpacing after the last write, so that another
// program rewriting them over and over costs a write per interval at most. After a failed
// write it tries again every 5 seconds (the interval deskprobe retries a database it cannot
// read) until one succeeds, with the latest state. When the folder cannot be watched (no
// inotify instance left, say), the database is written on changes only.
class FocusDatabaseWriter {
public:
    static constexpr eventloop::Duration kRewriteSpacing = std::chrono::milliseconds(500);

    FocusDatabaseWriter(eventloop::EventLoop& loop, std::string directory);
    ~FocusDatabaseWriter();
    FocusDatabaseWriter(const FocusDatabaseWriter&) = delete;
    FocusDatabaseWriter& operator=(const FocusDatabaseWriter&) = delete;

    void show(bool doNotDisturb);

private:
    void keep();
    void write();

    std::string directory_;
    std::optional<bool> wanted_;  // nothing until the switches have been read
    double onSince_ = 0;
    eventloop::Clock::time_point lastWrite_{};
    eventloop::Timer retryTimer_;
    eventloop::Timer rewriteTimer_;
    eventloop::Timer gatherTimer_;  // the folder's changes of one moment looked at together
    std::unique_ptr<platform::FollowedFolders> folder_;
};

}  // namespace bridge
