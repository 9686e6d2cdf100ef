// Audio objects over the sound server (PulseAudio, or PipeWire's pulse server), through libpulse.
//
// The system object's default output device is the server's default sink. Sinks get object ids
// from 2 upward by sink name, never reused within the process, so a sink keeps its id across
// server restarts. A sink's volume on the main element is its loudest channel over the normal
// volume (above 1.0 when over-amplified); elements 1 to n are its channels.
//
// libpulse runs on a thread of its own. It keeps a copy of the server's state, and readers on
// other threads read that copy under a plain mutex, so a read never waits for the server and
// never deadlocks against a notification in progress. Listeners are called on libpulse's
// thread once the copy holds the new values. When the server is missing or goes away, the
// backend tries again every two seconds; libpulse's own no-fail mode is not used, since it
// waits for a server only through a session bus.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_listeners.h"
#include "platform/audio_objects.h"

namespace platform::audio {

namespace {

constexpr pa_usec_t kReconnectDelay = 2 * PA_USEC_PER_SEC;
constexpr auto kFirstConnectionWait = std::chrono::seconds(3);

struct Sink {
    uint32_t index = PA_INVALID_INDEX;
    std::vector<float> channels;  // each channel's volume over the normal volume
    bool muted = false;

    float loudest() const {
        float loudest = 0;
        for (float v : channels) loudest = std::max(loudest, v);
        return loudest;
    }
};

Sink sinkOf(const pa_sink_info& info) {
    Sink sink;
    sink.index = info.index;
    for (uint8_t c = 0; c < info.volume.channels; ++c)
        sink.channels.push_back(static_cast<float>(info.volume.values[c]) / static_cast<float>(PA_VOLUME_NORM));
    sink.muted = info.mute != 0;
    return sink;
}

class PulseBackend {
public:
    static PulseBackend& instance() {
        static PulseBackend* backend = new PulseBackend();  // lives until the process ends
        return *backend;
    }

    Status read(ObjectId object, const PropertyAddress& address, uint32_t& value);
    bool has(ObjectId object, const PropertyAddress& address);

    ListenerRegistry listeners;

private:
    PulseBackend();

    // Everything below runs on libpulse's thread.
    void connect();
    void connectionLost();
    void settleFirstConnection();
    void initialReplyDone();
    void updateSink(const pa_sink_info& info);
    void removeSinkByIndex(uint32_t index);
    ObjectId idFor(const std::string& name);  // with mutex_ held
    void notifyDefaultDevice() { listeners.notify(kSystemObject, {kDefaultOutputDevice}); }

    static void onContextState(pa_context* context, void* self);
    static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
    static void onSinkList(pa_context* context, const pa_sink_info* info, int eol, void* self);
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
    static void onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self);

    pa_threaded_mainloop* mainloop_;
    pa_mainloop_api* api_;
    pa_context* context_ = nullptr;
    // A failed connection can be reported twice (by the state callback, then by the failed
    // connect call): the second report must not start a second round of retries.
    bool reconnectScheduled_ = false;

    // Filled while a fresh connection loads the server's state.
    int initialRepliesPending_ = 0;
    std::map<std::string, Sink> loadingSinks_;
    std::string loadingDefault_;

    // The copy of the server's state that readers see.
    std::mutex mutex_;
    std::condition_variable firstConnectionSettled_;
    bool firstSettled_ = false;
    bool connected_ = false;
    std::string defaultSink_;
    std::map<std::string, Sink> sinks_;
    std::map<std::string, ObjectId> idsByName_;
    std::map<ObjectId, std::string> namesById_;
    ObjectId nextId_ = 2;
};

PulseBackend::PulseBackend() {
    // Made during start-up, before any output: without its loop the backend could never
    // report, so the process ends as it does when its own loop cannot be made.
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_) std::_Exit(EXIT_FAILURE);
    api_ = pa_threaded_mainloop_get_api(mainloop_);
    pa_threaded_mainloop_set_name(mainloop_, "audio");
    pa_threaded_mainloop_lock(mainloop_);
    if (pa_threaded_mainloop_start(mainloop_) < 0) std::_Exit(EXIT_FAILURE);
    connect();
    pa_threaded_mainloop_unlock(mainloop_);
    // A server that is running answers at once; wait for that, so that the first reading at
    // start-up already sees it. A server that is not there settles the wait at once too.
    std::unique_lock<std::mutex> lock(mutex_);
    firstConnectionSettled_.wait_for(lock, kFirstConnectionWait, [this] { return firstSettled_; });
}

