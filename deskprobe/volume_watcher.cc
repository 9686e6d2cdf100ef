/*
 * Follows the default output device and reports its volume and mute through Report. The audio
 * system's listener callbacks only post bindDefaultDevice or refreshVolume to the main loop.
 * There, bindDefaultDevice moves the per-device listeners to the current default, and
 * reportReading passes on a pair only when it differs from the last one reported. Posted steps
 * find the watcher through its weak handle, so a step that runs after destruction does nothing.
 */
#include "deskprobe/volume_watcher.h"

#include "deskprobe/event_lines.h"
#include "deskprobe/volume_reader.h"
#include "eventloop/eventloop.h"

using namespace platform::audio;

// Runs `step` on the watcher on the main thread, if the watcher is still there by then. Called
// on the backend's threads: it writes nothing and reads only the watcher's handle for its steps.
Status VolumeWatcher::postStep(void* clientData, void (VolumeWatcher::*step)()) {
    // A null client pointer posts nothing; the status returned is 0 either way.
    if (!clientData) return 0;
    std::weak_ptr<VolumeWatcher> watcher = static_cast<VolumeWatcher*>(clientData)->reachable;
    eventloop::mainLoop().post([watcher, step] {
        if (std::shared_ptr<VolumeWatcher> reached = watcher.lock()) (reached.get()->*step)();
    });
    return 0;
}

Status VolumeWatcher::changeListenerProc(ObjectId, uint32_t, const PropertyAddress*, void* clientData) {
    return postStep(clientData, &VolumeWatcher::refreshVolume);
}

Status VolumeWatcher::deviceListenerProc(ObjectId, uint32_t, const PropertyAddress*, void* clientData) {
    return postStep(clientData, &VolumeWatcher::bindDefaultDevice);
}

VolumeWatcher::~VolumeWatcher() {
    removePropertyListener(kSystemObject, kDefaultOutputDeviceAddress, deviceListener, this);
    unbind();
}

void VolumeWatcher::start() {
    addPropertyListener(kSystemObject, kDefaultOutputDeviceAddress, deviceListener, this);
    bindDefaultDevice();
}

void VolumeWatcher::bindDefaultDevice() {
    const std::optional<ObjectId> current = defaultOutputDevice();
    // Rebinds unless already bound to this same device; with no default device it unbinds and
    // returns without reporting.
    if (!(deviceID && current == deviceID)) {
        unbind();
        if (!current) return;
        addPropertyListener(*current, volumeAddress(*current), changeListener, this);
        addPropertyListener(*current, muteAddress(), changeListener, this);
        deviceID = current;
    }
    // Reached both after a new binding and for an unchanged device, so every default-change notice
    // rereads the volume.
    reportReading(*deviceID);
}

void VolumeWatcher::unbind() {
    if (!deviceID) return;
    removePropertyListener(*deviceID, volumeAddress(*deviceID), changeListener, this);
    removePropertyListener(*deviceID, muteAddress(), changeListener, this);
    deviceID.reset();
}

void VolumeWatcher::refreshVolume() {
    if (deviceID) reportReading(*deviceID);
}

void VolumeWatcher::reportReading(ObjectId device) {
    const std::optional<VolumeState> reading = readVolume(device);
    if (!reading) return;
    // Because percent starts at -1, the first reading of any volume from 0 up is reported.
    if (reading->percent == percent && reading->muted == muted) return;
    percent = reading->percent;
    muted = reading->muted;
    report(percent, muted);
}
