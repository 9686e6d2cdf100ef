// Keeps the volume lines in step with the default output device: follows the default device,
// keeps its own listeners on whichever device is the default (the bound device), and writes a
// line only when (percent, muted) differs from the pair it last wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "deskprobe/event_lines.h"
#include "platform/audio_objects.h"

class VolumeWatcher {
public:
    // Where each reading the watcher reports goes: deskprobe's volume line unless told otherwise.
    using Report = std::function<void(int64_t percent, bool muted)>;
    explicit VolumeWatcher(Report report = emitVolume) : report(std::move(report)) {}
    // Removes the default-device listener and unbinds the bound device as a change of default
    // does; a step its listeners posted before runs for nothing.
    ~VolumeWatcher();
    VolumeWatcher(const VolumeWatcher&) = delete;
    VolumeWatcher& operator=(const VolumeWatcher&) = delete;

    // On the main thread, before the main loop runs.
    void start();
    void bindDefaultDevice();
    void refreshVolume();

private:
    void unbind();
    void reportReading(platform::audio::ObjectId device);
    static platform::audio::Status postStep(void* clientData, void (VolumeWatcher::*step)());
    static platform::audio::Status changeListenerProc(platform::audio::ObjectId, uint32_t,
                                                      const platform::audio::PropertyAddress*, void* clientData);
    static platform::audio::Status deviceListenerProc(platform::audio::ObjectId, uint32_t,
                                                      const platform::audio::PropertyAddress*, void* clientData);

    const Report report;
    std::optional<platform::audio::ObjectId> deviceID;
    int64_t percent = -1;
    bool muted = false;
    const platform::audio::ListenerProc changeListener = &VolumeWatcher::changeListenerProc;
    const platform::audio::ListenerProc deviceListener = &VolumeWatcher::deviceListenerProc;
    // The listeners are called on the audio system's threads, so they cannot run a step
    // themselves: they post it to the main loop, which cannot call it off. The step holds the
    // watcher through this, weakly, and finds nothing once the watcher is gone. It owns nothing.
    const std::shared_ptr<VolumeWatcher> reachable{this, [](VolumeWatcher*) {}};
};
