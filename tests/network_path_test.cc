/*
 * Tests the decoder that turns rtnetlink link, address, route and next-hop messages into a
 * NetworkPath. Each message is built byte for byte in the kernel's layout and handed to
 * NetworkPathDecoder::take one message per call. Most tests go through decode(), which first feeds
 * the same four links and their addresses and then the case's own messages. Results are read
 * through path() or needsNextHopObjects(). The builders here only lay out bytes; the cases set out
 * what the decoder is expected to keep and what it should drop.
 */
#include "platform/network_path.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <map>
#include <linux/if_link.h>
#include <string>
#include <vector>

namespace {

// Builds one rtnetlink message as the kernel lays it out: header, fixed body, attributes.
class Message {
public:
    // Starts with a zeroed header, appends the fixed body padded to NLMSG_ALIGN, then sets the
    // type. Only nlmsg_len and nlmsg_type are ever filled in, so flags, sequence and port stay 0.
    // Body may be any type, even one too short for the message type, as the malformed-input test
    // uses.
    template <typename Body>
    Message(uint16_t type, const Body& body) {
        bytes_.resize(NLMSG_HDRLEN);
        append(&body, sizeof body);
        header()->nlmsg_type = type;
    }
    // rta_len counts the header plus the unpadded payload, while the message grows by the aligned
    // size. A 4-byte u32 gives rta_len 8 and adds 8 bytes; a 5-byte name gives rta_len 9 and adds
    // 12.
    Message& attribute(uint16_t type, const void* data, size_t length) {
        rtattr a{static_cast<unsigned short>(RTA_LENGTH(length)), type};
        // rtattr is 4 bytes, so the alignment after it adds nothing and the data lands right at
        // RTA_DATA.
        append(&a, sizeof a);
        append(data, length);
        return *this;
    }
    Message& u32(uint16_t type, uint32_t value) { return attribute(type, &value, sizeof value); }
    // The family follows whether the text holds a colon: IPv6 sends all 16 bytes of the buffer,
    // IPv4 only its first 4.
    Message& address(uint16_t type, const char* text) {
        unsigned char bytes[16];
        const bool v6 = std::strchr(text, ':');
        inet_pton(v6 ? AF_INET6 : AF_INET, text, bytes);
        return attribute(type, bytes, v6 ? 16 : 4);
    }
    const void* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    // Recomputed on every use because bytes_ may move while it grows.
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes_.data()); }
    // Pads with zeros to the next 4-byte boundary and rewrites nlmsg_len to the padded total, so
    // the length always covers everything appended so far.
    void append(const void* data, size_t length) {
        bytes_.insert(bytes_.end(), static_cast<const char*>(data), static_cast<const char*>(data) + length);
        bytes_.resize(NLMSG_ALIGN(bytes_.size()));
        header()->nlmsg_len = static_cast<uint32_t>(bytes_.size());
    }
    std::vector<char> bytes_;
};

Message link(int index, unsigned flags, unsigned short hardwareType = 0) {
    ifinfomsg body{};
    body.ifi_index = index;
    body.ifi_type = hardwareType;
    body.ifi_flags = flags;
    return Message(RTM_NEWLINK, body);
}
// Both bits are needed: the cases treat interface 4, which has IFF_UP alone, as not running and so
// not usable.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// IFA_FLAGS is added only when flags is nonzero, so address flags reach the decoder through that
// attribute; ifa_flags stays 0.
Message address(int index, const char* text, uint8_t prefix, uint32_t flags = 0) {
    ifaddrmsg body{};
    body.ifa_family = std::strchr(text, ':') ? AF_INET6 : AF_INET;
    body.ifa_prefixlen = prefix;
    body.ifa_index = index;
    Message message(RTM_NEWADDR, body);
    message.address(IFA_ADDRESS, text);
    if (flags) message.u32(IFA_FLAGS, flags);
    return message;
}

// Main table and unicast type. With dstLength 0 and no RTA_DST this is a default route, and it has
// no next hop until the caller adds RTA_OIF/RTA_GATEWAY, RTA_MULTIPATH, RTA_VIA or RTA_NH_ID.
Message route(uint8_t family = AF_INET, uint8_t dstLength = 0, unsigned flags = 0) {
    rtmsg body{};
    body.rtm_family = family;
    body.rtm_dst_len = dstLength;
    body.rtm_table = RT_TABLE_MAIN;
    body.rtm_type = RTN_UNICAST;
    body.rtm_flags = flags;
    return Message(RTM_NEWROUTE, body);
}

