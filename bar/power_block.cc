#include "bar/power_block.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/server_places.h"
#include "platform/upower_properties.h"

namespace bar {

namespace {

constexpr const char* kDisplayDevice = "/org/freedesktop/UPower/devices/DisplayDevice";
constexpr const char* kDeviceInterface = "org.freedesktop.UPower.Device";
constexpr const char* kBusDriverName = "org.freedesktop.DBus";

// The sender is checked again on arrival against the current owner: a match that names a
// well-known name lets any sender through.
constexpr const char* kDeviceChanges =
    "type='signal',sender='org.freedesktop.UPower',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',path='/org/freedesktop/UPower/devices/DisplayDevice'";

constexpr uint32_t kLinePower = 1;  // UPower's device types: 0 unknown, 1 line power, 2 battery, 3 UPS, ...

// Reads a variant holding `type` into `value`; a variant of another type is skipped.
template <typename T>
bool readVariant(sd_bus_message* message, char type, T* value) {
    char found = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(message, &found, &contents) < 0 || found != SD_BUS_TYPE_VARIANT) return false;
    const char signature[2] = {type, 0};
    if (contents && std::strcmp(contents, signature) == 0) return sd_bus_message_read(message, "v", signature, value) >= 0;
    return sd_bus_message_skip(message, "v") >= 0;
}

}  // namespace

std::optional<PowerReading> powerReadingFrom(sd_bus_message* message) {
    double percentage = 0;
    uint32_t state = 0, level = 0, type = 0;
    int present = 0;
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return std::nullopt;
    int r;
    while ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(message, "s", &name) < 0) return std::nullopt;
        bool read = true;
        if (std::strcmp(name, "Percentage") == 0) read = readVariant(message, SD_BUS_TYPE_DOUBLE, &percentage);
        else if (std::strcmp(name, "State") == 0) read = readVariant(message, SD_BUS_TYPE_UINT32, &state);
        else if (std::strcmp(name, "WarningLevel") == 0) read = readVariant(message, SD_BUS_TYPE_UINT32, &level);
        else if (std::strcmp(name, "IsPresent") == 0) read = readVariant(message, SD_BUS_TYPE_BOOLEAN, &present);
        else if (std::strcmp(name, "Type") == 0) read = readVariant(message, SD_BUS_TYPE_UINT32, &type);
        else read = sd_bus_message_skip(message, "v") >= 0;
        if (!read || sd_bus_message_exit_container(message) < 0) return std::nullopt;
    }
    if (r < 0 || sd_bus_message_exit_container(message) < 0) return std::nullopt;
    PowerReading reading;
    reading.batteryPresent = present && type != kLinePower;
    reading.percentage = percentage;
    reading.state = state <= static_cast<uint32_t>(PowerState::PendingDischarge) ? static_cast<PowerState>(state)
                                                                                 : PowerState::Unknown;
    reading.warningLevel = level <= static_cast<uint32_t>(WarningLevel::Action) ? static_cast<WarningLevel>(level)
                                                                               : WarningLevel::Unknown;
    // The display device speaks for the batteries: they drain only while the system runs on them.
    reading.onBattery = reading.batteryPresent &&
                        (reading.state == PowerState::Discharging || reading.state == PowerState::PendingDischarge ||
                         reading.state == PowerState::Empty);
    return reading;
}

struct PowerBlock::Calls {
    static int onDeviceChanged(sd_bus_message* message, void* block, sd_bus_error*) {
        auto* self = static_cast<PowerBlock*>(block);
        const char* sender = sd_bus_message_get_sender(message);
        if (sender && !self->owner_.empty() && self->owner_ == sender) self->askDevice(sd_bus_message_get_bus(message));
        return 0;
    }
    static int onOwnerChanged(sd_bus_message* message, void* block, sd_bus_error*) {
        auto* self = static_cast<PowerBlock*>(block);
        const char* sender = sd_bus_message_get_sender(message);
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        if (!sender || std::strcmp(sender, kBusDriverName) != 0 ||
            sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 || std::strcmp(name, platform::kUPowerName) != 0)
            return 0;
        self->ownerIs(sd_bus_message_get_bus(message), newOwner ? newOwner : "");
        return 0;
    }
    static int onDevice(sd_bus_message* reply, void* block, sd_bus_error*) {
        auto* self = static_cast<PowerBlock*>(block);
        // No answer in time (the bus library's own error, from no sender on the bus): the state
        // is unknown until UPower answers, so it is asked again, at most once per wait.
        if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NO_REPLY)) {
            self->report_(std::nullopt);
            if (!self->owner_.empty()) self->askDevice(sd_bus_message_get_bus(reply));
            return 0;
        }
        // An answer from an owner that has gone since is not the device's state.
        const char* sender = sd_bus_message_get_sender(reply);
        if (!sender || self->owner_ != sender) return 0;
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            self->report_(std::nullopt);
            return 0;
        }
        self->report_(powerReadingFrom(reply));
        return 0;
    }
};

PowerBlock::PowerBlock(eventloop::EventLoop& loop, Report report)
    : loop_(loop), report_(std::move(report)), busWait_(platform::systemBusPlaces(), loop, [this] { connect(); }) {
    connect();
}

PowerBlock::~PowerBlock() = default;

void PowerBlock::connect() {
    busWait_.attempting();
    connection_ = platform::BusConnection::create(
        loop_, platform::systemBusAddress(), [this](sd_bus* bus) { return setUp(bus); },
        [this] {
            owner_.clear();
            report_(std::nullopt);
        });
    if (!connection_) busWait_.failed();
}

// On every new connection: subscribes, then asks who owns UPower now and, when someone does,
// for the device. The subscriptions come first, so no change after the reading is missed.
bool PowerBlock::setUp(sd_bus* bus) {
    if (sd_bus_add_match(bus, nullptr, kDeviceChanges, &Calls::onDeviceChanged, this) < 0 ||
        sd_bus_add_match(bus, nullptr, platform::kUPowerOwnerChanges, &Calls::onOwnerChanged, this) < 0)
        return false;
    std::optional<std::string> owner = platform::nameOwner(bus, platform::kUPowerName);
    if (!owner) return false;
    ownerIs(bus, std::move(*owner));
    return true;
}

void PowerBlock::ownerIs(sd_bus* bus, std::string owner) {
    owner_ = std::move(owner);
    if (owner_.empty()) {
        report_(std::nullopt);
        return;
    }
    askDevice(bus);
}

// Asked of the owner itself, so that the answer comes from the UPower we follow; the answers
// come in the order asked, so the last one tells the state after the last change.
// Each answer is waited for as long as the connection's answers, also when asked during the
// connection's set-up, whose calls wait only for what is left of its own wait.
void PowerBlock::askDevice(sd_bus* bus) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, owner_.c_str(), kDisplayDevice, "org.freedesktop.DBus.Properties",
                                       "GetAll") < 0 ||
        sd_bus_message_append(call, "s", kDeviceInterface) < 0 ||
        sd_bus_call_async(bus, nullptr, call, &Calls::onDevice, this, std::chrono::duration_cast<std::chrono::microseconds>(platform::kBusAnswerWait).count()) < 0)
        report_(std::nullopt);
    sd_bus_message_unref(call);
}

}  // namespace bar
