/*
 * Drives bar::VolumeFollower against the audio backend in platform::audio::memory and records each
 * reading as text, with the device name and output kind added to the percent and mute. The first
 * three tests check presence and teardown the same way as for the plain block. Another test checks
 * bar::outputKind's choice between transport and data source. The last two check that data-source,
 * name and default-device changes each reach the callback, and that a switch of default never
 * shows the old device's name beside the new one's volume.
 */
#include "bar/volume_follower.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/audio_memory.h"
#include "tests/run_loop.h"

using namespace std::chrono_literals;
using namespace platform::audio;

namespace {

constexpr ObjectId kDevice = 2;
constexpr ObjectId kOtherDevice = 3;

// The unknown kind gives an empty suffix, so a device of no known kind shows only its percent and
// name.
std::string kindWord(bar::OutputKind kind) {
    switch (kind) {
    case bar::OutputKind::headphones: return " (headphones)";
    case bar::OutputKind::speaker: return " (speaker)";
    case bar::OutputKind::hdmi: return " (hdmi)";
    case bar::OutputKind::bluetooth: return " (bluetooth)";
    case bar::OutputKind::unknown: break;
    }
    return "";
}
const PropertyAddress kVolumeMain{kVolumeScalar, kScopeOutput, 0};
const PropertyAddress kMuteAt{kMute, kScopeOutput, 0};

class VolumeFollowerTest : public ::testing::Test {
protected:
    void SetUp() override { memory::reset(); }
    void TearDown() override {
        // The follower goes first, so its registrations are removed before the memory holding them
        // is wiped.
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
        // Presence is written last, so the default device is readable by the time the loop run
        // delivers both notifications.
        memory::setProperty(kSystemObject, kSystemPresentAddress, there ? 1 : 0);
        memory::notify(kSystemObject, kDefaultOutputDeviceAddress);
        memory::notify(kSystemObject, kSystemPresentAddress);
        runMainLoopFor(20ms);
    }
    void start() {
        block_ = std::make_unique<bar::VolumeFollower>(
            eventloop::mainLoop(), [this](const std::optional<bar::VolumeReading>& reading) {
                // For example, 0.4 unmuted on "Built-in Audio" with a speaker source becomes "40
                // on Built-in Audio (speaker)". An empty name drops the " on" part, and no reading
                // at all is "n/a".
                shown_.push_back(reading ? std::to_string(reading->percent) + (reading->muted ? " muted" : "") +
                                               (reading->device.empty() ? "" : " on " + reading->device) +
                                               kindWord(reading->kind)
                                         : "n/a");
            });
    }
    std::vector<std::string> shown_;
    std::unique_ptr<bar::VolumeFollower> block_;
};

}  // namespace

TEST_F(VolumeFollowerTest, ShowsNothingWhileTheSystemIsAwayAndTheVolumeAgainWhenItIsBack) {
    start();
    EXPECT_EQ(shown_, std::vector<std::string>{"n/a"}) << "no audio system at start";
    systemIs(true);
    EXPECT_EQ(shown_.back(), "40") << "the system come";
    systemIs(false);
    EXPECT_EQ(shown_.back(), "n/a") << "the system gone: not the last volume";
    systemIs(true);
    // The watcher does not report an unchanged 40 again, so this line comes from the follower's
    // own refresh on the presence notification.
    EXPECT_EQ(shown_.back(), "40") << "back with the same volume, which the watcher does not report again";
    systemIs(false);
    systemIs(true, 0.7f);
    EXPECT_EQ(shown_.back(), "70") << "back with another volume";
}

TEST_F(VolumeFollowerTest, StartedWithTheSystemThereShowsItsVolumeAtOnce) {
    memory::setFloatProperty(kDevice, kVolumeMain, 0.25f);
    memory::setProperty(kDevice, kMuteAt, 1);
    memory::setProperty(kSystemObject, kDefaultOutputDeviceAddress, kDevice);
    memory::setProperty(kSystemObject, kSystemPresentAddress, 1);
    // Nothing runs the loop after construction, so the reading must be taken at once: 0.25 gives
    // 25, and mute 1 adds " muted".
    start();
    EXPECT_EQ(shown_.back(), "25 muted");
}

TEST_F(VolumeFollowerTest, ABlockThatIsGoneShowsNothingMoreAndLeavesNoListener) {
    systemIs(true);
    start();
    EXPECT_EQ(shown_.back(), "40");
    const size_t shownBefore = shown_.size();
    memory::setFloatProperty(kDevice, kVolumeMain, 0.9f);
    memory::notify(kDevice, kVolumeMain);                           // the watcher's step, queued
    memory::notify(kSystemObject, kSystemPresentAddress);           // the block's refresh, queued
    // Both steps are still queued when the follower is destroyed; the loop run afterwards must
    // deliver neither, and destruction must leave no registration behind.
    block_.reset();
    runMainLoopFor(20ms);
    EXPECT_EQ(shown_.size(), shownBefore) << "a step queued before the block ended showed something";
    EXPECT_EQ(memory::registrations().size(), 0u) << "a registration still names the block or its watcher";
}

