#include "platform/server_places.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "eventloop/owned_fd.h"
#include "platform/files.h"

namespace platform {

namespace {

constexpr const char* kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";
// Where this system's libpulse looks for a system-wide server.
constexpr const char* kPulseSystemSocket = "/var/run/pulse/native";
constexpr uint16_t kPulseDefaultPort = 4713;
// Bounds on ".include" lines: how deep they nest, and how many files are read in all (a file
// included twice counts twice). A file that includes itself, or two that include each other, end
// at once; past a bound nothing is known, and the reading is cut there as at a cycle.
constexpr int kMostIncludes = 8;
constexpr int kMostConfFiles = 64;
// libpulse reads a configuration file in pieces of at most this many bytes, each ending at the
// first line feed, and takes each piece for a line.
constexpr size_t kPulseLinePiece = 4095;

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// %XX escapes of a D-Bus address value; nothing when one is malformed.
std::optional<std::string> unescaped(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        if (i + 2 >= value.size()) return std::nullopt;
        const std::string hex(value.substr(i + 1, 2));
        if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
    }
    return out;
}

// The places of one D-Bus address: "unix:path=..." or "unix:runtime=yes" is a socket path,
// anything else elsewhere.
ServerPlaces busAddressPlaces(std::string_view address, const std::optional<std::string>& runtimeDirectory) {
    ServerPlaces places;
    const size_t colon = address.find(':');
    if (colon == std::string_view::npos) return places;  // not an address: the library skips it too
    if (address.substr(0, colon) != "unix") {
        places.elsewhere = true;
        return places;
    }
    std::string_view rest = address.substr(colon + 1);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = pair.substr(0, equals);
        const std::optional<std::string> value = unescaped(pair.substr(equals + 1));
        if (!value) continue;
        if (key == "path" && !value->empty() && (*value)[0] == '/') {
            places.socketPaths.push_back(*value);
            return places;
        }
        if (key == "runtime" && *value == "yes" && runtimeDirectory && !runtimeDirectory->empty() &&
            (*runtimeDirectory)[0] == '/') {
            places.socketPaths.push_back(*runtimeDirectory + "/bus");
            return places;
        }
    }
    places.elsewhere = true;  // an abstract socket, or a kind no watch can follow
    return places;
}

std::optional<std::string> fileText(const std::string& path) { return readWholeFile(path); }

// The words of `text`, split at white space.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> found;
    size_t start = 0;
    while ((start = text.find_first_not_of(" \t\r\n", start)) != std::string_view::npos) {
        const size_t end = text.find_first_of(" \t\r\n", start);
        found.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return found;
}

// White space as libpulse strips it from a line's start, and from both ends of a key, a value
// or an included path.
constexpr const char* kPulseLineStart = " \t\n";
constexpr const char* kPulseSpace = "\n\r \t";

std::string_view pulseStripped(std::string_view text) {
    const size_t first = text.find_first_not_of(kPulseSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kPulseSpace) - first + 1);
}

// A Boolean as libpulse reads one: "1", "y", "t", "yes", "true", "on" and their opposites in any
// case, else the locale's yes and no, which in the C locale these programs run in are any word
// that starts with y or n. Nothing for other words.
std::optional<bool> pulseBoolean(std::string value) {
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* yes : {"1", "y", "t", "yes", "true", "on"})
        if (value == yes) return true;
    for (const char* no : {"0", "n", "f", "no", "false", "off"})
        if (value == no) return false;
    if (!value.empty() && (value[0] == 'y' || value[0] == 'n')) return value[0] == 'y';
    return std::nullopt;
}

// Whether libpulse reads `value` as a size: a decimal number (leading zeros skipped) or "0x" and
// a hexadecimal one, below 2^32, nothing before or after it.
bool isPulseSize(const std::string& value) {
    if (value.empty() || value[0] == '+' || value[0] == '-' || std::isspace(static_cast<unsigned char>(value[0])))
        return false;
    size_t start = 0;
    if (value.rfind("0x", 0) != 0)
        while (value[start] == '0' && start + 1 < value.size()) ++start;
    const char* digits = value.c_str() + start;
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(digits, &end, 0);
    return end != digits && *end == '\0' && errno == 0 && number <= UINT32_MAX;
}

enum class PulseSettingKind { text, boolean, size };