void PulseBackend::connect() {
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "deskprobe");
    context_ = pa_context_new_with_proplist(api_, "deskprobe", properties);
    pa_proplist_free(properties);
    if (!context_) {
        connectionLost();
        return;
    }
    pa_context_set_state_callback(context_, &PulseBackend::onContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) connectionLost();
}

void PulseBackend::onContextState(pa_context* context, void* raw) {
    auto* self = static_cast<PulseBackend*>(raw);
    if (context != self->context_) return;
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            pa_context_set_subscribe_callback(context, &PulseBackend::onSubscription, self);
            pa_operation_unref(pa_context_subscribe(
                context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
                nullptr, nullptr));
            self->initialRepliesPending_ = 2;
            self->loadingSinks_.clear();
            self->loadingDefault_.clear();
            pa_operation_unref(pa_context_get_server_info(context, &PulseBackend::onServerInfo, self));
            pa_operation_unref(pa_context_get_sink_info_list(context, &PulseBackend::onSinkList, self));
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->connectionLost();
            break;
        default:
            break;
    }
}

// Forgets the server's state, tells the default-device listeners, and tries again later.
void PulseBackend::connectionLost() {
    if (reconnectScheduled_) return;
    reconnectScheduled_ = true;
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    initialRepliesPending_ = 0;
    bool wasConnected;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wasConnected = connected_;
        connected_ = false;
        defaultSink_.clear();
        sinks_.clear();
    }
    settleFirstConnection();
    if (wasConnected) notifyDefaultDevice();
    timeval when;
    pa_timeval_add(pa_gettimeofday(&when), kReconnectDelay);
    api_->time_new(api_, &when, &PulseBackend::onReconnectTimer, this);
}

void PulseBackend::settleFirstConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (firstSettled_) return;
    firstSettled_ = true;
    firstConnectionSettled_.notify_all();
}

void PulseBackend::onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* raw) {
    api->time_free(event);
    auto* self = static_cast<PulseBackend*>(raw);
    self->reconnectScheduled_ = false;
    self->connect();
}

// A fresh connection has loaded the server's default sink and every sink: they replace the
// copy, and the default-device listeners hear of it.
void PulseBackend::initialReplyDone() {
    if (--initialRepliesPending_ > 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
        defaultSink_ = loadingDefault_;
        sinks_.swap(loadingSinks_);
        loadingSinks_.clear();
        for (const auto& [name, sink] : sinks_) idFor(name);
    }
    settleFirstConnection();
    notifyDefaultDevice();
}

void PulseBackend::onServerInfo(pa_context* context, const pa_server_info* info, void* raw) {
    auto* self = static_cast<PulseBackend*>(raw);
    if (context != self->context_) return;
    std::string defaultSink = info && info->default_sink_name ? info->default_sink_name : "";
    if (self->initialRepliesPending_ > 0) {
        self->loadingDefault_ = defaultSink;
        self->initialReplyDone();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->defaultSink_ = defaultSink;
    }
    self->notifyDefaultDevice();
}

void PulseBackend::onSinkList(pa_context* context, const pa_sink_info* info, int eol, void* raw) {
    auto* self = static_cast<PulseBackend*>(raw);
    if (context != self->context_ || self->initialRepliesPending_ == 0) return;
    if (eol) {
        self->initialReplyDone();
    } else if (info && info->name) {
        self->loadingSinks_[info->name] = sinkOf(*info);
    }
}

