#include "deskprobe/focus_reader.h"

#include <nlohmann/json.hpp>

#include "deskprobe/paths.h"
#include "platform/files.h"
#include "platform/unicode.h"

using nlohmann::json;

namespace {

// Strict JSON whose top level is an object, or nothing.
std::optional<json> parseObject(std::string_view bytes) {
    // The parser takes a NUL byte for the end of its input; in JSON text it is never valid.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    json parsed = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false,
                              /*ignore_comments=*/false);
    if (!parsed.is_object()) return std::nullopt;  // a parse error is "discarded", no object
    return parsed;
}

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool isArrayOfObjects(const json* value) {
    if (!value || !value->is_array()) return false;
    for (const json& element : *value)
        if (!element.is_object()) return false;
    return true;
}

// The first element of an array of objects with at least one element.
const json* firstObject(const json* value) {
    if (!isArrayOfObjects(value) || value->empty()) return nullptr;
    return &value->front();
}

// A boolean is no number here: a timestamp of true counts as absent.
double numberOr(const json* value, double fallback) {
    if (!value || !value->is_number()) return fallback;
    return value->get<double>();
}

// The table entry whose key is canonically equivalent to `key`.
const json* lookupCanonical(const json& table, const std::string& key) {
    if (const json* exact = member(table, key)) return exact;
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

    const json* assertionStore = firstObject(member(*assertions, "data"));
    if (!assertionStore) return std::nullopt;
    const json* configurationStore = firstObject(member(*configurations, "data"));
    if (!configurationStore) return std::nullopt;
    const json* configurationTable = member(*configurationStore, "modeConfigurations");
    if (!configurationTable || !configurationTable->is_object()) return std::nullopt;

    const FocusState off{false, ""};
    const json* current = firstObject(member(*assertionStore, "storeAssertionRecords"));
    if (!current) return off;
    const json* details = member(*current, "assertionDetails");
    if (!details || !details->is_object()) return off;
    const json* identifier = member(*details, "assertionDetailsModeIdentifier");
    if (!identifier || !identifier->is_string()) return off;
    const double startTime = numberOr(member(*current, "assertionStartDateTimestamp"), 0);

    const json* invalidations = member(*assertionStore, "storeInvalidationRequestRecords");
    if (isArrayOfObjects(invalidations)) {
        for (const json& record : *invalidations)
            if (startTime < numberOr(member(record, "invalidationRequestDateTimestamp"), 0)) return off;
    }

    const json* configuration = lookupCanonical(*configurationTable, identifier->get<std::string>());
    const json* mode = configuration ? member(*configuration, "mode") : nullptr;
    const json* name = mode ? member(*mode, "name") : nullptr;
    if (name && name->is_string()) return FocusState{true, name->get<std::string>()};
    return FocusState{true, "Focus"};
}

std::optional<FocusState> readFocusFromDatabase() {
    std::optional<std::string> assertions = platform::readWholeFile(assertionsPath);
    if (!assertions) return std::nullopt;
    std::optional<std::string> configurations = platform::readWholeFile(modeConfigurationsPath);
    if (!configurations) return std::nullopt;
    return decideFocusState(*assertions, *configurations);
}
