/*
 * Checks how the bar chooses a default route and describes it. defaultRoute takes a NetworkPath
 * snapshot of interfaces, names, addresses, links and default routes, picks one route, then gives
 * its interface name, an address and a kind. interfaceKind classifies a link, wirelessMarkedIn
 * looks for a marker in a per-interface folder, and addressText writes addresses. pathWith builds
 * one fixed set of three interfaces, so cases differ only in their routes. addressText is compared
 * with inet_ntop on fixed and pseudo-random addresses.
 */
#include "bar/default_route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <linux/if_arp.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/temp_home.h"

namespace {

using platform::NetworkPath;

// The family follows from whether the text has a colon. An IPv4 address fills only the first four
// bytes and leaves the rest zero.
std::array<uint8_t, 16> bytesOf(const char* text) {
    std::array<uint8_t, 16> bytes{};
    inet_pton(std::strchr(text, ':') ? AF_INET6 : AF_INET, text, bytes.data());
    return bytes;
}

// Prefix lengths are fixed, 64 for IPv6 and 24 for IPv4, since no case here depends on them.
NetworkPath::Address address(int interface, const char* text) {
    const bool v6 = std::strchr(text, ':');
    return {interface, static_cast<uint8_t>(v6 ? AF_INET6 : AF_INET), bytesOf(text), static_cast<uint8_t>(v6 ? 64 : 24)};
}

// "4 m100 2,3": a default route of the family, metric and next hops on those interfaces.
NetworkPath::DefaultRoute route(int family, uint32_t metric, std::vector<int> interfaces) {
    // Family 6 means IPv6 and anything else IPv4. Each listed interface gets a next hop at the
    // same gateway, so route(4, 100, {3, 2}) is one IPv4 route of metric 100 with hops on 3 and 2.
    NetworkPath::DefaultRoute r{static_cast<uint8_t>(family == 6 ? AF_INET6 : AF_INET), metric, {}};
    for (int interface : interfaces) r.nextHops.insert({interface, bytesOf(family == 6 ? "2001:db8::ff" : "192.0.2.254")});
    return r;
}

// Interfaces 2 (eth0: 192.0.2.10, 2001:db8::10), 3 (wlan0: 198.51.100.7), 4 (wg0: 2001:db8:1::4 only).
NetworkPath pathWith(std::vector<NetworkPath::DefaultRoute> routes) {
    // Interface 4 has only an IPv6 address, which the case of an IPv4 route on it relies on.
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
    // Interface 5 is added to the known interfaces without a name or an address, so the route is
    // shown by its index with an empty address: "5 ".
    NetworkPath unnamed = pathWith({route(4, 0, {5})});
    unnamed.interfaces.insert(5);
    // Metrics are compared within a family only, so IPv4 at metric 900 beats IPv6 at metric 1. The
    // multipath case picks eth0 from hops given as {3, 2}, so "first" follows the hop container's
    // order, not the order written here.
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

TEST(InterfaceKind, TheLinkSaysTunnelAndTheWirelessMarkerTellsWirelessFromWired) {
    using bar::InterfaceKind;
    struct Case {
        const char* behaviour;
        NetworkPath::Link link;
        bool wireless;
        InterfaceKind kind;
    } cases[] = {
        {"a network card", {ARPHRD_ETHER, ""}, false, InterfaceKind::wired},
        {"a veth pair's end", {ARPHRD_ETHER, "veth"}, false, InterfaceKind::wired},
        {"a bridge", {ARPHRD_ETHER, "bridge"}, false, InterfaceKind::wired},
        {"a wireless card: Ethernet to the link, marked by the wireless stack", {ARPHRD_ETHER, ""}, true,
         InterfaceKind::wireless},
        {"WireGuard", {ARPHRD_NONE, "wireguard"}, false, InterfaceKind::tunnel},
        {"a tun device", {ARPHRD_NONE, "tun"}, false, InterfaceKind::tunnel},
        {"a tap device, Ethernet by its type", {ARPHRD_ETHER, "tun"}, false, InterfaceKind::tunnel},
        {"VXLAN, Ethernet by its type", {ARPHRD_ETHER, "vxlan"}, false, InterfaceKind::tunnel},
        {"IP in IP", {ARPHRD_TUNNEL, "ipip"}, false, InterfaceKind::tunnel},
        {"GRE, by its type alone", {ARPHRD_IPGRE, ""}, false, InterfaceKind::tunnel},
        {"SIT", {ARPHRD_SIT, "sit"}, false, InterfaceKind::tunnel},
        {"an IPv6 tunnel", {ARPHRD_TUNNEL6, "ip6tnl"}, false, InterfaceKind::tunnel},
        {"PPP is not known", {ARPHRD_PPP, ""}, false, InterfaceKind::unknown},
        {"InfiniBand is not known", {ARPHRD_INFINIBAND, ""}, false, InterfaceKind::unknown},
    };
    // The wireless flag turns only an Ethernet link with no tunnel kind into wireless. A tunnel
    // kind such as "tun" or "vxlan" gives tunnel even on an Ethernet type, GRE gives tunnel by its
    // type alone, and PPP and InfiniBand are unknown.
    for (const Case& c : cases) EXPECT_EQ(bar::interfaceKind(c.link, c.wireless), c.kind) << c.behaviour;
}

TEST(DefaultRoute, TellsTheKindOfTheRoutesInterfaceAskingOnlyOfItWhetherItIsWireless) {
    // Static so that the lambda below can record calls without capturing. It is cleared at the
    // start so each run of the test starts empty.
    static std::vector<std::string> asked;
    asked.clear();
    // Metric 100 on interface 3 beats 600 on interface 2, so wlan0 is the route's interface.
    NetworkPath path = pathWith({route(4, 100, {3}), route(4, 600, {2})});
    path.interfaceLinks = {{2, {ARPHRD_ETHER, ""}}, {3, {ARPHRD_ETHER, ""}}, {4, {ARPHRD_NONE, "wireguard"}}};
    auto wlan0Only = [](int index, const std::string& name) {
        asked.push_back(std::to_string(index) + " " + name);
        return name == "wlan0";
    };
    EXPECT_EQ(bar::defaultRoute(path, wlan0Only)->kind, bar::InterfaceKind::wireless);
    // The wireless check is called once, for the chosen interface only, with its index and name.
    EXPECT_EQ(asked, std::vector<std::string>{"3 wlan0"});
    // With no link known for interface 3, the kind is unknown, even though the check would still
    // answer wireless.
    path.interfaceLinks.erase(3);
    EXPECT_EQ(bar::defaultRoute(path, wlan0Only)->kind, bar::InterfaceKind::unknown) << "no link known";
}

TEST(WirelessMarked, OnlyTheFolderOfTheSameInterfaceWithAWirelessMarkerCounts) {
    TempHome classNet;
    // Each device is a folder holding its index and a newline in ifindex, plus an optional marker
    // subfolder.
    auto device = [&](const std::string& name, const std::string& index, const char* marker) {
        std::filesystem::create_directories(classNet.path() + "/" + name);
        TempHome::write(classNet.path() + "/" + name + "/ifindex", index + "\n");
        if (marker) std::filesystem::create_directories(classNet.path() + "/" + name + "/" + marker);
    };
    device("wlan0", "3", "phy80211");
    device("wlan1", "4", "wireless");
    device("eth0", "2", nullptr);
    EXPECT_TRUE(bar::wirelessMarkedIn(classNet.path(), 3, "wlan0")) << "today's wireless stack";
    EXPECT_TRUE(bar::wirelessMarkedIn(classNet.path(), 4, "wlan1")) << "the older wireless extensions";
    EXPECT_FALSE(bar::wirelessMarkedIn(classNet.path(), 2, "eth0")) << "no marker";
    // The wlan0 folder holds index 3, so asking with index 7 fails: the name alone is not enough,
    // and the index in the folder must match too.
    EXPECT_FALSE(bar::wirelessMarkedIn(classNet.path(), 7, "wlan0")) << "the same name in another namespace";
    EXPECT_FALSE(bar::wirelessMarkedIn(classNet.path(), 5, "wg0")) << "no folder";
}

// Each address as the C library's inet_ntop writes it: a table of the shapes that have a rule of
// their own, then many addresses of few distinct groups, so that runs of zeros of every length
// and place come up.
TEST(AddressText, WritesEveryAddressAsTheCLibraryDoes) {
    // inet_ntop writes the reference text into a buffer sized for the longest IPv6 address text.
    auto expectSame = [](const NetworkPath::Address& address) {
        char expected[INET6_ADDRSTRLEN] = "";
        inet_ntop(address.family, address.bytes.data(), expected, sizeof expected);
        EXPECT_EQ(bar::addressText(address), expected);
    };
    for (const char* text : {"0.0.0.0", "255.255.255.255", "192.0.2.10", "10.0.100.9", "::", "::1", "1::",
                             "2001:db8::10", "2001:db8:0:0:1:0:0:1", "2001:0:0:1:0:0:0:1", "1:0:1:0:1:0:1:0",
                             "::ffff:192.0.2.1", "::192.0.2.1", "::ffff:0:192.0.2.1", "fe80::1:2:3:4",
                             "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "0:1:2:3:4:5:6:7", "::ffff", "::1:0:0:0"})
        expectSame(address(1, text));
    // A fixed seed gives the same 20000 addresses on every run. next steps the state and returns
    // its upper 16 bits.
    uint32_t state = 12345;
    auto next = [&state] { return state = state * 1103515245 + 12345, state >> 16; };
    for (int n = 0; n < 20000; ++n) {
        // n % 4 makes every fourth address IPv4. Its bytes past the fourth are filled too, but
        // only the first four are written out.
        NetworkPath::Address a{1, static_cast<uint8_t>(n % 4 ? AF_INET6 : AF_INET), {}, 64};
        for (size_t i = 0; i < a.bytes.size(); i += 2) {
            const uint32_t pick = next() % 4;  // zero half the time, else 1, 0xffff or any group
            // A pick of 0 or 1 gives a zero group, 2 gives 1 or 0xffff, and 3 gives any 16-bit
            // value. Zeros half the time make zero runs of every length and place come up.
            const uint32_t group = pick < 2 ? 0 : pick == 2 ? (next() % 2 ? 1 : 0xffff) : next() & 0xffff;
            a.bytes[i] = static_cast<uint8_t>(group >> 8);
            a.bytes[i + 1] = static_cast<uint8_t>(group);
        }
        expectSame(a);
    }
}

