/*
 * Tests VolumeWatcher, which follows the default output device, keeps change registrations on that
 * device's volume element and mute, and writes a JSON line with percent and muted when the reading
 * changes. Backend notifications only post a step to the main loop, so each check fires a
 * notification, runs the loop, and captures the lines written meanwhile. Registrations are read
 * back from the backend to see which device is bound. The tests cover start with and without a
 * device, a long run of transitions, null client data, and destruction with a step still queued.
 */
#include "deskprobe/volume_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "deskprobe/volume_reader.h"
#include "platform/audio_memory.h"
#include "tests/run_loop.h"
#include "tests/stdout_capture.h"
#include "tests/temp_home.h"

using namespace std::chrono_literals;
using namespace platform::audio;
using nlohmann::json;

namespace {

constexpr ObjectId kA = 2, kB = 3;
const PropertyAddress kVolumeMain{kVolumeScalar, kScopeOutput, 0};
const PropertyAddress kVolumeFirstChannel{kVolumeScalar, kScopeOutput, 1};
const PropertyAddress kMuteAt{kMute, kScopeOutput, 0};

void setDefault(ObjectId device) { memory::setProperty(kSystemObject, kDefaultOutputDeviceAddress, device); }
void setDevice(ObjectId device, float volume, bool muted) {
    memory::setFloatProperty(device, kVolumeMain, volume);
    memory::setProperty(device, kMuteAt, muted ? 1 : 0);
}

// The volume lines written while `during` runs, as "percent" or "percent muted".
std::vector<std::string> volumeLinesDuring(const std::function<void()>& during) {
    std::vector<std::string> lines;
    for (const std::string& text : linesWrittenDuring(during)) {
        // Each captured line must parse as JSON and hold both keys; at() throws on a missing key,
        // which fails the test.
        json line = json::parse(text);
        lines.push_back(std::to_string(line.at("percent").get<int64_t>()) +
                        (line.at("muted").get<bool>() ? " muted" : ""));
    }
    return lines;
}

// Fires a notification from a backend thread and lets the main loop run the posted step.
void notifyAndRun(ObjectId object, const PropertyAddress& address) {
    memory::notify(object, address);
    runMainLoopFor(20ms);
}

// The change registrations as "object:element" for volume and "object:mute".
std::vector<std::string> changeRegistrations() {
    std::vector<std::string> found;
    for (const auto& r : memory::registrations()) {
        // The system object's default-device listener is skipped, so an unbound watcher gives an
        // empty list. Sorting makes the order of registration irrelevant, and a main-volume
        // registration on device 2 shows as "2:0".
        if (r.object == kSystemObject) continue;
        found.push_back(std::to_string(r.object) + ":" +
                        (r.address.selector == kMute ? "mute" : std::to_string(r.address.element)));
    }
    std::sort(found.begin(), found.end());
    return found;
}

class VolumeWatcherTest : public ::testing::Test {
protected:
    void SetUp() override { memory::reset(); }
    void TearDown() override { memory::reset(); }
    // The watcher is built with each fixture but started only inside the tests, so start() is
    // where lines and registrations first appear.
    std::unique_ptr<VolumeWatcher> watcher_ = std::make_unique<VolumeWatcher>();
};

}  // namespace

TEST_F(VolumeWatcherTest, StartWithoutADefaultDeviceWritesNothingUntilOneAppears) {
    EXPECT_EQ(volumeLinesDuring([&] { watcher_->start(); }), std::vector<std::string>{});
    EXPECT_EQ(changeRegistrations(), std::vector<std::string>{});
    // Even with no default device, start() leaves exactly one registration, on the system object,
    // which is how a later default is noticed.
    ASSERT_EQ(memory::registrations().size(), 1u) << "the default-device listener";
    EXPECT_EQ(memory::registrations()[0].object, kSystemObject);

    setDevice(kA, 0.45f, false);
    setDefault(kA);
    EXPECT_EQ(volumeLinesDuring([] { notifyAndRun(kSystemObject, kDefaultOutputDeviceAddress); }), std::vector<std::string>{"45"});
    EXPECT_EQ(changeRegistrations(), (std::vector<std::string>{"2:0", "2:mute"}));
}