void PulseBackend::onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                                  void* raw) {
    auto* self = static_cast<PulseBackend*>(raw);
    if (context != self->context_) return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        pa_operation_unref(pa_context_get_server_info(context, &PulseBackend::onServerInfo, self));
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
            self->removeSinkByIndex(index);
        else
            pa_operation_unref(pa_context_get_sink_info_by_index(context, index, &PulseBackend::onSinkInfo, self));
    }
}

void PulseBackend::onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* raw) {
    auto* self = static_cast<PulseBackend*>(raw);
    if (context != self->context_ || eol || !info || !info->name) return;
    self->updateSink(*info);
}

// Stores a sink's new state and tells its listeners of the properties that changed.
void PulseBackend::updateSink(const pa_sink_info& info) {
    const Sink updated = sinkOf(info);
    std::vector<uint32_t> changed;
    ObjectId id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = idFor(info.name);
        auto it = sinks_.find(info.name);
        if (it == sinks_.end()) {
            sinks_.emplace(info.name, updated);
        } else {
            if (it->second.channels != updated.channels) changed.push_back(kVolumeScalar);
            if (it->second.muted != updated.muted) changed.push_back(kMute);
            it->second = updated;
        }
    }
    if (!changed.empty()) listeners.notify(id, changed);
}

void PulseBackend::removeSinkByIndex(uint32_t index) {
    bool wasDefault = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
            if (it->second.index != index) continue;
            wasDefault = it->first == defaultSink_;
            sinks_.erase(it);
            break;
        }
    }
    if (wasDefault) notifyDefaultDevice();
}

ObjectId PulseBackend::idFor(const std::string& name) {
    auto [it, inserted] = idsByName_.emplace(name, nextId_);
    if (inserted) namesById_.emplace(nextId_++, name);
    return it->second;
}

Status PulseBackend::read(ObjectId object, const PropertyAddress& address, uint32_t& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (object == kSystemObject) {
        if (address != kDefaultOutputDeviceAddress) return kStatusUnknownProperty;
        if (!connected_ || !sinks_.count(defaultSink_)) return kStatusBadObject;
        value = idsByName_.at(defaultSink_);
        return kStatusOk;
    }
    auto name = namesById_.find(object);
    if (name == namesById_.end()) return kStatusBadObject;
    auto sink = sinks_.find(name->second);
    if (sink == sinks_.end()) return kStatusBadObject;
    if (address.scope != kScopeOutput) return kStatusUnknownProperty;
    if (address.selector == kMute && address.element == kElementMain) {
        value = sink->second.muted ? 1 : 0;
        return kStatusOk;
    }
    if (address.selector == kVolumeScalar && address.element <= sink->second.channels.size()) {
        float volume = address.element == kElementMain ? sink->second.loudest()
                                                       : sink->second.channels[address.element - 1];
        std::memcpy(&value, &volume, sizeof value);
        return kStatusOk;
    }
    return kStatusUnknownProperty;
}

bool PulseBackend::has(ObjectId object, const PropertyAddress& address) {
    if (object == kSystemObject) return address == kDefaultOutputDeviceAddress;
    uint32_t ignored;
    return read(object, address, ignored) == kStatusOk;
}

}  // namespace

Status getPropertyData(ObjectId object, const PropertyAddress& address, uint32_t* size, void* data) {
    if (!size || *size != 4 || !data) return kStatusBadSize;
    uint32_t value;
    Status status = PulseBackend::instance().read(object, address, value);
    if (status == kStatusOk) std::memcpy(data, &value, sizeof value);
    return status;
}

bool hasProperty(ObjectId object, const PropertyAddress& address) {
    return PulseBackend::instance().has(object, address);
}

Status addPropertyListener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* clientData) {
    PulseBackend::instance().listeners.add({object, address, proc, clientData});
    return kStatusOk;
}

Status removePropertyListener(ObjectId object, const PropertyAddress& address, ListenerProc proc,
                              void* clientData) {
    PulseBackend::instance().listeners.remove({object, address, proc, clientData});
    return kStatusOk;
}

}  // namespace platform::audio
