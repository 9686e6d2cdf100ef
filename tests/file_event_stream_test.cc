/*
 * Tests the directory change stream. A stream made for a path with a 50 ms window delivers its
 * callbacks through the main loop, each carrying a set of changed paths. The tests change the
 * directory, folders above it and links leading to it, then run the main loop a while and count
 * the batches that record collected. Besides plain file changes, they check that the stream keeps
 * following the path when it is removed, renamed away, replaced or reached through a re-pointed
 * link. They also check that activity beside the path is not reported.
 */
#include "platform/file_event_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/run_loop.h"
#include "tests/temp_home.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Holds each callback's path set in arrival order; the tests check how many arrived and what the
// last one holds.
struct Batches {
    std::vector<std::set<std::string>> seen;
};

// Has the stream's callback shape. info is the Batches given to create, which each test declares
// before its stream so that it outlives the stream.
void record(platform::FileEventStream&, void* info, const std::set<std::string>& paths) {
    static_cast<Batches*>(info)->seen.push_back(paths);
}

// A stream on `directory` with a 50 ms window, started on the main loop; null when it could
// not be made or started.
std::unique_ptr<platform::FileEventStream> startedStream(const std::string& directory, Batches& batches) {
    auto stream = platform::FileEventStream::create(directory, &record, &batches, 50ms);
    if (!stream) return nullptr;
    // The queue is set before start, so callbacks arrive through the main loop that the tests run.
    stream->setQueue(eventloop::mainLoop());
    if (!stream->start()) return nullptr;
    return stream;
}

}  // namespace

