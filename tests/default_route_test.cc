#include "bar/default_route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using platform::NetworkPath;

std::array<uint8_t, 16> bytesOf(const char* text) {
    std::array<uint8_t, 16> bytes{};
    inet_pton(std::strchr(text, ':') ? AF_INET6 : AF_INET, text, bytes.data());
    return bytes;
}

NetworkPath::Address address(int interface, const char* text) {
    const bool v6 = std::strchr(text, ':');
    return {interface, static_cast<uint8_t>(v6 ? AF_INET6 : AF_INET), bytesOf(text), static_cast<uint8_t>(v6 ? 64 : 24)};
}

// "4 m100 2,3": a default route of the family, metric and next hops on those interfaces.
NetworkPath::DefaultRoute route(int family, uint32_t metric, std::vector<int> interfaces) {
    NetworkPath::DefaultRoute r{static_cast<uint8_t>(family == 6 ? AF_INET6 : AF_INET), metric, {}};
    for (int interface : interfaces) r.nextHops.insert({interface, bytesOf(family == 6 ? "2001:db8::ff" : "192.0.2.254")});
    return r;
}

// Interfaces 2 (eth0: 192.0.2.10, 2001:db8::10), 3 (wlan0: 198.51.100.7), 4 (wg0: 2001:db8:1::4 only).
NetworkPath pathWith(std::vector<NetworkPath::DefaultRoute> routes) {
    NetworkPath path;
    path.interfaces = {2, 3, 4};
    path.interfaceNames = {{2, "eth0"}, {3, "wlan0"}, {4, "wg0"}};
    path.addresses = {address(2, "192.0.2.10"), address(2, "2001:db8::10"), address(3, "198.51.100.7"),
                      address(4, "2001:db8:1::4")};
    for (auto& r : routes) path.defaultRoutes.insert(r);
    return path;
}

}  // namespace

TEST(DefaultRoute, ChoosesTheRouteTheSystemPrefersAndAnAddressOnItsInterface) {
    struct Case {
        const char* behaviour;
        NetworkPath path;
        std::optional<std::string> shown;  // "interface address", nothing for no route
    };
    NetworkPath unnamed = pathWith({route(4, 0, {5})});
    unnamed.interfaces.insert(5);
    const Case cases[] = {
        {"no default route", pathWith({}), std::nullopt},
        {"one route", pathWith({route(4, 0, {3})}), "wlan0 198.51.100.7"},
        {"the lowest metric wins", pathWith({route(4, 600, {3}), route(4, 100, {2})}), "eth0 192.0.2.10"},
        {"IPv4 before IPv6, whatever the metrics", pathWith({route(6, 1, {4}), route(4, 900, {3})}),
         "wlan0 198.51.100.7"},
        {"an IPv6 route alone: its interface's IPv6 address", pathWith({route(6, 100, {2})}), "eth0 2001:db8::10"},
        {"multipath: the first next hop", pathWith({route(4, 0, {3, 2})}), "eth0 192.0.2.10"},
        {"an IPv4 route on an interface with only IPv6 addresses", pathWith({route(4, 0, {4})}),
         "wg0 2001:db8:1::4"},
        {"an interface without a name or an address", unnamed, "5 "},
    };
    for (const Case& c : cases) {
        std::optional<bar::NetworkRoute> chosen = bar::defaultRoute(c.path);
        std::optional<std::string> shown;
        if (chosen) shown = chosen->interface + " " + chosen->address;
        EXPECT_EQ(shown, c.shown) << c.behaviour;
    }
}
