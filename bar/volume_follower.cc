#include "bar/volume_follower.h"

#include <string>

#include "deskprobe/volume_reader.h"

using namespace platform::audio;

namespace bar {

namespace {

// The device properties that make its name and kind.
constexpr PropertyAddress kDescriptionAddresses[] = {kObjectNameAddress, kTransportTypeAddress, kDataSourceAddress};

bool systemPresent() {
    uint32_t present = 0, size = sizeof present;
    return getPropertyData(kSystemObject, kSystemPresentAddress, &size, &present) == kStatusOk && present != 0;
}

std::optional<uint32_t> readCode(ObjectId device, const PropertyAddress& address) {
    uint32_t code = 0, size = sizeof code;
    if (getPropertyData(device, address, &size, &code) != kStatusOk) return std::nullopt;
    return code;
}

std::string readName(ObjectId device) {
    uint32_t size = 0;
    if (getPropertyDataSize(device, kObjectNameAddress, &size) != kStatusOk) return "";
    std::string name(size, '\0');
    if (getPropertyData(device, kObjectNameAddress, &size, name.data()) != kStatusOk) return "";
    name.resize(size);
    return name;
}

}  // namespace

OutputKind outputKind(std::optional<uint32_t> transport, std::optional<uint32_t> dataSource) {
    if (transport == kTransportBluetooth) return OutputKind::bluetooth;
    if (transport == kTransportHdmi) return OutputKind::hdmi;
    if (dataSource == kSourceHeadphones) return OutputKind::headphones;
    if (dataSource == kSourceSpeaker) return OutputKind::speaker;
    return OutputKind::unknown;
}

VolumeFollower::VolumeFollower(eventloop::EventLoop& loop, Report report)
    : loop_(loop), report_(std::move(report)), watcher_([this](int64_t percent, bool muted) {
          reading_ = VolumeReading{percent, muted};
          refresh();
      }) {
    addPropertyListener(kSystemObject, kSystemPresentAddress, &VolumeFollower::presenceChanged, this);
    watcher_.start();
    // After the watcher's: a new default device's volume is read before its name is, so that
    // the block never shows one device's volume beside another's name.
    addPropertyListener(kSystemObject, kDefaultOutputDeviceAddress, &VolumeFollower::deviceChanged, this);
    bindDefaultDevice();
}

VolumeFollower::~VolumeFollower() {
    removePropertyListener(kSystemObject, kSystemPresentAddress, &VolumeFollower::presenceChanged, this);
    removePropertyListener(kSystemObject, kDefaultOutputDeviceAddress, &VolumeFollower::deviceChanged, this);
    unbind();
}

// The watcher reports only a reading that differs from its last, and keeps its last while the
// system is away: a system back with the same volume is shown from the reading kept here. The
// name and kind are read each time, from the device that is the default now.
void VolumeFollower::refresh() {
    if (!systemPresent() || !reading_) {
        report_(std::nullopt);
        return;
    }
    VolumeReading shown = *reading_;
    if (const std::optional<ObjectId> device = defaultOutputDevice()) {
        shown.device = readName(*device);
        shown.kind = outputKind(readCode(*device, kTransportTypeAddress), readCode(*device, kDataSourceAddress));
    }
    report_(shown);
}

void VolumeFollower::bindDefaultDevice() {
    const std::optional<ObjectId> current = defaultOutputDevice();
    if (current != device_) {
        unbind();
        if (current)
            for (const PropertyAddress& address : kDescriptionAddresses)
                addPropertyListener(*current, address, &VolumeFollower::deviceChanged, this);
        device_ = current;
    }
    refresh();
}

void VolumeFollower::unbind() {
    if (!device_) return;
    for (const PropertyAddress& address : kDescriptionAddresses)
        removePropertyListener(*device_, address, &VolumeFollower::deviceChanged, this);
    device_.reset();
}

void VolumeFollower::post(void (VolumeFollower::*step)()) {
    loop_.post([reachable = std::weak_ptr<VolumeFollower>(reachable_), step] {
        if (std::shared_ptr<VolumeFollower> reached = reachable.lock()) (reached.get()->*step)();
    });
}

// Posted, as the watcher's own listeners are, so that the watcher has read the device the
// returning system names before the block shows it.
Status VolumeFollower::presenceChanged(ObjectId, uint32_t, const PropertyAddress*, void* block) {
    static_cast<VolumeFollower*>(block)->post(&VolumeFollower::refresh);
    return kStatusOk;
}

// The default device changed, or the name or kind of the one bound.
Status VolumeFollower::deviceChanged(ObjectId, uint32_t, const PropertyAddress*, void* block) {
    static_cast<VolumeFollower*>(block)->post(&VolumeFollower::bindDefaultDevice);
    return kStatusOk;
}

}  // namespace bar
