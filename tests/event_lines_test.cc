/*
 * Checks the line format of the event emitters. Each call must write one compact JSON object
 * ending in a newline to stdout, and that object must be readable by the time the call returns.
 * Its keys and JSON kinds must match what a consumer expects. A value that cannot be serialised
 * must write nothing at all.
 */
#include "deskprobe/event_lines.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "tests/stdout_capture.h"

using nlohmann::json;

namespace {

struct LineCase {
    const char* behaviour;
    std::function<void()> emit;
    json expected;  // parsed back, with JSON types compared exactly
};

// The JSON kinds a consumer tells apart: true is no 1, 0 is no 0.0, "true" is no true.
std::string kindOf(const json& value) {
    if (value.is_boolean()) return "boolean";
    if (value.is_number_integer()) return "integer";
    if (value.is_string()) return "string";
    // Other kinds fall back to the library's own type name, so a float still reads differently
    // from an integer, which was caught above.
    return value.type_name();
}

// Mixes characters JSON must escape (quote, backslash, newline, tab, a control byte) with
// multi-byte UTF-8. The round-trip case therefore catches both a missing escape and mangled
// encoding.
const std::string kAwkwardName = "say \"hi\" \\ back\nslash\t\x01 \xc3\x85ngstr\xc3\xb6m \xf0\x9f\x8c\x99";

}  // namespace

TEST(EventLines, EachEventIsOneCompactJsonLineReadableFromThePipeWhenTheCallReturns) {
    const std::vector<LineCase> cases = {
        {"ready carries only its type", [] { emitReady(); }, {{"event", "ready"}}},
        {"focus off has enabled false and an empty, present mode name",
         [] { emitFocus(false, ""); },
         {{"event", "focus"}, {"enabled", false}, {"modeName", ""}}},
        {"focus on carries the name and the literal true", [] { emitFocus(true, "Work"); },
         {{"event", "focus"}, {"enabled", true}, {"modeName", "Work"}}},
        {"quotes, backslashes, control characters, non-ASCII letters and emoji round-trip",
         [] { emitFocus(true, kAwkwardName); },
         {{"event", "focus"}, {"enabled", true}, {"modeName", kAwkwardName}}},
        {"percent 0 is the integer 0 and muted true the literal true", [] { emitVolume(0, true); },
         {{"event", "volume"}, {"percent", 0}, {"muted", true}}},
        {"percent 100 is the integer 100", [] { emitVolume(100, false); },
         {{"event", "volume"}, {"percent", 100}, {"muted", false}}},
        {"a negative percent keeps its sign", [] { emitVolume(-1, false); },
         {{"event", "volume"}, {"percent", -1}, {"muted", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        std::string written;
        {
            StdoutCapture capture;  // gtest reports on stdout too: assert only after it ends
            c.emit();
            // Taken inside the capture's scope, so only what was written by the time emit returned
            // counts. Output still buffered at that point fails the next assertion.
            written = capture.takeAvailable();
        }
        ASSERT_FALSE(written.empty()) << "nothing reached the pipe before the call returned";
        ASSERT_EQ(written.back(), '\n');
        // Strips the single terminator. Any further newline or carriage return in the body would
        // split one event over two lines for a reader that reads by line.
        std::string body = written.substr(0, written.size() - 1);
        EXPECT_EQ(body.find('\n'), std::string::npos) << written;
        EXPECT_EQ(body.find('\r'), std::string::npos) << written;
        json parsed = json::parse(body);
        EXPECT_EQ(parsed, c.expected);
        // json equality treats an integer and a float of the same value as equal, so each expected
        // key's kind is compared too: percent 0 must parse as an integer, not 0.0.
        for (auto& [key, value] : c.expected.items())
            EXPECT_EQ(kindOf(parsed[key]), kindOf(value)) << key;
        // Re-dumping reproduces the body only if it has no extra whitespace and uses the same key
        // order and escapes as dump, which for the default json object means keys sorted.
        EXPECT_EQ(parsed.dump(), body) << "not compact";
    }
}

TEST(EventLines, AnEventThatCannotBeSerialisedWritesNothing) {
    std::string written;
    {
        StdoutCapture capture;
        // The name is not valid UTF-8, so serialising it fails, and the emitter must write nothing
        // rather than part of a line.
        emitFocus(true, "bad \xff\xfe utf-8");
        written = capture.takeAvailable();
    }
    EXPECT_EQ(written, "");
    // eventLine reports the failure by returning nullopt; a throw would fail the test.
    EXPECT_EQ(eventLine({{"modeName", "\xc3"}}), std::nullopt);
}
