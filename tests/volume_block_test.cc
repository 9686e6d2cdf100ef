/*
 * Drives bar::VolumeBlock against the audio backend in platform::audio::memory and records, as
 * text, each reading the block hands to its callback. Each test resets that memory, sets
 * properties, fires notifications and runs the main loop so posted steps are delivered. The
 * strings in shown_ then tell what the block showed and in what order. The tests cover the audio
 * system leaving and returning, starting with it already present, and a block destroyed while its
 * steps are still queued.
 */
#include "bar/volume_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/audio_memory.h"
#include "tests/run_loop.h"

using namespace std::chrono_literals;
using namespace platform::audio;

namespace {

constexpr ObjectId kDevice = 2;
const PropertyAddress kVolumeMain{kVolumeScalar, kScopeOutput, 0};
const PropertyAddress kMuteAt{kMute, kScopeOutput, 0};

class VolumeBlockTest : public ::testing::Test {
protected:
    void SetUp() override { memory::reset(); }
    void TearDown() override {
        // The block is destroyed before the memory is wiped, so its registrations are removed
        // while they still exist.
        block_.reset();
        memory::reset();
    }
    // The audio system there, or gone, as the sound-server backend tells it: first the
    // default device's listeners, then the presence's.
    void systemIs(bool there, float volume = 0.4f) {
        if (there) {
            memory::setFloatProperty(kDevice, kVolumeMain, volume);
            memory::setProperty(kDevice, kMuteAt, 0);
            memory::setProperty(kSystemObject, kDefaultOutputDeviceAddress, kDevice);
        } else {
            memory::removeProperty(kSystemObject, kDefaultOutputDeviceAddress);
        }
        // Presence is written after the device and default, so both are already readable when the
        // two notifications are delivered by the 20 ms loop run.
        memory::setProperty(kSystemObject, kSystemPresentAddress, there ? 1 : 0);
        memory::notify(kSystemObject, kDefaultOutputDeviceAddress);
        memory::notify(kSystemObject, kSystemPresentAddress);
        runMainLoopFor(20ms);
    }
    void start() {
        block_ = std::make_unique<bar::VolumeBlock>(
            eventloop::mainLoop(), [this](const std::optional<bar::VolumeReading>& reading) {
                // For example, 0.4 unmuted is recorded as "40", the same with mute 1 as "40
                // muted", and no reading as "n/a".
                shown_.push_back(reading ? std::to_string(reading->percent) + (reading->muted ? " muted" : "") : "n/a");
            });
    }
    std::vector<std::string> shown_;
    std::unique_ptr<bar::VolumeBlock> block_;
};

}  // namespace

TEST_F(VolumeBlockTest, ShowsNothingWhileTheSystemIsAwayAndTheVolumeAgainWhenItIsBack) {
    start();
    EXPECT_EQ(shown_, std::vector<std::string>{"n/a"}) << "no audio system at start";
    systemIs(true);
    EXPECT_EQ(shown_.back(), "40") << "the system come";
    systemIs(false);
    EXPECT_EQ(shown_.back(), "n/a") << "the system gone: not the last volume";
    systemIs(true);
    // The watcher reports nothing new for an unchanged 40, so this 40 can only come from the
    // block's own refresh on the presence notification.
    EXPECT_EQ(shown_.back(), "40") << "back with the same volume, which the watcher does not report again";
    systemIs(false);
    systemIs(true, 0.7f);
    EXPECT_EQ(shown_.back(), "70") << "back with another volume";
}

TEST_F(VolumeBlockTest, StartedWithTheSystemThereShowsItsVolumeAtOnce) {
    memory::setFloatProperty(kDevice, kVolumeMain, 0.25f);
    memory::setProperty(kDevice, kMuteAt, 1);
    memory::setProperty(kSystemObject, kDefaultOutputDeviceAddress, kDevice);
    memory::setProperty(kSystemObject, kSystemPresentAddress, 1);
    // No notification or loop run comes between construction and the check, so the reading must be
    // taken while the block is built: 0.25 gives 25, and mute 1 adds " muted".
    start();
    EXPECT_EQ(shown_.back(), "25 muted");
}

TEST_F(VolumeBlockTest, ABlockThatIsGoneShowsNothingMoreAndLeavesNoListener) {
    systemIs(true);
    start();
    EXPECT_EQ(shown_.back(), "40");
    const size_t shownBefore = shown_.size();
    memory::setFloatProperty(kDevice, kVolumeMain, 0.9f);
    memory::notify(kDevice, kVolumeMain);                           // the watcher's step, queued
    memory::notify(kSystemObject, kSystemPresentAddress);           // the block's refresh, queued
    // Both notifications have posted steps that are still queued here; the loop run after the
    // reset must deliver neither of them to the destroyed block's callback.
    block_.reset();
    runMainLoopFor(20ms);
    EXPECT_EQ(shown_.size(), shownBefore) << "a step queued before the block ended showed something";
    EXPECT_EQ(memory::registrations().size(), 0u) << "a registration still names the block or its watcher";
}
