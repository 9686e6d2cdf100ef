/*
 * Tests the bridge's focus database: the functions that build and read the Assertions.json and
 * ModeConfigurations.json documents, the FocusDatabaseWriter that keeps those files saying the
 * wanted state from the main event loop, and FocusFolderLock. Document tests run tables of files
 * through focusDatabaseState and deskprobe's decideFocusState so both readers agree, and check
 * that focusDocuments adds the bridge's mode to an existing mode table without losing anything
 * else. Writer tests work in a real folder under TempHome, tell a rewrite by a file's inode
 * changing, and drive the loop with runMainLoopFor or runUntil, timing their waits by
 * kRewriteSpacing and kSettleTime.
 */
#include "bridge/focus_database_writer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "deskprobe/focus_reader.h"
#include "tests/run_loop.h"
#include "tests/temp_home.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Reads the whole file in binary so contents compare byte for byte.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// Keeps only the permission bits, so a private folder compares as 0700.
unsigned modeOf(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Sorted so the order in which the folder is listed does not matter.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FocusDatabase, WhatIsWrittenReadsAsDoNotDisturbOnOrOff) {
    for (bool doNotDisturb : {true, false}) {
        const auto documents = bridge::focusDocuments(doNotDisturb, 818896662.5);
        // The two-argument form returns the documents themselves, and the test dereferences their
        // mode configurations as present.
        auto state = decideFocusState(documents.assertions, *documents.modeConfigurations);
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->enabled, doNotDisturb);
        EXPECT_EQ(state->modeName, doNotDisturb ? "Do Not Disturb" : "");
    }
}

TEST(FocusDatabase, BothFilesAreWrittenWholeAndPrivateIntoFoldersMadeOnTheWay) {
    TempHome home;
    // Removing Library makes the write create every folder down to the database, each checked
    // below as private.
    std::filesystem::remove_all(home.path() + "/Library");
    const std::string db = focusDatabaseDirectory(home.path());
    ASSERT_TRUE(bridge::writeFocusDatabase(db, bridge::focusDocuments(true, 1)));
    EXPECT_EQ(namesIn(db), (std::vector<std::string>{"Assertions.json", "ModeConfigurations.json"}))
        << "nothing staged is left behind";
    auto state = decideFocusState(readFile(db + "/Assertions.json"), readFile(db + "/ModeConfigurations.json"));
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->enabled);
    for (const char* file : {"/Assertions.json", "/ModeConfigurations.json"}) EXPECT_EQ(modeOf(db + file), 0600u) << file;
    for (const std::string& folder : {home.path() + "/Library", home.path() + "/Library/DoNotDisturb", db})
        EXPECT_EQ(modeOf(folder), 0700u) << folder;

    // Files already there, symbolic links among them, are replaced, not written through.
    std::filesystem::remove(db + "/Assertions.json");
    TempHome::write(home.path() + "/elsewhere", "kept");
    // The target must still read kept afterwards: the link is replaced and its target's contents
    // stay untouched.
    std::filesystem::create_symlink(home.path() + "/elsewhere", db + "/Assertions.json");
    ASSERT_TRUE(bridge::writeFocusDatabase(db, bridge::focusDocuments(false, 0)));
    EXPECT_EQ(readFile(home.path() + "/elsewhere"), "kept");
    EXPECT_EQ(decideFocusState(readFile(db + "/Assertions.json"), readFile(db + "/ModeConfigurations.json"))->enabled,
              false);
}

TEST(FocusDatabase, AFolderThatCannotBeMadeIsAFailureThatLeavesNothing) {
    TempHome home;
    std::filesystem::remove_all(home.path() + "/Library");
    // A file at Library blocks the whole folder chain; the failed write must leave nothing else in
    // the home.
    TempHome::write(home.path() + "/Library", "a file where the folder belongs");
    EXPECT_FALSE(bridge::writeFocusDatabase(focusDatabaseDirectory(home.path()), bridge::focusDocuments(true, 1)));
    EXPECT_EQ(namesIn(home.path()), std::vector<std::string>{"Library"});

    // A file where a database file belongs cannot be renamed over: the mode configurations
    // stand written, the assertions are refused and nothing staged remains.
    std::filesystem::remove(home.path() + "/Library");
    const std::string db = focusDatabaseDirectory(home.path());
    std::filesystem::create_directories(db + "/Assertions.json");
    // A non-empty folder cannot have a file renamed onto it, so the assertions write fails.
    TempHome::write(db + "/Assertions.json/occupant", "");
    EXPECT_FALSE(bridge::writeFocusDatabase(db, bridge::focusDocuments(true, 1)));
    EXPECT_EQ(namesIn(db), (std::vector<std::string>{"Assertions.json", "ModeConfigurations.json"}));
}

