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

// What the client configuration says, read as libpulse reads it.
struct PulseClientConf {
    std::optional<std::string> defaultServer;
    std::optional<std::string> cookieFile;
    bool autoConnectLocalhost = false;
    bool autoConnectDisplay = false;
    // Every setting libpulse applies, in its order, one "key=value" line each: each file's
    // lines with an ".include" line replaced by the lines of the file it names, and none after a
    // line libpulse refuses (which ends its reading of that file and of every file including it).
    std::string settings;
    // False when the reading was cut short, the included file left out: a file includes itself,
    // directly or through others (libpulse follows that without end, until its process's stack
    // overflows); ".include" lines nest more than 8 deep or reach more than 64 files in all
    // (beyond which no cycle is looked for); or a file libpulse would read cannot be read here.
    bool readToItsEnd = true;
};
// Reads one file's lines into `conf`, each as libpulse does, up to a line libpulse refuses;
// false when there was one. `include` is called with the path of each ".include" line, as
// written, and says whether libpulse would go on after that line.
bool readPulseClientConf(std::string_view text, PulseClientConf& conf,
                         const std::function<bool(const std::string&)>& include);

// The client configuration libpulse reads: PULSE_CLIENTCONFIG, else ~/.pulse/client.conf,
// else ~/.config/pulse/client.conf, else /etc/pulse/client.conf, then each file of its ".d"
// folder; ".include" lines followed as far as the bounds above.
PulseClientConf pulseClientConf();

// Keeps libpulse, in this process, from a client configuration that pulseClientConf could not
// read to its end: PULSE_CLIENTCONFIG then names a copy of its settings in memory, as
// /proc/self/fd/N (kept open for libpulse's every connection, closed on exec). Where no such copy
// can be made, the library reads no configuration, and is given its server and cookie file in
// PULSE_SERVER and PULSE_COOKIE (unless set already). Call before libpulse runs, while the
// process has one thread.
void guardPulseClientConf();

// Every place libpulse tries when the program names no server: PULSE_SERVER, else
// default-server of the client configuration (PULSE_CLIENTCONFIG, else ~/.pulse/client.conf,
// else ~/.config/pulse/client.conf, else /etc/pulse/client.conf, with its ".d" folder); with
// no server named, the per-user socket (PULSE_RUNTIME_PATH, else XDG_RUNTIME_DIR/pulse, else
// the legacy runtime link in the home folder), the system-wide socket, and the network
// addresses the configuration asks for.
ServerPlaces pulseServerPlaces();

}  // namespace platform
