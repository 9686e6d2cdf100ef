// Notifications of power-source changes (batteries, power adapters) from UPower on the system
// bus.
//
// What counts as one notification: a device added or removed; a property change that
// describes the power sources (see upower_properties.h); UPower appearing or disappearing; the
// bus back after it was lost. Only signals that the UPower service itself sent count, whoever
// else is on the bus. A change often comes as a burst of signals, each a notification.
#pragma once

#include <memory>
#include <string>

#include "eventloop/eventloop.h"

struct sd_bus;
struct sd_bus_message;

namespace platform {

class BusConnection;

using PowerSourceCallback = void (*)(void* context);

class PowerSourceNotifier {
public:
    // Connects to the system bus, subscribes, and returns once the bus has confirmed the
    // subscriptions, so no later change can be missed. From then on the callback runs on
    // `loop`'s thread, once per notification. If the bus connection is lost, the notifier waits
    // for the bus to come back at any of its addresses (see bus_connection.h) and, once
    // connected, notifies once. Nothing when the bus cannot be reached or does not answer
    // within two seconds, or the loop cannot watch the connection.
    static std::unique_ptr<PowerSourceNotifier> create(eventloop::EventLoop& loop, PowerSourceCallback callback,
                                                       void* context);
    ~PowerSourceNotifier();
    PowerSourceNotifier(const PowerSourceNotifier&) = delete;
    PowerSourceNotifier& operator=(const PowerSourceNotifier&) = delete;

private:
    PowerSourceNotifier(eventloop::EventLoop& loop, PowerSourceCallback callback, void* context);
    bool subscribe(sd_bus* bus);
    void upowerSignal(sd_bus_message* signal);

    PowerSourceCallback callback_;
    void* context_;
    eventloop::Timer reconnectedTimer_;
    std::string upowerOwner_;  // the unique name that owns org.freedesktop.UPower, or empty
    bool connectedBefore_ = false;
    std::unique_ptr<BusConnection> connection_;  // last: its callbacks use the members above
};

}  // namespace platform
