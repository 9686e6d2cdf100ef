#include "platform/audio_memory.h"

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace platform::audio {

namespace {

struct Property {
    uint32_t raw = 0;
    Status readStatus = kStatusOk;
};

using Key = std::tuple<ObjectId, uint32_t, uint32_t, uint32_t>;
Key keyOf(ObjectId object, const PropertyAddress& a) { return {object, a.selector, a.scope, a.element}; }

std::mutex propertiesMutex;
std::map<Key, Property> properties;
ListenerRegistry listeners;

}  // namespace

void connectAudioSystem() {}  // nothing to connect to: the tests set the properties

void awaitFirstAnswer(eventloop::Duration) {}

Status getPropertyData(ObjectId object, const PropertyAddress& address, uint32_t* size, void* data) {
    if (!size || *size != 4 || !data) return kStatusBadSize;
    std::lock_guard<std::mutex> lock(propertiesMutex);
    auto it = properties.find(keyOf(object, address));
    if (it == properties.end()) return kStatusUnknownProperty;
    if (it->second.readStatus != kStatusOk) return it->second.readStatus;
    std::memcpy(data, &it->second.raw, 4);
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
    for (const auto& r : listeners.all()) listeners.remove(r);
}

void setProperty(ObjectId object, const PropertyAddress& address, uint32_t raw) {
    std::lock_guard<std::mutex> lock(propertiesMutex);
    properties[keyOf(object, address)] = Property{raw, kStatusOk};
}

void setFloatProperty(ObjectId object, const PropertyAddress& address, float value) {
    uint32_t raw;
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
    std::thread([object, address] {
        for (const auto& r : listeners.all())
            if (r.object == object && r.address == address) r.proc(object, 1, &address, r.clientData);
    }).join();
}

std::vector<ListenerRegistry::Registration> registrations() { return listeners.all(); }

}  // namespace memory
}  // namespace platform::audio
