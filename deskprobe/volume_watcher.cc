#include "deskprobe/volume_watcher.h"

#include "deskprobe/event_lines.h"
#include "deskprobe/volume_reader.h"
#include "eventloop/eventloop.h"

using namespace platform::audio;

namespace {

// Runs `step` on the watcher on the main thread. Called on the backend's threads: it touches
// no field, only keeps the watcher alive until the step has run.
Status postStep(void* clientData, void (VolumeWatcher::*step)()) {
    if (!clientData) return 0;
    std::shared_ptr<VolumeWatcher> watcher = static_cast<VolumeWatcher*>(clientData)->shared_from_this();
    eventloop::mainLoop().post([watcher, step] { (watcher.get()->*step)(); });
    return 0;
}

}  // namespace

Status VolumeWatcher::changeListenerProc(ObjectId, uint32_t, const PropertyAddress*, void* clientData) {
    return postStep(clientData, &VolumeWatcher::refreshVolume);
}

Status VolumeWatcher::deviceListenerProc(ObjectId, uint32_t, const PropertyAddress*, void* clientData) {
    return postStep(clientData, &VolumeWatcher::bindDefaultDevice);
}

void VolumeWatcher::start() {
    addPropertyListener(kSystemObject, kDefaultOutputDeviceAddress, deviceListener, this);
    bindDefaultDevice();
}

void VolumeWatcher::bindDefaultDevice() {
    const std::optional<ObjectId> current = defaultOutputDevice();
    if (!(deviceID && current == deviceID)) {
        if (deviceID) {
            removePropertyListener(*deviceID, volumeAddress(*deviceID), changeListener, this);
            removePropertyListener(*deviceID, muteAddress(), changeListener, this);
            deviceID.reset();
        }
        if (!current) return;
        addPropertyListener(*current, volumeAddress(*current), changeListener, this);
        addPropertyListener(*current, muteAddress(), changeListener, this);
        deviceID = current;
    }
    reportReading(*deviceID);
}

void VolumeWatcher::refreshVolume() {
    if (deviceID) reportReading(*deviceID);
}

void VolumeWatcher::reportReading(ObjectId device) {
    const std::optional<VolumeState> reading = readVolume(device);
    if (!reading) return;
    if (reading->percent == percent && reading->muted == muted) return;
    percent = reading->percent;
    muted = reading->muted;
    report(percent, muted);
}
