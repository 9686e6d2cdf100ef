#include "platform/power_source_notifier.h"

#include <sys/epoll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr auto kBurstWindow = 100ms;
constexpr eventloop::Duration kFirstReconnectDelay = 500ms;
constexpr eventloop::Duration kLongestReconnectDelay = 30s;

constexpr const char* kUPowerName = "org.freedesktop.UPower";
constexpr const char* kBusDriverName = "org.freedesktop.DBus";

// Matches name the service as sender together with the interface and the path; the sender is
// checked again on arrival, since the bus library passes any sender when a match names a
// well-known name rather than a unique one.
constexpr const char* kUPowerSignals =
    "type='signal',sender='org.freedesktop.UPower',path='/org/freedesktop/UPower',"
    "interface='org.freedesktop.UPower'";
constexpr const char* kPropertyChanges =
    "type='signal',sender='org.freedesktop.UPower',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',path_namespace='/org/freedesktop/UPower'";
constexpr const char* kOwnerChanges =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.UPower'";

constexpr std::array kDeviceProperties = {"Online",    "State",       "Percentage",   "TimeToEmpty",  "TimeToFull",
                                          "IsPresent", "Type",        "PowerSupply",  "WarningLevel", "BatteryLevel"};

// True when a property of this interface describes the power sources.
bool touchesPowerSources(const char* interface, const char* property) {
    if (std::strcmp(interface, "org.freedesktop.UPower") == 0) return std::strcmp(property, "OnBattery") == 0;
    if (std::strcmp(interface, "org.freedesktop.UPower.Device") == 0)
        return std::any_of(kDeviceProperties.begin(), kDeviceProperties.end(),
                           [property](const char* p) { return std::strcmp(p, property) == 0; });
    return false;
}

// Reads a PropertiesChanged signal (interface, changed a{sv}, invalidated as) and tells whether
// any of its properties describes the power sources.
bool propertiesChangeTouchesPowerSources(sd_bus_message* message) {
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0) return false;
    bool touches = false;
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return false;
    while (sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* property = nullptr;
        if (sd_bus_message_read(message, "s", &property) < 0) return touches;
        touches |= touchesPowerSources(interface, property);
        if (sd_bus_message_skip(message, "v") < 0 || sd_bus_message_exit_container(message) < 0) return touches;
    }
    if (sd_bus_message_exit_container(message) < 0) return touches;
    char** invalidated = nullptr;
    if (sd_bus_message_read_strv(message, &invalidated) >= 0 && invalidated) {
        for (char** p = invalidated; *p; ++p) {
            touches |= touchesPowerSources(interface, *p);
            free(*p);
        }
        free(invalidated);
    }
    return touches;
}

}  // namespace

std::unique_ptr<PowerSourceNotifier> PowerSourceNotifier::create(PowerSourceCallback callback, void* context) {
    std::unique_ptr<PowerSourceNotifier> notifier(new PowerSourceNotifier(callback, context));
    if (!notifier->connect()) return nullptr;
    return notifier;
}

PowerSourceNotifier::PowerSourceNotifier(PowerSourceCallback callback, void* context)
    : callback_(callback), context_(context), reconnectDelay_(kFirstReconnectDelay) {}

PowerSourceNotifier::~PowerSourceNotifier() { disconnect(); }

