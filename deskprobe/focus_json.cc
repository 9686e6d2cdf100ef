#include "deskprobe/focus_json.h"

#include <algorithm>

namespace focusjson {

std::optional<json> parseObject(std::string_view bytes, int* depth) {
    // The parser takes a NUL byte for the end of its input; in JSON text it is never valid.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    json::parser_callback_t measure;
    if (depth) measure = [depth](int level, json::parse_event_t, json&) {
        *depth = std::max(*depth, level);
        return true;
    };
    json parsed = json::parse(bytes.begin(), bytes.end(), measure, /*allow_exceptions=*/false,
                              /*ignore_comments=*/false);
    if (!parsed.is_object()) return std::nullopt;  // a parse error is "discarded", no object
    return parsed;
}

const json* member(const json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

bool isArrayOfObjects(const json* value) {
    if (!value || !value->is_array()) return false;
    return std::all_of(value->begin(), value->end(), [](const json& element) { return element.is_object(); });
}

const json* firstObject(const json* value) {
    if (!isArrayOfObjects(value) || value->empty()) return nullptr;
    return &value->front();
}

double numberOr(const json* value, double fallback) {
    if (!value || !value->is_number()) return fallback;
    return value->get<double>();
}

}  // namespace focusjson
