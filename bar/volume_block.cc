#include "bar/volume_block.h"

#include "eventloop/eventloop.h"

using namespace platform::audio;

namespace bar {

namespace {

bool systemPresent() {
    uint32_t present = 0, size = sizeof present;
    return getPropertyData(kSystemObject, kSystemPresentAddress, &size, &present) == kStatusOk && present != 0;
}

}  // namespace

VolumeBlock::VolumeBlock(Report report)
    : report_(std::move(report)),
      watcher_(std::make_shared<VolumeWatcher>([this](int64_t percent, bool muted) {
          reading_ = VolumeReading{percent, muted};
          refresh();
      })) {}

VolumeBlock::~VolumeBlock() {
    if (started_) removePropertyListener(kSystemObject, kSystemPresentAddress, &VolumeBlock::presenceChanged, this);
}

void VolumeBlock::start() {
    addPropertyListener(kSystemObject, kSystemPresentAddress, &VolumeBlock::presenceChanged, this);
    started_ = true;
    watcher_->start();
    refresh();
}

// The watcher reports only a reading that differs from its last, and keeps its last while the
// system is away: a system back with the same volume is shown from the reading kept here.
void VolumeBlock::refresh() {
    report_(systemPresent() ? reading_ : std::nullopt);
}

// Posted, as the watcher's own listeners are, so that the watcher has read the device the
// returning system names before the block shows it.
Status VolumeBlock::presenceChanged(ObjectId, uint32_t, const PropertyAddress*, void* block) {
    std::shared_ptr<VolumeBlock> self = static_cast<VolumeBlock*>(block)->shared_from_this();
    eventloop::mainLoop().post([self] { self->refresh(); });
    return kStatusOk;
}

}  // namespace bar
