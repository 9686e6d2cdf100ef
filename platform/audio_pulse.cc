// Audio objects over the sound server (PulseAudio, or PipeWire's pulse server), through libpulse.
//
// The system object's default output device is the server's default sink. Sinks get object ids
// from 2 upward by sink name, never reused within the process, so a sink keeps its id across
// server restarts. A sink's volume on the main element is its loudest channel over the normal
// volume (above 1.0 when over-amplified); elements 1 to n are its channels. Its name is its
// description; its transport and data source are what its active port, form factor and bus say
// (audio_pulse_place.h).
//
// libpulse runs on the main loop (through pulse_loop.h), with no thread of its own: the copy of
// the server's state is kept and read on the main thread, and listeners are called there once
// the copy holds the new values. While the server is away nothing ticks: the backend waits for
// a socket to appear wherever libpulse would look for one (server_places.h, socket_waiter.h).
// Only a server at a network address, or in a folder that cannot be watched, is tried again on
// a slow timer. libpulse's own no-fail mode is not used, since it waits for a server only
// through a session bus.
#include <errno.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventloop/eventloop.h"
#include "platform/audio_listeners.h"
#include "platform/audio_objects.h"
#include "platform/audio_pulse_place.h"
#include "platform/pulse_loop.h"
#include "platform/server_places.h"
#include "platform/socket_waiter.h"

