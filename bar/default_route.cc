#include "bar/default_route.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <tuple>

namespace bar {

namespace {

std::string addressText(const platform::NetworkPath::Address& address) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(address.family == AF_INET6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
    return text;
}

}  // namespace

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
