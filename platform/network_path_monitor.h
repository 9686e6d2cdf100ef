// Reports updates of the network path: which interfaces can carry traffic, with which
// addresses, through which default routes and next hops.
//
// Backed by rtnetlink. Kernel messages are not mirrored one by one (the kernel drops routes
// silently when a link goes down, so a mirror goes stale): a message only marks the path
// dirty, and after a settle window (15 ms after the last message, at most 1 s after the
// first) links, addresses, routes (and next-hop objects where routes name them) are dumped
// afresh and compared with the path last reported. A receive-buffer overflow is handled the
// same way, so no change is lost. A dump the kernel interrupts, because the tables changed
// under it, is not taken again at once: the next try waits for the window again, so a table
// in constant churn costs one dump a second.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "eventloop/eventloop.h"
#include "platform/network_path.h"

namespace platform {

class NetworkPathMonitor {
public:
    NetworkPathMonitor();
    ~NetworkPathMonitor();
    NetworkPathMonitor(const NetworkPathMonitor&) = delete;
    NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

    void setUpdateHandler(std::function<void(const NetworkPath&)> handler);
    // The handler runs on `queue`'s thread: once with the current path right after the start,
    // then once per update of the path. False, with nothing started, when the kernel cannot
    // be watched (no sockets to be had, say). Waits until `queue` has set it up. Called once;
    // the monitor is then destroyed on `queue`'s thread, if ever.
    [[nodiscard]] bool start(eventloop::EventLoop& queue);

private:
    struct Kernel;
    bool setUp();
    void onMessages();
    void markDirty();
    void settleCheck();
    void rebuildAndReport();

    std::function<void(const NetworkPath&)> handler_;
    eventloop::EventLoop* queue_ = nullptr;
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<eventloop::FdWatch> watch_;
    std::optional<eventloop::Timer> settleTimer_;
    std::optional<eventloop::Timer> firstReportTimer_;
    std::optional<NetworkPath> reported_;
    bool dirty_ = false;
    int failedDumps_ = 0;  // in a row
    eventloop::Clock::time_point firstDirty_;
    eventloop::Clock::time_point lastDirty_;
    eventloop::Clock::time_point lastFailure_;
};

}  // namespace platform
