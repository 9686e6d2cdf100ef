/*
 * Tests decideFocusState, which turns the text of the assertions file and the mode configurations
 * file into an optional FocusState, and readFocusFromDatabase, which reads both files from the
 * paths buildPaths sets. Small helpers build the JSON from pieces, so each table row can change
 * one level of the structure, and outcome reduces any result to a short string for comparison. One
 * table covers missing, mistyped and malformed values level by level. A second test feeds huge and
 * deeply nested input, and a fixture over a temporary home covers files that are absent, a
 * directory or a FIFO.
 */
#include "deskprobe/focus_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "deskprobe/paths.h"
#include "tests/temp_home.h"

namespace {

// What a reading comes to, written as the test tables spell it.
std::string outcome(const std::optional<FocusState>& state) {
    // An absent state, as opposed to a state that is off, shows as "nothing"; rows expect it for
    // unparsable input and for wrong upper levels.
    if (!state) return "nothing";
    // An off state with a name gives "off with name ..." rather than "off", so every row expecting
    // "off" also checks that the name was left empty.
    if (!state->enabled) return state->modeName.empty() ? "off" : "off with name " + state->modeName;
    return "on " + state->modeName;
}

// Wraps one store as the only element of the data array, for example assertions("{}") gives
// {"data":[{}]}.
std::string assertions(const std::string& store) { return R"({"data":[)" + store + "]}"; }

// An assertion store with one current assertion of mode m1.
std::string store(const std::string& startTimestamp, const std::string& invalidations) {
    // An empty startTimestamp leaves the key out, so rows can test a missing start time; any other
    // text is spliced in raw, which lets rows pass "100.0", "\"100\"" or "true" as differently
    // typed JSON values.
    std::string assertion =
        R"({"assertionDetails":{"assertionDetailsModeIdentifier":"m1"})" +
        (startTimestamp.empty() ? std::string() : ",\"assertionStartDateTimestamp\":" + startTimestamp) + "}";
    // An empty invalidations likewise omits storeInvalidationRequestRecords, while "[]" writes an
    // empty array.
    return R"({"storeAssertionRecords":[)" + assertion + "]" +
           (invalidations.empty() ? std::string() : ",\"storeInvalidationRequestRecords\":" + invalidations) + "}";
}

// The base pair is mode m1 started at 100 with no invalidations, and m1 named Work, which reads as
// "on Work"; most rows change only one of the two.
const std::string kBaseA = assertions(store("100", "[]"));
const std::string kBaseM = R"({"data":[{"modeConfigurations":{"m1":{"mode":{"name":"Work"}}}}]})";

// The table is inserted unquoted, so rows can pass values that are not objects, such as "[]".
std::string configurations(const std::string& table) {
    return R"({"data":[{"modeConfigurations":)" + table + "}]}";
}

struct Case {
    const char* behaviour;
    std::string a;
    std::string m;
    std::string expected;
};

}  // namespace

