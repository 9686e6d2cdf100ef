// Where a sound server's sink sends its sound, in the audio objects' terms (audio_objects.h):
// how the device is attached (its transport) and what plays it (its data source).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::audio {

struct SinkPlace {
    std::optional<uint32_t> transport;   // a kTransport code, or nothing
    std::optional<uint32_t> dataSource;  // a kSource code, or nothing
    bool operator==(const SinkPlace&) const = default;
};

// From the sink's active port type, in libpulse's numbering (0, unknown, for a sink without
// ports), and its device.form_factor and device.bus properties ("" when unset). The port, which
// follows what is plugged in, speaks before the form factor; HDMI is a port of a card on any bus.
SinkPlace sinkPlace(uint32_t activePortType, std::string_view formFactor, std::string_view bus);

}  // namespace platform::audio