// What the files say as the bridge reads them, written as the tables spell it.
std::string outcome(std::optional<bool> state) {
    // For example, nullopt gives neither: the files say neither on nor off, as when one of them
    // cannot be parsed.
    return state ? (*state ? "Do Not Disturb" : "off") : "neither";
}

// The same from deskprobe's reading: the bridge's state is deskprobe showing its mode, or no mode.
std::string deskprobeOutcome(const std::string& assertions, const std::string& modes) {
    auto state = decideFocusState(assertions, modes);
    if (!state) return "neither";
    if (!state->enabled) return "off";
    // Enabled under another mode's name counts as neither: asserting m1 against kBothModes gives
    // Work here, not Do Not Disturb.
    return state->modeName == bridge::kModeName ? "Do Not Disturb" : "neither";
}

// Builds an assertions document with one record for the given mode identifier, started at
// timestamp 100. Whatever is in more is spliced after the records array inside the same data
// entry, so an invalidation at 150 falls after the start and one at 50 falls before it.
std::string asserting(const std::string& identifier, const std::string& more = "") {
    return R"({"data":[{"storeAssertionRecords":[{"assertionDetails":{"assertionDetailsModeIdentifier":")" + identifier +
           R"("},"assertionStartDateTimestamp":100}])" + more + "}]}";
}
// One data entry with no records, which both readers take as off.
const std::string kNoAssertion = R"({"data":[{"storeAssertionRecords":[]}]})";
// Wraps a mode table as the first and only data entry.
std::string modes(const std::string& table) { return R"({"data":[{"modeConfigurations":)" + table + "}]}"; }
const std::string kOurModes = modes(R"({"do-not-disturb":{"mode":{"name":"Do Not Disturb"}}})");
// The bridge's mode beside one named Work, so asserting m1 finds a configured mode that is not the
// bridge's.
const std::string kBothModes =
    modes(R"({"m1":{"mode":{"name":"Work"}},"do-not-disturb":{"mode":{"name":"Do Not Disturb"}}})");

