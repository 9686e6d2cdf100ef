/*
 * Keeps a list of listener registrations behind one mutex, shared by add, remove, all and notify.
 * Each call holds the lock only for its own step, and notify copies the matching registrations
 * before it calls any of them.
 */
#include "platform/audio_listeners.h"

#include <algorithm>

namespace platform::audio {

void ListenerRegistry::add(const Registration& registration) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(registrations_.begin(), registrations_.end(), registration) == registrations_.end())
        registrations_.push_back(registration);
}

void ListenerRegistry::remove(const Registration& registration) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(registrations_, registration);
}

std::vector<ListenerRegistry::Registration> ListenerRegistry::all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
}

void ListenerRegistry::notify(ObjectId object, std::vector<uint32_t> selectors) const {
    std::vector<Registration> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Registration& r : registrations_) {
            if (r.object != object) continue;
            // An empty list matches any selector. Only the selector is compared, so registrations
            // at any scope or element match.
            if (!selectors.empty() &&
                std::find(selectors.begin(), selectors.end(), r.address.selector) == selectors.end())
                continue;
            due.push_back(r);
        }
    }
    // Each procedure is given its own registered address as the single address.
    for (const Registration& r : due) r.proc(r.object, 1, &r.address, r.clientData);
}

}  // namespace platform::audio
