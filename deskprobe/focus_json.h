// The Focus database's JSON as it is walked, by deskprobe's reader and focus-bridge's writer
// alike: strict JSON (RFC 8259), an object at the top, lists of objects whose first element is
// the one that counts.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace focusjson {

using nlohmann::json;

// Strict JSON whose top level is an object, or nothing. With `depth`, also how deep the
// document goes.
std::optional<json> parseObject(std::string_view bytes, int* depth = nullptr);

// The member `key` of `object`; null when `object` is null or no object, or has no such member.
const json* member(const json* object, std::string_view key);

// An array all of whose elements are objects (an empty one too).
bool isArrayOfObjects(const json* value);

// The first element of an array of objects with at least one element, or null.
const json* firstObject(const json* value);

// A number's value; `fallback` for anything else. A boolean is no number here.
double numberOr(const json* value, double fallback);

}  // namespace focusjson
