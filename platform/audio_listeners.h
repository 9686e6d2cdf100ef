// The listener registrations that both audio backends keep, and their notification.
#pragma once

#include <mutex>
#include <vector>

#include "platform/audio_objects.h"

namespace platform::audio {

class ListenerRegistry {
public:
    struct Registration {
        ObjectId object;
        PropertyAddress address;
        ListenerProc proc;
        void* clientData;
        friend bool operator==(const Registration&, const Registration&) = default;
    };

    void add(const Registration& registration);
    void remove(const Registration& registration);
    std::vector<Registration> all() const;
    // Calls every procedure registered on `object` for one of `selectors` (any selector when
    // empty), outside the registry's lock, so that a procedure may add or remove listeners.
    void notify(ObjectId object, std::vector<uint32_t> selectors = {}) const;

private:
    mutable std::mutex mutex_;
    std::vector<Registration> registrations_;
};

}  // namespace platform::audio