// Bluetooth and HDMI transports decide the kind over the source in the rows shown. Otherwise a
// speaker or headphones source decides it. A USB or PCI transport with no source stays unknown, as
// do codes the table does not name.
TEST(OutputKindTest, TheTransportSpeaksBeforeTheDataSource) {
    const std::optional<uint32_t> none;
    struct Case {
        const char* behaviour;
        std::optional<uint32_t> transport, source;
        bar::OutputKind kind;
    } cases[] = {
        {"a device that says nothing", none, none, bar::OutputKind::unknown},
        {"a card's speaker", kTransportPci, kSourceSpeaker, bar::OutputKind::speaker},
        {"a USB headset", kTransportUsb, kSourceHeadphones, bar::OutputKind::headphones},
        {"headphones of no known transport", none, kSourceHeadphones, bar::OutputKind::headphones},
        {"Bluetooth headphones are Bluetooth", kTransportBluetooth, kSourceHeadphones, bar::OutputKind::bluetooth},
        {"a Bluetooth device that says nothing more", kTransportBluetooth, none, bar::OutputKind::bluetooth},
        {"a screen's speakers are HDMI", kTransportHdmi, kSourceSpeaker, bar::OutputKind::hdmi},
        {"a card on USB that says nothing more", kTransportUsb, none, bar::OutputKind::unknown},
        {"a code nobody named", 0x3f3f3f3fu, 0x3f3f3f3fu, bar::OutputKind::unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(bar::outputKind(c.transport, c.source), c.kind) << c.behaviour;
}

TEST_F(VolumeFollowerTest, NamesTheDefaultDeviceAndItsKindAndFollowsBothAndTheDefault) {
    memory::setNameProperty(kDevice, kObjectNameAddress, "Built-in Audio");
    memory::setProperty(kDevice, kDataSourceAddress, kSourceSpeaker);
    memory::setFloatProperty(kOtherDevice, kVolumeMain, 0.4f);
    memory::setProperty(kOtherDevice, kMuteAt, 0);
    memory::setNameProperty(kOtherDevice, kObjectNameAddress, "Headset");
    memory::setProperty(kOtherDevice, kTransportTypeAddress, kTransportBluetooth);
    systemIs(true);
    start();
    EXPECT_EQ(shown_.back(), "40 on Built-in Audio (speaker)");
    memory::setProperty(kDevice, kDataSourceAddress, kSourceHeadphones);
    // Only the data source changes, so the redraw with the new kind shows the follower listens to
    // that property on the default device.
    memory::notify(kDevice, kDataSourceAddress);
    runMainLoopFor(20ms);
    EXPECT_EQ(shown_.back(), "40 on Built-in Audio (headphones)") << "headphones plugged in";
    memory::setNameProperty(kDevice, kObjectNameAddress, "Renamed");
    memory::notify(kDevice, kObjectNameAddress);
    runMainLoopFor(20ms);
    EXPECT_EQ(shown_.back(), "40 on Renamed (headphones)") << "the device renamed";
    memory::setProperty(kSystemObject, kDefaultOutputDeviceAddress, kOtherDevice);
    // The volume is unchanged at 40, so the line shows that the default switch alone makes the
    // follower reread name and kind.
    memory::notify(kSystemObject, kDefaultOutputDeviceAddress);
    runMainLoopFor(20ms);
    EXPECT_EQ(shown_.back(), "40 on Headset (bluetooth)") << "another default with the same volume";
    const size_t shownBefore = shown_.size();
    memory::setNameProperty(kDevice, kObjectNameAddress, "Not the default");
    memory::notify(kDevice, kObjectNameAddress);
    runMainLoopFor(20ms);
    // An unchanged count of shown readings is how the test tells that the former default's rename
    // reached nothing.
    EXPECT_EQ(shown_.size(), shownBefore) << "the device that is no longer the default is still listened to";
    memory::removeProperty(kOtherDevice, kObjectNameAddress);
    memory::removeProperty(kOtherDevice, kTransportTypeAddress);
    // Only the name is notified, yet the result has no kind as well as no name, so the transport
    // is read again on that notification.
    memory::notify(kOtherDevice, kObjectNameAddress);
    runMainLoopFor(20ms);
    EXPECT_EQ(shown_.back(), "40") << "a device that names nothing";
}

// The new default has volume 0.7 against the old one's 0.4. Every reading after the switch must be
// wholly of the new device, never 70 with the old name or 40 with the new one.
TEST_F(VolumeFollowerTest, ANewDefaultIsShownWholeNeverItsVolumeBesideTheOldOnesName) {
    memory::setNameProperty(kDevice, kObjectNameAddress, "Built-in Audio");
    memory::setFloatProperty(kOtherDevice, kVolumeMain, 0.7f);
    memory::setProperty(kOtherDevice, kMuteAt, 0);
    memory::setNameProperty(kOtherDevice, kObjectNameAddress, "Headset");
    systemIs(true);
    start();
    const size_t shownBefore = shown_.size();
    memory::setProperty(kSystemObject, kDefaultOutputDeviceAddress, kOtherDevice);
    memory::notify(kSystemObject, kDefaultOutputDeviceAddress);
    runMainLoopFor(20ms);
    // Only the readings appended after the switch are compared, sliced from the count taken just
    // before it.
    EXPECT_EQ(std::vector<std::string>(shown_.begin() + static_cast<std::ptrdiff_t>(shownBefore), shown_.end()),
              (std::vector<std::string>{"70 on Headset", "70 on Headset"}))
        << "the watcher's reading, then the block's own step, each of the new device alone";
}
