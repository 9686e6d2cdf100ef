// The volume as a block: the default output device's volume and mute from deskprobe's volume
// watcher, shown while the audio system is there, and nothing while it is away.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "bar/block_lines.h"
#include "deskprobe/volume_watcher.h"
#include "platform/audio_objects.h"

namespace bar {

class VolumeBlock : public std::enable_shared_from_this<VolumeBlock> {
public:
    using Report = std::function<void(const std::optional<VolumeReading>&)>;
    explicit VolumeBlock(Report report);
    ~VolumeBlock();
    VolumeBlock(const VolumeBlock&) = delete;
    VolumeBlock& operator=(const VolumeBlock&) = delete;

    // On the main thread, once the audio system has been connected to. Must be owned by a
    // shared_ptr: the listener's posted work holds it. Reports the state at once.
    void start();

private:
    void refresh();
    static platform::audio::Status presenceChanged(platform::audio::ObjectId, uint32_t,
                                                   const platform::audio::PropertyAddress*, void* block);

    const Report report_;
    std::shared_ptr<VolumeWatcher> watcher_;
    std::optional<VolumeReading> reading_;  // the watcher's last, kept while the system is away
    bool started_ = false;
};

}  // namespace bar