// Every setting of a client configuration; libpulse refuses any other key.
constexpr std::pair<const char*, PulseSettingKind> kPulseClientSettings[] = {
    {"daemon-binary", PulseSettingKind::text},          {"extra-arguments", PulseSettingKind::text},
    {"default-sink", PulseSettingKind::text},           {"default-source", PulseSettingKind::text},
    {"default-server", PulseSettingKind::text},         {"default-dbus-server", PulseSettingKind::text},
    {"autospawn", PulseSettingKind::boolean},           {"cookie-file", PulseSettingKind::text},
    {"disable-shm", PulseSettingKind::boolean},         {"enable-shm", PulseSettingKind::boolean},
    {"enable-memfd", PulseSettingKind::boolean},        {"shm-size-bytes", PulseSettingKind::size},
    {"auto-connect-localhost", PulseSettingKind::boolean}, {"auto-connect-display", PulseSettingKind::boolean},
};

// Applies one "key = value" line to `conf`; false when libpulse refuses it.
bool applyPulseSetting(const std::string& key, const std::string& value, PulseClientConf& conf) {
    const auto* setting = std::find_if(std::begin(kPulseClientSettings), std::end(kPulseClientSettings),
                                       [&](const auto& known) { return key == known.first; });
    if (setting == std::end(kPulseClientSettings)) return false;
    const std::optional<bool> yes = setting->second == PulseSettingKind::boolean ? pulseBoolean(value) : std::nullopt;
    if (setting->second == PulseSettingKind::boolean && !yes) return false;
    if (setting->second == PulseSettingKind::size && !isPulseSize(value)) return false;
    // An empty text is no value at all.
    const std::optional<std::string> text = value.empty() ? std::nullopt : std::optional<std::string>(value);
    if (key == "default-server") conf.defaultServer = text;
    if (key == "cookie-file") conf.cookieFile = text;
    if (key == "auto-connect-localhost") conf.autoConnectLocalhost = *yes;
    if (key == "auto-connect-display") conf.autoConnectDisplay = *yes;
    // No longer than the line it came from, so that libpulse reads it back as one piece.
    conf.settings += key + "=" + value + "\n";
    return true;
}

// The file an ".include" line in the file `includer` names: a relative path is taken from the
// folder of the includer's name as that was written.
std::string includedPath(const std::string& includer, const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    const size_t slash = includer.rfind('/');
    return slash == std::string::npos ? path : includer.substr(0, slash) + "/" + path;
}

// Follows the files of a client configuration as libpulse does, into one PulseClientConf. Files
// are known by what they are rather than by the name they were reached through.
class ConfWalk {
public:
    explicit ConfWalk(PulseClientConf& conf) : conf_(conf) {}

    // Reads the file at `path`, `depth` ".include" lines below the top; false when libpulse
    // would stop reading the files that include it.
    bool read(const std::string& path, int depth) {
        struct stat status;
        if (stat(path.c_str(), &status) != 0) return errno == ENOENT;  // only a missing file is passed over
        if (S_ISDIR(status.st_mode) || faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) return false;
        const Identity identity{status.st_dev, status.st_ino};
        const bool cycle = std::find(including_.begin(), including_.end(), identity) != including_.end();
        std::optional<std::string> text;
        if (!cycle && depth <= kMostIncludes && filesRead_ < kMostConfFiles) {
            ++filesRead_;
            text = readWholeFile(path);
        }
        if (!text) {  // a cycle, a bound reached, or a file read here as no regular file
            conf_.readToItsEnd = false;
            return true;
        }
        including_.push_back(identity);
        const bool whole = readPulseClientConf(*text, conf_, [&](const std::string& included) {
            return read(includedPath(path, included), depth + 1);
        });
        including_.pop_back();
        return whole;
    }

private:
    using Identity = std::pair<dev_t, ino_t>;
    PulseClientConf& conf_;
    std::vector<Identity> including_;
    int filesRead_ = 0;
};

// A copy of `text` in memory, named by the path /proc/self/fd/N, which opens it anew from its
// start (by path, so the descriptor's close-on-exec does not stand in the way). The descriptor
// stays open for the process's life. Nothing when no copy can be made or opened by that path.
std::optional<std::string> fileInMemory(const std::string& text) {
    eventloop::OwnedFd fd(memfd_create("client.conf", MFD_CLOEXEC));
    if (!fd) return std::nullopt;
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    if (written != text.size() || readWholeFile(path) != text) return std::nullopt;
    (void)fd.release();  // the process's for good: the path names it
    return path;
}

