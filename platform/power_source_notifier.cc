#include "platform/power_source_notifier.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <string>

#include "platform/server_places.h"
#include "platform/socket_waiter.h"
#include "platform/upower_properties.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// upowerd sends the signals of one refresh within 1 ms (9 ms on a busy machine); the window
// leaves room for two refreshes close together (the adapter's uevent and a battery's) and for
// a service that sets two properties in two calls. Its re-reads of the batteries, a second
// apart, are changes of their own. Measured by bench/burst_spacing.py.
constexpr auto kBurstWindow = 15ms;
// A bus that does not answer within this long is no bus: at start the program ends, later the
// connection counts as lost.
constexpr auto kAnswerWait = 2s;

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
        touches |= describesPowerSources(interface, property);
        if (sd_bus_message_skip(message, "v") < 0 || sd_bus_message_exit_container(message) < 0) return touches;
    }
    if (sd_bus_message_exit_container(message) < 0) return touches;
    char** invalidated = nullptr;
    if (sd_bus_message_read_strv(message, &invalidated) >= 0 && invalidated) {
        for (char** p = invalidated; *p; ++p) {
            touches |= describesPowerSources(interface, *p);
            free(*p);
        }
        free(invalidated);
    }
    return touches;
}

uint64_t usecFrom(eventloop::Duration duration) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

}  // namespace

struct PowerSourceNotifier::Bus {
    sd_bus* connection = nullptr;
    std::string upowerOwner;  // the unique name that owns org.freedesktop.UPower, or empty

    ~Bus() {
        // No flush: it would wait for a bus that never answered to finish authenticating.
        if (connection) sd_bus_close_unref(connection);
    }
    static int onUPowerSignal(sd_bus_message* message, void* notifier, sd_bus_error* error);
    static int onNameOwnerChanged(sd_bus_message* message, void* notifier, sd_bus_error* error);
};

std::unique_ptr<PowerSourceNotifier> PowerSourceNotifier::create(PowerSourceCallback callback, void* context) {
    std::unique_ptr<PowerSourceNotifier> notifier(new PowerSourceNotifier(callback, context));
    if (!notifier->connect()) return nullptr;
    return notifier;
}

PowerSourceNotifier::PowerSourceNotifier(PowerSourceCallback callback, void* context)
    : callback_(callback), context_(context) {}

PowerSourceNotifier::~PowerSourceNotifier() { disconnect(); }

