/*
 * Backs the audio interface with a map from object, selector, scope and element to stored bytes
 * and a read status, guarded by one mutex, plus a registry of listeners. Tests fill the map
 * through the memory functions, and getPropertyData, getPropertyDataSize and hasProperty read it
 * under the lock. Listeners are called only by memory::notify, never when a property is set or
 * removed.
 */
#include "platform/audio_memory.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

namespace platform::audio {

namespace {

struct Property {
    std::string bytes;
    // When failReads is called on an absent key, the entry is created with empty bytes, so the
    // property then exists.
    Status readStatus = kStatusOk;
};

using Key = std::tuple<ObjectId, uint32_t, uint32_t, uint32_t>;
Key keyOf(ObjectId object, const PropertyAddress& a) { return {object, a.selector, a.scope, a.element}; }

std::mutex propertiesMutex;
std::map<Key, Property> properties;
ListenerRegistry listeners;

void store(ObjectId object, const PropertyAddress& address, std::string bytes) {
    std::lock_guard<std::mutex> lock(propertiesMutex);
    properties[keyOf(object, address)] = Property{std::move(bytes), kStatusOk};
}

}  // namespace

void connectAudioSystem() {}  // nothing to connect to: the tests set the properties

void awaitFirstAnswer(eventloop::Duration) {}

Status getPropertyData(ObjectId object, const PropertyAddress& address, uint32_t* size, void* data) {
    const bool named = address.selector == kObjectName;
    // Any property but a name needs exactly 4 bytes of room. A name needs at least its byte count,
    // which is checked below.
    if (!size || (!named && *size != 4) || !data) return kStatusBadSize;
    std::lock_guard<std::mutex> lock(propertiesMutex);
    auto it = properties.find(keyOf(object, address));
    if (it == properties.end()) return kStatusUnknownProperty;
    // A failure set by failReads wins over the stored bytes.
    if (it->second.readStatus != kStatusOk) return it->second.readStatus;
    const std::string& bytes = it->second.bytes;
    // A 6-byte name read into 4 bytes of room returns kStatusBadSize and leaves data untouched.
    if (*size < bytes.size()) return kStatusBadSize;
    std::memcpy(data, bytes.data(), bytes.size());
    *size = static_cast<uint32_t>(bytes.size());
    return kStatusOk;
}

Status getPropertyDataSize(ObjectId object, const PropertyAddress& address, uint32_t* size) {
    if (!size) return kStatusBadSize;
    std::lock_guard<std::mutex> lock(propertiesMutex);
    auto it = properties.find(keyOf(object, address));
    if (it == properties.end()) return kStatusUnknownProperty;
    if (it->second.readStatus != kStatusOk) return it->second.readStatus;
    *size = static_cast<uint32_t>(it->second.bytes.size());
    return kStatusOk;
}

bool hasProperty(ObjectId object, const PropertyAddress& address) {
    std::lock_guard<std::mutex> lock(propertiesMutex);
    return properties.count(keyOf(object, address)) > 0;
}

Status addPropertyListener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* clientData) {
    listeners.add({object, address, proc, clientData});
    return kStatusOk;
}

Status removePropertyListener(ObjectId object, const PropertyAddress& address, ListenerProc proc,
                              void* clientData) {
    listeners.remove({object, address, proc, clientData});
    return kStatusOk;
}

namespace memory {

void reset() {
    std::lock_guard<std::mutex> lock(propertiesMutex);
    properties.clear();
    // The registry has no clear, so each registration from a copied list is removed in turn.
    for (const auto& r : listeners.all()) listeners.remove(r);
}

void setProperty(ObjectId object, const PropertyAddress& address, uint32_t raw) {
    store(object, address, std::string(reinterpret_cast<const char*>(&raw), sizeof raw));
}

void setNameProperty(ObjectId object, const PropertyAddress& address, const std::string& name) {
    store(object, address, name);
}

void setFloatProperty(ObjectId object, const PropertyAddress& address, float value) {
    uint32_t raw;
    // The float's bit pattern is stored as it is, so 1.0f reads back as the same 4 bytes.
    std::memcpy(&raw, &value, 4);
    setProperty(object, address, raw);
}

void removeProperty(ObjectId object, const PropertyAddress& address) {
    std::lock_guard<std::mutex> lock(propertiesMutex);
    properties.erase(keyOf(object, address));
}

void failReads(ObjectId object, const PropertyAddress& address, Status status) {
    std::lock_guard<std::mutex> lock(propertiesMutex);
    properties[keyOf(object, address)].readStatus = status;
}

void notify(ObjectId object, const PropertyAddress& address) {
    // A new thread runs the listeners, and join makes notify return only after they have returned.
    // Matching needs the exact address, unlike the registry's notify, which compares selectors
    // only.
    std::thread([object, address] {
        for (const auto& r : listeners.all())
            if (r.object == object && r.address == address) r.proc(object, 1, &address, r.clientData);
    }).join();
}

std::vector<ListenerRegistry::Registration> registrations() { return listeners.all(); }

}  // namespace memory
}  // namespace platform::audio
