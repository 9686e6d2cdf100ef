/*
 * Turns each event into one compact JSON line on standard output, dropping any event that cannot
 * be serialised.
 */
#include "deskprobe/event_lines.h"

#include <nlohmann/json.hpp>

#include "platform/standard_output.h"

namespace {

void emit(const nlohmann::json& event) {
    std::optional<std::string> line = eventLine(event);
    if (!line) return;  // an event that cannot be written is dropped without a word
    platform::writeOutputLine(*line);
}

}  // namespace

std::optional<std::string> eventLine(const nlohmann::json& event) {
    try {
        // Called with no indent, dump() writes the whole object on one line and escapes any line
        // feed inside strings, so the appended line feed ends exactly one event.
        return event.dump() + "\n";
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void emitReady() { emit({{"event", "ready"}}); }

void emitFocus(bool enabled, const std::string& modeName) {
    emit({{"event", "focus"}, {"enabled", enabled}, {"modeName", modeName}});
}

void emitVolume(int64_t percent, bool muted) {
    emit({{"event", "volume"}, {"percent", percent}, {"muted", muted}});
}