namespace platform::audio {

namespace {

using namespace std::chrono_literals;

// Where the server may be, once libpulse is kept from a client configuration that would end
// this process the moment libpulse reads it (which it does for every connection): one that
// includes itself (server_places.h). Runs before libpulse does, while the process has one thread.
ServerPlaces pulsePlacesSafeForTheLibrary() {
    guardPulseClientConf();
    return pulseServerPlaces();
}

struct Sink {
    uint32_t index = PA_INVALID_INDEX;
    std::vector<float> channels;  // each channel's volume over the normal volume
    bool muted = false;
    std::string description;
    SinkPlace place;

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
    if (info.description) sink.description = info.description;
    const char* formFactor = pa_proplist_gets(info.proplist, PA_PROP_DEVICE_FORM_FACTOR);
    const char* bus = pa_proplist_gets(info.proplist, PA_PROP_DEVICE_BUS);
    sink.place = sinkPlace(info.active_port ? info.active_port->type : uint32_t{PA_DEVICE_PORT_TYPE_UNKNOWN},
                           formFactor ? formFactor : "", bus ? bus : "");
    return sink;
}

// A 4-byte property's value as the bytes a reader is given.
std::string numberBytes(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

class PulseBackend {
public:
    static PulseBackend& instance() {
        static PulseBackend* backend = new PulseBackend();  // lives until the process ends
        return *backend;
    }

    void awaitFirstAnswer(eventloop::Duration bound);
    Status read(ObjectId object, const PropertyAddress& address, std::string& bytes);
    bool has(ObjectId object, const PropertyAddress& address);

    ListenerRegistry listeners;

private:
    PulseBackend();

    // Everything below runs on the main thread.
    void connect();
    void connectionLost();
    void settleFirstConnection();
    void initialReplyDone();
    void updateSink(const pa_sink_info& info);
    void removeSinkByIndex(uint32_t index);
    ObjectId idFor(const std::string& name);
    void notifyDefaultDevice() { listeners.notify(kSystemObject, {kDefaultOutputDevice}); }
    void notifyPresence() { listeners.notify(kSystemObject, {kSystemPresent}); }

    static void onContextState(pa_context* context, void* self);
    static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
    static void onSinkList(pa_context* context, const pa_sink_info* info, int eol, void* self);
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);

    pa_mainloop_api* api_;
    pa_context* context_ = nullptr;
    // A failed connection can be reported twice (by the state callback, then by the failed
    // connect call): the second report must not start a second round of waiting.
    bool waiting_ = false;
    ServerWait serverWait_{pulsePlacesSafeForTheLibrary(), eventloop::mainLoop(), [this] { connect(); }};
    bool awaitingFirstAnswer_ = false;

    // Filled while a fresh connection loads the server's state.
    int initialRepliesPending_ = 0;
    std::map<std::string, Sink> loadingSinks_;
    std::string loadingDefault_;

    // The copy of the server's state that readers see.
    bool firstSettled_ = false;
    bool connected_ = false;
    std::string defaultSink_;
    std::map<std::string, Sink> sinks_;
    std::map<std::string, ObjectId> idsByName_;
    std::map<ObjectId, std::string> namesById_;
    ObjectId nextId_ = 2;
};

PulseBackend::PulseBackend() : api_(pulseLoopApi(eventloop::mainLoop())) { connect(); }

// A running server answers at once: the loop runs until it has (or `bound` has passed). A
// server that is not there settles the wait at once.
void PulseBackend::awaitFirstAnswer(eventloop::Duration bound) {
    if (firstSettled_) return;
    eventloop::Timer bounder(eventloop::mainLoop(), [this] { settleFirstConnection(); });
    bounder.start(bound);
    awaitingFirstAnswer_ = true;
    eventloop::mainLoop().run();
    awaitingFirstAnswer_ = false;
}

void PulseBackend::connect() {
    waiting_ = false;
    serverWait_.attempting();
    // Named as the program the user started (deskprobe, or probe-bar for the volume block), the
    // name a sound server's client list shows.
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, program_invocation_short_name);
    context_ = pa_context_new_with_proplist(api_, program_invocation_short_name, properties);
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
            self->serverWait_.connected();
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

// Forgets the server's state, tells the default-device listeners, and waits for the server
// (see nextReconnect).
void PulseBackend::connectionLost() {
    if (waiting_) return;
    waiting_ = true;
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    initialRepliesPending_ = 0;
    const bool wasConnected = connected_;
    connected_ = false;
    defaultSink_.clear();
    sinks_.clear();
    settleFirstConnection();
    if (wasConnected) {
        notifyDefaultDevice();
        notifyPresence();
    }
    serverWait_.failed();
}

void PulseBackend::settleFirstConnection() {
    if (firstSettled_) return;
    firstSettled_ = true;
    if (awaitingFirstAnswer_) eventloop::mainLoop().stop();
}

// A fresh connection has loaded the server's default sink and every sink: they replace the
// copy, and the default-device listeners hear of it.
void PulseBackend::initialReplyDone() {
    if (--initialRepliesPending_ > 0) return;
    connected_ = true;
    defaultSink_ = loadingDefault_;
    sinks_.swap(loadingSinks_);
    loadingSinks_.clear();
    for (const auto& [name, sink] : sinks_) idFor(name);
    settleFirstConnection();
    notifyDefaultDevice();
    notifyPresence();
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
    if (defaultSink == self->defaultSink_) return;
    self->defaultSink_ = defaultSink;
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
        // A server may choose its default sink without a server event of its own (PipeWire does
        // while it starts, as sinks come and change): ask again, after the sink's state. Only a
        // default that differs is told to the listeners.
        pa_operation_unref(pa_context_get_server_info(context, &PulseBackend::onServerInfo, self));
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
    const ObjectId id = idFor(info.name);
    auto it = sinks_.find(info.name);
    if (it == sinks_.end()) {
        sinks_.emplace(info.name, updated);
        // The server may name a new sink its default before the sink's own state has come in
        // (PipeWire does): the default device may only exist from now on.
        if (info.name == defaultSink_) notifyDefaultDevice();
    } else {
        if (it->second.channels != updated.channels) changed.push_back(kVolumeScalar);
        if (it->second.muted != updated.muted) changed.push_back(kMute);
        if (it->second.description != updated.description) changed.push_back(kObjectName);
        if (it->second.place.transport != updated.place.transport) changed.push_back(kTransportType);
        if (it->second.place.dataSource != updated.place.dataSource) changed.push_back(kDataSource);
        it->second = updated;
    }
    if (!changed.empty()) listeners.notify(id, changed);
}

void PulseBackend::removeSinkByIndex(uint32_t index) {
    bool wasDefault = false;
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
        if (it->second.index != index) continue;
        wasDefault = it->first == defaultSink_;
        sinks_.erase(it);
        break;
    }
    if (wasDefault) notifyDefaultDevice();
}

ObjectId PulseBackend::idFor(const std::string& name) {
    auto [it, inserted] = idsByName_.emplace(name, nextId_);
    if (inserted) namesById_.emplace(nextId_++, name);
    return it->second;
}

Status PulseBackend::read(ObjectId object, const PropertyAddress& address, std::string& bytes) {
    if (object == kSystemObject) {
        if (address == kSystemPresentAddress) {
            bytes = numberBytes(connected_ ? 1 : 0);
            return kStatusOk;
        }
        if (address != kDefaultOutputDeviceAddress) return kStatusUnknownProperty;
        if (!connected_ || !sinks_.count(defaultSink_)) return kStatusBadObject;
        bytes = numberBytes(idsByName_.at(defaultSink_));
        return kStatusOk;
    }
    auto name = namesById_.find(object);
    if (name == namesById_.end()) return kStatusBadObject;
    auto found = sinks_.find(name->second);
    if (found == sinks_.end()) return kStatusBadObject;
    const Sink& sink = found->second;
    if (address == kObjectNameAddress) {
        bytes = sink.description;
        return kStatusOk;
    }
    if (address == kTransportTypeAddress || address == kDataSourceAddress) {
        const std::optional<uint32_t> code =
            address == kTransportTypeAddress ? sink.place.transport : sink.place.dataSource;
        if (!code) return kStatusUnknownProperty;
        bytes = numberBytes(*code);
        return kStatusOk;
    }
    if (address.scope != kScopeOutput) return kStatusUnknownProperty;
    if (address.selector == kMute && address.element == kElementMain) {
        bytes = numberBytes(sink.muted ? 1 : 0);
        return kStatusOk;
    }
    if (address.selector == kVolumeScalar && address.element <= sink.channels.size()) {
        float volume = address.element == kElementMain ? sink.loudest() : sink.channels[address.element - 1];
        uint32_t raw;
        std::memcpy(&raw, &volume, sizeof raw);
        bytes = numberBytes(raw);
        return kStatusOk;
    }
    return kStatusUnknownProperty;
}

bool PulseBackend::has(ObjectId object, const PropertyAddress& address) {
    if (object == kSystemObject) return address == kDefaultOutputDeviceAddress || address == kSystemPresentAddress;
    std::string ignored;
    return read(object, address, ignored) == kStatusOk;
}

}  // namespace

void connectAudioSystem() { PulseBackend::instance(); }

void awaitFirstAnswer(eventloop::Duration bound) { PulseBackend::instance().awaitFirstAnswer(bound); }

Status getPropertyData(ObjectId object, const PropertyAddress& address, uint32_t* size, void* data) {
    if (!size || (address.selector != kObjectName && *size != 4) || !data) return kStatusBadSize;
    std::string bytes;
    Status status = PulseBackend::instance().read(object, address, bytes);
    if (status != kStatusOk) return status;
    if (*size < bytes.size()) return kStatusBadSize;
    std::memcpy(data, bytes.data(), bytes.size());
    *size = static_cast<uint32_t>(bytes.size());
    return kStatusOk;
}

Status getPropertyDataSize(ObjectId object, const PropertyAddress& address, uint32_t* size) {
    if (!size) return kStatusBadSize;
    std::string bytes;
    Status status = PulseBackend::instance().read(object, address, bytes);
    if (status == kStatusOk) *size = static_cast<uint32_t>(bytes.size());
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