TEST(FileEventStream, EachKindOfChangeGivesOneCallbackAtTheEndOfItsWindow) {
    struct Case {
        const char* behaviour;
        std::function<void(const std::string& dir)> prepare;  // before the stream starts
        std::function<void(const std::string& dir)> change;
    };
    const auto nothing = [](const std::string&) {};
    const std::vector<Case> cases = {
        {"a file created", nothing, [](const std::string& d) { TempHome::write(d + "/a.json", "1"); }},
        {"a file written in place", [](const std::string& d) { TempHome::write(d + "/a.json", "1"); },
         [](const std::string& d) { TempHome::write(d + "/a.json", "2"); }},
        {"a file replaced by rename", [](const std::string& d) { TempHome::write(d + "/a.json", "1"); },
         [](const std::string& d) { TempHome::replace(d + "/a.json", "2"); }},
        {"a file deleted", [](const std::string& d) { TempHome::write(d + "/a.json", "1"); },
         [](const std::string& d) { fs::remove(d + "/a.json"); }},
        {"the directory removed", nothing, [](const std::string& d) { fs::remove_all(d); }},
        {"a burst of writes to two files", nothing,
         [](const std::string& d) {
             // A hundred quick writes across two files must still collapse into the single batch
             // expected below.
             for (int i = 0; i < 50; ++i) {
                 TempHome::replace(d + "/a.json", std::to_string(i));
                 TempHome::write(d + "/b.json", std::to_string(i));
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        TempHome home;
        // Done before the stream starts, so this write must not be reported.
        c.prepare(home.db());
        Batches batches;
        auto stream = startedStream(home.db(), batches);
        ASSERT_TRUE(stream);
        // The deadline starts once the change is made: a slow disk may take a while over a burst.
        eventloop::mainLoop().post([&] {
            c.change(home.db());
            eventloop::mainLoop().postAfter(300ms, [] { eventloop::mainLoop().stop(); });
        });
        eventloop::mainLoop().run();
        // Exactly one batch for each kind of change, however many files or events it touched.
        EXPECT_EQ(batches.seen.size(), 1u);
    }
}

TEST(FileEventStream, ReportsNothingFromBeforeItsStartAndNothingWhileQuiet) {
    TempHome home;
    Batches batches;
    auto stream = platform::FileEventStream::create(home.db(), &record, &batches, 50ms);
    ASSERT_TRUE(stream);
    // Written after create but before start, so the stream must not report it.
    TempHome::write(home.db() + "/before.json", "x");
    stream->setQueue(eventloop::mainLoop());
    ASSERT_TRUE(stream->start());
    // Four windows' worth of running with nothing changed; any batch would be a stray report.
    runMainLoopFor(200ms);
    EXPECT_TRUE(batches.seen.empty());
}

TEST(FileEventStream, KeepsFollowingTheDirectoryWhenItIsRemovedAndCreatedAgain) {
    TempHome home;
    Batches batches;
    auto stream = startedStream(home.db(), batches);
    ASSERT_TRUE(stream);
    const fs::path parent = fs::path(home.db()).parent_path();

    fs::remove_all(parent);  // the parent too: the stream must climb and come back down
    runMainLoopFor(150ms);
    fs::create_directories(home.db());
    runMainLoopFor(150ms);
    size_t afterRecreate = batches.seen.size();
    // Only a lower bound: the removal and the re-creation each give at least one batch.
    EXPECT_GE(afterRecreate, 2u) << "removal and creation each reported";

    TempHome::replace(home.db() + "/Assertions.json", "{}");
    runMainLoopFor(150ms);
    // Exactly one more batch, naming the replaced file, which shows the stream now watches inside
    // the new directory.
    ASSERT_EQ(batches.seen.size(), afterRecreate + 1) << "a change inside the new directory";
    EXPECT_EQ(batches.seen.back().count(home.db() + "/Assertions.json"), 1u);

    // Replaced by rename: a directory made elsewhere moved into place.
    const std::string staged = parent.string() + "/staged";
    fs::create_directory(staged);
    TempHome::write(staged + "/Assertions.json", "{}");
    // Removed first because rename cannot move a directory over a non-empty one.
    fs::remove_all(home.db());
    fs::rename(staged, home.db());
    runMainLoopFor(150ms);
    size_t afterRename = batches.seen.size();
    // The removal and the rename together added at least one batch.
    EXPECT_GT(afterRename, afterRecreate + 1);
    TempHome::write(home.db() + "/ModeConfigurations.json", "{}");
    runMainLoopFor(150ms);
    EXPECT_EQ(batches.seen.size(), afterRename + 1) << "a change inside the renamed directory";
}

TEST(FileEventStream, KeepsFollowingThePathWhenAFolderHigherUpIsRenamedAway) {
    TempHome home;
    Batches batches;
    auto stream = startedStream(home.db(), batches);
    ASSERT_TRUE(stream);
    const std::string library = home.path() + "/Library";

    // Renames the folder two levels above the watched directory.
    fs::rename(library, library + ".old");
    runMainLoopFor(150ms);
    ASSERT_EQ(batches.seen.size(), 1u) << "the rename of a folder two levels up";
    // The batch names the watched path itself rather than the renamed folder.
    EXPECT_EQ(batches.seen.back(), std::set<std::string>{home.db()});

    TempHome::write(library + ".old/DoNotDisturb/DB/Assertions.json", "{}");
    runMainLoopFor(150ms);
    // Writing into the moved tree reports nothing: the stream follows the path, not the folders
    // that left it.
    EXPECT_EQ(batches.seen.size(), 1u) << "the old tree is no longer on the path";

    fs::create_directories(home.db());
    TempHome::write(home.db() + "/Assertions.json", "{}");
    runMainLoopFor(150ms);
    // Creating the directory and a file in it gives one batch.
    ASSERT_EQ(batches.seen.size(), 2u);
    TempHome::replace(home.db() + "/Assertions.json", "{\"a\":1}");
    runMainLoopFor(150ms);
    ASSERT_EQ(batches.seen.size(), 3u) << "a change inside the new tree";
    EXPECT_EQ(batches.seen.back().count(home.db() + "/Assertions.json"), 1u);
}

TEST(FileEventStream, ActivityBesideThePathIsNotReported) {
    TempHome home;
    Batches batches;
    auto stream = startedStream(home.db(), batches);
    ASSERT_TRUE(stream);
    // A new file in the home folder, a new sibling folder and a file moved into Library all lie
    // beside the path, not on it.
    TempHome::write(home.path() + "/notes.txt", "x");
    fs::create_directory(home.path() + "/Library/Caches");
    fs::rename(home.path() + "/notes.txt", home.path() + "/Library/notes.txt");
    runMainLoopFor(150ms);
    EXPECT_TRUE(batches.seen.empty());
}

TEST(FileEventStream, FollowsADirectoryReplacedByARenameOverIt) {
    TempHome home;
    Batches batches;
    auto stream = startedStream(home.db(), batches);
    ASSERT_TRUE(stream);
    const std::string staged = home.path() + "/Library/DoNotDisturb/staged";
    fs::create_directory(staged);
    runMainLoopFor(100ms);
    EXPECT_TRUE(batches.seen.empty()) << "a sibling folder is no change";
    // rename atomically replaces an empty directory, so the path never goes missing.
    fs::rename(staged, home.db());  // over the empty directory
    runMainLoopFor(150ms);
    // The replacement itself is one batch.
    ASSERT_EQ(batches.seen.size(), 1u);
    TempHome::write(home.db() + "/Assertions.json", "{}");
    runMainLoopFor(150ms);
    ASSERT_EQ(batches.seen.size(), 2u) << "a change inside the directory that took its place";
}

TEST(FileEventStream, FollowsLinksOnThePathWhenTheyArePointedElsewhereOrRemoved) {
    // Each case re-points one link on the path, atomically (a new link renamed over the old);
    // the stream then follows the new target, and no longer the old one.
    struct Case {
        const char* behaviour;
        std::string link;  // below the home folder
    };
    const Case cases[] = {
        {"the directory itself is a link", "Library/DoNotDisturb/DB"},
        {"a folder higher up is a link", "Library/DoNotDisturb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        TempHome home;
        const std::string link = home.path() + "/" + c.link;
        // What follows the link within the watched path. It is empty when the link is the
        // directory itself, and "/DB" when the link is the folder above it.
        const std::string inside = home.db().substr(link.size());  // what lies below the link
        // Moves the real folder to first and puts a link in its place, so the stream starts on a
        // path that crosses a link.
        fs::rename(link, home.path() + "/first");
        fs::create_directories(home.path() + "/second" + inside);
        fs::create_symlink(home.path() + "/first", link);
        Batches batches;
        auto stream = startedStream(home.db(), batches);
        ASSERT_TRUE(stream);

        fs::create_symlink(home.path() + "/second", link + ".new");
        // Renaming the new link over the old one re-points the path in a single step, so it never
        // dangles.
        fs::rename(link + ".new", link);
        runMainLoopFor(150ms);
        ASSERT_EQ(batches.seen.size(), 1u) << "the link pointed elsewhere";

        TempHome::write(home.path() + "/first" + inside + "/Assertions.json", "{}");
        runMainLoopFor(150ms);
        // Writing behind the old target reports nothing.
        EXPECT_EQ(batches.seen.size(), 1u) << "the old target is no longer on the path";
        TempHome::write(home.path() + "/second" + inside + "/Assertions.json", "{}");
        runMainLoopFor(150ms);
        ASSERT_EQ(batches.seen.size(), 2u) << "a change behind the new target";

        // Removing the link leaves the path missing, which is one more batch.
        fs::remove(link);
        runMainLoopFor(150ms);
        EXPECT_EQ(batches.seen.size(), 3u) << "the link removed";
    }
}