// Files named *.conf in `folder`, in name order.
std::vector<std::string> confFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return files;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) files.push_back(folder + "/" + name);
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<std::string> homeFolder() {
    if (auto home = environment("HOME")) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return std::string(entry->pw_dir);
    return std::nullopt;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The client configuration file libpulse reads, or nothing.
std::optional<std::string> pulseClientConfPath() {
    if (auto path = environment("PULSE_CLIENTCONFIG")) return path;
    if (auto folder = environment("PULSE_CONFIG_PATH")) {
        if (exists(*folder + "/client.conf")) return *folder + "/client.conf";
    } else if (auto home = homeFolder()) {
        for (const char* local : {"/.pulse/client.conf", "/.config/pulse/client.conf"})
            if (exists(*home + local)) return *home + local;
    }
    return std::string("/etc/pulse/client.conf");
}


std::string machineId() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
        if (auto text = fileText(path); text && !trimmed(*text).empty()) return std::string(trimmed(*text));
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

// The per-user server's socket, where libpulse puts its runtime folder.
std::optional<std::string> pulseUserSocket() {
    if (auto runtime = environment("PULSE_RUNTIME_PATH")) return *runtime + "/native";
    if (auto runtime = environment("XDG_RUNTIME_DIR")) return *runtime + "/pulse/native";
    // No runtime folder: a link in the home folder that points to a folder in /tmp.
    const std::optional<std::string> home = homeFolder();
    if (!home) return std::nullopt;
    std::string pulseHome = *home + "/.pulse";
    if (!exists(pulseHome)) {
        const std::optional<std::string> config = environment("XDG_CONFIG_HOME");
        pulseHome = config && !config->empty() ? *config + "/pulse" : *home + "/.config/pulse";
    }
    return pulseHome + "/" + machineId() + "-runtime/native";
}

// A network entry of a server list as libpulse parses it ("tcp:", "tcp4:" or "tcp6:", then
// HOST, HOST:PORT, [HOST] or [HOST]:PORT), when its host is a numeric address.
std::optional<NetworkAddress> numericPulseAddress(std::string_view entry) {
    for (std::string_view prefix : {"tcp:", "tcp4:", "tcp6:"})
        if (entry.substr(0, prefix.size()) == prefix) entry.remove_prefix(prefix.size());
    std::string_view host = entry, port;
    if (!entry.empty() && entry[0] == '[') {
        const size_t close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = entry.substr(1, close - 1);
        const std::string_view rest = entry.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
    } else if (const size_t colon = entry.rfind(':'); colon != std::string_view::npos) {
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
    }
    NetworkAddress address{std::string(host), kPulseDefaultPort};
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        const int number = std::stoi(std::string(port));
        if (number > 65535) return std::nullopt;
        if (number > 0) address.port = static_cast<uint16_t>(number);
    }
    unsigned char bytes[sizeof(in6_addr)];
    if (inet_pton(AF_INET, address.host.c_str(), bytes) != 1 && inet_pton(AF_INET6, address.host.c_str(), bytes) != 1)
        return std::nullopt;
    return address;
}

}  // namespace

PulseClientConf pulseClientConf() {
    PulseClientConf conf;
    const std::optional<std::string> path = pulseClientConfPath();
    // libpulse reads the ".d" folder only beside a file it could open.
    if (!path || faccessat(AT_FDCWD, path->c_str(), R_OK, AT_EACCESS) != 0) return conf;
    ConfWalk walk(conf);
    walk.read(*path, 0);
    for (const std::string& file : confFilesIn(*path + ".d")) walk.read(file, 0);
    return conf;
}

void guardPulseClientConf() {
    const PulseClientConf conf = pulseClientConf();
    if (conf.readToItsEnd) return;
    if (const std::optional<std::string> copy = fileInMemory(conf.settings)) {
        setenv("PULSE_CLIENTCONFIG", copy->c_str(), 1);
        return;
    }
    if (conf.defaultServer) setenv("PULSE_SERVER", conf.defaultServer->c_str(), 0);
    if (conf.cookieFile) setenv("PULSE_COOKIE", conf.cookieFile->c_str(), 0);
    setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
}