// Opens the bus and waits, for kAnswerWait at most, until it has authenticated us; then
// subscribes (each subscription confirmed by the bus before the next) and asks who owns UPower
// now, each call within what is left of the same wait.
bool PowerSourceNotifier::connect() {
    if (serverWait_) serverWait_->attempting();
    bus_ = std::make_unique<Bus>();
    const auto deadline = eventloop::Clock::now() + kAnswerWait;
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        bus_.reset();
        return false;
    }
    bus_->connection = bus;
    if (sd_bus_set_address(bus, systemBusAddress().c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        disconnect();
        return false;
    }
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (sd_bus_is_ready(bus) > 0) break;
        const auto left = deadline - eventloop::Clock::now();
        if (left <= eventloop::Duration::zero()) break;
        if (r == 0 && sd_bus_wait(bus, usecFrom(left)) < 0) break;
    }
    const auto left = deadline - eventloop::Clock::now();
    if (sd_bus_is_ready(bus) <= 0 || left <= eventloop::Duration::zero() ||
        sd_bus_set_method_call_timeout(bus, std::max<uint64_t>(usecFrom(left), 1)) < 0) {
        disconnect();
        return false;
    }
    if (sd_bus_add_match(bus, nullptr, kUPowerSignals, &Bus::onUPowerSignal, this) < 0 ||
        sd_bus_add_match(bus, nullptr, kPropertyChanges, &Bus::onUPowerSignal, this) < 0 ||
        sd_bus_add_match(bus, nullptr, kOwnerChanges, &Bus::onNameOwnerChanged, this) < 0) {
        disconnect();
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    bool known = true;
    if (sd_bus_call_method(bus, kBusDriverName, "/org/freedesktop/DBus", kBusDriverName, "GetNameOwner", &error,
                           &reply, "s", kUPowerName) >= 0 &&
        sd_bus_message_read(reply, "s", &owner) >= 0 && owner) {
        bus_->upowerOwner = owner;
    } else {
        known = sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner");
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    if (!known) disconnect();
    return known;
}

void PowerSourceNotifier::disconnect() {
    fdWatch_.reset();
    if (drainTimer_) drainTimer_->stop();
    if (busTimeoutTimer_) busTimeoutTimer_->stop();
    bus_.reset();
}

bool PowerSourceNotifier::addToLoop(eventloop::EventLoop& loop) {
    if (loop_) return fdWatch_ != nullptr;
    loop_ = &loop;
    drainTimer_.emplace(loop, [this] { processBus(); });
    busTimeoutTimer_.emplace(loop, [this] { processBus(); });
    serverWait_.emplace(systemBusPlaces(), loop, [this] { reconnect(); });
    serverWait_->attempting();  // what is at the path is what the first connection met
    burstTimer_.emplace(loop, [this] { callback_(context_); });
    return watchBus();
}

bool PowerSourceNotifier::watchBus() {
    fdWatch_ = loop_->watchFd(sd_bus_get_fd(bus_->connection), eventloop::kReadable,
                              [this](uint32_t) { processBus(); });
    if (!fdWatch_) return false;
    // Messages that arrived during the set-up calls already sit in the bus's queue.
    drainTimer_->start(eventloop::Duration::zero());
    return true;
}

// Drains the bus until it has nothing left, then asks it what to wait for next.
void PowerSourceNotifier::processBus() {
    sd_bus* bus = bus_->connection;
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return connectionLost();
        if (r == 0) break;
    }
    int events = sd_bus_get_events(bus);
    if (events < 0 || sd_bus_is_open(bus) <= 0) return connectionLost();
    fdWatch_->setEvents(((events & POLLIN) ? eventloop::kReadable : 0u) |
                        ((events & POLLOUT) ? eventloop::kWritable : 0u));
    uint64_t deadlineUsec = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &deadlineUsec) >= 0 && deadlineUsec != UINT64_MAX) {
        // An absolute CLOCK_MONOTONIC time, which is steady_clock's.
        auto delay = std::chrono::microseconds(deadlineUsec) - eventloop::Clock::now().time_since_epoch();
        busTimeoutTimer_->start(std::max<eventloop::Duration>(delay, eventloop::Duration::zero()));
    } else {
        busTimeoutTimer_->stop();
    }
}

void PowerSourceNotifier::connectionLost() {
    disconnect();
    serverWait_->failed();
}

void PowerSourceNotifier::reconnect() {
    if (!connect() || !watchBus()) return connectionLost();
    // Whatever changed while the bus was gone, told at once rather than after a burst window:
    // signals that follow open a window of their own.
    burstTimer_->stop();
    callback_(context_);
}

void PowerSourceNotifier::signalArrived() {
    if (!burstTimer_->isArmed()) burstTimer_->start(kBurstWindow);
}

int PowerSourceNotifier::Bus::onUPowerSignal(sd_bus_message* message, void* raw, sd_bus_error*) {
    auto* self = static_cast<PowerSourceNotifier*>(raw);
    const char* sender = sd_bus_message_get_sender(message);
    const std::string& owner = self->bus_->upowerOwner;
    if (!sender || owner.empty() || owner != sender) return 0;
    if (sd_bus_message_is_signal(message, kUPowerName, "DeviceAdded") ||
        sd_bus_message_is_signal(message, kUPowerName, "DeviceRemoved") ||
        (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Properties", "PropertiesChanged") &&
         propertiesChangeTouchesPowerSources(message)))
        self->signalArrived();
    return 0;
}

int PowerSourceNotifier::Bus::onNameOwnerChanged(sd_bus_message* message, void* raw, sd_bus_error*) {
    auto* self = static_cast<PowerSourceNotifier*>(raw);
    const char* sender = sd_bus_message_get_sender(message);
    if (!sender || std::strcmp(sender, kBusDriverName) != 0) return 0;
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    if (std::strcmp(name, kUPowerName) != 0) return 0;
    self->bus_->upowerOwner = newOwner ? newOwner : "";
    self->signalArrived();
    return 0;
}

}  // namespace platform
