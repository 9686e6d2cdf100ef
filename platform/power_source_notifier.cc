#include "platform/power_source_notifier.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <string>

#include "platform/bus_connection.h"
#include "platform/server_places.h"
#include "platform/upower_properties.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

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

}  // namespace

struct PowerSourceNotifier::Signals {
    static int onUPowerSignal(sd_bus_message* message, void* notifier, sd_bus_error* error);
    static int onNameOwnerChanged(sd_bus_message* message, void* notifier, sd_bus_error* error);
};

std::unique_ptr<PowerSourceNotifier> PowerSourceNotifier::create(eventloop::EventLoop& loop,
                                                                 PowerSourceCallback callback, void* context) {
    std::unique_ptr<PowerSourceNotifier> notifier(new PowerSourceNotifier(loop, callback, context));
    notifier->connection_ = BusConnection::create(loop, systemBusAddress(),
                                                  [self = notifier.get()](sd_bus* bus) { return self->subscribe(bus); });
    if (!notifier->connection_) return nullptr;
    return notifier;
}

PowerSourceNotifier::PowerSourceNotifier(eventloop::EventLoop& loop, PowerSourceCallback callback, void* context)
    : callback_(callback), context_(context), reconnectedTimer_(loop, [this] { callback_(context_); }) {}

PowerSourceNotifier::~PowerSourceNotifier() = default;

// On every new connection: subscribes (each subscription confirmed by the bus before the next)
// and asks who owns UPower now. A connection after a lost one is a notification of its own,
// since anything may have changed meanwhile: told on the loop's next turn, once subscribed and
// the owner known, and taken like any signal (powerprobe writes its line after the 15 ms in
// which it gathers notifications).
bool PowerSourceNotifier::subscribe(sd_bus* bus) {
    if (sd_bus_add_match(bus, nullptr, kUPowerSignals, &Signals::onUPowerSignal, this) < 0 ||
        sd_bus_add_match(bus, nullptr, kPropertyChanges, &Signals::onUPowerSignal, this) < 0 ||
        sd_bus_add_match(bus, nullptr, kUPowerOwnerChanges, &Signals::onNameOwnerChanged, this) < 0)
        return false;
    std::optional<std::string> owner = nameOwner(bus, kUPowerName);
    if (!owner) return false;
    upowerOwner_ = std::move(*owner);
    if (connectedBefore_) reconnectedTimer_.start(eventloop::Duration::zero());
    connectedBefore_ = true;
    return true;
}


int PowerSourceNotifier::Signals::onUPowerSignal(sd_bus_message* message, void* raw, sd_bus_error*) {
    auto* self = static_cast<PowerSourceNotifier*>(raw);
    const char* sender = sd_bus_message_get_sender(message);
    if (!sender || self->upowerOwner_.empty() || self->upowerOwner_ != sender) return 0;
    if (sd_bus_message_is_signal(message, kUPowerName, "DeviceAdded") ||
        sd_bus_message_is_signal(message, kUPowerName, "DeviceRemoved") ||
        (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Properties", "PropertiesChanged") &&
         propertiesChangeTouchesPowerSources(message)))
        self->callback_(self->context_);
    return 0;
}

int PowerSourceNotifier::Signals::onNameOwnerChanged(sd_bus_message* message, void* raw, sd_bus_error*) {
    auto* self = static_cast<PowerSourceNotifier*>(raw);
    const char* sender = sd_bus_message_get_sender(message);
    if (!sender || std::strcmp(sender, kBusDriverName) != 0) return 0;
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    if (std::strcmp(name, kUPowerName) != 0) return 0;
    self->upowerOwner_ = newOwner ? newOwner : "";
    self->callback_(self->context_);
    return 0;
}

}  // namespace platform
