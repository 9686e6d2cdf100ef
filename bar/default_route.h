// The route a bar shows as "the" network: one default route out of the path's, the interface
// of its first next hop, what kind of interface that is, and an address on it.
#pragma once

#include <optional>
#include <string>

#include "bar/block_text.h"
#include "platform/network_path.h"

namespace bar {

// The default route the system prefers: IPv4 before IPv6, then the lowest metric; its first
// next hop (lowest interface index, as the path lists them). The interface's name, raw (the
// caller makes it fit to show), and its first address of the route's family, else its first
// address of the other family, as text ("" when it has none). Nothing when the path has no
// default route; an interface the path has no name for is named by its index. `wireless` says
// whether the interface (index, name) is a wireless one.
using WirelessTest = bool (*)(int index, const std::string& name);
bool wirelessMarked(int index, const std::string& name);
// The same, in a folder laid out as sysfs's class/net.
bool wirelessMarkedIn(const std::string& classNet, int index, const std::string& name);
std::optional<NetworkRoute> defaultRoute(const platform::NetworkPath& path, WirelessTest wireless = wirelessMarked);

// What an interface is. The kernel's link says tunnel, by the kind its driver names or by a
// hardware type no card has (IP-in-IP, GRE, SIT, and "none": tun and WireGuard); but a
// wireless card's link is Ethernet like a wired one's, with no kind, so only the wireless
// subsystem's marker on the device tells them apart (`wireless`). Another Ethernet link (a
// card, veth, a bridge or bond, a VLAN) is wired; anything else (PPP, InfiniBand) is not known.
InterfaceKind interfaceKind(const platform::NetworkPath::Link& link, bool wireless);

// An address as inet_ntop writes it (IPv6 shortened as RFC 5952 says, IPv4-mapped and
// -compatible addresses with their IPv4 part dotted), written without the C library's printf,
// which the library's own inet_ntop calls: that one call kept about 200 KiB of the library
// resident in the network block.
std::string addressText(const platform::NetworkPath::Address& address);

}  // namespace bar
