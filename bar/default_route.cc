/*
 * Picks the default route to show from a NetworkPath, names and classifies its interface, and
 * formats one of the interface's addresses. defaultRoute ranks the routes and then calls
 * interfaceKind with the WirelessTest's answer. By default that answer comes from wirelessMarkedIn
 * probing sysfs through sysfsValue. addressText prints IPv4 and IPv6 by hand with the append
 * helpers.
 */
#include "bar/default_route.h"

#include <fcntl.h>
#include <linux/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <tuple>

namespace bar {

namespace {

// The three-digit buffer fits the byte values appendDotted passes (0 to 255). Digits are collected
// least significant first and written in reverse, so 192 is stored as 2, 9, 1 and written "192";
// the do loop makes 0 print as "0".
void appendDecimal(std::string& text, unsigned value) {
    char digits[3];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (count) text += digits[--count];
}

// Reads exactly four bytes, which is why an IPv6 address's IPv4 tail is passed as bytes + 12.
void appendDotted(std::string& text, const uint8_t* bytes) {
    for (int i = 0; i < 4; ++i) {
        if (i) text += '.';
        appendDecimal(text, bytes[i]);
    }
}

// Writes a 16-bit group in lowercase hex without leading zeros; shift 0 always writes its digit,
// so a zero group prints "0". For 0xdb8 the top nibble is skipped and "db8" follows.
void appendHex(std::string& text, unsigned group) {
    static constexpr char kHex[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (group >> shift) & 15;
        if (digit || started || shift == 0) {
            text += kHex[digit];
            started = true;
        }
    }
}

// Link kinds of tunnels whose hardware type is Ethernet (or may be: tun's tap mode).
constexpr std::array<std::string_view, 15> kTunnelKinds = {
    "tun", "wireguard", "ipip", "sit", "gre", "gretap", "ip6gre", "ip6gretap", "ip6tnl", "vti", "vti6",
    "xfrm", "vxlan", "geneve", "bareudp"};

// Hardware types that mark a tunnel whatever kind name the link carries.
constexpr std::array<uint16_t, 6> kTunnelTypes = {ARPHRD_NONE, ARPHRD_TUNNEL, ARPHRD_TUNNEL6, ARPHRD_SIT,
                                                  ARPHRD_IPGRE, ARPHRD_IP6GRE};

// A small file of sysfs, its last line feed left off; "" when it cannot be read.
std::string sysfsValue(int folder, const char* name) {
    const int fd = openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buffer[32];
    // A single read of at most 32 bytes: a longer file is cut, and a failed or empty read yields
    // "".
    const ssize_t length = read(fd, buffer, sizeof buffer);
    close(fd);
    std::string value(buffer, length > 0 ? static_cast<size_t>(length) : 0);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

}  // namespace

bool wirelessMarked(int index, const std::string& name) { return wirelessMarkedIn("/sys/class/net", index, name); }

bool wirelessMarkedIn(const std::string& classNet, int index, const std::string& name) {
    // sysfs shows the devices of the network namespace that mounted it, which need not be this
    // process's: the folder counts only when its device has the interface's index too.
    const int folder = open((classNet + "/" + name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    // phy80211 for the drivers of today's wireless stack, wireless for the older extensions.
    const bool marked = sysfsValue(folder, "ifindex") == std::to_string(index) &&
                        (faccessat(folder, "phy80211", F_OK, 0) == 0 || faccessat(folder, "wireless", F_OK, 0) == 0);
    close(folder);
    return marked;
}

InterfaceKind interfaceKind(const platform::NetworkPath::Link& link, bool wireless) {
    // Tunnels are tested first, so a tunnel with an Ethernet link (tap, vxlan) is never called
    // wired, and the wireless flag matters only for links that are not tunnels.
    if (std::find(kTunnelKinds.begin(), kTunnelKinds.end(), link.kind) != kTunnelKinds.end() ||
        std::find(kTunnelTypes.begin(), kTunnelTypes.end(), link.hardwareType) != kTunnelTypes.end())
        return InterfaceKind::tunnel;
    if (wireless) return InterfaceKind::wireless;
    if (link.hardwareType == ARPHRD_ETHER) return InterfaceKind::wired;
    return InterfaceKind::unknown;
}

std::string addressText(const platform::NetworkPath::Address& address) {
    const uint8_t* bytes = address.bytes.data();
    std::string text;
    // Any family other than AF_INET6 is printed as IPv4 from its first four bytes.
    if (address.family != AF_INET6) {
        appendDotted(text, bytes);
        return text;
    }
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // The first longest run of two or more zero groups becomes "::".
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i]) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && !groups[end]) ++end;
        // Strict > keeps the first of equally long runs, and the >= 2 rule leaves a single zero
        // group as "0"; the groups 1:2:0:0:3:0:0:4 become 1:2::3:0:0:4.
        if (end - i > bestLength && end - i >= 2) bestStart = i, bestLength = end - i;
        i = end;
    }
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            text += "::";
            // Skips the rest of the run; the loop's own increment then lands just past it.
            i += bestLength - 1;
            continue;
        }
        // No colon directly after "::", which already ends with one.
        if (i && i != bestStart + bestLength) text += ':';
        // ::a.b.c.d and ::ffff:a.b.c.d keep their IPv4 part dotted.
        if (i == 6 && bestStart == 0 && (bestLength == 6 || (bestLength == 5 && groups[5] == 0xffff))) {
            appendDotted(text, bytes + 12);
            break;
        }
        appendHex(text, groups[i]);
    }
    return text;
}

std::optional<NetworkRoute> defaultRoute(const platform::NetworkPath& path, WirelessTest wireless) {
    const platform::NetworkPath::DefaultRoute* best = nullptr;
    auto rank = [](const platform::NetworkPath::DefaultRoute& r) {
        // IPv4 ranks before IPv6, then the lower metric; the strict < below keeps the earliest of
        // routes that rank equal.
        return std::make_tuple(r.family == AF_INET ? 0 : 1, r.metric);
    };
    for (const auto& route : path.defaultRoutes)
        if (!route.nextHops.empty() && (!best || rank(route) < rank(*best))) best = &route;
    if (!best) return std::nullopt;
    const int interface = best->nextHops.begin()->interface;
    NetworkRoute shown;
    auto name = path.interfaceNames.find(interface);
    // An interface the path has no name for is shown by its index, for example "3".
    shown.interface = name != path.interfaceNames.end() ? name->second : std::to_string(interface);
    if (auto link = path.interfaceLinks.find(interface); link != path.interfaceLinks.end())
        shown.kind = interfaceKind(link->second, name != path.interfaceNames.end() && wireless(interface, name->second));
    const platform::NetworkPath::Address* other = nullptr;
    for (const auto& address : path.addresses) {
        if (address.interface != interface) continue;
        // The first address of the route's family wins at once; otherwise the first address of
        // another family is kept as the fallback.
        if (address.family == best->family) {
            shown.address = addressText(address);
            return shown;
        }
        if (!other) other = &address;
    }
    // With no address on the interface, the address stays "".
    if (other) shown.address = addressText(*other);
    return shown;
}

}  // namespace bar
