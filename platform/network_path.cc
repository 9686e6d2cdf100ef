/*
 * Decodes the messages of one rtnetlink dump into a NetworkPath. take() sends each message, by its
 * type, to the handler for links, addresses, routes or next-hop objects, and each handler stores
 * its facts without judging them. Because nothing is decided while messages arrive, they may come
 * in any order. Only path() decides: it picks the interfaces that are up, running and not
 * loopback, keeps the addresses on them, turns each route's next-hop object into hops when the
 * route named none, and keeps the hops that can be used.
 */
#include "platform/network_path.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// A hop carrying either flag is left out of its route in path().
constexpr unsigned kUnusableHop = RTNH_F_DEAD | RTNH_F_LINKDOWN;
// resolve() reads levels 0 to 2 and stops below them, so a group that names itself, or a cycle of
// groups, cannot recurse forever.
constexpr int kLongestGroupChain = 2;  // a group names plain next hops; nothing nests deeper

// The attributes of one message or next hop, by type; later ones of a type win.
class Attributes {
public:
    Attributes(const void* first, size_t length) {
        // RTA_OK and RTA_NEXT count in an int, so the length is capped at 2^30 before it is
        // converted and cannot overflow.
        int left = static_cast<int>(std::min<size_t>(length, 1 << 30));
        // Attribute types of kTypes or above are passed over, and so are never found.
        for (auto* a = static_cast<const rtattr*>(first); RTA_OK(a, left); a = RTA_NEXT(a, left))
            if (a->rta_type < kTypes) found_[a->rta_type] = a;
    }
    const rtattr* operator[](unsigned short type) const { return type < kTypes ? found_[type] : nullptr; }

    // The payload is copied into 16 zeroed bytes, so a 4-byte IPv4 address fills the first four
    // and the rest stay zero; a missing attribute gives all zeros.
    std::array<uint8_t, 16> bytes(unsigned short type) const {
        std::array<uint8_t, 16> bytes{};
        if (const rtattr* a = (*this)[type])
            std::memcpy(bytes.data(), RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), bytes.size()));
        return bytes;
    }
    std::optional<uint32_t> u32(unsigned short type) const {
        const rtattr* a = (*this)[type];
        // A missing attribute, or one shorter than four bytes, gives nothing. The value is copied
        // rather than cast, so no alignment is assumed.
        if (!a || RTA_PAYLOAD(a) < sizeof(uint32_t)) return std::nullopt;
        uint32_t value;
        std::memcpy(&value, RTA_DATA(a), sizeof value);
        return value;
    }
    // A gateway given as RTA_GATEWAY, or as RTA_VIA (an IPv4 route through an IPv6 gateway).
    std::array<uint8_t, 16> gateway() const {
        std::array<uint8_t, 16> bytes = this->bytes(RTA_GATEWAY);
        const rtattr* via = (*this)[RTA_VIA];
        // The payload starts with the family field and the address follows it, so a payload
        // holding only the family is ignored. When the address is there, it replaces any
        // RTA_GATEWAY.
        if (via && RTA_PAYLOAD(via) > sizeof(rtvia::rtvia_family)) {
            const size_t size = RTA_PAYLOAD(via) - sizeof(rtvia::rtvia_family);
            bytes = {};
            std::memcpy(bytes.data(), static_cast<const char*>(RTA_DATA(via)) + sizeof(rtvia::rtvia_family),
                        std::min<size_t>(size, bytes.size()));
        }
        return bytes;
    }

private:
    static constexpr unsigned short kTypes = 64;
    std::array<const rtattr*, kTypes> found_{};
};

}  // namespace

void NetworkPathDecoder::take(const void* message, size_t length) {
    const auto* header = static_cast<const nlmsghdr*>(message);
    // The length claimed in the header must hold at least the header and must fit within the given
    // bytes. Otherwise the message is passed over.
    if (length < NLMSG_HDRLEN || header->nlmsg_len < NLMSG_HDRLEN || header->nlmsg_len > length) return;
    const void* body = NLMSG_DATA(header);
    const size_t bodyLength = header->nlmsg_len - NLMSG_HDRLEN;
    // A dump sends only NEW messages, so any other type is ignored.
    switch (header->nlmsg_type) {
        case RTM_NEWLINK: takeLink(body, bodyLength); break;
        case RTM_NEWADDR: takeAddress(body, bodyLength); break;
        case RTM_NEWROUTE: takeRoute(body, bodyLength); break;
        case RTM_NEWNEXTHOP: takeNextHop(body, bodyLength); break;
        default: break;
    }
}