// Each case goes through both readers and must give the same answer, so what the bridge counts as
// its state is exactly what deskprobe would show. A malformed record inside storeAssertionRecords
// only counts as no assertion, while a non-object entry in data, a stray NUL, a comment, a
// top-level array or a broken file reads as neither.
TEST(FocusDatabase, TheFilesAreReadAsDeskprobeReadsThem) {
    struct Case {
        const char* behaviour;
        std::string assertions;
        std::string modes;
        const char* expected;
    };
    // On and off built with the same timestamp, as the bridge would write them.
    const auto written = [](bool on) { return bridge::focusDocuments(on, 5); };
    const std::vector<Case> cases = {
        {"what the bridge writes when on", written(true).assertions, *written(true).modeConfigurations, "Do Not Disturb"},
        {"what the bridge writes when off", written(false).assertions, *written(false).modeConfigurations, "off"},
        {"the same written by another hand", json::parse(asserting("do-not-disturb")).dump(4), json::parse(kBothModes).dump(2),
         "Do Not Disturb"},
        {"another identifier for a mode of that name", asserting("m2"),
         modes(R"({"m2":{"mode":{"name":"Do Not Disturb"}}})"), "Do Not Disturb"},
        {"another mode on", asserting("m1"), kBothModes, "neither"},
        {"the mode on but not configured: deskprobe names it Focus", asserting("do-not-disturb"),
         modes(R"({"m1":{"mode":{"name":"Work"}}})"), "neither"},
        {"the mode configured under another name", asserting("do-not-disturb"),
         modes(R"({"do-not-disturb":{"mode":{"name":"do not disturb"}}})"), "neither"},
        {"withdrawn by a later invalidation",
         asserting("do-not-disturb", R"(,"storeInvalidationRequestRecords":[{"invalidationRequestDateTimestamp":150}])"),
         kOurModes, "off"},
        {"an earlier invalidation withdraws nothing",
         asserting("do-not-disturb", R"(,"storeInvalidationRequestRecords":[{"invalidationRequestDateTimestamp":50}])"),
         kOurModes, "Do Not Disturb"},
        {"invalidations holding a non-object are ignored",
         asserting("do-not-disturb", R"(,"storeInvalidationRequestRecords":[{"invalidationRequestDateTimestamp":150},1])"),
         kOurModes, "Do Not Disturb"},
        {"no assertion", kNoAssertion, kBothModes, "off"},
        {"no assertion, and no modes at all", kNoAssertion, modes("{}"), "off"},
        {"absent assertion records", R"({"data":[{}]})", kOurModes, "off"},
        {"assertion records holding a non-object", R"({"data":[{"storeAssertionRecords":[1]}]})", kOurModes, "off"},
        {"a numeric identifier", R"({"data":[{"storeAssertionRecords":[{"assertionDetails":{"assertionDetailsModeIdentifier":1}}]}]})",
         kOurModes, "off"},
        {"details that are no object", R"({"data":[{"storeAssertionRecords":[{"assertionDetails":[]}]}]})", kOurModes, "off"},
        {"no data in the assertions", "{}", kOurModes, "neither"},
        {"assertion data holding a non-object", R"({"data":[{"storeAssertionRecords":[]},3]})", kOurModes, "neither"},
        {"no mode table", kNoAssertion, R"({"data":[{}]})", "neither"},
        {"a mode table that is no object", kNoAssertion, modes("[]"), "neither"},
        {"an empty assertions file", "", kOurModes, "neither"},
        {"a broken mode configurations file", kNoAssertion, "{", "neither"},
        {"a top-level array", "[" + kNoAssertion + "]", kOurModes, "neither"},
        {"a NUL byte after the object", kNoAssertion + std::string("\0x", 2), kOurModes, "neither"},
        {"a comment", "/* c */" + kNoAssertion, kOurModes, "neither"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        EXPECT_EQ(outcome(bridge::focusDatabaseState(c.assertions, c.modes)), c.expected);
        EXPECT_EQ(deskprobeOutcome(c.assertions, c.modes), c.expected) << "deskprobe reads it so too";
    }
    // A mode whose identifier is written in another Unicode form is found by both alike.
    const std::string otherForm = modes(R"({"Caf\u00e9":{"mode":{"name":"Do Not Disturb"}}})");
    // Only the bridge's reading is checked here; the asserted identifier and the table key differ
    // in bytes yet must be taken as the same mode.
    EXPECT_EQ(outcome(bridge::focusDatabaseState(asserting("Cafe\xcc\x81"), otherForm)), "Do Not Disturb");
}

// Given the current mode file's text, focusDocuments returns nothing when that file cannot be
// kept, documents without mode configurations when the file already names the bridge's mode under
// its identifier, and otherwise a copy of the table with that mode added or its name set. In the
// identifier-under-another-name case only mode.name changes; symbol and n are carried over.
TEST(FocusDatabase, WritingPutsOnlyItsModeIntoTheModesThereAndNeverReplacesWhatItCannotKeep) {
    struct Case {
        const char* behaviour;
        std::optional<std::string> current;  // nothing: no file
        // The modes written, as JSON; empty when the file is left as it stands and only the
        // assertions are written; nothing when neither file is written.
        std::optional<std::string> expected;
    };
    // The bridge's entry as it appears inside a written table.
    const std::string ours = R"("do-not-disturb":{"mode":{"name":"Do Not Disturb"}})";
    // Broken, oddly shaped or very deeply nested files all give nothing, so neither file is
    // written over a mode file the bridge could not read whole.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "{" + ours + "}"},
        {"the bridge's own", kOurModes, ""},
        {"its own among others", kBothModes, ""},
        {"its own, with more said of it", modes(R"({"do-not-disturb":{"mode":{"name":"Do Not Disturb","symbol":"moon"}}})"), ""},
        {"others only", modes(R"({"m1":{"mode":{"name":"Work"}},"m2":{"x":[1,2.5]}})"),
         R"({"m1":{"mode":{"name":"Work"}},"m2":{"x":[1,2.5]},)" + ours + "}"},
        {"its identifier under another name", modes(R"({"m1":{},"do-not-disturb":{"mode":{"name":"Nicht st\u00f6ren","symbol":"moon"},"n":1}})"),
         R"({"m1":{},"do-not-disturb":{"mode":{"name":"Do Not Disturb","symbol":"moon"},"n":1}})"},
        {"its identifier holding no mode", modes(R"({"do-not-disturb":7})"), "{" + ours + "}"},
        {"no mode table", R"({"data":[{"n":1}]})", "{" + ours + "}"},
        {"an empty data list", R"({"data":[]})", "{" + ours + "}"},
        {"no data", R"({"version":3})", "{" + ours + "}"},
        {"a mode table that is no object", modes("[1]"), std::nullopt},
        {"data holding a non-object", R"({"data":[{"modeConfigurations":{"m1":{}}},2]})", std::nullopt},
        {"data that is no list", R"({"data":{"modeConfigurations":{}}})", std::nullopt},
        {"a list, not an object", "[]", std::nullopt},
        {"a trailing comma", modes(R"({"m1":{"mode":{"name":"Work"}},})"), std::nullopt},
        {"half a file", "{\"data\":", std::nullopt},
        {"an empty file, as one being written is after its truncation", "", std::nullopt},
        {"modes nested a hundred thousand deep",
         modes(R"({"m1":{"mode":{"name":"Work"}},"deep":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Whether the mode file is kept, merged or refused must not depend on the state asked for,
        // and the assertions must equal those built with no current file.
        for (bool on : {true, false}) {
            const auto documents = bridge::focusDocuments(on, 7, c.current);
            ASSERT_EQ(documents.has_value(), c.expected.has_value());
            if (!documents) continue;
            EXPECT_EQ(documents->assertions, bridge::focusDocuments(on, 7).assertions);
            // An empty expectation means the current mode file already serves and is left as it
            // stands.
            if (c.expected->empty()) {
                EXPECT_FALSE(documents->modeConfigurations.has_value());
                continue;
            }
            ASSERT_TRUE(documents->modeConfigurations.has_value());
            const json written = json::parse(*documents->modeConfigurations);
            EXPECT_EQ(written.at("data").at(0).at("modeConfigurations"), json::parse(*c.expected));
            // The merged table, read back with the new assertions, must give the state asked for.
            EXPECT_EQ(outcome(bridge::focusDatabaseState(documents->assertions, *documents->modeConfigurations)),
                      on ? "Do Not Disturb" : "off");
        }
    }
    // The rest of a document the modes are kept in stays as it was.
    const struct {
        const char* behaviour;
        std::string current;
        std::string expected;
    } documents[] = {
        {"a table among other fields", R"({"version":3,"data":[{"modeConfigurations":{},"n":1},{"m":2}]})",
         R"({"version":3,"data":[{"modeConfigurations":{)" + ours + R"(},"n":1},{"m":2}]})"},
        {"no table", R"({"version":3,"data":[{"n":1},{"m":2}]})",
         R"({"version":3,"data":[{"n":1,"modeConfigurations":{)" + ours + R"(}},{"m":2}]})"},
        {"no data", R"({"version":3})", R"({"version":3,"data":[{"modeConfigurations":{)" + ours + R"(}}]})"},
    };
    // A missing table goes into the first data entry and missing data becomes a one-entry list,
    // while other fields and entries stay as they were; compared as parsed JSON, so key order does
    // not matter.
    for (const auto& d : documents) {
        SCOPED_TRACE(d.behaviour);
        EXPECT_EQ(json::parse(*bridge::focusDocuments(true, 7, d.current)->modeConfigurations), json::parse(d.expected));
    }
}

// The writer, watching a real folder on the main loop.
class FocusDatabaseWriterTest : public ::testing::Test {
protected:
    // Paths inside the database folder of this test's own temporary home.
    std::string path(const char* name) const { return home_.db() + "/" + name; }
    std::string read(const char* name) const { return readFile(path(name)); }
    // Reads the files as the bridge does, for checks against the wanted state.
    std::optional<bool> state() const {
        return bridge::focusDatabaseState(read("Assertions.json"), read("ModeConfigurations.json"));
    }
    // The files' identities: a file written anew (beside, then renamed over) has a new one.
    std::pair<ino_t, ino_t> identities() const {
        // Assertions first, mode configurations second; tests compare the pair, or one half of it,
        // against a value taken earlier.
        struct stat a {}, m {};
        stat(path("Assertions.json").c_str(), &a);
        stat(path("ModeConfigurations.json").c_str(), &m);
        return {a.st_ino, m.st_ino};
    }
    // Runs the loop until `done` holds, checking every 10 ms, for at most `limit`. True when it held.
    static bool runUntil(const std::function<bool()>& done, eventloop::Duration limit) {
        // A condition that already holds returns at once without running the loop.
        if (done()) return true;
        const auto deadline = eventloop::Clock::now() + limit;
        bool held = false;
        // The timer stops itself and the main loop once done holds or the deadline passes, which
        // is what lets run below return; held is the result of the last check.
        eventloop::Timer check(eventloop::mainLoop(), [&] {
            held = done();
            if (!held && eventloop::Clock::now() < deadline) return;
            check.stop();
            eventloop::mainLoop().stop();
        });
        check.startRepeating(10ms);
        eventloop::mainLoop().run();
        return held;
    }

    // A fresh home for each test; db() is the database folder inside it.
    TempHome home_;
};

// On its first writeDoNotDisturb the writer compares what the files mean, not their bytes: files
// already saying the wanted state, however formatted, are left alone, and any others are written.
// The assertions' inode tells which happened.
TEST_F(FocusDatabaseWriterTest, AtTheFirstStateWritesOnlyWhenTheFilesDoNotSayIt) {
    struct Case {
        const char* behaviour;
        bool on;
        std::optional<std::string> assertions;  // nothing: no files
        std::string modes;
        bool written;
    };
    const std::string indented = json::parse(asserting("do-not-disturb")).dump(2);
    const std::string withdrawn =
        asserting("do-not-disturb", R"(,"storeInvalidationRequestRecords":[{"invalidationRequestDateTimestamp":150}])");
    const std::vector<Case> cases = {
        {"no files, on", true, std::nullopt, "", true},
        {"no files, off", false, std::nullopt, "", true},
        {"on, written by another hand", true, indented, kBothModes, false},
        {"off, no assertion", false, kNoAssertion, modes(R"({"m1":{}})"), false},
        {"off, the assertion withdrawn", false, withdrawn, kOurModes, false},
        {"on wanted, off found", true, kNoAssertion, kOurModes, true},
        {"off wanted, on found", false, indented, kOurModes, true},
        {"on wanted, another mode found", true, asserting("m1"), kBothModes, true},
        {"broken files", true, "{", kOurModes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Each case starts from an empty database folder, filled only when the case has files.
        std::filesystem::remove_all(home_.db());
        std::filesystem::create_directories(home_.db());
        if (c.assertions) {
            TempHome::write(path("ModeConfigurations.json"), c.modes);
            TempHome::write(path("Assertions.json"), *c.assertions);
        }
        const auto before = identities();
        {
            // The writer is destroyed at the end of this block, so the files are inspected after
            // it is gone.
            bridge::FocusDatabaseWriter writer(eventloop::mainLoop(), home_.db());
            writer.writeDoNotDisturb(c.on);
            runMainLoopFor(200ms);
        }
        EXPECT_EQ(outcome(state()), c.on ? "Do Not Disturb" : "off");
        EXPECT_EQ(identities().first != before.first, c.written) << "written";
        if (!c.written) {
            EXPECT_EQ(read("Assertions.json"), *c.assertions) << "left byte for byte";
        }
        // A mode another program configured must survive whether or not the files were written.
        if (c.modes.find("m1") != std::string::npos) {
            EXPECT_TRUE(json::parse(read("ModeConfigurations.json")).at("data").at(0).at("modeConfigurations").contains("m1"));
        }
    }
}

// Three calls in a row: the state already reads Do Not Disturb before the loop runs at all, and
// over more than a second of loop the writer's reaction to its own file changes must not write
// again.
TEST_F(FocusDatabaseWriterTest, ItsOwnWritesDoNotMakeItWriteAgain) {
    bridge::FocusDatabaseWriter writer(eventloop::mainLoop(), home_.db());
    writer.writeDoNotDisturb(true);
    writer.writeDoNotDisturb(false);
    writer.writeDoNotDisturb(true);
    const auto written = identities();
    EXPECT_EQ(outcome(state()), "Do Not Disturb");
    runMainLoopFor(1200ms);
    EXPECT_EQ(identities(), written);
}

// After each disturbance, whether a deletion, a replacement by rename or an in-place write, the
// writer must restore Do Not Disturb within a second.
TEST_F(FocusDatabaseWriterTest, FilesDeletedOrReplacedWithAnotherStateAreWrittenAgainWithinASecond) {
    struct Case {
        const char* behaviour;
        std::function<void(const std::string& db)> act;
    };
    const std::vector<Case> cases = {
        {"the assertions deleted", [](const std::string& db) { std::filesystem::remove(db + "/Assertions.json"); }},
        {"the mode configurations deleted",
         [](const std::string& db) { std::filesystem::remove(db + "/ModeConfigurations.json"); }},
        {"the folder deleted", [](const std::string& db) { std::filesystem::remove_all(db); }},
        {"the folder replaced by an empty one",
         [](const std::string& db) {
             // The new empty folder takes the old one's path by rename, so the writer must notice
             // a different folder at the same path.
             std::filesystem::create_directory(db + ".new");
             std::filesystem::remove_all(db);
             std::filesystem::rename(db + ".new", db);
         }},
        {"no mode on, by rename", [](const std::string& db) { TempHome::replace(db + "/Assertions.json", kNoAssertion); }},
        {"no mode on, in place", [](const std::string& db) { TempHome::write(db + "/Assertions.json", kNoAssertion); }},
        {"another mode on", [](const std::string& db) { TempHome::replace(db + "/Assertions.json", asserting("m1")); }},
        {"the modes replaced by others'",
         [](const std::string& db) { TempHome::replace(db + "/ModeConfigurations.json", modes(R"({"m1":{}})")); }},
        {"half a file", [](const std::string& db) { TempHome::write(db + "/Assertions.json", "{\"data\":[{"); }},
    };
    bridge::FocusDatabaseWriter writer(eventloop::mainLoop(), home_.db());
    writer.writeDoNotDisturb(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        runMainLoopFor(bridge::FocusDatabaseWriter::kRewriteSpacing);  // the last write well behind
        c.act(home_.db());
        // state() == true compares an optional, so neither, as with a missing file, does not
        // count.
        EXPECT_TRUE(runUntil([&] { return state() == true; }, 1s));
    }
    // Modes another program put there are kept.
    EXPECT_TRUE(json::parse(read("ModeConfigurations.json")).at("data").at(0).at("modeConfigurations").contains("m1"));

    // Replaced with the same state in another form: left alone.
    TempHome::replace(path("Assertions.json"), json::parse(asserting("do-not-disturb")).dump(2));
    // Same meaning, different bytes: once the writer has seen it, neither inode may change.
    const auto replaced = identities();
    runMainLoopFor(600ms);
    EXPECT_EQ(identities(), replaced);
}

// Every 10 ms the storm counts the bridge's state if it is there and then puts no assertion in its
// place, so each count stands for one write by the bridge. The bounds allow at least the first
// write and one rewrite, and at most the first plus one per kRewriteSpacing; with a spacing of 500
// ms, 2 s would allow 5.
TEST_F(FocusDatabaseWriterTest, AProgramRewritingTheFilesOverAndOverGetsAWritePerIntervalAtMost) {
    bridge::FocusDatabaseWriter writer(eventloop::mainLoop(), home_.db());
    writer.writeDoNotDisturb(true);
    // Every 10 ms another program finds what is there and puts its own state in place: each
    // time it finds the bridge's, the bridge has written once since (it writes no faster).
    int writes = 0;
    const auto stormLength = 2s;
    eventloop::Timer storm(eventloop::mainLoop(), [&] {
        if (state() == true) ++writes;
        TempHome::replace(path("Assertions.json"), kNoAssertion);
    });
    storm.startRepeating(10ms);
    runMainLoopFor(stormLength);
    storm.stop();
    EXPECT_GE(writes, 2);
    // Dividing one duration by another gives a plain count.
    EXPECT_LE(writes, stormLength / bridge::FocusDatabaseWriter::kRewriteSpacing + 1);
    EXPECT_TRUE(runUntil([&] { return state() == true; }, 1s)) << "the last word once the other program stops";
}

// A mode file that cannot be kept stops the writer from writing either file, through kSettleTime
// and beyond; once the file is mended in place, the mode goes in and the user's m1 is kept entire,
// for on and off alike.
TEST_F(FocusDatabaseWriterTest, ModesThatCannotBeKeptAreNeverWrittenAndGetTheModeOnceTheyCanBe) {
    const std::string theirs = modes(R"({"m1":{"mode":{"name":"Work"},"x":[1,2]}})");
    struct Case {
        const char* behaviour;
        std::string broken;
    };
    const std::vector<Case> cases = {
        {"a trailing comma", modes(R"({"m1":{"mode":{"name":"Work"}},})")},
        {"half a file", theirs.substr(0, theirs.size() / 2)},
        {"an empty file", ""},
        {"data holding a non-object", R"({"data":[{"modeConfigurations":{"m1":{}}},2]})"},
    };
    for (const Case& c : cases) {
        for (bool on : {true, false}) {
            SCOPED_TRACE(std::string(c.behaviour) + (on ? ", on" : ", off"));
            std::filesystem::remove_all(home_.db());
            std::filesystem::create_directories(home_.db());
            // Asserting m1 means the files say neither state, so only the broken mode file holds
            // the writer back from writing.
            TempHome::write(path("Assertions.json"), asserting("m1"));
            TempHome::write(path("ModeConfigurations.json"), c.broken);
            const auto before = identities();
            bridge::FocusDatabaseWriter writer(eventloop::mainLoop(), home_.db());
            writer.writeDoNotDisturb(on);
            // Past the settle time, so any wait the writer makes before writing has ended.
            runMainLoopFor(bridge::FocusDatabaseWriter::kSettleTime + 300ms);
            EXPECT_EQ(read("ModeConfigurations.json"), c.broken);
            EXPECT_EQ(identities(), before) << "neither file written";
            // Mended in place, as an editor saves: the mode goes in beside the user's.
            TempHome::write(path("ModeConfigurations.json"), theirs);
            EXPECT_TRUE(runUntil([&] { return state() == on; }, 2s));
            const json table = json::parse(read("ModeConfigurations.json")).at("data").at(0).at("modeConfigurations");
            EXPECT_EQ(table.at("m1"), json::parse(R"({"mode":{"name":"Work"},"x":[1,2]})"));
        }
    }
}

// A save that truncates the file and writes it in two parts leaves a half file for 0.4 s; the
// writer must wait it out and merge into the finished table, keeping m1 and m2.
TEST_F(FocusDatabaseWriterTest, ModesWrittenInPlaceInTwoPartsAreNotTakenHalfWay) {
    bridge::FocusDatabaseWriter writer(eventloop::mainLoop(), home_.db());
    writer.writeDoNotDisturb(true);
    ASSERT_TRUE(runUntil([&] { return state() == true; }, 1s));
    runMainLoopFor(bridge::FocusDatabaseWriter::kRewriteSpacing);  // its write well behind it
    // Someone's save, written in place without the bridge's mode, in two parts 0.4 s apart.
    const std::string saved = modes(R"({"m1":{"mode":{"name":"Work"}},"m2":{"mode":{"name":"Sleep"}}})");
    const std::string path = this->path("ModeConfigurations.json");
    // Truncating leaves an empty file, which cannot be kept, until the rest arrives.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << saved.substr(0, 20) << std::flush;
    runMainLoopFor(400ms);
    file << saved.substr(20) << std::flush;
    file.close();
    EXPECT_TRUE(runUntil([&] { return state() == true; }, 2s));
    const json table = json::parse(read("ModeConfigurations.json")).at("data").at(0).at("modeConfigurations");
    EXPECT_TRUE(table.contains("m1") && table.contains("m2")) << table.dump();
}

// While another program keeps rewriting the mode file in place, the writer must not replace it;
// once the writes stop, it replaces the file, giving it a new inode, with that program's last
// version and the bridge's mode.
TEST_F(FocusDatabaseWriterTest, ModesBeingRewrittenGetTheModeOnlyOnceTheyHaveSettled) {
    bridge::FocusDatabaseWriter writer(eventloop::mainLoop(), home_.db());
    writer.writeDoNotDisturb(true);
    ASSERT_TRUE(runUntil([&] { return state() == true; }, 1s));
    // Another program writes its modes in place every 100 ms, each version whole: none is
    // replaced while it goes on, so none of its writes lands in a file no longer there.
    int version = 0;
    // Each version names a different Work, so the table read at the end shows which version was
    // merged.
    const auto theirs = [&] { return modes(R"({"m1":{"mode":{"name":"Work )" + std::to_string(version) + R"("}}})"); };
    TempHome::write(path("ModeConfigurations.json"), theirs());
    const ino_t inode = identities().second;
    eventloop::Timer rewrite(eventloop::mainLoop(), [&] {
        ++version;
        TempHome::write(path("ModeConfigurations.json"), theirs());
    });
    rewrite.startRepeating(100ms);
    runMainLoopFor(1s);
    rewrite.stop();
    EXPECT_EQ(identities().second, inode) << "replaced while still being written";
    // A new inode shows the file was replaced by the writer, not just rewritten in place by the
    // timer.
    EXPECT_TRUE(runUntil([&] { return state() == true && identities().second != inode; }, 2s));
    const json table = json::parse(read("ModeConfigurations.json")).at("data").at(0).at("modeConfigurations");
    EXPECT_EQ(table.at("m1").at("mode").at("name"), "Work " + std::to_string(version));
    EXPECT_TRUE(table.contains("do-not-disturb"));
}

// A folder named Assertions.json makes the first write fail; once it is removed, the writer must
// write within 1.5 s instead of waiting for its retry.
TEST_F(FocusDatabaseWriterTest, AThingInTheWayIsWrittenOverAtOnceWhenItIsTakenAway) {
    std::filesystem::remove_all(home_.db());
    std::filesystem::create_directories(path("Assertions.json"));
    bridge::FocusDatabaseWriter writer(eventloop::mainLoop(), home_.db());
    writer.writeDoNotDisturb(true);
    runMainLoopFor(300ms);
    // With the assertions path a folder, the state must not read as on.
    ASSERT_NE(state(), true);
    std::filesystem::remove(path("Assertions.json"));
    // Well before the retry, five seconds after the failed write.
    EXPECT_TRUE(runUntil([&] { return state() == true; }, 1500ms));
}

// A second take of the lock on the same path waits, calling its callback, while the first holds
// it; once released, it locks the folder the path names then, not the one it began waiting on.
TEST(FocusFolderLock, ASecondWaitsForTheFirstAndThenLocksTheFolderThePathNames) {
    TempHome home;
    const std::string db = home.db();
    // The callback runs only if take must wait, and the first has nobody to wait for.
    auto first = bridge::FocusFolderLock::take(db, [] { ADD_FAILURE() << "nobody held it"; });
    ASSERT_TRUE(first.has_value());
    std::atomic<bool> waiting = false, taken = false;
    std::thread second([&] {
        auto lock = bridge::FocusFolderLock::take(db, [&] { waiting = true; });
        taken = lock.has_value();
        // The folder it holds is the one the path names now: a third finds it held.
        bool busy = false;
        std::thread([&] {
            // A third, separate open of the path with a non-blocking exclusive flock fails at once
            // if the folder found there is held.
            int fd = open(db.c_str(), O_RDONLY | O_DIRECTORY);
            busy = flock(fd, LOCK_EX | LOCK_NB) != 0;
            close(fd);
        }).join();
        EXPECT_TRUE(busy);
    });
    while (!waiting) std::this_thread::yield();
    // While it waits, the folder is replaced.
    std::filesystem::rename(db, db + ".old");
    std::filesystem::create_directories(db);
    // Still not taken while the first keeps its lock.
    EXPECT_FALSE(taken);
    // Releasing the first lets the second's take finish.
    first.reset();
    second.join();
    EXPECT_TRUE(taken);
}

}  // namespace
