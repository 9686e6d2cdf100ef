/*
 * Decides from the Focus database's two JSON files whether a Focus mode is on and which. Each file
 * must parse to an object whose data list starts with a store, and the configurations store must
 * hold a table, or the answer is nothing; past those levels, any missing or ill-typed piece of the
 * current assertion means off. The first assertion record's mode identifier is on unless a later
 * invalidation cancels it, and the table gives its mode's name.
 */
#include "deskprobe/focus_reader.h"

#include "deskprobe/focus_json.h"
#include "deskprobe/paths.h"
#include "platform/files.h"
#include "platform/unicode.h"

using namespace focusjson;

namespace {

// The table entry whose key is canonically equivalent to `key`.
const json* lookupCanonical(const json& table, const std::string& key) {
    // An exact match is tried first; only otherwise is every key normalised to NFC and compared,
    // so a key stored in another Unicode composition still matches.
    if (const json* exact = member(&table, key)) return exact;
    const std::string wanted = platform::normalizedNfc(key);
    for (auto it = table.begin(); it != table.end(); ++it)
        if (platform::normalizedNfc(it.key()) == wanted) return &it.value();
    return nullptr;
}

}  // namespace

std::optional<FocusState> decideFocusState(std::string_view assertionsBytes,
                                           std::string_view modeConfigurationsBytes) {
    std::optional<json> assertions = parseObject(assertionsBytes);
    if (!assertions) return std::nullopt;
    std::optional<json> configurations = parseObject(modeConfigurationsBytes);
    if (!configurations) return std::nullopt;

    const json* assertionStore = firstObject(member(&*assertions, "data"));
    if (!assertionStore) return std::nullopt;
    const json* configurationStore = firstObject(member(&*configurations, "data"));
    if (!configurationStore) return std::nullopt;
    const json* configurationTable = member(configurationStore, "modeConfigurations");
    if (!configurationTable || !configurationTable->is_object()) return std::nullopt;

    const FocusState off{false, ""};
    const json* current = firstObject(member(assertionStore, "storeAssertionRecords"));
    if (!current) return off;
    const json* details = member(current, "assertionDetails");
    if (!details || !details->is_object()) return off;
    const json* identifier = member(details, "assertionDetailsModeIdentifier");
    if (!identifier || !identifier->is_string()) return off;
    // A missing start time counts as 0, so any invalidation with a positive timestamp cancels the
    // assertion.
    const double startTime = numberOr(member(current, "assertionStartDateTimestamp"), 0);

    const json* invalidations = member(assertionStore, "storeInvalidationRequestRecords");
    // Only a request strictly later than the start cancels: a start of 100 and a request at 150
    // give off, while a request at 100 leaves it on.
    if (isArrayOfObjects(invalidations)) {
        for (const json& record : *invalidations)
            if (startTime < numberOr(member(&record, "invalidationRequestDateTimestamp"), 0)) return off;
    }

    // An unknown identifier still means on: null passes through member, so the name falls back to
    // Focus.
    const json* configuration = lookupCanonical(*configurationTable, identifier->get<std::string>());
    const json* mode = member(configuration, "mode");
    const json* name = member(mode, "name");
    if (name && name->is_string()) return FocusState{true, name->get<std::string>()};
    return FocusState{true, "Focus"};
}

std::string focusDatabaseDirectory(const std::string& homeDirectory) {
    return homeDirectory + "/Library/DoNotDisturb/DB";
}

namespace {

// Both files are read before either is parsed, the assertions first.
std::optional<FocusState> readFiles(const std::string& assertionsFile, const std::string& modeConfigurationsFile) {
    std::optional<std::string> assertions = platform::readWholeFile(assertionsFile);
    if (!assertions) return std::nullopt;
    std::optional<std::string> configurations = platform::readWholeFile(modeConfigurationsFile);
    if (!configurations) return std::nullopt;
    return decideFocusState(*assertions, *configurations);
}

}  // namespace

std::optional<FocusState> readFocusFromDatabase() { return readFiles(assertionsPath, modeConfigurationsPath); }

std::optional<FocusState> readFocusFromDatabase(const std::string& directory) {
    return readFiles(directory + "/" + kAssertionsFile, directory + "/" + kModeConfigurationsFile);
}