// Opens the bus, subscribes (each subscription confirmed by the bus before the next) and asks
// who owns UPower now.
bool PowerSourceNotifier::connect() {
    if (sd_bus_open_system(&bus_) < 0) {
        bus_ = nullptr;
        return false;
    }
    if (sd_bus_add_match(bus_, nullptr, kUPowerSignals, &PowerSourceNotifier::onUPowerSignal, this) < 0 ||
        sd_bus_add_match(bus_, nullptr, kPropertyChanges, &PowerSourceNotifier::onUPowerSignal, this) < 0 ||
        sd_bus_add_match(bus_, nullptr, kOwnerChanges, &PowerSourceNotifier::onNameOwnerChanged, this) < 0) {
        disconnect();
        return false;
    }
    upowerOwner_.clear();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    if (sd_bus_call_method(bus_, kBusDriverName, "/org/freedesktop/DBus", kBusDriverName, "GetNameOwner", &error,
                           &reply, "s", kUPowerName) >= 0 &&
        sd_bus_message_read(reply, "s", &owner) >= 0 && owner) {
        upowerOwner_ = owner;
    } else if (!sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        disconnect();
        return false;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return true;
}

void PowerSourceNotifier::disconnect() {
    fdWatch_.reset();
    ++timeoutGeneration_;
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
}

bool PowerSourceNotifier::addToLoop(eventloop::EventLoop& loop) {
    if (loop_) return fdWatch_ != nullptr;
    loop_ = &loop;
    return watchBus();
}

bool PowerSourceNotifier::watchBus() {
    fdWatch_ = loop_->watchFd(sd_bus_get_fd(bus_), EPOLLIN, [this](uint32_t) { processBus(); });
    if (!fdWatch_) return false;
    // Messages that arrived during the set-up calls already sit in the bus's queue.
    loop_->post([this, alive = std::weak_ptr<bool>(alive_), bus = bus_] {
        if (alive.lock() && bus_ == bus) processBus();
    });
    return true;
}

// Drains the bus until it has nothing left, then asks it what to wait for next.
void PowerSourceNotifier::processBus() {
    for (;;) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return connectionLost();
        if (r == 0) break;
    }
    int events = sd_bus_get_events(bus_);
    if (events < 0 || sd_bus_is_open(bus_) <= 0) return connectionLost();
    fdWatch_->setEvents(static_cast<uint32_t>(events));  // poll and epoll share these bits
    uint64_t deadlineUsec = UINT64_MAX;
    if (sd_bus_get_timeout(bus_, &deadlineUsec) >= 0 && deadlineUsec != UINT64_MAX) {
        // An absolute CLOCK_MONOTONIC time, which is steady_clock's.
        auto delay = std::chrono::microseconds(deadlineUsec) - eventloop::Clock::now().time_since_epoch();
        uint64_t generation = ++timeoutGeneration_;
        loop_->postAfter(std::max<eventloop::Duration>(delay, eventloop::Duration::zero()),
                         [this, alive = std::weak_ptr<bool>(alive_), generation] {
                             if (alive.lock() && generation == timeoutGeneration_) processBus();
                         });
    }
}

void PowerSourceNotifier::connectionLost() {
    disconnect();
    loop_->postAfter(reconnectDelay_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock()) return;
        if (!connect()) {
            reconnectDelay_ = std::min(reconnectDelay_ * 2, kLongestReconnectDelay);
            return connectionLost();
        }
        if (!watchBus()) return connectionLost();
        reconnectDelay_ = kFirstReconnectDelay;
        signalArrived();  // whatever changed while the bus was gone
    });
}

void PowerSourceNotifier::signalArrived() {
    if (burstOpen_) return;
    burstOpen_ = true;
    loop_->postAfter(kBurstWindow, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock()) return;
        burstOpen_ = false;
        callback_(context_);
    });
}

int PowerSourceNotifier::onUPowerSignal(sd_bus_message* message, void* raw, sd_bus_error*) {
    auto* self = static_cast<PowerSourceNotifier*>(raw);
    const char* sender = sd_bus_message_get_sender(message);
    if (!sender || self->upowerOwner_.empty() || self->upowerOwner_ != sender) return 0;
    if (sd_bus_message_is_signal(message, kUPowerName, "DeviceAdded") ||
        sd_bus_message_is_signal(message, kUPowerName, "DeviceRemoved") ||
        (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Properties", "PropertiesChanged") &&
         propertiesChangeTouchesPowerSources(message)))
        self->signalArrived();
    return 0;
}

int PowerSourceNotifier::onNameOwnerChanged(sd_bus_message* message, void* raw, sd_bus_error*) {
    auto* self = static_cast<PowerSourceNotifier*>(raw);
    const char* sender = sd_bus_message_get_sender(message);
    if (!sender || std::strcmp(sender, kBusDriverName) != 0) return 0;
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    if (std::strcmp(name, kUPowerName) != 0) return 0;
    self->upowerOwner_ = newOwner ? newOwner : "";
    self->signalArrived();
    return 0;
}

}  // namespace platform
