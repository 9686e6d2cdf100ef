/*
 * Tests the reading functions of deskprobe/volume_reader against the audio backend in
 * platform::audio::memory: the code constants, defaultOutputDevice, readVolume and
 * percentOfScalar. Each case resets the backend, sets or fails single properties, and compares the
 * result either as an optional or as one rendered string.
 */
#include "deskprobe/volume_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "platform/audio_memory.h"

using namespace platform::audio;

namespace {

constexpr ObjectId kDevice = 7;
const PropertyAddress kVolumeMain{kVolumeScalar, kScopeOutput, 0};
// Element 1 is the first channel and element 0 the main element; the cases below show the channel
// is read only when the main element has no volume.
const PropertyAddress kVolumeFirstChannel{kVolumeScalar, kScopeOutput, 1};
const PropertyAddress kMuteAt{kMute, kScopeOutput, 0};

// Rendering a reading as "percent", "percent muted" or "nothing" lets each case compare a single
// string.
std::string outcome(const std::optional<VolumeState>& state) {
    if (!state) return "nothing";
    return std::to_string(state->percent) + (state->muted ? " muted" : "");
}

}  // namespace

// Pins each selector and scope constant to its exact 32-bit value, so any edit that changes a code
// fails here.
TEST(VolumeReader, TheCodesAreTheFourCharacterValues) {
    EXPECT_EQ(kDefaultOutputDevice, 0x644F7574u);
    EXPECT_EQ(kScopeGlobal, 0x676C6F62u);
    EXPECT_EQ(kVolumeScalar, 0x766F6C6Du);
    EXPECT_EQ(kMute, 0x6D757465u);
    EXPECT_EQ(kScopeOutput, 0x6F757470u);
}

// An id of 0 counts as no device, just as a missing property does. The failing read is set over a
// stored valid id of 7, so the status of the read, not the stored value, decides.
TEST(VolumeReader, DefaultOutputDeviceIsNothingWhenTheReadFailsOrYieldsZero) {
    memory::reset();
    EXPECT_EQ(defaultOutputDevice(), std::nullopt) << "no such property";
    memory::setProperty(kSystemObject, kDefaultOutputDeviceAddress, 0);
    EXPECT_EQ(defaultOutputDevice(), std::nullopt) << "id 0";
    memory::setProperty(kSystemObject, kDefaultOutputDeviceAddress, kDevice);
    EXPECT_EQ(defaultOutputDevice(), kDevice);
    memory::failReads(kSystemObject, kDefaultOutputDeviceAddress, kStatusBadObject);
    EXPECT_EQ(defaultOutputDevice(), std::nullopt) << "non-zero status";
}

TEST(VolumeReader, ReadsTheDeviceWhereItsVolumeAndMuteAre) {
    struct Case {
        const char* behaviour;
        std::function<void()> arrange;
        std::string expected;
    };
    // In these cases, mute only reads as on when its value is exactly 1, so 2, a missing control
    // and a failing read all give unmuted, and only a volume problem makes the whole reading
    // nothing.
    const std::vector<Case> cases = {
        {"volume on the main element is read there, even with a channel volume too",
         [] {
             memory::setFloatProperty(kDevice, kVolumeMain, 0.5f);
             memory::setFloatProperty(kDevice, kVolumeFirstChannel, 0.9f);
             memory::setProperty(kDevice, kMuteAt, 0);
         },
         "50"},
        {"volume only on the first channel is read there",
         [] { memory::setFloatProperty(kDevice, kVolumeFirstChannel, 0.25f); }, "25"},
        {"volume on neither element is nothing", [] { memory::setProperty(kDevice, kMuteAt, 1); }, "nothing"},
        {"a failing volume read is nothing",
         [] {
             memory::setFloatProperty(kDevice, kVolumeMain, 0.5f);
             memory::failReads(kDevice, kVolumeMain, kStatusBadObject);
         },
         "nothing"},
        {"no mute control is not muted", [] { memory::setFloatProperty(kDevice, kVolumeMain, 0.5f); }, "50"},
        {"mute 1 is muted",
         [] {
             memory::setFloatProperty(kDevice, kVolumeMain, 0.5f);
             memory::setProperty(kDevice, kMuteAt, 1);
         },
         "50 muted"},
        {"mute 2 is not muted",
         [] {
             memory::setFloatProperty(kDevice, kVolumeMain, 0.5f);
             memory::setProperty(kDevice, kMuteAt, 2);
         },
         "50"},
        {"a failing mute read is not muted and the reading stands",
         [] {
             memory::setFloatProperty(kDevice, kVolumeMain, 0.5f);
             memory::setProperty(kDevice, kMuteAt, 1);
             memory::failReads(kDevice, kMuteAt, kStatusBadObject);
         },
         "50"},
        {"a volume that is not a number is nothing",
         [] { memory::setFloatProperty(kDevice, kVolumeMain, std::numeric_limits<float>::quiet_NaN()); }, "nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Each case resets first, so properties set by an earlier arrange step do not leak into
        // the next.
        memory::reset();
        c.arrange();
        EXPECT_EQ(outcome(readVolume(kDevice)), c.expected);
    }
}

TEST(VolumeReader, PercentIsTheSinglePrecisionProductRoundedHalfAwayFromZero) {
    struct Case {
        float scalar;
        std::optional<int64_t> percent;
    };
    // The scalar is multiplied by 100 and rounded half away from zero: 0.125 gives 12.5 and then
    // 13, and -0.125 gives -13. Infinity, NaN and products past the int64 maximum of about 9.2e18
    // give nothing.
    const std::vector<Case> cases = {
        {0.0f, 0},    {1.0f, 100}, {0.125f, 13},  // 12.5 rounds up, not to even
        {0.285f, 29},                            // 28.5 exactly in single precision; 28 in double
        {0.005f, 1},  {1.5f, 150},  {0.501f, 50}, {0.502f, 50}, {-0.125f, -13},
        {std::numeric_limits<float>::infinity(), std::nullopt},
        {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
        {1e17f, std::nullopt},  // 1e19 is beyond 64 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scalar);
        EXPECT_EQ(percentOfScalar(c.scalar), c.percent);
    }
}