void ServerPlaces::add(const ServerPlaces& other) {
    for (const std::string& path : other.socketPaths)
        if (std::find(socketPaths.begin(), socketPaths.end(), path) == socketPaths.end()) socketPaths.push_back(path);
    elsewhere = elsewhere || other.elsewhere;
    for (const NetworkAddress& address : other.networkAddresses)
        if (std::find(networkAddresses.begin(), networkAddresses.end(), address) == networkAddresses.end())
            networkAddresses.push_back(address);
}

ServerPlaces busServerPlaces(std::string_view addresses, const std::optional<std::string>& runtimeDirectory) {
    ServerPlaces places;
    while (!addresses.empty()) {
        const size_t semicolon = addresses.find(';');
        places.add(busAddressPlaces(addresses.substr(0, semicolon), runtimeDirectory));
        addresses = semicolon == std::string_view::npos ? std::string_view() : addresses.substr(semicolon + 1);
    }
    return places;
}

std::string systemBusAddress() {
    std::optional<std::string> address = environment("DBUS_SYSTEM_BUS_ADDRESS");
    return address && !address->empty() ? *address : kSystemBusAddress;
}

ServerPlaces systemBusPlaces() { return busServerPlaces(systemBusAddress(), environment("XDG_RUNTIME_DIR")); }

ServerPlaces pulseServerListPlaces(std::string_view list) {
    ServerPlaces places;
    for (std::string entry : words(list)) {
        if (entry[0] == '{') {  // only for the machine it names; waiting there too costs nothing
            const size_t close = entry.find('}');
            if (close == std::string::npos) continue;
            entry.erase(0, close + 1);
        }
        const bool unixSocket = entry.rfind("unix:", 0) == 0;
        if (unixSocket) entry.erase(0, 5);
        if (!entry.empty() && entry[0] == '/')
            places.add({{entry}, false, {}});
        else if (auto address = unixSocket ? std::nullopt : numericPulseAddress(entry))
            places.add({{}, false, {*address}});
        else if (!entry.empty())
            places.elsewhere = true;
    }
    return places;
}

bool readPulseClientConf(std::string_view text, PulseClientConf& conf,
                         const std::function<bool(const std::string&)>& include) {
    while (!text.empty()) {
        size_t length = std::min(text.size(), kPulseLinePiece);
        if (const size_t newline = text.substr(0, length).find('\n'); newline != std::string_view::npos)
            length = newline + 1;
        std::string_view line = text.substr(0, length);
        text.remove_prefix(length);
        line = line.substr(0, line.find('\0'));
        line.remove_prefix(std::min(line.find_first_not_of(kPulseLineStart), line.size()));
        line = line.substr(0, line.find_first_of("#;\n"));
        if (line.empty()) continue;
        if (line.rfind(".include ", 0) == 0) {
            if (!include(std::string(pulseStripped(line.substr(9))))) return false;
            continue;
        }
        if (line[0] == '[') {  // a section: none has a meaning here, and "Properties" is refused
            if (line.back() != ']' || line == "[Properties]") return false;
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos ||
            !applyPulseSetting(std::string(pulseStripped(line.substr(0, equals))),
                               std::string(pulseStripped(line.substr(equals + 1))), conf))
            return false;
    }
    return true;
}

ServerPlaces pulseServerPlaces() {
    if (auto server = environment("PULSE_SERVER")) return pulseServerListPlaces(*server);
    const PulseClientConf conf = pulseClientConf();
    if (conf.defaultServer) return pulseServerListPlaces(*conf.defaultServer);
    ServerPlaces places;
    if (auto user = pulseUserSocket()) places.add({{*user}, false, {}});
    places.add({{kPulseSystemSocket}, false, {}});
    if (conf.autoConnectLocalhost) places.add({{}, false, {{"::1", kPulseDefaultPort}, {"127.0.0.1", kPulseDefaultPort}}});
    if (conf.autoConnectDisplay) {
        const std::optional<std::string> display = environment("DISPLAY");
        if (display && !display->empty() && (*display)[0] != ':') places.elsewhere = true;
    }
    return places;
}

}  // namespace platform
