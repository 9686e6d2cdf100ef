/*
 * Checks which property changes platform::describesPowerSources counts, by running a table of
 * interface, property and expected answer through it row by row.
 */
#include "platform/upower_properties.h"

#include <gtest/gtest.h>

TEST(UPowerProperties, OnlyPropertiesThatDescribeThePowerSourcesCount) {
    struct Case {
        const char* interface;
        const char* property;
        bool counts;
    };
    // On the daemon's own interface, OnBattery is the only one of the three listed that counts. On
    // the device interface, the battery and supply properties count, but rate, voltage,
    // temperature and update time do not. The match is case-sensitive, as lowercase "percentage"
    // shows. The same name on another interface, such as the keyboard backlight, does not count.
    const Case cases[] = {
        {"org.freedesktop.UPower", "OnBattery", true},
        {"org.freedesktop.UPower", "LidIsClosed", false},
        {"org.freedesktop.UPower", "DaemonVersion", false},
        {"org.freedesktop.UPower.Device", "Percentage", true},
        {"org.freedesktop.UPower.Device", "State", true},
        {"org.freedesktop.UPower.Device", "Online", true},
        {"org.freedesktop.UPower.Device", "TimeToEmpty", true},
        {"org.freedesktop.UPower.Device", "TimeToFull", true},
        {"org.freedesktop.UPower.Device", "IsPresent", true},
        {"org.freedesktop.UPower.Device", "Type", true},
        {"org.freedesktop.UPower.Device", "PowerSupply", true},
        {"org.freedesktop.UPower.Device", "WarningLevel", true},
        {"org.freedesktop.UPower.Device", "BatteryLevel", true},
        {"org.freedesktop.UPower.Device", "EnergyRate", false},
        {"org.freedesktop.UPower.Device", "Voltage", false},
        {"org.freedesktop.UPower.Device", "Temperature", false},
        {"org.freedesktop.UPower.Device", "UpdateTime", false},
        {"org.freedesktop.UPower.Device", "percentage", false},
        {"org.freedesktop.UPower.KbdBacklight", "Percentage", false},
        {"org.example.Other", "OnBattery", false},
    };
    // The interface and property go into the failure message, so a mismatch names its row.
    for (const Case& c : cases) EXPECT_EQ(platform::describesPowerSources(c.interface, c.property), c.counts)
        << c.interface << " " << c.property;
}
