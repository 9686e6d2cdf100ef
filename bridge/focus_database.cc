#include "bridge/focus_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/followed_folders.h"

namespace bridge {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kModeIdentifier = "do-not-disturb";
constexpr const char* kAssertionsFile = "Assertions.json";
constexpr const char* kModeConfigurationsFile = "ModeConfigurations.json";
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

// Stages the contents in a new file of the folder and renames it over `name`. There is no
// fsync: the files are read at every start and written when they do not say the state, so one
// lost to a crash is mended at the next login, and a slow disk must not hold up the loop.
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

// Mode configurations nested deeper than this are not kept but replaced: the writer goes down
// one call per level, and a file of a few megabytes could hold a million levels.
constexpr int kMaxKeptDepth = 64;

// The database's JSON as deskprobe's focus reader walks it (deskprobe/focus_reader.cc). With
// `depth`, also how deep the document goes.
std::optional<json> parseObject(std::string_view bytes, int* depth = nullptr) {
    // The parser takes a NUL byte for the end of its input; in JSON text it is never valid.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    json::parser_callback_t measure;
    if (depth) measure = [depth](int level, json::parse_event_t, json&) {
        *depth = std::max(*depth, level);
        return true;
    };
    json parsed = json::parse(bytes.begin(), bytes.end(), measure, /*allow_exceptions=*/false,
                              /*ignore_comments=*/false);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

const json* member(const json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// The first element of an array of objects with at least one element.
const json* firstObject(const json* value) {
    if (!value || !value->is_array() || value->empty()) return nullptr;
    for (const json& element : *value)
        if (!element.is_object()) return nullptr;
    return &value->front();
}

double numberOr(const json* value, double fallback) {
    return value && value->is_number() ? value->get<double>() : fallback;
}

// The table of modes in a mode configurations document, or null when deskprobe finds none.
const json* modeTable(const json& configurations) {
    const json* table = member(firstObject(member(&configurations, "data")), "modeConfigurations");
    return table && table->is_object() ? table : nullptr;
}

bool namesOurMode(const json* configuration) {
    const json* name = member(member(configuration, "mode"), "name");
    return name && name->is_string() && name->get_ref<const std::string&>() == kModeName;
}

}  // namespace

std::string focusDatabaseDirectory(const std::string& homeDirectory) {
    return homeDirectory + "/Library/DoNotDisturb/DB";
}

FocusDocuments focusDocuments(bool doNotDisturb, double onSince) {
    json modes = {{"data", json::array({{{"modeConfigurations", {{kModeIdentifier, {{"mode", {{"name", kModeName}}}}}}}}})}};
    json records = json::array();
    if (doNotDisturb)
        records.push_back({{"assertionDetails", {{"assertionDetailsModeIdentifier", kModeIdentifier}}},
                           {"assertionStartDateTimestamp", onSince}});
    json assertions = {{"data", json::array({{{"storeAssertionRecords", records}}})}};
    return {modes.dump(), assertions.dump()};
}

FocusDocuments focusDocuments(bool doNotDisturb, double onSince, const std::optional<std::string>& current) {
    FocusDocuments documents = focusDocuments(doNotDisturb, onSince);
    int depth = 0;
    std::optional<json> configurations = current ? parseObject(*current, &depth) : std::nullopt;
    const json* table = configurations && depth <= kMaxKeptDepth ? modeTable(*configurations) : nullptr;
    if (!table) return documents;
    if (namesOurMode(member(table, kModeIdentifier))) {
        documents.modeConfigurations.reset();
        return documents;
    }
    (*configurations)["data"][0]["modeConfigurations"][kModeIdentifier] = {{"mode", {{"name", kModeName}}}};
    documents.modeConfigurations = configurations->dump();
    return documents;
}

std::optional<bool> focusDatabaseState(std::string_view assertionsBytes, std::string_view modeConfigurationsBytes) {
    std::optional<json> assertions = parseObject(assertionsBytes);
    std::optional<json> configurations = parseObject(modeConfigurationsBytes);
    if (!assertions || !configurations) return std::nullopt;
    const json* store = firstObject(member(&*assertions, "data"));
    const json* table = modeTable(*configurations);
    if (!store || !table) return std::nullopt;

    const json* current = firstObject(member(store, "storeAssertionRecords"));
    const json* identifier = member(member(current, "assertionDetails"), "assertionDetailsModeIdentifier");
    if (!identifier || !identifier->is_string()) return false;
    const double start = numberOr(member(current, "assertionStartDateTimestamp"), 0);
    const json* invalidations = member(store, "storeInvalidationRequestRecords");
    if (firstObject(invalidations))
        for (const json& record : *invalidations)
            if (start < numberOr(member(&record, "invalidationRequestDateTimestamp"), 0)) return false;
    if (namesOurMode(member(table, identifier->get_ref<const std::string&>()))) return true;
    return std::nullopt;
}

double focusTimestampNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() - kDatabaseEpoch;
}

bool writeFocusDatabase(const std::string& directory, const FocusDocuments& documents) {
    if (!isFolder(directory) && !makeFolders(directory)) return false;
    if (documents.modeConfigurations &&
        !replaceFile(directory, kModeConfigurationsFile, *documents.modeConfigurations))
        return false;
    return replaceFile(directory, kAssertionsFile, documents.assertions);
}

FocusDatabaseWriter::FocusDatabaseWriter(eventloop::EventLoop& loop, std::string directory)
    : directory_(std::move(directory)),
      retryTimer_(loop, [this] { write(); }),
      rewriteTimer_(loop, [this] { keep(); }),
      gatherTimer_(loop, [this] { keep(); }),
      folder_(platform::FollowedFolders::create(loop, [this](const std::set<std::string>&) {
          if (!gatherTimer_.isArmed()) gatherTimer_.start(kFolderLatency);
      })) {
    if (folder_ && !folder_->follow(directory_)) folder_.reset();
}

FocusDatabaseWriter::~FocusDatabaseWriter() = default;

void FocusDatabaseWriter::show(bool doNotDisturb) {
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

// Our own writes come back here too, and find the files saying the state.
void FocusDatabaseWriter::keep() {
    if (!wanted_ || retryTimer_.isArmed()) return;
    const auto assertions = platform::readWholeFile(directory_ + "/" + kAssertionsFile);
    const auto configurations = platform::readWholeFile(directory_ + "/" + kModeConfigurationsFile);
    if (assertions && configurations && focusDatabaseState(*assertions, *configurations) == wanted_) return;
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
    lastWrite_ = eventloop::Clock::now();
    const auto configurations = platform::readWholeFile(directory_ + "/" + kModeConfigurationsFile);
    if (!writeFocusDatabase(directory_, focusDocuments(*wanted_, onSince_, configurations)))
        retryTimer_.start(kRetryInterval);
}

}  // namespace bridge
