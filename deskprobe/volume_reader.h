// The default output device and its volume and mute state.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/audio_objects.h"

struct VolumeState {
    int64_t percent = 0;
    bool muted = false;
    friend bool operator==(const VolumeState&, const VolumeState&) = default;
};

// The current default output device, or nothing when there is none or it cannot be read.
std::optional<platform::audio::ObjectId> defaultOutputDevice();
// Where this device's volume is read and watched: the main element if the device has a volume
// there, otherwise the first channel.
platform::audio::PropertyAddress volumeAddress(platform::audio::ObjectId device);
platform::audio::PropertyAddress muteAddress();
// The device's volume and mute, or nothing when it has no readable volume right now. A mute
// control that is missing or unreadable reads as not muted.
std::optional<VolumeState> readVolume(platform::audio::ObjectId device);

// The whole percent for a volume scalar: the product with 100 in single precision, rounded
// half away from zero. Nothing when it is not finite or does not fit 64 bits.
std::optional<int64_t> percentOfScalar(float scalar);
