#include "bar/default_route.h"

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <tuple>

namespace bar {

namespace {

void appendDecimal(std::string& text, unsigned value) {
    char digits[3];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (count) text += digits[--count];
}

void appendDotted(std::string& text, const uint8_t* bytes) {
    for (int i = 0; i < 4; ++i) {
        if (i) text += '.';
        appendDecimal(text, bytes[i]);
    }
}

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

}  // namespace

std::string addressText(const platform::NetworkPath::Address& address) {
    const uint8_t* bytes = address.bytes.data();
    std::string text;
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
        if (end - i > bestLength && end - i >= 2) bestStart = i, bestLength = end - i;
        i = end;
    }
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            text += "::";
            i += bestLength - 1;
            continue;
        }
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

std::optional<NetworkRoute> defaultRoute(const platform::NetworkPath& path) {
    const platform::NetworkPath::DefaultRoute* best = nullptr;
    auto rank = [](const platform::NetworkPath::DefaultRoute& r) {
        return std::make_tuple(r.family == AF_INET ? 0 : 1, r.metric);
    };
    for (const auto& route : path.defaultRoutes)
        if (!route.nextHops.empty() && (!best || rank(route) < rank(*best))) best = &route;
    if (!best) return std::nullopt;
    const int interface = best->nextHops.begin()->interface;
    NetworkRoute shown;
    auto name = path.interfaceNames.find(interface);
    shown.interface = name != path.interfaceNames.end() ? name->second : std::to_string(interface);
    const platform::NetworkPath::Address* other = nullptr;
    for (const auto& address : path.addresses) {
        if (address.interface != interface) continue;
        if (address.family == best->family) {
            shown.address = addressText(address);
            return shown;
        }
        if (!other) other = &address;
    }
    if (other) shown.address = addressText(*other);
    return shown;
}

}  // namespace bar
