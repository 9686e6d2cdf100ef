// Notifications of power-source changes (batteries, power adapters) from UPower on the system
// bus.
//
// What counts as one notification: a device added or removed; a property change that
// describes the power sources (see upower_properties.h); UPower appearing or disappearing.
// The signals of one burst, within 15 ms of the first, make one notification. Only signals
// that the UPower service itself sent count, whoever else is on the bus.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "eventloop/eventloop.h"
#include "platform/socket_waiter.h"

namespace platform {

using PowerSourceCallback = void (*)(void* context);

class PowerSourceNotifier {
public:
    // Connects to the system bus and subscribes; returns once the bus has confirmed the
    // subscriptions, so no later change can be missed. Nothing when the bus cannot be reached
    // or does not answer within two seconds.
    static std::unique_ptr<PowerSourceNotifier> create(PowerSourceCallback callback, void* context);
    ~PowerSourceNotifier();
    PowerSourceNotifier(const PowerSourceNotifier&) = delete;
    PowerSourceNotifier& operator=(const PowerSourceNotifier&) = delete;

    // From now on the callback runs on `loop`'s thread, once per notification. If the bus
    // connection is lost, the notifier waits for a socket to appear again at any address of
    // the bus (a slow timer stands in where an address is not a local path) and, once
    // connected, notifies once. False when the loop cannot watch the connection.
    [[nodiscard]] bool addToLoop(eventloop::EventLoop& loop);

private:
    struct Bus;  // the connection, what it has told us, and its callbacks

    PowerSourceNotifier(PowerSourceCallback callback, void* context);
    bool connect();
    void disconnect();
    bool watchBus();
    void processBus();
    void connectionLost();
    void reconnect();
    void signalArrived();

    PowerSourceCallback callback_;
    void* context_;
    eventloop::EventLoop* loop_ = nullptr;
    std::unique_ptr<Bus> bus_;
    std::unique_ptr<eventloop::FdWatch> fdWatch_;
    std::optional<eventloop::Timer> drainTimer_;      // messages already queued in the bus
    std::optional<eventloop::Timer> busTimeoutTimer_;  // the bus's own next deadline
    std::optional<eventloop::Timer> burstTimer_;
    std::optional<ServerWait> serverWait_;  // between connections, once on a loop
};

}  // namespace platform
