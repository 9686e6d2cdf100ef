/*
 * Table test of sinkPlace. It turns a PulseAudio port type, a form-factor string and a bus string
 * into a SinkPlace of transport and sound source. Each row carries a behaviour text that is
 * printed beside any mismatch.
 */
#include "platform/audio_pulse_place.h"

#include <gtest/gtest.h>
#include <pulse/def.h>

#include <string>
#include <vector>

#include "platform/audio_objects.h"

using namespace platform::audio;

namespace {

// One row: the three inputs as PulseAudio reports them and the SinkPlace expected. An empty brace
// gives the default SinkPlace, which these rows use for a sink that says nothing.
struct PlaceCase {
    const char* behaviour;
    uint32_t portType;
    std::string formFactor;
    std::string bus;
    SinkPlace expected;
};

// The rows show the port type ruling over the form factor (headphones on a card whose form factor
// says speaker; a hands-free port on a Bluetooth speaker), an HDMI port ruling over the bus, and
// the bus or a Bluetooth port alone giving the transport when the other says nothing.
TEST(SinkPlaceTest, ThePortFormFactorAndBusSayWhereTheSoundGoes) {
    const std::vector<PlaceCase> cases = {
        {"a sink without ports or properties says nothing", PA_DEVICE_PORT_TYPE_UNKNOWN, "", "", {}},
        {"a laptop's speaker port on a PCI card", PA_DEVICE_PORT_TYPE_SPEAKER, "internal", "pci",
         {kTransportPci, kSourceSpeaker}},
        {"headphones plugged into the same card: the port, not the form factor, tells",
         PA_DEVICE_PORT_TYPE_HEADPHONES, "speaker", "pci", {kTransportPci, kSourceHeadphones}},
        {"a headset port is headphones", PA_DEVICE_PORT_TYPE_HEADSET, "", "usb", {kTransportUsb, kSourceHeadphones}},
        {"an HDMI port leaves through HDMI whatever the card's bus", PA_DEVICE_PORT_TYPE_HDMI, "", "pci",
         {kTransportHdmi, std::nullopt}},
        {"a USB headset with no port type, by its form factor", PA_DEVICE_PORT_TYPE_ANALOG, "headset", "usb",
         {kTransportUsb, kSourceHeadphones}},
        {"Bluetooth headphones by bus and form factor", PA_DEVICE_PORT_TYPE_UNKNOWN, "headphone", "bluetooth",
         {kTransportBluetooth, kSourceHeadphones}},
        {"a Bluetooth speaker's hands-free port", PA_DEVICE_PORT_TYPE_HANDSFREE, "speaker", "bluetooth",
         {kTransportBluetooth, kSourceHeadphones}},
        {"a Bluetooth port with no bus set", PA_DEVICE_PORT_TYPE_BLUETOOTH, "portable", "",
         {kTransportBluetooth, kSourceSpeaker}},
        {"hi-fi and car speakers are speakers", PA_DEVICE_PORT_TYPE_HIFI, "car", "", {std::nullopt, kSourceSpeaker}},
        {"a line out and a bus nobody names say nothing", PA_DEVICE_PORT_TYPE_LINE, "computer", "isa", {}},
    };
    // EXPECT rather than ASSERT, so every row is checked even after one fails.
    for (const PlaceCase& c : cases)
        EXPECT_EQ(sinkPlace(c.portType, c.formFactor, c.bus), c.expected) << c.behaviour;
}

}  // namespace
