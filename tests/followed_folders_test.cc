/*
 * Tests FollowedFolders, which reports changed paths under the folders it follows, including
 * folders that do not exist yet, through a callback on the main loop. Followed gathers every
 * reported path into a set, and reportedAfter runs one change, lets the loop run for 100 ms and
 * returns what arrived. The first test checks what each kind of change reports and that several
 * folders share one inotify instance. The second reads the watches from /proc to check that each
 * inode is watched once, with the events its followers need together.
 */
#include "platform/followed_folders.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <filesystem>
#include <functional>
#include <map>
#include <utility>

#include "tests/inotify_watches.h"
#include "tests/run_loop.h"
#include "tests/temp_home.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Followed {
    Followed() {
        // The callback may fire several times in one loop run; inserting into a set merges them,
        // so each path counts once.
        folders = platform::FollowedFolders::create(eventloop::mainLoop(), [this](const std::set<std::string>& paths) {
            seen.insert(paths.begin(), paths.end());
        });
    }
    // What was reported while the loop ran for a little while; forgotten then.
    std::set<std::string> reportedAfter(const std::function<void()>& change) {
        // Cleared first so that reports from an earlier run are not counted against this change.
        seen.clear();
        change();
        runMainLoopFor(100ms);
        // Returns the collected paths and leaves seen empty for the next call.
        return std::exchange(seen, {});
    }
    std::unique_ptr<platform::FollowedFolders> folders;
    std::set<std::string> seen;
};

}  // namespace

TEST(FollowedFolders, ReportsEachFolderUnderItsOwnPathsThroughOneInstance) {
    TempHome home;
    const std::string shared = home.path() + "/shared";
    const std::string a = shared + "/a/DB", b = shared + "/b/DB";
    fs::create_directories(a);
    // Counted before Followed is made, so the check that both follows add exactly one instance
    // ignores instances held elsewhere.
    const size_t instancesBefore = inotifyInstances().size();
    Followed followed;
    ASSERT_TRUE(followed.folders);
    ASSERT_TRUE(followed.folders->follow(a));
    ASSERT_TRUE(followed.folders->follow(b)) << "a missing folder is followed from above";
    EXPECT_EQ(inotifyInstances().size(), instancesBefore + 1);

    using Paths = std::set<std::string>;
    EXPECT_EQ(followed.reportedAfter([&] { TempHome::write(a + "/x", "1"); }), Paths{a + "/x"});
    EXPECT_EQ(followed.reportedAfter([&] { fs::create_directories(b); }), Paths{b}) << "the missing folder made";
    EXPECT_EQ(followed.reportedAfter([&] { TempHome::write(b + "/y", "1"); }), Paths{b + "/y"});
    // A file in shared itself lies on neither followed path, so nothing is reported.
    EXPECT_EQ(followed.reportedAfter([&] { TempHome::write(shared + "/z", "1"); }), Paths{}) << "beside the paths";
    // Renaming shared takes both followed folders away at once, so both are reported although
    // neither changed itself.
    EXPECT_EQ(followed.reportedAfter([&] { fs::rename(shared, shared + ".old"); }), (Paths{a, b}))
        << "a folder above both";
    EXPECT_EQ(followed.reportedAfter([&] { fs::create_directories(a); }), (Paths{a, b}))
        << "the folder above both made again";

    followed.folders->unfollow(a);
    EXPECT_EQ(followed.folders->followed(), std::vector<std::string>{b});
    EXPECT_EQ(followed.reportedAfter([&] { TempHome::write(a + "/x", "2"); }), Paths{}) << "no longer followed";
    EXPECT_EQ(followed.reportedAfter([&] { fs::create_directories(b); }), Paths{b}) << "the other still is";
}

// However many followed folders pass through a folder, the system watches it once, and for no
// more than they need together: a busy folder above them all costs nothing once no followed
// folder below it is missing.
TEST(FollowedFolders, WatchesAFolderOnSeveralPathsOnceForWhatTheyNeedTogether) {
    TempHome home;
    const std::string shared = home.path() + "/shared";
    const std::string present = shared + "/present", missing = shared + "/missing";
    fs::create_directories(present);
    Followed followed;
    ASSERT_TRUE(followed.folders);
    // The third path reaches present through "..", so two followed folders share one inode, which
    // must still be watched only once.
    const std::vector<std::string> followedFolders{present, missing, shared + "/present/../present"};
    for (const std::string& folder : followedFolders) ASSERT_TRUE(followed.folders->follow(folder)) << folder;

    auto watches = [] {
        std::map<uint64_t, uint32_t> masks;  // by inode
        for (const InotifyWatch& watch : inotifyWatches()) {
            // Across all instances there is one entry per inode; a second watch on the same inode
            // is a failure.
            EXPECT_FALSE(masks.count(watch.inode)) << "inode " << watch.inode << " watched twice";
            masks[watch.inode] = watch.mask;
        }
        return masks;
    };
    const uint64_t sharedInode = inodeOf(shared);
    std::map<uint64_t, uint32_t> masks = watches();
    ASSERT_TRUE(masks.count(sharedInode));
    EXPECT_TRUE(masks[sharedInode] & IN_CREATE) << "the missing folder's entry is watched";
    EXPECT_TRUE(masks[sharedInode] & IN_DELETE_SELF);
    ASSERT_TRUE(masks.count(inodeOf(present)));
    EXPECT_TRUE(masks[inodeOf(present)] & IN_CLOSE_WRITE);

    fs::create_directories(missing);
    runMainLoopFor(100ms);
    masks = watches();
    ASSERT_TRUE(masks.count(sharedInode));
    // Once missing exists, shared no longer needs IN_CREATE but keeps IN_DELETE_SELF, so its
    // removal is still seen.
    EXPECT_FALSE(masks[sharedInode] & IN_CREATE) << "no folder below it is missing any more";
    EXPECT_TRUE(masks[sharedInode] & IN_DELETE_SELF);
    EXPECT_TRUE(masks[inodeOf(missing)] & IN_CLOSE_WRITE);

    for (const std::string& folder : followedFolders) followed.folders->unfollow(folder);
    // Unfollowing every folder, including the duplicate path, must leave no watch at all.
    EXPECT_TRUE(watches().empty()) << "every watch ends with the last folder that needs it";
}
