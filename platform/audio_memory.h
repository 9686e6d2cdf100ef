// Control of the in-memory audio backend, for unit tests: set objects and properties, make
// reads fail, and fire notifications from a thread of the backend.
#pragma once

#include <string>
#include <vector>

#include "platform/audio_listeners.h"
#include "platform/audio_objects.h"

namespace platform::audio::memory {

// Forgets every property, failure and registration.
void reset();
// Stores 4 raw bytes at the address; the property then exists.
void setProperty(ObjectId object, const PropertyAddress& address, uint32_t raw);
// Stores a name's UTF-8 bytes at the address.
void setNameProperty(ObjectId object, const PropertyAddress& address, const std::string& name);
void setFloatProperty(ObjectId object, const PropertyAddress& address, float value);
void removeProperty(ObjectId object, const PropertyAddress& address);
// The property exists, but reading it gives `status`.
void failReads(ObjectId object, const PropertyAddress& address, Status status);
// Calls the listeners registered for this object and address on another thread; returns once
// they have returned.
void notify(ObjectId object, const PropertyAddress& address);
std::vector<ListenerRegistry::Registration> registrations();

}  // namespace platform::audio::memory
