/*
 * Decides whether a property change from UPower concerns the power sources. It matches the
 * property name against one fixed name for the service's own interface and against a fixed list
 * for its devices.
 */
#include "platform/upower_properties.h"

#include <algorithm>
#include <array>

namespace platform {

namespace {

constexpr std::array<std::string_view, 10> kDeviceProperties = {
    "Online", "State", "Percentage", "TimeToEmpty", "TimeToFull",
    "IsPresent", "Type", "PowerSupply", "WarningLevel", "BatteryLevel"};

}  // namespace

bool describesPowerSources(std::string_view interface, std::string_view property) {
    if (interface == kUPowerName) return property == "OnBattery";
    if (interface == kUPowerDeviceInterface)
        return std::find(kDeviceProperties.begin(), kDeviceProperties.end(), property) != kDeviceProperties.end();
    return false;
}

}  // namespace platform
