/*
 * Tests ListenerRegistry. An identical registration is stored once, notify reaches only procedures
 * whose property selector it names, and a procedure may remove its own registration while it is
 * being called.
 */
#include "platform/audio_listeners.h"

#include <gtest/gtest.h>

using namespace platform::audio;

namespace {

struct Calls {
    int count = 0;
    ListenerRegistry* registry = nullptr;
    bool removeSelf = false;
};

// Listener shared by every registration. It counts the call in the Calls its client data points to
// and, when asked, removes its own registration, rebuilt from the object, address and client data
// it was called with.
Status countCall(ObjectId object, uint32_t, const PropertyAddress* address, void* clientData) {
    auto* calls = static_cast<Calls*>(clientData);
    ++calls->count;
    if (calls->removeSelf) calls->registry->remove({object, *address, &countCall, clientData});
    return 0;
}

const PropertyAddress kVolume{kVolumeScalar, kScopeOutput, 0};
const PropertyAddress kMuteAt{kMute, kScopeOutput, 0};

}  // namespace

TEST(ListenerRegistry, ARegistrationThatAlreadyStandsIsNotAddedTwice) {
    ListenerRegistry registry;
    Calls a, b;
    registry.add({2, kVolume, &countCall, &a});
    registry.add({2, kVolume, &countCall, &a});
    registry.add({2, kVolume, &countCall, &b});  // other client data: a registration of its own
    registry.add({3, kVolume, &countCall, &a});  // other object
    // Three registrations: the repeated first add is not stored again, while other client data or
    // another object makes a registration of its own.
    EXPECT_EQ(registry.all().size(), 3u);
    registry.notify(2);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(b.count, 1);

    registry.remove({2, kVolume, &countCall, &a});
    registry.notify(2);
    EXPECT_EQ(a.count, 1) << "removed";
    EXPECT_EQ(b.count, 2);
}

TEST(ListenerRegistry, NotifiesOnlyTheNamedPropertiesAndLetsAProcedureRemoveItself) {
    ListenerRegistry registry;
    Calls volume, mute;
    mute.registry = &registry;
    mute.removeSelf = true;
    registry.add({2, kVolume, &countCall, &volume});
    registry.add({2, kMuteAt, &countCall, &mute});
    // Only kMute is named, so the volume listener stays uncalled. The mute listener then removes
    // itself, so the second notify, naming both selectors, reaches the volume listener alone.
    registry.notify(2, {kMute});
    EXPECT_EQ(volume.count, 0);
    EXPECT_EQ(mute.count, 1);
    registry.notify(2, {kMute, kVolumeScalar});
    EXPECT_EQ(volume.count, 1);
    EXPECT_EQ(mute.count, 1) << "it removed itself from within its call";
}
