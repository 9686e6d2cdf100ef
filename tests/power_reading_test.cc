#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "bar/power_block.h"

namespace {

// A message whose body `fill` writes, sealed and rewound as a received one is. The library
// makes messages only on an open connection: one end of a socket pair, never answered.
std::optional<bar::PowerReading> readingFrom(const std::function<void(sd_bus_message*)>& fill) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    sd_bus* bus = nullptr;
    sd_bus_message* message = nullptr;
    EXPECT_GE(sd_bus_new(&bus), 0);
    EXPECT_GE(sd_bus_set_fd(bus, ends[0], ends[0]), 0);
    EXPECT_GE(sd_bus_start(bus), 0);
    EXPECT_GE(sd_bus_message_new_method_call(bus, &message, "org.example", "/", "org.example", "M"), 0);
    fill(message);
    EXPECT_GE(sd_bus_message_seal(message, 1, 0), 0);
    EXPECT_GE(sd_bus_message_rewind(message, 1), 0);
    std::optional<bar::PowerReading> reading = bar::powerReadingFrom(message);
    sd_bus_message_unref(message);
    sd_bus_close_unref(bus);  // closes ends[0]
    close(ends[1]);
    return reading;
}

// GetAll's a{sv} with the display device's properties; `percentage` as a string when asked.
std::function<void(sd_bus_message*)> device(uint32_t type, bool present, double percentage, uint32_t state,
                                            uint32_t level, bool percentageAsText = false) {
    return [=](sd_bus_message* m) {
        sd_bus_message_open_container(m, 'a', "{sv}");
        sd_bus_message_append(m, "{sv}", "NativePath", "s", "");
        sd_bus_message_append(m, "{sv}", "Type", "u", type);
        sd_bus_message_append(m, "{sv}", "IsPresent", "b", present);
        if (percentageAsText)
            sd_bus_message_append(m, "{sv}", "Percentage", "s", "80");
        else
            sd_bus_message_append(m, "{sv}", "Percentage", "d", percentage);
        sd_bus_message_append(m, "{sv}", "State", "u", state);
        sd_bus_message_append(m, "{sv}", "WarningLevel", "u", level);
        sd_bus_message_close_container(m);
    };
}

std::string describe(const std::optional<bar::PowerReading>& r) {
    if (!r) return "unreadable";
    return std::string(r->batteryPresent ? "battery " : "none ") + std::to_string(r->percentage) + " state " +
           std::to_string(static_cast<uint32_t>(r->state)) + " level " +
           std::to_string(static_cast<uint32_t>(r->warningLevel)) + (r->onBattery ? " on battery" : " on AC");
}

}  // namespace

TEST(PowerReading, ReadsTheDisplayDevicesPropertiesAsUPowerGivesThem) {
    struct Case {
        const char* behaviour;
        std::function<void(sd_bus_message*)> fill;
        std::string reading;
    };
    const Case cases[] = {
        {"a battery draining at the low level", device(2, true, 12.5, 2, 3), "battery 12.500000 state 2 level 3 on battery"},
        {"a battery charging", device(2, true, 81, 1, 1), "battery 81.000000 state 1 level 1 on AC"},
        {"no battery present", device(2, false, 0, 0, 0), "none 0.000000 state 0 level 0 on AC"},
        {"line power is no battery", device(1, true, 0, 0, 1), "none 0.000000 state 0 level 1 on AC"},
        {"states and levels UPower has not named read as unknown", device(3, true, 50, 99, 42),
         "battery 50.000000 state 0 level 0 on AC"},
        {"a property of another type is passed over", device(2, true, 0, 4, 1, true),
         "battery 0.000000 state 4 level 1 on AC"},
        {"an answer that is no a{sv}", [](sd_bus_message* m) { sd_bus_message_append(m, "s", "no"); }, "unreadable"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(readingFrom(c.fill)), c.reading) << c.behaviour;
}
