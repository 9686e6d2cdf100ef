#include "bridge/focus_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace bridge {

namespace {

using namespace std::chrono_literals;

constexpr const char* kModeIdentifier = "do-not-disturb";
constexpr auto kRetryInterval = 5s;
// 2001-01-01 00:00:00 UTC in Unix time.
constexpr double kDatabaseEpoch = 978307200;

bool isFolder(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool makeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    return isFolder(path);
}

bool writeAll(int fd, const std::string& contents) {
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Stages the contents in a new file of the folder and renames it over `name`. There is no
// fsync: the files are rewritten at every start, so one lost to a crash is mended at the next
// login, and a slow disk must not hold up the loop.
bool replaceFile(const std::string& directory, const std::string& name, const std::string& contents) {
    std::string staged = directory + "/." + name + ".XXXXXX";
    int fd = mkostemp(staged.data(), O_CLOEXEC);  // 0600, or less under the user's umask
    if (fd < 0) return false;
    bool written = writeAll(fd, contents);
    written = close(fd) == 0 && written;
    if (!written || rename(staged.c_str(), (directory + "/" + name).c_str()) != 0) {
        unlink(staged.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string focusDatabaseDirectory(const std::string& homeDirectory) {
    return homeDirectory + "/Library/DoNotDisturb/DB";
}

FocusDocuments focusDocuments(bool doNotDisturb, double onSince) {
    using nlohmann::json;
    json modes = {{"data", json::array({{{"modeConfigurations", {{kModeIdentifier, {{"mode", {{"name", kModeName}}}}}}}}})}};
    json records = json::array();
    if (doNotDisturb)
        records.push_back({{"assertionDetails", {{"assertionDetailsModeIdentifier", kModeIdentifier}}},
                           {"assertionStartDateTimestamp", onSince}});
    json assertions = {{"data", json::array({{{"storeAssertionRecords", records}}})}};
    return {modes.dump(), assertions.dump()};
}

double focusTimestampNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() - kDatabaseEpoch;
}

bool writeFocusDatabase(const std::string& directory, const FocusDocuments& documents) {
    return (isFolder(directory) || makeFolders(directory)) && replaceFile(directory, "ModeConfigurations.json", documents.modeConfigurations) &&
           replaceFile(directory, "Assertions.json", documents.assertions);
}

FocusDatabaseWriter::FocusDatabaseWriter(eventloop::EventLoop& loop, std::string directory)
    : directory_(std::move(directory)), retryTimer_(loop, [this] { attempt(); }) {}

void FocusDatabaseWriter::show(bool doNotDisturb) {
    if (doNotDisturb != wanted_ && doNotDisturb) onSince_ = focusTimestampNow();
    wanted_ = doNotDisturb;
    if (written_ == wanted_ && !retryTimer_.isArmed()) return;
    attempt();
}

void FocusDatabaseWriter::attempt() {
    retryTimer_.stop();
    if (!writeFocusDatabase(directory_, focusDocuments(wanted_, onSince_))) {
        retryTimer_.start(kRetryInterval);
        return;
    }
    written_ = wanted_;
}

}  // namespace bridge
