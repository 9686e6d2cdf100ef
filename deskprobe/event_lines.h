// deskprobe's output: one compact JSON object per line on standard output, flushed at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

void emitReady();
void emitFocus(bool enabled, const std::string& modeName);
void emitVolume(int64_t percent, bool muted);

// The line for `event`, line feed included, or nothing when it cannot be serialised (a
// string that is not valid UTF-8).
std::optional<std::string> eventLine(const nlohmann::json& event);
