/*
 * Tests powerReadingFrom on GetAll answers built with sd-bus. device() fills an a{sv} with a
 * display device's properties, readingFrom() hands the built message to the function, and
 * describe() turns the optional reading into one string per case. The cases fix which device types
 * count as a battery and that unnamed state and level values read as 0. They also fix that a
 * property of the wrong type is passed over and that an answer of another shape reads as nothing.
 */
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <functional>
#include <optional>
#include <string>

#include "bar/power_follower.h"
#include "tests/bus_test_messages.h"

namespace {

std::optional<bar::PowerReading> readingFrom(const BusTestMessages::Fill& fill) {
    BusTestMessages messages;
    return bar::powerReadingFrom(messages.withBody(fill).get());
}

// GetAll's a{sv} with the display device's properties; `percentage` as a string when asked.
BusTestMessages::Fill device(uint32_t type, bool present, double percentage, uint32_t state, uint32_t level,
                             bool percentageAsText = false) {
    // Captured by value because the fill runs after device() has returned; NativePath is sent as
    // an empty string in every case.
    return [=](sd_bus_message* m) {
        sd_bus_message_open_container(m, 'a', "{sv}");
        sd_bus_message_append(m, "{sv}", "NativePath", "s", "");
        sd_bus_message_append(m, "{sv}", "Type", "u", type);
        sd_bus_message_append(m, "{sv}", "IsPresent", "b", present);
        // As an "s" variant the percentage is expected to be passed over, so the reading shows 0.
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
        BusTestMessages::Fill fill;
        std::string reading;
    };
    // The battery's state and warning level are expected to be passed through as numbers. "on
    // battery" is expected only for the draining state 2 with a battery present.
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
