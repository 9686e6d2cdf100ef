/*
 * Checks the dconf helpers. dconfBoolean finds a boolean key in a database's bytes,
 * dconfBooleanInFile reads those bytes from a path first, dconfUserDatabasePath picks the user
 * database's location, and dconfChangeset builds the bytes of a one-key change. Fixture databases
 * come from the source tree. The tests then cut, flip or rewrite their bytes, requiring nothing
 * back from anything but an intact boolean under the exact key. Results go through outcome, so
 * absent and each value compare as one string.
 */
#include "bridge/dconf_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/temp_home.h"

namespace {

// Databases written by dconf's own writer (dconf-service, through gsettings): 120 GNOME
// settings, then show-banners set to false, then to true.
std::string fixture(const std::string& name) {
    // Binary mode keeps every byte as it is in the file, which the byte-level damage cases below
    // depend on.
    std::ifstream file(std::string(TESTS_SOURCE_DIR) + "/dconf/" + name, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. Both replacements used here keep the length at 3, so every offset elsewhere in
// the file still points where it did.
std::string replacedEverywhere(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

constexpr const char* kShowBanners = "/org/gnome/desktop/notifications/show-banners";

std::string outcome(std::optional<bool> value) { return value ? (*value ? "true" : "false") : "nothing"; }

TEST(DconfDatabase, ReadsTheBooleanOfAKeyAsDconfWroteIt) {
    struct Case {
        const char* file;
        const char* key;
        const char* expected;
    };
    // Only the whole, exact key matches. A prefix, a name one character longer, the bare last
    // component, a folder path and the empty key all give nothing, as does a key holding a string.
    const Case cases[] = {
        {"show-banners-false.gvdb", kShowBanners, "false"},
        {"show-banners-true.gvdb", kShowBanners, "true"},
        {"without-show-banners.gvdb", kShowBanners, "nothing"},
        {"show-banners-false.gvdb", "/org/gnome/desktop/interface/cursor-blink", "true"},
        {"show-banners-false.gvdb", "/org/gnome/desktop/interface/menubar-detachable", "false"},
        {"show-banners-false.gvdb", "/org/gnome/desktop/interface/font-name", "nothing"},  // a string
        {"show-banners-false.gvdb", "/org/gnome/desktop/notifications/", "nothing"},      // a folder
        {"show-banners-false.gvdb", "/org/gnome/desktop/notifications/show-banner", "nothing"},
        {"show-banners-false.gvdb", "/org/gnome/desktop/notifications/show-bannersx", "nothing"},
        {"show-banners-false.gvdb", "show-banners", "nothing"},
        {"show-banners-false.gvdb", "", "nothing"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(bridge::dconfBoolean(fixture(c.file), c.key)), c.expected) << c.file << " " << c.key;
}

TEST(DconfDatabase, AFileThatIsNoDatabaseOrNoBooleanGivesNothing) {
    // This first proves that the intact fixture reads false, so each "nothing" below comes from
    // the damage and not from a fixture that fails to read.
    const std::string database = fixture("show-banners-false.gvdb");
    ASSERT_EQ(outcome(bridge::dconfBoolean(database, kShowBanners)), "false");
    struct Case {
        const char* behaviour;
        std::string contents;
    };
    // Each damaged file keeps the rest of the fixture, changing only the first eight bytes, the
    // four after them, or the marker bytes replaced everywhere. The header-only case stops at byte
    // 24.
    const Case cases[] = {
        {"empty", ""},
        {"the header only", database.substr(0, 24)},
        {"another signature", "GVariang" + database.substr(8)},
        {"another version", database.substr(0, 8) + std::string("\1\0\0\0", 4) + database.substr(12)},
        {"a text file", std::string(8000, 'x')},
        {"values of another type", replacedEverywhere(database, std::string("\0\0b", 3), std::string("\0\0s", 3))},
        {"booleans out of their normal form", replacedEverywhere(database, std::string("\0\0b", 3), std::string("\2\0b", 3))},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(bridge::dconfBoolean(c.contents, kShowBanners)), "nothing") << c.behaviour;
}

TEST(DconfDatabase, AFileInTheOtherByteOrderGivesTheSameBoolean) {
    const std::string database = fixture("show-banners-true.gvdb");
    // Only the first eight bytes change; the reader must still find true after them.
    EXPECT_EQ(outcome(bridge::dconfBoolean("raVGtnai" + database.substr(8), kShowBanners)), "true");
}

TEST(DconfDatabase, AFileCutShortOrDamagedAnywhereNeverGivesAWrongValue) {
    const std::string database = fixture("show-banners-false.gvdb");
    // The fixture holds false, so a wrong value can only be true. Any prefix may give false or
    // nothing, but never true.
    for (size_t size = 0; size < database.size(); ++size)
        EXPECT_NE(outcome(bridge::dconfBoolean(database.substr(0, size), kShowBanners)), "true") << "cut at " << size;
    // Every byte flipped in turn: a damaged pointer, count or key must not lead the reader
    // outside the file (the sanitizer build checks that) or into a loop.
    for (size_t at = 0; at < database.size(); ++at) {
        std::string damaged = database;
        damaged[at] = static_cast<char>(~damaged[at]);
        // The result is ignored: the loop only has to return for each flipped byte.
        bridge::dconfBoolean(damaged, kShowBanners);
    }
}

TEST(DconfDatabase, AFileIsReadWhateverItsSizeAndAnythingButADatabaseFileIsTheDefault) {
    TempHome folder;
    const std::string database = fixture("show-banners-false.gvdb");
    const std::string at = folder.path() + "/";
    TempHome::write(at + "user", database);
    // dconf finds a key by the table at the header's offsets, whatever follows them: a file
    // grown past 4 MiB by values elsewhere reads the same.
    TempHome::write(at + "large", database + std::string(5 << 20, '\x5a'));
    TempHome::write(at + "empty", "");
    // Half the file cuts through its contents, so the read gives nothing rather than a value.
    TempHome::write(at + "cut", database.substr(0, database.size() / 2));
    std::filesystem::create_symlink(at + "user", at + "link");
    std::filesystem::create_directory(at + "folder");
    ASSERT_EQ(mkfifo((at + "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"user", "false"}, {"large", "false"},  {"link", "false"},   {"missing", "nothing"},
        {"empty", "nothing"}, {"cut", "nothing"}, {"folder", "nothing"}, {"fifo", "nothing"},  // no writer: no wait
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(bridge::dconfBooleanInFile(at + c.name, kShowBanners)), c.expected) << c.name;
}

TEST(DconfDatabase, TheUserDatabaseIsWhereGLibPutsTheConfiguration) {
    struct Case {
        const char* xdgConfigHome;
        const char* home;
        const char* expected;
    };
    // XDG_CONFIG_HOME is used only when it is set, non-empty and absolute. Otherwise the path goes
    // under home's .config, and when home is unset or empty the third argument stands in for it:
    // ("relative", "/home/u") gives "/home/u/.config/dconf/user".
    const Case cases[] = {
        {"/cfg", "/home/u", "/cfg/dconf/user"},
        {nullptr, "/home/u", "/home/u/.config/dconf/user"},
        {"", "/home/u", "/home/u/.config/dconf/user"},
        {"relative", "/home/u", "/home/u/.config/dconf/user"},
        {nullptr, nullptr, "/home/pw/.config/dconf/user"},
        {nullptr, "", "/home/pw/.config/dconf/user"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bridge::dconfUserDatabasePath(c.xdgConfigHome, c.home, "/home/pw"), c.expected)
            << (c.xdgConfigHome ? c.xdgConfigHome : "(unset)") << " " << (c.home ? c.home : "(unset)");
}

TEST(DconfDatabase, AChangesetIsSerialisedAsGLibSerialisesIt) {
    // The bytes after the key, as GLib's g_variant_get_data gives them for the a{smv} of the key
    // and its boolean: the key's zero and padding, the maybe variant, then the framing offsets,
    // one byte wide until the whole passes 255 bytes.
    struct Case {
        std::string key;
        bool value;
        std::string afterKey;
    };
    using namespace std::string_literals;
    // The false and true cases differ only in one byte. The "/a" case shows the padding changing
    // with key length. The 301-character key pushes the whole past 255 bytes, so its trailing
    // offsets take two bytes each.
    const Case cases[] = {
        {kShowBanners, false, "\0\0\0\0\0b\0\x2e\x35"s},
        {kShowBanners, true, "\0\0\0\1\0b\0\x2e\x35"s},
        {"/a", false, "\0\0\0\0\0\0\0\0b\0\x03\x0d"s},
        {"/" + std::string(300, 'a'), false, "\0\0\0\0\0b\0\x2e\x01\x36\x01"s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bridge::dconfChangeset(c.key, c.value), c.key + c.afterKey) << c.key.size() << " " << c.value;
}

}  // namespace