TEST(FocusReader, DecidesEveryOutcomeFromTheTwoFiles) {
    // The two strings differ in bytes but are canonically equivalent, so the row built from them
    // shows the identifier matched to its configuration key after normalisation.
    const std::string nfdIdentifier = "Cafe\xcc\x81";  // e + combining acute
    const std::string nfcIdentifier = "Caf\xc3\xa9";    // precomposed é
    const std::vector<Case> cases = {
        {"the base pair is on with its name", kBaseA, kBaseM, "on Work"},
        // The configuration half.
        {"an empty configuration table falls back to Focus", kBaseA, configurations("{}"), "on Focus"},
        {"an entry without mode falls back", kBaseA, configurations(R"({"m1":{}})"), "on Focus"},
        {"an entry that is no object falls back", kBaseA, configurations(R"({"m1":[]})"), "on Focus"},
        {"a mode that is no object falls back", kBaseA, configurations(R"({"m1":{"mode":"x"}})"), "on Focus"},
        {"a name that is a number falls back", kBaseA, configurations(R"({"m1":{"mode":{"name":7}}})"), "on Focus"},
        {"an empty name is kept, not replaced", kBaseA, configurations(R"({"m1":{"mode":{"name":""}}})"), "on "},
        {"an identifier matches its key under canonical equivalence",
         R"({"data":[{"storeAssertionRecords":[{"assertionDetails":{"assertionDetailsModeIdentifier":")" +
             nfdIdentifier + R"("},"assertionStartDateTimestamp":1}]}]})",
         configurations(R"({")" + nfcIdentifier + R"(":{"mode":{"name":"Caf\u00e9 mode"}}})"), "on Caf\xc3\xa9 mode"},
        // Invalidation by time alone.
        {"a later invalidation withdraws", assertions(store("100", R"([{"invalidationRequestDateTimestamp":150}])")), kBaseM, "off"},
        {"an equal invalidation time withdraws nothing", assertions(store("100", R"([{"invalidationRequestDateTimestamp":100}])")), kBaseM, "on Work"},
        {"an earlier fractional time withdraws nothing", assertions(store("100", R"([{"invalidationRequestDateTimestamp":50.5}])")), kBaseM, "on Work"},
        {"100.0 and 100 are the same time", assertions(store("100.0", R"([{"invalidationRequestDateTimestamp":100}])")), kBaseM, "on Work"},
        {"a record without a time counts as 0; a later one still withdraws",
         assertions(store("100", R"([{}, {"invalidationRequestDateTimestamp":150}])")), kBaseM, "off"},
        {"a list holding a non-object is ignored whole",
         assertions(store("100", R"([{"invalidationRequestDateTimestamp":150}, 7])")), kBaseM, "on Work"},
        {"invalidations that are no array are ignored", assertions(store("100", R"({"x":1})")), kBaseM, "on Work"},
        {"a missing start time is 0, withdrawn by time 1", assertions(store("", R"([{"invalidationRequestDateTimestamp":1}])")), kBaseM, "off"},
        {"a start time written as a string is 0", assertions(store("\"100\"", R"([{"invalidationRequestDateTimestamp":1}])")), kBaseM, "off"},
        {"a start time of true is 0", assertions(store("true", R"([{"invalidationRequestDateTimestamp":1}])")), kBaseM, "off"},
        {"a missing start time and an empty record: nothing withdrawn", assertions(store("", "[{}]")), kBaseM, "on Work"},
        {"a negative start time is withdrawn by a record without time", assertions(store("-5", "[{}]")), kBaseM, "off"},
        // The assertion half.
        {"a numeric mode identifier is off",
         assertions(R"({"storeAssertionRecords":[{"assertionDetails":{"assertionDetailsModeIdentifier":1}}]})"), kBaseM, "off"},
        {"details without an identifier are off", assertions(R"({"storeAssertionRecords":[{"assertionDetails":{}}]})"), kBaseM, "off"},
        {"details that are no object are off", assertions(R"({"storeAssertionRecords":[{"assertionDetails":[]}]})"), kBaseM, "off"},
        {"no assertion records is off", assertions(R"({"storeAssertionRecords":[]})"), kBaseM, "off"},
        {"absent assertion records are off", R"({"data":[{}]})", kBaseM, "off"},
        {"assertion records holding a non-object are off", assertions(R"({"storeAssertionRecords":[1]})"), kBaseM, "off"},
        {"only the first assertion is judged",
         assertions(R"({"storeAssertionRecords":[{"assertionDetails":{"assertionDetailsModeIdentifier":"m1"},"assertionStartDateTimestamp":1},
                        {"assertionDetails":{"assertionDetailsModeIdentifier":"m1"},"assertionStartDateTimestamp":500}],
                        "storeInvalidationRequestRecords":[{"invalidationRequestDateTimestamp":100}]})"),
         kBaseM, "off"},
        {"only the first assertion store is read",
         R"({"data":[{}, )" + store("100", "[]") + "]}", kBaseM, "off"},
        // Upper levels: nothing.
        {"an empty data array is nothing", R"({"data":[]})", kBaseM, "nothing"},
        {"a top-level array is nothing", "[" + kBaseA + "]", kBaseM, "nothing"},
        {"data holding a non-object is nothing", R"({"data":[)" + store("100", "[]") + ",3]}", kBaseM, "nothing"},
        {"data that is an object is nothing", R"({"data":{}})", kBaseM, "nothing"},
        {"the configuration levels are judged before the assertion", R"({"data":[{}]})", R"({"data":[{}]})", "nothing"},
        {"only the first configuration store is read", kBaseA,
         R"({"data":[{}, {"modeConfigurations":{"m1":{"mode":{"name":"Work"}}}}]})", "nothing"},
        {"a configuration table that is no object is nothing", kBaseA, configurations("[]"), "nothing"},
        {"a broken configurations file is nothing even when no mode is on", R"({"data":[{}]})", "{", "nothing"},
        {"an empty assertions file is nothing", "", kBaseM, "nothing"},
        {"a trailing comma is not strict JSON", kBaseA.substr(0, kBaseA.size() - 1) + ",}", kBaseM, "nothing"},
        {"a comment is not strict JSON", "/* c */" + kBaseA, kBaseM, "nothing"},
        {"invalid UTF-8 in a string is nothing", kBaseA, configurations(R"({"m1":{"mode":{"name":")" "\xff" R"("}}})"), "nothing"},
        {"a number beyond double range gives a result, whatever it is, without failing",
         assertions(store("1e999", "[]")), kBaseM, "any"},
        {"a UTF-16 file is nothing", std::string("\xff\xfe{\0}\0", 6), kBaseM, "nothing"},
        {"a valid object followed by a NUL byte and more is nothing", kBaseA + std::string("\0garbage", 8), kBaseM,
         "nothing"},
        {"a valid object followed by a lone NUL byte is nothing", kBaseA, kBaseM + std::string(1, '\0'), "nothing"},
        {"a NUL byte inside a string is nothing", kBaseA,
         configurations(R"({"m1":{"mode":{"name":"Wo)" + std::string(1, '\0') + R"(rk"}}})"), "nothing"},
    };
    for (const Case& c : cases) {
        // All rows share one EXPECT_EQ, so the behaviour text is what tells a failing row apart.
        SCOPED_TRACE(c.behaviour);
        std::string got = outcome(decideFocusState(c.a, c.m));
        // A row expecting "any" only checks that the call returns without crashing, as with 1e999,
        // which is beyond double range.
        if (c.expected != "any") {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST(FocusReader, RejectsHugeAndDeeplyNestedInputWithoutCrashing) {
    // A million unclosed brackets must give nothing rather than exhaust the stack.
    const std::string deep(1'000'000, '[');
    EXPECT_EQ(outcome(decideFocusState(deep, kBaseM)), "nothing");
    EXPECT_EQ(outcome(decideFocusState(kBaseA, "{\"a\":" + std::string(1'000'000, '['))), "nothing");
    // These 100000 levels close, so the text is valid JSON; the result is nothing only because
    // there is no data key.
    std::string closed = std::string(100'000, '[') + std::string(100'000, ']');
    EXPECT_EQ(outcome(decideFocusState("{\"x\":" + closed + "}", kBaseM)), "nothing") << "parses, but has no data";
    // 8 << 20 is 8388608 bytes of padding. substr(1) drops the opening brace of kBaseA, so the pad
    // becomes the first member of that same object, and an input of this size must still read as
    // "on Work".
    std::string big = R"({"pad":")" + std::string(8 << 20, 'x') + R"(",)" + kBaseA.substr(1);
    EXPECT_EQ(outcome(decideFocusState(big, kBaseM)), "on Work");
}

class FocusReaderFiles : public ::testing::Test {
protected:
    // Points assertionsPath and modeConfigurationsPath, which readFocusFromDatabase reads, into
    // this test's temporary home before each test.
    void SetUp() override { buildPaths(home_.path()); }
    static void write(const std::string& path, const std::string& contents) { TempHome::write(path, contents); }
    TempHome home_;
};

TEST_F(FocusReaderFiles, ReadsBothFilesAndGivesNothingWhenEitherCannotBeRead) {
    write(assertionsPath, kBaseA);
    write(modeConfigurationsPath, kBaseM);
    EXPECT_EQ(outcome(readFocusFromDatabase()), "on Work");

    std::filesystem::remove(modeConfigurationsPath);
    EXPECT_EQ(outcome(readFocusFromDatabase()), "nothing") << "configurations missing";

    // A directory where the configurations file should be must give nothing; it is removed again
    // so the next step can write the file.
    std::filesystem::create_directory(modeConfigurationsPath);
    EXPECT_EQ(outcome(readFocusFromDatabase()), "nothing") << "a directory where the file should be";
    std::filesystem::remove(modeConfigurationsPath);

    write(modeConfigurationsPath, kBaseM);
    std::filesystem::remove(assertionsPath);
    // Opening a FIFO that has no writer for reading blocks by default, so this checks that the
    // read gives up instead of waiting. ASSERT stops the test if the FIFO cannot be made.
    ASSERT_EQ(mkfifo(assertionsPath.c_str(), 0600), 0);
    EXPECT_EQ(outcome(readFocusFromDatabase()), "nothing") << "a pipe with no writer must not hang";
}
