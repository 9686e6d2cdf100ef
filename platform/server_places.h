// Where a client library will look for its server, so that a program whose server is away can
// wait at every one of those places: the Unix socket paths a folder watch can follow, the
// numeric TCP addresses a slow timer can knock at, and whether the library may also try
// somewhere else no watch can follow (a host name, an abstract socket, a command to run), which
// only the library itself can try on the slow timer.
//
// Each reader mirrors its library's own rules; the pure parts take the text they read, so
// that tables of cases can test them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A numeric TCP address where a server may listen.
struct NetworkAddress {
    std::string host;  // an IPv4 or IPv6 address, without brackets
    uint16_t port = 0;
    bool operator==(const NetworkAddress&) const = default;
};

struct ServerPlaces {
    std::vector<std::string> socketPaths;
    bool elsewhere = false;  // somewhere only the library can try: a host name, an abstract socket, ...
    std::vector<NetworkAddress> networkAddresses;  // numeric TCP addresses, which can be knocked at

    bool operator==(const ServerPlaces&) const = default;
    void add(const ServerPlaces& other);
};

// --- D-Bus (sd-bus): addresses separated by ';', each "transport:key=value,...", values
// percent-escaped. "unix:path=P" is a socket path; "unix:runtime=yes" is
// $XDG_RUNTIME_DIR/bus (`runtimeDirectory`); everything else (abstract sockets, tcp, unixexec,
// ...) is elsewhere.
ServerPlaces busServerPlaces(std::string_view addresses, const std::optional<std::string>& runtimeDirectory);

// The system bus as sd-bus finds it: DBUS_SYSTEM_BUS_ADDRESS, else its well-known socket.
std::string systemBusAddress();
ServerPlaces systemBusPlaces();

// --- The sound server (libpulse).
// A server list: entries separated by white space, each "unix:PATH", an absolute PATH, or a
// network address ("tcp:HOST:PORT", "tcp6:[HOST]:PORT", "HOST", ...; port 4713 unless named),
// any of them optionally prefixed by "{MACHINE-ID}". A HOST that is a name is elsewhere.
ServerPlaces pulseServerListPlaces(std::string_view list);

// What a client configuration file says about where the server is. Later lines win.
struct PulseClientConf {
    std::optional<std::string> defaultServer;
    bool autoConnectLocalhost = false;
    bool autoConnectDisplay = false;
    // A file includes itself, directly or through others. libpulse follows such ".include"
    // lines without end, until its process's stack overflows; read here, each file is read once.
    bool includesItself = false;
};
// Reads one file's lines into `conf`; `include` is called with the path of each ".include"
// line, as written.
void readPulseClientConf(std::string_view text, PulseClientConf& conf,
                         const std::function<void(const std::string&)>& include);

// The client configuration libpulse reads: PULSE_CLIENTCONFIG, else ~/.pulse/client.conf,
// else ~/.config/pulse/client.conf, else /etc/pulse/client.conf, with its ".d" folder, each
// file read at most once, ".include" lines followed at most 8 deep.
PulseClientConf pulseClientConf();

// Every place libpulse tries when the program names no server: PULSE_SERVER, else
// default-server of the client configuration (PULSE_CLIENTCONFIG, else ~/.pulse/client.conf,
// else ~/.config/pulse/client.conf, else /etc/pulse/client.conf, with its ".d" folder); with
// no server named, the per-user socket (PULSE_RUNTIME_PATH, else XDG_RUNTIME_DIR/pulse, else
// the legacy runtime link in the home folder), the system-wide socket, and the network
// addresses the configuration asks for.
ServerPlaces pulseServerPlaces();

}  // namespace platform
