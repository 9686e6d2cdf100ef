// What UPower says of the display device (the batteries taken together), followed on the system
// bus: read whole when UPower appears and after each change of the device's properties, and
// nothing while there is no bus or no UPower. It never gives up: its connection waits for the bus
// at its places, at start as after a loss.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bar/block_text.h"
#include "eventloop/eventloop.h"
#include "platform/bus_connection.h"

struct sd_bus;
struct sd_bus_message;

namespace bar {

class PowerFollower {
public:
    using Report = std::function<void(const std::optional<PowerReading>&)>;
    // Runs once built: connects at once, or starts waiting for the bus. `report` runs on
    // `loop`'s thread with each reading, and with nothing when the bus or UPower goes.
    PowerFollower(eventloop::EventLoop& loop, Report report);
    ~PowerFollower();
    PowerFollower(const PowerFollower&) = delete;
    PowerFollower& operator=(const PowerFollower&) = delete;

private:
    bool setUp(sd_bus* bus);
    void ownerIs(sd_bus* bus, std::string owner);
    void askDevice(sd_bus* bus);
    void deviceAnswered(sd_bus* bus, sd_bus_message* answer);

    const Report report_;
    std::string owner_;  // the unique name that owns org.freedesktop.UPower, or empty
    platform::BusConnection connection_;  // last: its callbacks use the members above
};

// A reading from the properties of UPower's display device (GetAll's a{sv}, the reader at the
// array): nothing when the answer cannot be read. Properties it does not know are passed over.
std::optional<PowerReading> powerReadingFrom(sd_bus_message* properties);

}  // namespace bar
