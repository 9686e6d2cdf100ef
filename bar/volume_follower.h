// The volume as a block: the default output device's volume and mute from deskprobe's volume
// watcher, with the device's name and kind, shown while the audio system is there, and
// nothing while it is away.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "bar/block_text.h"
#include "deskprobe/volume_watcher.h"
#include "eventloop/eventloop.h"
#include "platform/audio_objects.h"

namespace bar {

// What a device's transport and data source make of it: Bluetooth and HDMI say more of where
// the sound goes than what plays it there, so they come first.
OutputKind outputKind(std::optional<uint32_t> transport, std::optional<uint32_t> dataSource);

class VolumeFollower {
public:
    using Report = std::function<void(const std::optional<VolumeReading>&)>;
    // Runs once built, on the main thread once the audio system has been connected to: reports
    // the state at once, then on `loop` (the main loop, which the watcher posts to as well)
    // after each change, of the volume or of the device's name or kind. Destroying it ends its
    // listeners and the watcher's.
    VolumeFollower(eventloop::EventLoop& loop, Report report);
    ~VolumeFollower();
    VolumeFollower(const VolumeFollower&) = delete;
    VolumeFollower& operator=(const VolumeFollower&) = delete;

private:
    void refresh();
    void bindDefaultDevice();
    void unbind();
    static platform::audio::Status presenceChanged(platform::audio::ObjectId, uint32_t,
                                                   const platform::audio::PropertyAddress*, void* block);
    static platform::audio::Status deviceChanged(platform::audio::ObjectId, uint32_t,
                                                 const platform::audio::PropertyAddress*, void* block);
    void post(void (VolumeFollower::*step)());

    eventloop::EventLoop& loop_;
    const Report report_;
    std::optional<VolumeReading> reading_;  // the watcher's last, kept while the system is away
    VolumeWatcher watcher_;
    std::optional<platform::audio::ObjectId> device_;  // whose name and kind are listened to
    // The listeners are called on the audio system's threads, so they post their step to the
    // loop, which cannot call it off: the step holds the block through this, weakly, and finds
    // nothing once the block is gone. It owns nothing.
    const std::shared_ptr<VolumeFollower> reachable_{this, [](VolumeFollower*) {}};
};

}  // namespace bar
