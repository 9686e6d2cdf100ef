// The route a bar shows as "the" network: one default route out of the path's, the interface
// of its first next hop, and an address on that interface.
#pragma once

#include <optional>
#include <string>

#include "bar/block_lines.h"
#include "platform/network_path.h"

namespace bar {

// The default route the system prefers: IPv4 before IPv6, then the lowest metric; its first
// next hop (lowest interface index, as the path lists them). The interface's name, raw (the
// caller makes it fit to show), and its first address of the route's family, else its first
// address of the other family, as text ("" when it has none). Nothing when the path has no
// default route; an interface the path has no name for is named by its index.
std::optional<NetworkRoute> defaultRoute(const platform::NetworkPath& path);

// An address as inet_ntop writes it (IPv6 shortened as RFC 5952 says, IPv4-mapped and
// -compatible addresses with their IPv4 part dotted), written without the C library's printf,
// which the library's own inet_ntop calls: that one call kept about 200 KiB of the library
// resident in the network block.
std::string addressText(const platform::NetworkPath::Address& address);

}  // namespace bar
