// Reports updates of the network path: which interfaces can carry traffic, with which
// addresses, through which default routes.
//
// Backed by rtnetlink. Kernel messages are not mirrored one by one (the kernel drops routes
// silently when a link goes down, so a mirror goes stale): a message only marks the path
// dirty, and after a settle window (100 ms after the last message, at most 1 s after the
// first) links, addresses and routes are dumped afresh and compared with the path last
// reported. A receive-buffer overflow is handled the same way, so no change is lost.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include "eventloop/eventloop.h"

namespace platform {

struct NetworkPath {
    // Not loopback, up and running, with at least one usable address.
    std::set<int> interfaces;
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
    // Default routes of the main table on usable interfaces that are not link-down.
    struct DefaultRoute {
        uint8_t family;
        int interface;
        std::array<uint8_t, 16> gateway;
        uint32_t metric;
        auto operator<=>(const DefaultRoute&) const = default;
    };
    std::set<DefaultRoute> defaultRoutes;

    bool operator==(const NetworkPath&) const = default;
};

class NetworkPathMonitor {
public:
    NetworkPathMonitor();
    ~NetworkPathMonitor();
    NetworkPathMonitor(const NetworkPathMonitor&) = delete;
    NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

    void setUpdateHandler(std::function<void(const NetworkPath&)> handler);
    // The handler runs on `queue`'s thread: once with the current path right after the start,
    // then once per update of the path.
    void start(eventloop::EventLoop& queue);

private:
    struct Kernel;
    void onMessages();
    void markDirty();
    void settleCheck();
    void rebuildAndReport(bool always);

    std::function<void(const NetworkPath&)> handler_;
    eventloop::EventLoop* queue_ = nullptr;
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<eventloop::FdWatch> watch_;
    std::optional<NetworkPath> reported_;
    bool dirty_ = false;
    bool settleTimerPending_ = false;
    eventloop::Clock::time_point firstDirty_;
    eventloop::Clock::time_point lastDirty_;
};

}  // namespace platform
