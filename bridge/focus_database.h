// The Focus database as focus-bridge writes it: the two files deskprobe reads, naming one
// mode, "Do Not Disturb", asserted while the desktop's switch is on.
#pragma once

#include <optional>
#include <string>

#include "eventloop/eventloop.h"

namespace bridge {

constexpr const char* kModeName = "Do Not Disturb";

// The database folder under a home directory.
std::string focusDatabaseDirectory(const std::string& homeDirectory);

struct FocusDocuments {
    std::string modeConfigurations;
    std::string assertions;
};
// Both files' contents: the mode always configured, and asserted from `onSince` (seconds since
// 2001-01-01 UTC, the database's epoch) when `doNotDisturb`, else no assertion at all.
FocusDocuments focusDocuments(bool doNotDisturb, double onSince);

// Seconds since 2001-01-01 UTC now.
double focusTimestampNow();

// Replaces both files in `directory`, making the folder and those above it (0700) when they
// are missing. Each file is written whole beside its final name and renamed over it, so a
// reader sees the old file or the new one, never part of one; the mode configurations go
// first, so that an assertion never names a mode that is not there yet. Files are 0600 (less
// under a stricter umask).
// False when either could not be written; nothing staged is left behind.
bool writeFocusDatabase(const std::string& directory, const FocusDocuments& documents);

// Keeps the database showing the switch's state: writes at once when the state differs from
// what was last written, and after a failed write tries again every 5 seconds (the interval
// deskprobe retries a database it cannot read) until one succeeds, with the latest state.
class FocusDatabaseWriter {
public:
    FocusDatabaseWriter(eventloop::EventLoop& loop, std::string directory);
    void show(bool doNotDisturb);

private:
    void attempt();

    std::string directory_;
    bool wanted_ = false;
    double onSince_ = 0;
    std::optional<bool> written_;
    eventloop::Timer retryTimer_;
};

}  // namespace bridge