// flags are cut to the 8 bits of rtnh_flags; gateway must be IPv4 text.
struct Hop {
    int interface;
    const char* gateway;
    unsigned flags = 0;
};

// RTA_MULTIPATH: one rtnexthop per hop, each followed by its gateway attribute.
Message& multipath(Message& message, const std::vector<Hop>& hops) {
    // Each entry is an 8-byte rtnexthop followed by a 4-byte RTA_GATEWAY, so rtnh_len =
    // RTNH_LENGTH(RTA_LENGTH(4)) = 8 + 8 = 16, and two hops make a 32-byte payload.
    std::vector<char> payload;
    for (const Hop& hop : hops) {
        unsigned char gateway[4];
        inet_pton(AF_INET, hop.gateway, gateway);
        rtnexthop next{};
        next.rtnh_len = static_cast<unsigned short>(RTNH_LENGTH(RTA_LENGTH(4)));
        next.rtnh_flags = static_cast<unsigned char>(hop.flags);
        next.rtnh_ifindex = hop.interface;
        rtattr a{static_cast<unsigned short>(RTA_LENGTH(4)), RTA_GATEWAY};
        const size_t at = payload.size();
        // resize zero-fills, so the rtattr goes at at+8 and the address at at+12, leaving no
        // uninitialised bytes.
        payload.resize(at + next.rtnh_len);
        std::memcpy(&payload[at], &next, sizeof next);
        std::memcpy(&payload[at + RTNH_LENGTH(0)], &a, sizeof a);
        std::memcpy(&payload[at + RTNH_LENGTH(0) + RTA_LENGTH(0)], gateway, 4);
    }
    return message.attribute(RTA_MULTIPATH, payload.data(), payload.size());
}

// A single IPv4 next-hop object; the cases put RTNH_F_DEAD in nh_flags to mark a dead group
// member.
Message nextHopObject(uint32_t id, int interface, const char* gateway, unsigned flags = 0) {
    nhmsg body{};
    body.nh_family = AF_INET;
    body.nh_flags = flags;
    Message message(RTM_NEWNEXTHOP, body);
    message.u32(NHA_ID, id).u32(NHA_OIF, static_cast<uint32_t>(interface)).address(NHA_GATEWAY, gateway);
    return message;
}

// Family 0, weights 0. Members are named only by id, so the decoder has to find them among the
// other next-hop messages it has taken.
Message nextHopGroup(uint32_t id, const std::vector<uint32_t>& members) {
    nhmsg body{};
    Message message(RTM_NEWNEXTHOP, body);
    std::vector<nexthop_grp> group;
    for (uint32_t member : members) group.push_back(nexthop_grp{member, 0, 0, 0});
    message.u32(NHA_ID, id).attribute(NHA_GROUP, group.data(), group.size() * sizeof(nexthop_grp));
    return message;
}

// The default routes, each as "family metric gateway@interface ...".
std::vector<std::string> routesOf(const platform::NetworkPath& path) {
    std::vector<std::string> routes;
    for (const auto& r : path.defaultRoutes) {
        // A route without RTA_PRIORITY is expected to print as m0.
        std::string text = std::to_string(r.family == AF_INET6 ? 6 : 4) + " m" + std::to_string(r.metric);
        for (const auto& hop : r.nextHops) {
            char gateway[INET6_ADDRSTRLEN];
            const bool v4 = std::all_of(hop.gateway.begin() + 4, hop.gateway.end(), [](uint8_t b) { return b == 0; });
            inet_ntop(v4 ? AF_INET : AF_INET6, hop.gateway.data(), gateway, sizeof gateway);
            text += std::string(" ") + gateway + "@" + std::to_string(hop.interface);
        }
        routes.push_back(text);
    }
    return routes;
}

// Two usable interfaces, 2 and 3, one down (4) and loopback (1), each with an address.
std::vector<Message> links() {
    // Every link comes before its address. Interface 1 carries IFF_LOOPBACK and interface 4 lacks
    // IFF_RUNNING, and the tests expect both to be left out.
    return {link(1, IFF_UP | IFF_RUNNING | IFF_LOOPBACK), link(2, kUp), link(3, kUp), link(4, IFF_UP),
            address(1, "127.0.0.1", 8),  address(2, "192.0.2.1", 24), address(3, "198.51.100.1", 24),
            address(4, "192.0.2.77", 24)};
}

