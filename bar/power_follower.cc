#include "bar/power_follower.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <type_traits>

#include "platform/bus_client.h"
#include "platform/server_places.h"
#include "platform/upower_properties.h"

namespace bar {

namespace {

constexpr const char* kDisplayDevice = "/org/freedesktop/UPower/devices/DisplayDevice";

constexpr uint32_t kLinePower = 1;  // UPower's device types: 0 unknown, 1 line power, 2 battery, 3 UPS, ...

}  // namespace

std::optional<PowerReading> powerReadingFrom(sd_bus_message* message) {
    double percentage = 0;
    uint32_t state = 0, level = 0, type = 0;
    bool present = false;
    // A property of another type than UPower's keeps the value it has when missing.
    auto readAs = [](const platform::BusValue& value, auto* into) {
        using Type = std::remove_pointer_t<decltype(into)>;
        if (const Type* held = std::get_if<Type>(&value)) *into = *held;
    };
    const bool read = platform::readProperties(message, [&](std::string_view name, platform::BusValue value) {
        if (name == "Percentage") readAs(value, &percentage);
        else if (name == "State") readAs(value, &state);
        else if (name == "WarningLevel") readAs(value, &level);
        else if (name == "IsPresent") readAs(value, &present);
        else if (name == "Type") readAs(value, &type);
    });
    if (!read) return std::nullopt;
    PowerReading reading;
    reading.batteryPresent = present && type != kLinePower;
    reading.percentage = percentage;
    reading.state = state <= static_cast<uint32_t>(PowerState::pendingDischarge) ? static_cast<PowerState>(state)
                                                                                 : PowerState::unknown;
    reading.warningLevel = level <= static_cast<uint32_t>(WarningLevel::action) ? static_cast<WarningLevel>(level)
                                                                               : WarningLevel::unknown;
    // The display device speaks for the batteries: they drain only while the system runs on them.
    reading.onBattery = reading.batteryPresent &&
                        (reading.state == PowerState::discharging || reading.state == PowerState::pendingDischarge ||
                         reading.state == PowerState::empty);
    return reading;
}

PowerFollower::PowerFollower(eventloop::EventLoop& loop, Report report)
    : report_(std::move(report)),
      connection_(
          loop, platform::systemBusAddress(), [this](sd_bus* bus) { return setUp(bus); },
          [this] {
              owner_.clear();
              report_(std::nullopt);
          }) {}

PowerFollower::~PowerFollower() = default;

// On every new connection: subscribes, then asks who owns UPower now and, when someone does,
// for the device. The subscriptions come first, so no change after the reading is missed.
bool PowerFollower::setUp(sd_bus* bus) {
    const std::string deviceChanges = platform::signalRule({.sender = platform::kUPowerName,
                                                            .path = kDisplayDevice,
                                                            .interface = platform::kPropertiesInterface,
                                                            .member = platform::kPropertiesChanged});
    if (!platform::subscribe(bus, deviceChanges, [this, bus](sd_bus_message* signal) {
            const char* sender = sd_bus_message_get_sender(signal);
            if (sender && !owner_.empty() && owner_ == sender) askDevice(bus);
        }))
        return false;
    std::optional<std::string> owner = platform::followNameOwner(
        bus, platform::kUPowerName, [this, bus](const std::string& newOwner) { ownerIs(bus, newOwner); });
    if (!owner) return false;
    ownerIs(bus, std::move(*owner));
    return true;
}

void PowerFollower::ownerIs(sd_bus* bus, std::string owner) {
    owner_ = std::move(owner);
    if (owner_.empty()) {
        report_(std::nullopt);
        return;
    }
    askDevice(bus);
}

// Asked of the owner itself, so that the answer comes from the UPower we follow; the answers
// come in the order asked, so the last one tells the state after the last change.
void PowerFollower::askDevice(sd_bus* bus) {
    platform::BusMessage call =
        platform::newMethodCall(bus, {owner_, kDisplayDevice, platform::kPropertiesInterface, "GetAll"});
    if (!call || sd_bus_message_append(call.get(), "s", platform::kUPowerDeviceInterface) < 0 ||
        !platform::callAsync(bus, call, [this, bus](sd_bus_message* answer) { deviceAnswered(bus, answer); }))
        report_(std::nullopt);
}

void PowerFollower::deviceAnswered(sd_bus* bus, sd_bus_message* answer) {
    // No answer in time (the bus library's own error, from no sender on the bus): the state is
    // unknown until UPower answers, so it is asked again, at most once per wait.
    if (sd_bus_message_is_method_error(answer, SD_BUS_ERROR_NO_REPLY)) {
        report_(std::nullopt);
        if (!owner_.empty()) askDevice(bus);
        return;
    }
    // An answer from an owner that has gone since is not the device's state.
    const char* sender = sd_bus_message_get_sender(answer);
    if (!sender || owner_ != sender) return;
    if (sd_bus_message_is_method_error(answer, nullptr)) {
        report_(std::nullopt);
        return;
    }
    report_(powerReadingFrom(answer));
}

}  // namespace bar
