/*
 * Maps a sound server's sink to a SinkPlace from its active port type, form factor and bus. The
 * transport comes from the first of these checks that matches: Bluetooth (by bus or port), an HDMI
 * port, a USB bus, then a PCI bus; if none matches, it stays empty. The data source comes from the
 * port type and falls back to the form factor only when the port names none.
 */
#include "platform/audio_pulse_place.h"

#include <pulse/def.h>

#include "platform/audio_objects.h"

namespace platform::audio {

namespace {

// Worn port types map to headphones and loudspeaker-like ones to speaker. Any other type,
// including 0 for a sink without ports, gives nothing, so the caller tries the form factor.
std::optional<uint32_t> sourceOfPort(uint32_t type) {
    switch (type) {
    case PA_DEVICE_PORT_TYPE_HEADPHONES:
    case PA_DEVICE_PORT_TYPE_HEADSET:
    case PA_DEVICE_PORT_TYPE_HANDSFREE: return kSourceHeadphones;
    case PA_DEVICE_PORT_TYPE_SPEAKER:
    case PA_DEVICE_PORT_TYPE_PORTABLE:
    case PA_DEVICE_PORT_TYPE_CAR:
    case PA_DEVICE_PORT_TYPE_HIFI: return kSourceSpeaker;
    default: return std::nullopt;
    }
}

// The form factors libpulse names (PA_PROP_DEVICE_FORM_FACTOR) for what sound comes out of.
std::optional<uint32_t> sourceOfFormFactor(std::string_view formFactor) {
    if (formFactor == "headphone" || formFactor == "headset" || formFactor == "hands-free") return kSourceHeadphones;
    if (formFactor == "speaker" || formFactor == "portable" || formFactor == "car" || formFactor == "hifi")
        return kSourceSpeaker;
    return std::nullopt;
}

}  // namespace

SinkPlace sinkPlace(uint32_t activePortType, std::string_view formFactor, std::string_view bus) {
    SinkPlace place;
    // Bluetooth is tested first, so a Bluetooth bus wins over any port. HDMI is tested before the
    // bus, so an HDMI port on bus "usb" gives kTransportHdmi.
    if (bus == "bluetooth" || activePortType == PA_DEVICE_PORT_TYPE_BLUETOOTH)
        place.transport = kTransportBluetooth;
    else if (activePortType == PA_DEVICE_PORT_TYPE_HDMI)
        place.transport = kTransportHdmi;
    else if (bus == "usb")
        place.transport = kTransportUsb;
    else if (bus == "pci")
        place.transport = kTransportPci;
    place.dataSource = sourceOfPort(activePortType);
    // Example: a sink with port type 0 and form factor "speaker" gets kSourceSpeaker here, while a
    // headphone port beats a "speaker" form factor.
    if (!place.dataSource) place.dataSource = sourceOfFormFactor(formFactor);
    return place;
}

}  // namespace platform::audio