// The decoder is returned with everything it has gathered; callers read the result only
// afterwards.
platform::NetworkPathDecoder decode(std::vector<Message> messages) {
    platform::NetworkPathDecoder decoder;
    for (const Message& m : links()) decoder.take(m.data(), m.size());
    for (const Message& m : messages) decoder.take(m.data(), m.size());
    return decoder;
}

}  // namespace

// Each case lists the messages after links() and the default routes expected, in routesOf's text;
// an empty list means no usable default route.
TEST(NetworkPathDecoder, JudgesEachKindOfDefaultRouteAndNextHop) {
    struct Case {
        const char* behaviour;
        std::vector<Message> messages;
        std::vector<std::string> routes;
    };
    // One hop given as RTA_OIF plus RTA_GATEWAY; flags go to rtm_flags, where RTNH_F_LINKDOWN
    // marks that hop down.
    auto single = [](int interface, const char* gateway, unsigned flags = 0) {
        Message m = route(AF_INET, 0, flags);
        m.u32(RTA_OIF, static_cast<uint32_t>(interface)).address(RTA_GATEWAY, gateway);
        return m;
    };
    // All hops are in RTA_MULTIPATH, with no RTA_OIF at the top level.
    auto ecmp = [](const std::vector<Hop>& hops) {
        Message m = route();
        return multipath(m, hops);
    };
    std::vector<Case> cases;
    cases.push_back({"a single next hop", {single(2, "192.0.2.254")}, {"4 m0 192.0.2.254@2"}});
    cases.push_back({"a single next hop whose link is down", {single(2, "192.0.2.254", RTNH_F_LINKDOWN)}, {}});
    // Interface 4 is up but not running, so a hop through it does not count.
    cases.push_back({"a single next hop on an interface that is not running", {single(4, "192.0.2.254")}, {}});
    cases.push_back({"two next hops", {ecmp({{2, "192.0.2.254"}, {3, "198.51.100.254"}})},
                     {"4 m0 192.0.2.254@2 198.51.100.254@3"}});
    cases.push_back({"a dead next hop is left out", {ecmp({{2, "192.0.2.254"}, {3, "198.51.100.254", RTNH_F_DEAD}})},
                     {"4 m0 192.0.2.254@2"}});
    cases.push_back({"a link-down next hop is left out",
                     {ecmp({{2, "192.0.2.254", RTNH_F_LINKDOWN}, {3, "198.51.100.254"}})}, {"4 m0 198.51.100.254@3"}});
    cases.push_back({"a next hop on an interface that is not running is left out",
                     {ecmp({{2, "192.0.2.254"}, {4, "192.0.2.253"}})}, {"4 m0 192.0.2.254@2"}});
    // A multipath route with no surviving hop is expected to vanish, not to appear with an empty
    // hop list.
    cases.push_back({"every next hop dead: no default route",
                     {ecmp({{2, "192.0.2.254", RTNH_F_DEAD}, {3, "198.51.100.254", RTNH_F_DEAD}})}, {}});
    // RTA_TABLE overrides the main table set in rtm_table.
    Message otherTable = single(2, "192.0.2.254");
    otherTable.u32(RTA_TABLE, 100);
    cases.push_back({"a route of another table", {otherTable}, {}});
    Message otherTableMultipath = ecmp({{2, "192.0.2.254"}, {3, "198.51.100.254"}});
    otherTableMultipath.u32(RTA_TABLE, 100);
    cases.push_back({"a multipath route of another table", {otherTableMultipath}, {}});
    // A nonzero rtm_dst_len makes this no default route, even though it has an output interface.
    Message subnet = route(AF_INET, 24);
    subnet.u32(RTA_OIF, 2);
    cases.push_back({"a route that is not a default route", {subnet}, {}});
    // RTA_PRIORITY gives the metric; two default routes with different metrics stay two entries.
    Message metric = single(3, "198.51.100.254");
    metric.u32(RTA_PRIORITY, 600);
    cases.push_back({"two default routes, told apart by metric", {single(2, "192.0.2.254"), metric},
                     {"4 m0 192.0.2.254@2", "4 m600 198.51.100.254@3"}});
    // The route names object 3 and carries no hops. The group and its members arrive after the
    // route, so the hops can only be resolved once all messages have been taken.
    Message byObject = route();
    byObject.u32(RTA_NH_ID, 3);
    cases.push_back({"a next-hop group named only by id",
                     {byObject, nextHopObject(1, 2, "192.0.2.254"), nextHopObject(2, 3, "198.51.100.254"),
                      nextHopGroup(3, {1, 2})},
                     {"4 m0 192.0.2.254@2 198.51.100.254@3"}});
    cases.push_back({"a dead member of a next-hop group is left out",
                     {byObject, nextHopObject(1, 2, "192.0.2.254"), nextHopObject(2, 3, "198.51.100.254", RTNH_F_DEAD),
                      nextHopGroup(3, {1, 2})},
                     {"4 m0 192.0.2.254@2"}});
    // Group 3 lists only itself; no route is expected, and the call has to return.
    cases.push_back({"a group that names itself ends", {byObject, nextHopGroup(3, {3})}, {}});
    // Both the id and the spelled-out hops are present, with no objects sent, so the route's own
    // hops are the ones used.
    Message expanded = ecmp({{2, "192.0.2.254"}, {3, "198.51.100.254"}});
    expanded.u32(RTA_NH_ID, 3);
    cases.push_back({"a next-hop group spelled out by the route", {expanded},
                     {"4 m0 192.0.2.254@2 198.51.100.254@3"}});
    Message viaV6 = route();
    // The RTA_VIA payload is a two-byte family, low byte first, followed by the 16-byte address.
    unsigned char via[2 + 16] = {AF_INET6 & 0xff, 0};
    inet_pton(AF_INET6, "2001:db8::1", via + 2);
    viaV6.u32(RTA_OIF, 2).attribute(RTA_VIA, via, sizeof via);
    cases.push_back({"an IPv4 route through an IPv6 gateway", {viaV6}, {"4 m0 2001:db8::1@2"}});

    // Each case builds a fresh decoder through decode(); SCOPED_TRACE names the case in any
    // failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        EXPECT_EQ(routesOf(decode(c.messages).path()), c.routes);
    }
}

