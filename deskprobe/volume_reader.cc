/*
 * Reads the default output device and turns its volume scalar and mute flag into a VolumeState.
 * defaultOutputDevice asks the system object, volumeAddress and muteAddress choose where
 * readVolume looks, and percentOfScalar converts the scalar. A failed device lookup, a missing or
 * unreadable volume, or a scalar that does not convert yields nothing.
 */
#include "deskprobe/volume_reader.h"

#include <cmath>

using namespace platform::audio;

std::optional<ObjectId> defaultOutputDevice() {
    ObjectId device = kNoObject;
    uint32_t size = sizeof device;
    const PropertyAddress address = kDefaultOutputDeviceAddress;
    if (getPropertyData(kSystemObject, address, &size, &device) != kStatusOk) return std::nullopt;
    if (device == kNoObject) return std::nullopt;
    return device;
}

PropertyAddress volumeAddress(ObjectId device) {
    const PropertyAddress main{kVolumeScalar, kScopeOutput, kElementMain};
    if (hasProperty(device, main)) return main;
    // Element 1 is the first channel, used when the main element has no volume of its own.
    return PropertyAddress{kVolumeScalar, kScopeOutput, 1};
}

PropertyAddress muteAddress() { return PropertyAddress{kMute, kScopeOutput, kElementMain}; }

std::optional<int64_t> percentOfScalar(float scalar) {
    const float product = scalar * 100.0f;
    const float whole = std::round(product);  // the float overload: halves away from zero
    // 2^63 is exact in float; anything at or beyond it (or below -2^63) does not fit.
    constexpr float kLimit = 9223372036854775808.0f;
    // For example, a scalar of 0.125 gives exactly 12.5, which rounds to 13; NaN or infinity is
    // rejected here.
    if (!std::isfinite(whole) || whole >= kLimit || whole < -kLimit) return std::nullopt;
    return static_cast<int64_t>(whole);
}

std::optional<VolumeState> readVolume(ObjectId device) {
    float volume = 0;
    const PropertyAddress volumeAt = volumeAddress(device);
    uint32_t volumeSize = sizeof volume;
    if (!hasProperty(device, volumeAt)) return std::nullopt;
    if (getPropertyData(device, volumeAt, &volumeSize, &volume) != kStatusOk) return std::nullopt;

    uint32_t mute = 0;
    const PropertyAddress muteAt = muteAddress();
    uint32_t muteSize = sizeof mute;
    // The mute read's status is ignored, so a failed read leaves mute at 0 and the device counts
    // as not muted.
    if (hasProperty(device, muteAt)) getPropertyData(device, muteAt, &muteSize, &mute);

    std::optional<int64_t> percent = percentOfScalar(volume);
    if (!percent) return std::nullopt;
    // Only a mute value of exactly 1 counts as muted.
    return VolumeState{*percent, mute == 1};
}