void NetworkPathDecoder::takeLink(const void* body, size_t length) {
    if (length < sizeof(ifinfomsg)) return;
    const auto* link = static_cast<const ifinfomsg*>(body);
    // The flags are kept even when no attributes follow.
    linkFlags_[link->ifi_index] = link->ifi_flags;
    const size_t header = NLMSG_ALIGN(sizeof(ifinfomsg));
    if (length < header) return;
    Attributes attributes(static_cast<const char*>(body) + header, length - header);
    if (const rtattr* name = attributes[IFLA_IFNAME]) {
        const char* text = static_cast<const char*>(RTA_DATA(name));
        // strnlen bounds the name by its payload, so a name without a NUL is not read past its
        // end.
        linkNames_[link->ifi_index] = std::string(text, strnlen(text, RTA_PAYLOAD(name)));
    }
    NetworkPath::Link& facts = links_[link->ifi_index];
    facts.hardwareType = link->ifi_type;
    // The kind sits in an attribute nested inside IFLA_LINKINFO; a link without one keeps an empty
    // kind.
    if (const rtattr* info = attributes[IFLA_LINKINFO]) {
        Attributes nested(RTA_DATA(info), RTA_PAYLOAD(info));
        if (const rtattr* kind = nested[IFLA_INFO_KIND]) {
            const char* text = static_cast<const char*>(RTA_DATA(kind));
            facts.kind = std::string(text, strnlen(text, RTA_PAYLOAD(kind)));
        }
    }
}

void NetworkPathDecoder::takeAddress(const void* body, size_t length) {
    if (length < NLMSG_ALIGN(sizeof(ifaddrmsg))) return;
    const auto* address = static_cast<const ifaddrmsg*>(body);
    Attributes attributes(IFA_RTA(address), length - NLMSG_ALIGN(sizeof(ifaddrmsg)));
    // IFA_LOCAL is preferred because, on a point-to-point link, IFA_ADDRESS holds the peer's
    // address.
    const unsigned short localType = attributes[IFA_LOCAL] ? IFA_LOCAL : IFA_ADDRESS;
    if (!attributes[localType]) return;
    const std::array<uint8_t, 16> bytes = attributes.bytes(localType);
    if (address->ifa_family == AF_INET6) {
        // The 32-bit IFA_FLAGS attribute takes precedence over the header's 8-bit field.
        const uint32_t flags = attributes.u32(IFA_FLAGS).value_or(address->ifa_flags);
        if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED)) return;
        if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return;  // fe80::/10
    } else if (address->ifa_family != AF_INET) {
        return;
    }
    addresses_.push_back({static_cast<int>(address->ifa_index), address->ifa_family, bytes, address->ifa_prefixlen});
}

void NetworkPathDecoder::takeRoute(const void* body, size_t length) {
    if (length < NLMSG_ALIGN(sizeof(rtmsg))) return;
    const auto* route = static_cast<const rtmsg*>(body);
    // Only default routes of unicast type are kept, that is those with a destination prefix length
    // of 0.
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
    Attributes attributes(RTM_RTA(route), length - NLMSG_ALIGN(sizeof(rtmsg)));
    // The RTA_TABLE attribute takes precedence over the header's 8-bit table field.
    if (attributes.u32(RTA_TABLE).value_or(route->rtm_table) != RT_TABLE_MAIN) return;
    // The metric is 0 when the route has no priority.
    Route taken{route->rtm_family, attributes.u32(RTA_PRIORITY).value_or(0), {}, attributes.u32(RTA_NH_ID)};
    if (const rtattr* multipath = attributes[RTA_MULTIPATH]) {
        int left = static_cast<int>(RTA_PAYLOAD(multipath));
        // RTNH_OK reads a hop's length before it checks that a hop fits in what is left.
        for (auto* hop = static_cast<const rtnexthop*>(RTA_DATA(multipath));
             left >= static_cast<int>(sizeof(rtnexthop)) && RTNH_OK(hop, left);
             left -= NLMSG_ALIGN(hop->rtnh_len), hop = RTNH_NEXT(hop)) {
            // A hop's own attributes follow its rtnexthop header.
            Attributes hopAttributes(RTNH_DATA(hop), hop->rtnh_len - RTNH_LENGTH(0));
            taken.hops.push_back({hop->rtnh_ifindex, hopAttributes.gateway(), hop->rtnh_flags});
        }
    } else if (std::optional<uint32_t> interface = attributes.u32(RTA_OIF)) {
        taken.hops.push_back({static_cast<int>(*interface), attributes.gateway(), route->rtm_flags});
    }
    // Routes without hops are kept too, because path() may still resolve their next-hop object.
    defaultRoutes_.push_back(std::move(taken));
}