// True only for a route that names an object id and has no hop of its own. RTA_OIF beside the id
// is enough to make it false, and no routes at all gives false.
TEST(NetworkPathDecoder, AsksForNextHopObjectsOnlyWhenARouteNamesOneWithoutItsHops) {
    Message byObject = route();
    byObject.u32(RTA_NH_ID, 3);
    EXPECT_TRUE(decode({byObject}).needsNextHopObjects());
    Message expanded = route();
    expanded.u32(RTA_NH_ID, 3).u32(RTA_OIF, 2);
    EXPECT_FALSE(decode({expanded}).needsNextHopObjects());
    EXPECT_FALSE(decode({}).needsNextHopObjects());
}

// Besides the loopback address and interface 4's address, link-local fe80::1 and the tentative,
// deprecated and DAD-failed addresses are expected to be dropped.
TEST(NetworkPathDecoder, CountsUsableInterfacesAndAddressesOnly) {
    const platform::NetworkPath path =
        decode({address(2, "fe80::1", 64), address(2, "2001:db8::1", 64, IFA_F_TENTATIVE),
                address(2, "2001:db8::2", 64, IFA_F_DEPRECATED), address(3, "2001:db8::3", 64, IFA_F_DADFAILED),
                address(3, "2001:db8::4", 64)})
            .path();
    EXPECT_EQ(path.interfaces, (std::set<int>{2, 3})) << "not loopback, not an interface that is not running";
    std::vector<std::string> addresses;
    for (const auto& a : path.addresses) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(a.family, a.bytes.data(), text, sizeof text);
        addresses.push_back(std::string(text) + "/" + std::to_string(a.prefixLength) + "@" + std::to_string(a.interface));
    }
    // Sorted because the test does not fix the order in which addresses are kept.
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"192.0.2.1/24@2", "198.51.100.1/24@3", "2001:db8::4/64@3"}));
}

