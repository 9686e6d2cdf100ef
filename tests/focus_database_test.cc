/*
 * Checks that the bridge writes two JSON files that deskprobe's decideFocusState reads as Do Not
 * Disturb on or off. The helpers read a file byte for byte, take a path's permission bits and list
 * a folder's entries in sorted order, so each test can compare contents, modes and leftovers
 * directly. The tests cover the documents alone, a write into a home whose Library folder is gone,
 * the replacement of a symbolic link, and two ways a write fails.
 */
#include "bridge/focus_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "deskprobe/focus_reader.h"
#include "tests/temp_home.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// Masking with 07777 drops the file-type bits, so a private folder compares as 0700 and a private
// file as 0600.
unsigned modeOf(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Sorted so the comparison does not depend on the order in which the directory is listed.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FocusDatabase, WhatIsWrittenReadsAsDoNotDisturbOnOrOff) {
    for (bool doNotDisturb : {true, false}) {
        // The documents are read straight from memory, so this checks what the writer would
        // produce against deskprobe's reader without touching disk.
        const auto documents = bridge::focusDocuments(doNotDisturb, 818896662.5);
        auto state = decideFocusState(documents.assertions, documents.modeConfigurations);
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->enabled, doNotDisturb);
        EXPECT_EQ(state->modeName, doNotDisturb ? "Do Not Disturb" : "");
    }
}

TEST(FocusDatabase, BothFilesAreWrittenWholeAndPrivateIntoFoldersMadeOnTheWay) {
    TempHome home;
    // With Library gone, the write must make Library, Library/DoNotDisturb and the database folder
    // itself, each checked below as 0700.
    std::filesystem::remove_all(home.path() + "/Library");
    const std::string db = bridge::focusDatabaseDirectory(home.path());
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
    std::filesystem::create_symlink(home.path() + "/elsewhere", db + "/Assertions.json");
    ASSERT_TRUE(bridge::writeFocusDatabase(db, bridge::focusDocuments(false, 0)));
    // The link's target keeps its contents, so the new file took the link's place rather than
    // being written through it.
    EXPECT_EQ(readFile(home.path() + "/elsewhere"), "kept");
    EXPECT_EQ(decideFocusState(readFile(db + "/Assertions.json"), readFile(db + "/ModeConfigurations.json"))->enabled,
              false);
}

TEST(FocusDatabase, AFolderThatCannotBeMadeIsAFailureThatLeavesNothing) {
    TempHome home;
    std::filesystem::remove_all(home.path() + "/Library");
    // A plain file at Library makes the folder chain impossible to create; afterwards the home
    // must hold only that file.
    TempHome::write(home.path() + "/Library", "a file where the folder belongs");
    EXPECT_FALSE(bridge::writeFocusDatabase(bridge::focusDatabaseDirectory(home.path()), bridge::focusDocuments(true, 1)));
    EXPECT_EQ(namesIn(home.path()), std::vector<std::string>{"Library"});

    // A file where a database file belongs cannot be renamed over: the mode configurations
    // stand written, the assertions are refused and nothing staged remains.
    std::filesystem::remove(home.path() + "/Library");
    const std::string db = bridge::focusDatabaseDirectory(home.path());
    std::filesystem::create_directories(db + "/Assertions.json");
    // The occupant keeps the Assertions.json folder non-empty, so renaming a file onto it fails.
    TempHome::write(db + "/Assertions.json/occupant", "");
    EXPECT_FALSE(bridge::writeFocusDatabase(db, bridge::focusDocuments(true, 1)));
    EXPECT_EQ(namesIn(db), (std::vector<std::string>{"Assertions.json", "ModeConfigurations.json"}));
}

}  // namespace
