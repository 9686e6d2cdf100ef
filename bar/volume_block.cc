#include "bar/volume_block.h"

using namespace platform::audio;

namespace bar {

namespace {

bool systemPresent() {
    uint32_t present = 0, size = sizeof present;
    return getPropertyData(kSystemObject, kSystemPresentAddress, &size, &present) == kStatusOk && present != 0;
}

}  // namespace

VolumeBlock::VolumeBlock(eventloop::EventLoop& loop, Report report)
    : loop_(loop), report_(std::move(report)), watcher_([this](int64_t percent, bool muted) {
          reading_ = VolumeReading{percent, muted};
          refresh();
      }) {
    addPropertyListener(kSystemObject, kSystemPresentAddress, &VolumeBlock::presenceChanged, this);
    watcher_.start();
    refresh();
}

VolumeBlock::~VolumeBlock() {
    removePropertyListener(kSystemObject, kSystemPresentAddress, &VolumeBlock::presenceChanged, this);
}

// The watcher reports only a reading that differs from its last, and keeps its last while the
// system is away: a system back with the same volume is shown from the reading kept here.
void VolumeBlock::refresh() {
    report_(systemPresent() ? reading_ : std::nullopt);
}

// Posted, as the watcher's own listeners are, so that the watcher has read the device the
// returning system names before the block shows it.
Status VolumeBlock::presenceChanged(ObjectId, uint32_t, const PropertyAddress*, void* block) {
    auto* self = static_cast<VolumeBlock*>(block);
    self->loop_.post([reachable = std::weak_ptr<VolumeBlock>(self->reachable_)] {
        if (std::shared_ptr<VolumeBlock> reached = reachable.lock()) reached->refresh();
    });
    return kStatusOk;
}

}  // namespace bar