// Uses its own decoder without links(), so every message is malformed and the expected path is the
// default NetworkPath.
TEST(NetworkPathDecoder, PassesOverMalformedMessagesWithoutReadingPastThem) {
    platform::NetworkPathDecoder decoder;
    Message good = link(2, kUp);
    // 8 bytes, fewer than the 16-byte nlmsghdr.
    decoder.take(good.data(), 8);  // shorter than a header
    std::vector<char> lying(static_cast<const char*>(good.data()), static_cast<const char*>(good.data()) + good.size());
    // A complete link message except for its length; the interface 2 it names is expected not to
    // appear at all.
    reinterpret_cast<nlmsghdr*>(lying.data())->nlmsg_len = 4096;  // longer than what is there
    decoder.take(lying.data(), lying.size());
    // A one-byte body, padded to four, where an rtmsg is expected.
    Message shortBody(RTM_NEWROUTE, uint8_t{0});
    decoder.take(shortBody.data(), shortBody.size());
    Message badHops = route();
    rtnexthop hop{};
    // The RTA_MULTIPATH payload holds only this 8-byte rtnexthop.
    hop.rtnh_len = 200;  // claims more than the attribute holds
    badHops.attribute(RTA_MULTIPATH, &hop, sizeof hop);
    decoder.take(badHops.data(), badHops.size());
    EXPECT_EQ(decoder.path(), platform::NetworkPath{});
}

TEST(NetworkPathDecoder, NamesEachUsableInterfaceAsTheKernelSpellsIt) {
    // Names are bytes to the kernel: a name need not be UTF-8, and a NUL ends it early.
    const std::string odd("w\xff<&%{", 6);
    Message named2 = link(2, kUp), named3 = link(3, kUp), named4 = link(4, IFF_UP);
    // Length 5 includes the NUL of "eth0".
    named2.attribute(IFLA_IFNAME, "eth0", 5);
    // 11 bytes: the six odd bytes, a NUL, then "tail"; the expected name is the first six bytes
    // only.
    named3.attribute(IFLA_IFNAME, (odd + std::string("\0tail", 5)).data(), odd.size() + 5);
    named4.attribute(IFLA_IFNAME, "down0", 6);
    const platform::NetworkPath path = decode({named2, named3, named4}).path();
    EXPECT_EQ(path.interfaceNames, (std::map<int, std::string>{{2, "eth0"}, {3, odd}}))
        << "the down interface 4 and loopback are not named";
    // No IFLA_IFNAME gives no entry at all, not an empty name.
    Message unnamed = link(2, kUp);
    EXPECT_EQ(decode({unnamed}).path().interfaceNames, (std::map<int, std::string>{})) << "no name given, none made up";
}

namespace {

// An IFLA_LINKINFO attribute's payload naming the link's kind, as the kernel nests it.
std::vector<char> linkInfo(const std::string& kind) {
    // One IFLA_INFO_KIND holding the kind and its NUL: "veth" gives rta_len 4 + 5 = 9 in a buffer
    // padded to 12.
    std::vector<char> nested(RTA_LENGTH(kind.size() + 1));
    auto* attribute = reinterpret_cast<rtattr*>(nested.data());
    attribute->rta_len = static_cast<unsigned short>(nested.size());
    attribute->rta_type = IFLA_INFO_KIND;
    std::memcpy(RTA_DATA(attribute), kind.c_str(), kind.size() + 1);
    // Padding is added after rta_len is set, so rta_len leaves it out.
    nested.resize(RTA_ALIGN(nested.size()));
    return nested;
}

}  // namespace

// A link without IFLA_LINKINFO is expected to carry an empty kind; interface 4 is left out
// although it has a kind, because it is not running.
TEST(NetworkPathDecoder, TellsEachUsableInterfacesHardwareTypeAndLinkKind) {
    Message card = link(2, kUp, 1), tunnel = link(3, kUp, 65534), down = link(4, IFF_UP, 1);
    const std::vector<char> wireguard = linkInfo("wireguard"), veth = linkInfo("veth");
    tunnel.attribute(IFLA_LINKINFO, wireguard.data(), wireguard.size());
    down.attribute(IFLA_LINKINFO, veth.data(), veth.size());
    const platform::NetworkPath path = decode({card, tunnel, down}).path();
    using Link = platform::NetworkPath::Link;
    EXPECT_EQ(path.interfaceLinks, (std::map<int, Link>{{2, Link{1, ""}}, {3, Link{65534, "wireguard"}}}))
        << "a card names no kind; the down interface 4 is left out";
}