TEST_F(VolumeWatcherTest, FollowsTheDefaultDeviceThroughEveryTransition) {
    setDevice(kA, 0.5f, false);
    setDevice(kB, 0.3f, false);
    // Device 5 has no main volume and no mute set, so binding it registers "5:1" and reads 30
    // unmuted, the same as kB.
    memory::setFloatProperty(5, kVolumeFirstChannel, 0.3f);  // a device with channel volume only
    setDefault(kA);
    EXPECT_EQ(volumeLinesDuring([&] { watcher_->start(); }), std::vector<std::string>{"50"})
        << "the first reading is always written";

    struct Step {
        const char* behaviour;
        std::function<void()> change;
        std::pair<ObjectId, PropertyAddress> notification;
        std::vector<std::string> lines;
        std::vector<std::string> registrations;
    };
    // The steps run in order on one watcher, each starting from the state the previous one left:
    // change properties, fire one notification, then compare the lines written and the
    // registrations remaining. For example, 0.6004 gives 60.04, which rounds to the 60 already
    // written, so no line follows. Mute turning on with the same percent does write, so mute is
    // part of the compared reading.
    const std::vector<Step> steps = {
        {"a device notification finding the same device and pair changes nothing", [] {},
         {kSystemObject, kDefaultOutputDeviceAddress}, {}, {"2:0", "2:mute"}},
        {"a device notification finding the same device rereads it", [] { setDevice(kA, 0.6f, false); },
         {kSystemObject, kDefaultOutputDeviceAddress}, {"60"}, {"2:0", "2:mute"}},
        {"a rounded percent that stays the same writes nothing", [] { setDevice(kA, 0.6004f, false); },
         {kA, kVolumeMain}, {}, {"2:0", "2:mute"}},
        {"mute on with the volume unchanged keeps the old percent", [] { setDevice(kA, 0.6f, true); },
         {kA, kMuteAt}, {"60 muted"}, {"2:0", "2:mute"}},
        {"a switch to another device moves the registrations and reports it",
         [] { setDefault(kB); }, {kSystemObject, kDefaultOutputDeviceAddress}, {"30"}, {"3:0", "3:mute"}},
        {"a switch to a device with the same reading writes nothing",
         [] { setDefault(5); }, {kSystemObject, kDefaultOutputDeviceAddress}, {}, {"5:1", "5:mute"}},
        {"the default device gone unbinds it without a line",
         [] { memory::removeProperty(kSystemObject, kDefaultOutputDeviceAddress); }, {kSystemObject, kDefaultOutputDeviceAddress}, {}, {}},
        {"a change notification while unbound reads nothing", [] {}, {5, kVolumeFirstChannel}, {}, {}},
        {"the device back with the same reading writes nothing",
         [] { setDefault(kB); }, {kSystemObject, kDefaultOutputDeviceAddress}, {}, {"3:0", "3:mute"}},
        {"an unreadable volume writes nothing and keeps the device bound",
         [] { memory::failReads(kB, kVolumeMain, kStatusBadObject); }, {kB, kVolumeMain}, {}, {"3:0", "3:mute"}},
        {"the next notification that finds it readable reports it",
         [] { setDevice(kB, 0.8f, false); }, {kSystemObject, kDefaultOutputDeviceAddress}, {"80"}, {"3:0", "3:mute"}},
        {"a change sent for a device unbound meanwhile reads the bound device",
         [] {
             setDevice(kA, 0.1f, false);
             setDevice(kB, 0.9f, false);
         },
         {kB, kMuteAt}, {"90"}, {"3:0", "3:mute"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.behaviour);
        step.change();
        // Lines are captured only around the notification and loop run, so lines from the change
        // itself, if any, are not counted.
        EXPECT_EQ(volumeLinesDuring([&] { notifyAndRun(step.notification.first, step.notification.second); }),
                  step.lines);
        EXPECT_EQ(changeRegistrations(), step.registrations);
    }
}

TEST_F(VolumeWatcherTest, ListenersOnlyPostToTheMainLoopAndIgnoreNullClientData) {
    setDevice(kA, 0.5f, false);
    setDefault(kA);
    EXPECT_EQ(volumeLinesDuring([&] { watcher_->start(); }), std::vector<std::string>{"50"});
    setDevice(kA, 0.7f, false);
    memory::notify(kA, kVolumeMain);
    // The notification has only posted a step, so nothing is written until the loop runs it.
    EXPECT_EQ(volumeLinesDuring([] {}), std::vector<std::string>{}) << "nothing before the main loop runs";
    EXPECT_EQ(volumeLinesDuring([] { runMainLoopFor(20ms); }), std::vector<std::string>{"70"});

    setDevice(kA, 0.2f, false);
    for (const auto& r : memory::registrations())
        EXPECT_EQ(r.proc(r.object, 1, &r.address, nullptr), 0);
    EXPECT_EQ(volumeLinesDuring([] { runMainLoopFor(20ms); }), std::vector<std::string>{});
}

TEST_F(VolumeWatcherTest, AWatcherThatIsGoneIsReachedNeitherByAStepPostedBeforeNorByItsListeners) {
    setDevice(kA, 0.5f, false);
    setDefault(kA);
    EXPECT_EQ(volumeLinesDuring([&] { watcher_->start(); }), std::vector<std::string>{"50"});
    setDevice(kA, 0.7f, false);
    memory::notify(kA, kVolumeMain);  // its step waits in the main loop's queue
    // The step posted by this notification is still queued when the watcher is destroyed.
    watcher_.reset();
    EXPECT_EQ(volumeLinesDuring([] { runMainLoopFor(20ms); }), std::vector<std::string>{})
        << "the step posted before the watcher ended";
    // Destruction must remove every registration, including the one on the system object, so the
    // notifications below reach no listener at all.
    ASSERT_EQ(memory::registrations().size(), 0u) << "a registration still names the watcher";
    EXPECT_EQ(volumeLinesDuring([] {
                  notifyAndRun(kA, kVolumeMain);
                  notifyAndRun(kSystemObject, kDefaultOutputDeviceAddress);
              }),
              std::vector<std::string>{});
}
