#include "bridge/focus_database_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "eventloop/owned_fd.h"
#include "deskprobe/focus_json.h"
#include "platform/files.h"
#include "platform/followed_folders.h"

namespace bridge {

namespace {

using namespace std::chrono_literals;
using namespace focusjson;

constexpr const char* kModeIdentifier = "do-not-disturb";
constexpr auto kRetryInterval = 5s;
// Changes in the folder are gathered this long: twice deskprobe's window, so that the look at
// the bridge's own writes does not come at the moment deskprobe reads them.
constexpr auto kFolderLatency = 100ms;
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

std::optional<FileVersion> versionOf(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileVersion{status.st_dev, status.st_ino, status.st_size, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

// Stages the contents in a new file of the folder and renames it over `name`; with `replacing`,
// only while the file there is still that version. There is no fsync: the files are read at
// every start and written when they do not say the state, so one lost to a crash is mended at
// the next login, and a slow disk must not hold up the loop.
bool replaceFile(const std::string& directory, const std::string& name, const std::string& contents,
                 const FileVersion* replacing = nullptr) {
    std::string staged = directory + "/." + name + ".XXXXXX";
    eventloop::OwnedFd fd(mkostemp(staged.data(), O_CLOEXEC));  // 0600, or less under the user's umask
    if (!fd) return false;
    bool written = writeAll(fd.get(), contents);
    written = close(fd.release()) == 0 && written;  // where a write to the disk may fail last
    const std::string path = directory + "/" + name;
    // What is left between this look and the rename is a few system calls wide.
    if (written && replacing) written = versionOf(path) == *replacing;
    if (!written || rename(staged.c_str(), path.c_str()) != 0) {
        unlink(staged.c_str());
        return false;
    }
    return true;
}

// Mode configurations nested deeper than this are left as they are, never written: the writer
// goes down one call per level, and a file of a few megabytes could hold a million levels.
constexpr int kMaxKeptDepth = 64;

// The switch's state as deskprobe shows a Focus state: on is the mode of kModeName on.
std::optional<bool> switchShown(const std::optional<FocusState>& state) {
    if (!state) return std::nullopt;
    if (!state->enabled) return false;
    if (state->modeName == kModeName) return true;
    return std::nullopt;
}

bool namesOurMode(const json* configuration) {
    const json* name = member(member(configuration, "mode"), "name");
    return name && name->is_string() && name->get_ref<const std::string&>() == kModeName;
}

// The table of modes in a mode configurations document, made where the document has room for
// one without anything in it being dropped; null where it has none (its data no array of
// objects, or its table no object).
json* placeForModes(json& configurations) {
    if (!configurations.contains("data")) configurations["data"] = json::array();
    json& data = configurations["data"];
    if (!data.is_array()) return nullptr;
    if (data.empty()) data.push_back(json::object());
    for (const json& element : data)
        if (!element.is_object()) return nullptr;
    json& table = data.front()["modeConfigurations"];  // made, as an object, when missing
    if (table.is_null()) table = json::object();
    return table.is_object() ? &table : nullptr;
}

}  // namespace

FocusDocuments focusDocuments(bool doNotDisturb, double onSince) {
    json modes = {{"data", json::array({{{"modeConfigurations", {{kModeIdentifier, {{"mode", {{"name", kModeName}}}}}}}}})}};
    json records = json::array();
    if (doNotDisturb)
        records.push_back({{"assertionDetails", {{"assertionDetailsModeIdentifier", kModeIdentifier}}},
                           {"assertionStartDateTimestamp", onSince}});
    json assertions = {{"data", json::array({{{"storeAssertionRecords", records}}})}};
    return {modes.dump(), assertions.dump()};
}

std::optional<FocusDocuments> focusDocuments(bool doNotDisturb, double onSince,
                                             const std::optional<std::string>& current) {
    FocusDocuments documents = focusDocuments(doNotDisturb, onSince);
    if (!current) return documents;
    int depth = 0;
    std::optional<json> configurations = parseObject(*current, &depth);
    if (!configurations || depth > kMaxKeptDepth) return std::nullopt;
    json* table = placeForModes(*configurations);
    if (!table) return std::nullopt;
    json* ours = table->contains(kModeIdentifier) ? &(*table)[kModeIdentifier] : nullptr;
    if (namesOurMode(ours)) {
        documents.modeConfigurations.reset();
        return documents;
    }
    // The identifier is the bridge's: a mode under it is renamed, what else is said of it kept.
    if (ours && ours->is_object() && ours->contains("mode") && (*ours)["mode"].is_object()) {
        (*ours)["mode"]["name"] = kModeName;
    } else {
        (*table)[kModeIdentifier] = {{"mode", {{"name", kModeName}}}};
    }
    documents.modeConfigurations = configurations->dump();
    return documents;
}

std::optional<bool> focusDatabaseState(std::string_view assertions, std::string_view modeConfigurations) {
    return switchShown(decideFocusState(assertions, modeConfigurations));
}

double focusTimestampNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() - kDatabaseEpoch;
}

bool writeFocusDatabase(const std::string& directory, const FocusDocuments& documents, const FileVersion* modesRead) {
    if (!isFolder(directory) && !makeFolders(directory)) return false;
    if (documents.modeConfigurations &&
        !replaceFile(directory, kModeConfigurationsFile, *documents.modeConfigurations, modesRead))
        return false;
    return replaceFile(directory, kAssertionsFile, documents.assertions);
}

FocusDatabaseWriter::FocusDatabaseWriter(eventloop::EventLoop& loop, std::string directory)
    : directory_(std::move(directory)),
      retryTimer_(loop, [this] { write(); }),
      rewriteTimer_(loop, [this] { keep(); }),
      settleTimer_(loop, [this] { write(); }),
      gatherTimer_(loop, [this] { keep(); }),
      folder_(platform::FollowedFolders::create(loop, [this](const std::set<std::string>& changed) {
          // Only the two files and the folder matter: not the staging files of the bridge's own
          // writes, which a write that keeps failing would otherwise make it look at again and
          // again, nor anything else kept in the folder.
          const bool ours = std::any_of(changed.begin(), changed.end(), [this](const std::string& path) {
              return path == directory_ || path == directory_ + "/" + kAssertionsFile ||
                     path == directory_ + "/" + kModeConfigurationsFile;
          });
          if (ours && !gatherTimer_.isArmed()) gatherTimer_.start(kFolderLatency);
      })) {
    if (folder_ && !folder_->follow(directory_)) folder_.reset();
}

FocusDatabaseWriter::~FocusDatabaseWriter() = default;

void FocusDatabaseWriter::writeDoNotDisturb(bool doNotDisturb) {
    if (wanted_ == doNotDisturb) return;
    const bool first = !wanted_;
    if (doNotDisturb) onSince_ = focusTimestampNow();
    wanted_ = doNotDisturb;
    if (first) {
        keep();
    } else {
        write();
    }
}

// Our own writes come back here too, and find the files saying the state. So does a thing in
// the way of a failed write being taken away, which is then written at once rather than at the
// retry.
void FocusDatabaseWriter::keep() {
    if (!wanted_) return;
    if (switchShown(readFocusFromDatabase(directory_)) == wanted_) return;
    const auto now = eventloop::Clock::now();
    if (now >= lastWrite_ + kRewriteSpacing) {
        write();
    } else if (!rewriteTimer_.isArmed()) {
        rewriteTimer_.start(lastWrite_ + kRewriteSpacing - now);
    }
}

void FocusDatabaseWriter::write() {
    retryTimer_.stop();
    rewriteTimer_.stop();
    settleTimer_.stop();
    lastWrite_ = eventloop::Clock::now();
    const std::string modesPath = directory_ + "/" + kModeConfigurationsFile;
    // The version is looked at on both sides of the read, so that the contents are that version's.
    const std::optional<FileVersion> before = versionOf(modesPath);
    const std::optional<std::string> modes = before ? platform::readWholeFile(modesPath) : std::nullopt;
    const std::optional<FileVersion> modesRead = versionOf(modesPath);
    if (before != modesRead) return;  // being written now: the change brings the writer back
    if (modesRead && !modes) return;  // there, but not a file that can be read: waits for a change
    const std::optional<FocusDocuments> documents = focusDocuments(*wanted_, onSince_, modes);
    if (!documents) return;  // the user's to mend: waits for the file to change
    if (documents->modeConfigurations && modesRead && !settled(*modesRead)) return;
    settling_.reset();
    if (!writeFocusDatabase(directory_, *documents, modesRead ? &*modesRead : nullptr))
        retryTimer_.start(kRetryInterval);
}

// True once the mode configurations have stayed as they are for kSettleTime: changed no later
// than that long ago, or seen unchanged since the first look that long ago (whatever the
// clock's steps did to the change time). Until then, the settle timer comes back.
bool FocusDatabaseWriter::settled(const FileVersion& modes) {
    using namespace std::chrono;
    const auto changed = system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(modes.changedSeconds) + nanoseconds(modes.changedNanoseconds)));
    if (system_clock::now() - changed >= kSettleTime) return true;
    const auto now = eventloop::Clock::now();
    if (!settling_ || settling_->first != modes) settling_.emplace(modes, now);
    if (now - settling_->second >= kSettleTime) return true;
    settleTimer_.start(settling_->second + kSettleTime - now);
    return false;
}

std::optional<FocusFolderLock> FocusFolderLock::take(const std::string& directory, const std::function<void()>& onWait) {
    bool waited = false;
    for (;;) {
        if (!isFolder(directory) && !makeFolders(directory)) return std::nullopt;
        eventloop::OwnedFd folder(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return std::nullopt;
        const int fd = folder.get();
        FocusFolderLock lock(std::move(folder));
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return std::nullopt;
            if (!waited) onWait();
            waited = true;
            while (flock(fd, LOCK_EX) != 0)
                if (errno != EINTR) return std::nullopt;
        }
        // The folder may have been removed or replaced while this waited: the lock is on the
        // folder the path names now.
        struct stat locked, named;
        if (fstat(fd, &locked) == 0 && stat(directory.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino)
            return std::optional<FocusFolderLock>(std::move(lock));
    }
}

}  // namespace bridge
