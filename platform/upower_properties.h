// Which UPower properties describe the power sources, kept apart from the bus work so that
// the decision can be tested on its own.
#pragma once

#include <string_view>

namespace platform {

// UPower's well-known name on the system bus (also the interface of its main object), that
// object, and the interface of its devices.
constexpr const char* kUPowerName = "org.freedesktop.UPower";
constexpr const char* kUPowerPath = "/org/freedesktop/UPower";
constexpr const char* kUPowerDeviceInterface = "org.freedesktop.UPower.Device";

// True when a change of `property` on `interface` is a change of the power sources: OnBattery
// of the service; online, state, charge, time to empty or full, presence, type, power supply,
// warning or battery level of a device.
bool describesPowerSources(std::string_view interface, std::string_view property);

}  // namespace platform
