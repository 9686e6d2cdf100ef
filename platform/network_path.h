// The network path as the programs see it, and how it is built from one dump of the kernel's
// links, addresses, routes and next-hop objects. Kept apart from the socket work so that every
// decision over the kernel's messages can be tested with crafted messages, without privileges.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

struct NetworkPath {
    // Not loopback, up and running, with at least one usable address.
    std::set<int> interfaces;
    // The names of those interfaces, as the kernel gives them (any bytes but NUL).
    std::map<int, std::string> interfaceNames;
    // What the kernel says each of those interfaces is: its link's hardware type (the kernel's
    // ARPHRD numbering) and the kind of link its driver makes ("veth", "tun", "wireguard"; ""
    // for a device whose driver names none, a network card's).
    struct Link {
        uint16_t hardwareType;
        std::string kind;
        auto operator<=>(const Link&) const = default;
    };
    std::map<int, Link> interfaceLinks;
    // Every IPv4 address; IPv6 ones that are not link-local, tentative, failed or deprecated.
    // Lifetimes are not part of it.
    struct Address {
        int interface;
        uint8_t family;
        std::array<uint8_t, 16> bytes;
        uint8_t prefixLength;
        auto operator<=>(const Address&) const = default;
    };
    std::set<Address> addresses;
    // Default routes of the main table with at least one usable next hop: on a usable interface,
    // neither dead nor link-down. A route lists only its usable next hops.
    struct NextHop {
        int interface;
        std::array<uint8_t, 16> gateway;
        auto operator<=>(const NextHop&) const = default;
    };
    struct DefaultRoute {
        uint8_t family;
        uint32_t metric;
        std::set<NextHop> nextHops;
        auto operator<=>(const DefaultRoute&) const = default;
    };
    std::set<DefaultRoute> defaultRoutes;

    bool operator==(const NetworkPath&) const = default;
};

// Gathers the messages of one dump, then judges them all at once.
class NetworkPathDecoder {
public:
    // One rtnetlink message (its header and payload, `length` bytes in all) of a link, address,
    // route or next-hop dump. Anything else, and anything malformed, is passed over.
    void take(const void* message, size_t length);
    // True when a default route names a next-hop object whose hops the route messages did not
    // spell out (the kernel leaves them out when its compatibility mode is off): a dump of the
    // next-hop objects is then needed too.
    bool needsNextHopObjects() const;
    NetworkPath path() const;

private:
    struct Hop {
        int interface;
        std::array<uint8_t, 16> gateway;
        unsigned flags;
    };
    struct Route {
        uint8_t family;
        uint32_t metric;
        std::vector<Hop> hops;
        std::optional<uint32_t> nextHopObject;
    };
    struct NextHopObject {
        Hop hop;
        std::vector<uint32_t> group;
    };
    void takeLink(const void* body, size_t length);
    void takeAddress(const void* body, size_t length);
    void takeRoute(const void* body, size_t length);
    void takeNextHop(const void* body, size_t length);
    void resolve(uint32_t id, std::vector<Hop>& into, int depth) const;

    std::map<int, unsigned> linkFlags_;
    std::map<int, std::string> linkNames_;
    std::map<int, NetworkPath::Link> links_;
    std::vector<NetworkPath::Address> addresses_;
    std::vector<Route> defaultRoutes_;
    std::map<uint32_t, NextHopObject> nextHopObjects_;
};

}  // namespace platform
