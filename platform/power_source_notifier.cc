#include "platform/power_source_notifier.h"

#include <systemd/sd-bus.h>

#include <string>

#include "platform/bus_client.h"
#include "platform/bus_connection.h"
#include "platform/server_places.h"
#include "platform/upower_properties.h"

namespace platform {

namespace {

// Reads a PropertiesChanged signal (interface, changed a{sv}, invalidated as) and tells whether
// any of its properties describes the power sources.
bool propertiesChangeTouchesPowerSources(sd_bus_message* message) {
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0) return false;
    bool touches = false;
    if (!readProperties(message, [&](std::string_view property, BusValue) {
            touches |= describesPowerSources(interface, property);
        }))
        return touches;
    if (std::optional<std::vector<std::string>> invalidated = readStrings(message))
        for (const std::string& property : *invalidated) touches |= describesPowerSources(interface, property);
    return touches;
}

}  // namespace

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
// to the service's own signals, to changes of the properties of it and its devices and to changes
// of its owner, and asks who owns UPower now. A connection after a lost one is a notification of
// its own, since anything may have changed meanwhile: told on the loop's next turn, once
// subscribed and the owner known, and taken like any signal (powerprobe writes its line after
// the 15 ms in which it gathers notifications).
bool PowerSourceNotifier::subscribe(sd_bus* bus) {
    const std::string serviceSignals =
        signalRule({.sender = kUPowerName, .path = kUPowerPath, .interface = kUPowerName});
    const std::string propertyChanges = signalRule({.sender = kUPowerName,
                                                    .pathNamespace = kUPowerPath,
                                                    .interface = kPropertiesInterface,
                                                    .member = kPropertiesChanged});
    auto onSignal = [this](sd_bus_message* signal) { upowerSignal(signal); };
    if (!platform::subscribe(bus, serviceSignals, onSignal) || !platform::subscribe(bus, propertyChanges, onSignal))
        return false;
    std::optional<std::string> owner = followNameOwner(bus, kUPowerName, [this](const std::string& newOwner) {
        upowerOwner_ = newOwner;
        callback_(context_);
    });
    if (!owner) return false;
    upowerOwner_ = std::move(*owner);
    if (connectedBefore_) reconnectedTimer_.start(eventloop::Duration::zero());
    connectedBefore_ = true;
    return true;
}

void PowerSourceNotifier::upowerSignal(sd_bus_message* signal) {
    const char* sender = sd_bus_message_get_sender(signal);
    if (!sender || upowerOwner_.empty() || upowerOwner_ != sender) return;
    const std::string properties(kPropertiesInterface), changed(kPropertiesChanged);
    if (sd_bus_message_is_signal(signal, kUPowerName, "DeviceAdded") ||
        sd_bus_message_is_signal(signal, kUPowerName, "DeviceRemoved") ||
        (sd_bus_message_is_signal(signal, properties.c_str(), changed.c_str()) &&
         propertiesChangeTouchesPowerSources(signal)))
        callback_(context_);
}

}  // namespace platform