void NetworkPathDecoder::takeNextHop(const void* body, size_t length) {
    if (length < NLMSG_ALIGN(sizeof(nhmsg))) return;
    const auto* nextHop = static_cast<const nhmsg*>(body);
    Attributes attributes(static_cast<const char*>(body) + NLMSG_ALIGN(sizeof(nhmsg)),
                          length - NLMSG_ALIGN(sizeof(nhmsg)));
    std::optional<uint32_t> id = attributes.u32(NHA_ID);
    // Objects without an id, and blackhole objects, cannot be used and are skipped.
    if (!id || attributes[NHA_BLACKHOLE]) return;
    // A group object has no NHA_OIF, so its interface is 0; resolve() never uses a group's own
    // hop.
    NextHopObject object{{static_cast<int>(attributes.u32(NHA_OIF).value_or(0)), attributes.bytes(NHA_GATEWAY),
                          nextHop->nh_flags},
                         {}};
    if (const rtattr* group = attributes[NHA_GROUP]) {
        const auto* members = static_cast<const nexthop_grp*>(RTA_DATA(group));
        // A trailing partial member is dropped by the integer division.
        for (size_t i = 0; i < RTA_PAYLOAD(group) / sizeof(nexthop_grp); ++i) object.group.push_back(members[i].id);
    }
    // A later message with the same id replaces the earlier one.
    nextHopObjects_[*id] = std::move(object);
}

bool NetworkPathDecoder::needsNextHopObjects() const {
    return std::any_of(defaultRoutes_.begin(), defaultRoutes_.end(),
                       [](const Route& route) { return route.hops.empty() && route.nextHopObject; });
}

// A plain object gives its own hop, and a group gives its members' hops. Example: a route names id
// 10, a group of 11 and 12, which are plain objects; 10 is read at depth 0, 11 and 12 at depth 1,
// and two hops result. An unknown id gives nothing.
void NetworkPathDecoder::resolve(uint32_t id, std::vector<Hop>& into, int depth) const {
    auto it = nextHopObjects_.find(id);
    if (it == nextHopObjects_.end() || depth > kLongestGroupChain) return;
    if (it->second.group.empty()) into.push_back(it->second.hop);
    for (uint32_t member : it->second.group) resolve(member, into, depth + 1);
}

NetworkPath NetworkPathDecoder::path() const {
    std::set<int> upAndRunning;
    for (const auto& [index, flags] : linkFlags_)
        if (!(flags & IFF_LOOPBACK) && (flags & IFF_UP) && (flags & IFF_RUNNING)) upAndRunning.insert(index);
    NetworkPath path;
    for (const auto& address : addresses_) {
        // An interface becomes part of the path only through an address kept here, so an interface
        // that is up but has no address is left out.
        if (!upAndRunning.count(address.interface)) continue;
        path.addresses.insert(address);
        path.interfaces.insert(address.interface);
    }
    for (int interface : path.interfaces)
        if (auto name = linkNames_.find(interface); name != linkNames_.end())
            path.interfaceNames.emplace(interface, name->second);
    for (int interface : path.interfaces)
        if (auto link = links_.find(interface); link != links_.end()) path.interfaceLinks.emplace(interface, link->second);
    for (const Route& route : defaultRoutes_) {
        std::vector<Hop> hops = route.hops;
        // Next-hop objects are resolved only when the route message itself listed no hops.
        if (hops.empty() && route.nextHopObject) resolve(*route.nextHopObject, hops, 0);
        NetworkPath::DefaultRoute usable{route.family, route.metric, {}};
        for (const Hop& hop : hops)
            if (!(hop.flags & kUnusableHop) && path.interfaces.count(hop.interface))
                usable.nextHops.insert({hop.interface, hop.gateway});
        // A route with no usable hop is dropped. Since routes are held in a set, equal routes
        // collapse into one.
        if (!usable.nextHops.empty()) path.defaultRoutes.insert(std::move(usable));
    }
    return path;
}

}  // namespace platform
