// Notifications of power-source changes (batteries, power adapters) from UPower on the system
// bus.
//
// What counts as one notification: a device added or removed; OnBattery changed; a change of
// a device property that describes the power sources (online, state, percentage, time to
// empty or full, presence, type, power supply, warning or battery level); UPower appearing or
// disappearing. The signals of one burst, within 100 ms of the first, make one notification.
// Only signals that the UPower service itself sent count, whoever else is on the bus.
#pragma once

#include <memory>
#include <string>

#include <systemd/sd-bus.h>

#include "eventloop/eventloop.h"

namespace platform {

using PowerSourceCallback = void (*)(void* context);

class PowerSourceNotifier {
public:
    // Connects to the system bus and subscribes; returns once the bus has confirmed the
    // subscriptions, so no later change can be missed. Nothing when the bus cannot be reached.
    static std::unique_ptr<PowerSourceNotifier> create(PowerSourceCallback callback, void* context);
    ~PowerSourceNotifier();
    PowerSourceNotifier(const PowerSourceNotifier&) = delete;
    PowerSourceNotifier& operator=(const PowerSourceNotifier&) = delete;

    // From now on the callback runs on `loop`'s thread, once per notification. If the bus
    // connection is lost, the notifier connects again with a growing delay and, once
    // connected, notifies once. False when the loop cannot watch the connection.
    [[nodiscard]] bool addToLoop(eventloop::EventLoop& loop);

private:
    PowerSourceNotifier(PowerSourceCallback callback, void* context);
    bool connect();
    void disconnect();
    bool watchBus();
    void processBus();
    void connectionLost();
    void signalArrived();
    static int onUPowerSignal(sd_bus_message* message, void* self, sd_bus_error* error);
    static int onNameOwnerChanged(sd_bus_message* message, void* self, sd_bus_error* error);

    PowerSourceCallback callback_;
    void* context_;
    eventloop::EventLoop* loop_ = nullptr;
    sd_bus* bus_ = nullptr;
    std::string upowerOwner_;  // the unique name that owns org.freedesktop.UPower, or empty
    std::unique_ptr<eventloop::FdWatch> fdWatch_;
    uint64_t timeoutGeneration_ = 0;
    bool burstOpen_ = false;
    eventloop::Duration reconnectDelay_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform
