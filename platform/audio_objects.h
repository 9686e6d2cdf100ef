// Audio objects and their properties: the system object names the default output device,
// and each device has volume and mute properties, a name, and what it says of where its sound
// goes (how it is attached, and its data source), all of which can be read and listened to.
//
// Listener procedures are called from the backend's own work (the sound-server backend: on
// the main loop), never from within a call into this interface, after the property's new
// value can be read. A registration stands until it is removed.
//
// Two backends stand behind this header, chosen at link time: the sound server through
// libpulse (audio_pulse.cc) and an in-memory one for unit tests (audio_memory.cc).
#pragma once

#include <cstdint>

#include "eventloop/eventloop.h"

namespace platform::audio {

using ObjectId = uint32_t;
using Status = int32_t;

constexpr ObjectId kNoObject = 0;
constexpr ObjectId kSystemObject = 1;

// Four-character codes, first character in the most significant byte: 'dOut' is 0x644F7574.
constexpr uint32_t fourCharCode(const char (&code)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

constexpr uint32_t kDefaultOutputDevice = fourCharCode("dOut");  // system object: a device id
constexpr uint32_t kSystemPresent = fourCharCode("here");        // system object: 1 while the audio system answers, else 0
constexpr uint32_t kVolumeScalar = fourCharCode("volm");         // device: a 32-bit float, 1.0 is full
constexpr uint32_t kMute = fourCharCode("mute");                 // device: a 32-bit 1 or 0
constexpr uint32_t kObjectName = fourCharCode("lnam");           // device: its name for people, UTF-8
constexpr uint32_t kTransportType = fourCharCode("tran");        // device: how it is attached, a kTransport code
constexpr uint32_t kDataSource = fourCharCode("ssrc");           // device, output scope: a kSource code
constexpr uint32_t kScopeGlobal = fourCharCode("glob");
constexpr uint32_t kScopeOutput = fourCharCode("outp");
constexpr uint32_t kElementMain = 0;

// How a device is attached to the machine. A device the system cannot tell has no transport.
constexpr uint32_t kTransportPci = fourCharCode("pci ");
constexpr uint32_t kTransportUsb = fourCharCode("usb ");
constexpr uint32_t kTransportBluetooth = fourCharCode("blue");
constexpr uint32_t kTransportHdmi = fourCharCode("hdmi");  // HDMI or DisplayPort, to a screen
// Where a device's sound comes out, of those the programs tell apart. A device that says
// nothing of it has no data source.
constexpr uint32_t kSourceSpeaker = fourCharCode("ispk");
constexpr uint32_t kSourceHeadphones = fourCharCode("hdpn");

constexpr Status kStatusOk = 0;
constexpr Status kStatusUnknownProperty = static_cast<Status>(fourCharCode("who?"));
constexpr Status kStatusBadObject = static_cast<Status>(fourCharCode("!obj"));
constexpr Status kStatusBadSize = static_cast<Status>(fourCharCode("!siz"));

struct PropertyAddress {
    uint32_t selector;
    uint32_t scope;
    uint32_t element;
    friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

constexpr PropertyAddress kObjectNameAddress{kObjectName, kScopeGlobal, kElementMain};
constexpr PropertyAddress kTransportTypeAddress{kTransportType, kScopeGlobal, kElementMain};
constexpr PropertyAddress kDataSourceAddress{kDataSource, kScopeOutput, kElementMain};

// Where the system object names the default output device.
constexpr PropertyAddress kDefaultOutputDeviceAddress{kDefaultOutputDevice, kScopeGlobal, kElementMain};
// Whether the audio system is there at all (the sound server connected, its state loaded).
// Its listeners hear of it after the default device's listeners, so a reader told that the
// system is back has already heard of the device it now has.
constexpr PropertyAddress kSystemPresentAddress{kSystemPresent, kScopeGlobal, kElementMain};

// Connects to the audio system on the main loop. A program calls it once, on the main thread,
// before it reads or listens to anything; a call into this interface before it connects too.
void connectAudioSystem();
// Runs the main loop until the audio system has answered once, so that a first reading sees
// its state, or until `bound` has passed (a server that accepts and never answers). Returns at
// once when there is nothing to wait for. Before the main loop runs for good.
void awaitFirstAnswer(eventloop::Duration bound);

using ListenerProc = Status (*)(ObjectId object, uint32_t addressCount, const PropertyAddress* addresses,
                                void* clientData);

// Reads a property into `data`, whose room `size` holds: 4 bytes for a number, at least the
// property's size (getPropertyDataSize) for a name. Status 0 means `data` was stored, and `size`
// then holds how many bytes were.
Status getPropertyData(ObjectId object, const PropertyAddress& address, uint32_t* size, void* data);
// The size of the property's value in bytes.
Status getPropertyDataSize(ObjectId object, const PropertyAddress& address, uint32_t* size);
// True when the object has a property at exactly this address.
bool hasProperty(ObjectId object, const PropertyAddress& address);
// Adding a registration that already stands (same object, address, procedure and client data)
// adds nothing.
Status addPropertyListener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* clientData);
Status removePropertyListener(ObjectId object, const PropertyAddress& address, ListenerProc proc,
                              void* clientData);

}  // namespace platform::audio
