#include "platform/network_path_monitor.h"

#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <vector>

#include "eventloop/owned_fd.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// The kernel sends the messages of one change together, within the request that made it; only
// a link coming up has some routes added a workqueue turn later (2 ms, 7 ms on a busy machine).
// The quiet gap also holds together the requests of one `ip -batch`, which a busy machine
// spaces by up to 11 ms, but not changes made by separate commands. Duplicate address detection
// answers a second or more later: a change of its own. Measured by bench/burst_spacing.py.
constexpr auto kSettleQuiet = 15ms;  // after the last message
// A stream that never pauses for the quiet gap is reported once a second; a thousand addresses
// in one batch take most of that.
constexpr auto kSettleLongest = 1s;  // after the first
// After a dump that failed or was interrupted, the next waits this long, doubled for each
// failure in a row up to kLongestRetryDelay, which keeps the final report of a burst within a
// second of its end.
constexpr auto kFirstRetryDelay = 100ms;
constexpr auto kLongestRetryDelay = 800ms;

constexpr unsigned kSubscribedGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

eventloop::OwnedFd openRouteSocket(unsigned groups, int flags) {
    eventloop::OwnedFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | flags, NETLINK_ROUTE));
    if (!fd) return fd;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return eventloop::OwnedFd();
    return fd;
}

enum class DumpResult { complete, interrupted, failed };

}  // namespace

struct NetworkPathMonitor::Kernel {
    eventloop::OwnedFd subscription;
    eventloop::OwnedFd dumps;
    uint32_t sequence = 0;
    std::vector<char> buffer = std::vector<char>(64 * 1024);

    // One datagram into `buffer`; `fromKernel` tells whether the kernel sent it, `truncated`
    // whether it did not fit.
    ssize_t receive(int fd, bool& fromKernel, bool& truncated) {
        sockaddr_nl from{};
        iovec io{buffer.data(), buffer.size()};
        msghdr header{};
        header.msg_name = &from;
        header.msg_namelen = sizeof from;
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        ssize_t n = recvmsg(fd, &header, 0);
        fromKernel = from.nl_pid == 0;
        truncated = header.msg_flags & MSG_TRUNC;
        return n;
    }

    // One dump of `type` into `into`. Once the kernel marks it interrupted, the rest is read
    // but not decoded.
    DumpResult dump(uint16_t type, NetworkPathDecoder& into) {
        struct {
            nlmsghdr header;
            nhmsg body;  // the largest request body of the four; the others read its first byte
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = type;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = ++sequence;
        request.body.nh_family = AF_UNSPEC;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(dumps.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return DumpResult::failed;
        bool interrupted = false;
        for (;;) {
            bool fromKernel, truncated;
            ssize_t n = receive(dumps.get(), fromKernel, truncated);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || truncated) return DumpResult::failed;
            if (!fromKernel) continue;  // only the kernel speaks here
            int length = static_cast<int>(n);
            for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
                 message = NLMSG_NEXT(message, length)) {
                if (message->nlmsg_seq != sequence) continue;  // left over from an abandoned dump
                if (message->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
                if (message->nlmsg_type == NLMSG_DONE)
                    return interrupted ? DumpResult::interrupted : DumpResult::complete;
                if (message->nlmsg_type == NLMSG_ERROR) return DumpResult::failed;
                if (!interrupted) into.take(message, static_cast<size_t>(length));
            }
        }
    }

    // The whole path, or the first dump that did not complete.
    DumpResult currentPath(NetworkPath& path) {
        NetworkPathDecoder decoder;
        for (uint16_t type : {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE}) {
            DumpResult result = dump(type, decoder);
            if (result != DumpResult::complete) return result;
        }
        // Kernels without next-hop objects never name one, so never get this request.
        if (decoder.needsNextHopObjects()) {
            DumpResult result = dump(RTM_GETNEXTHOP, decoder);
            if (result != DumpResult::complete) return result;
        }
        path = decoder.path();
        return DumpResult::complete;
    }
};

NetworkPathMonitor::NetworkPathMonitor() : kernel_(std::make_unique<Kernel>()) {}

NetworkPathMonitor::~NetworkPathMonitor() { watch_.reset(); }

void NetworkPathMonitor::setUpdateHandler(std::function<void(const NetworkPath&)> handler) {
    handler_ = std::move(handler);
}

bool NetworkPathMonitor::start(eventloop::EventLoop& queue) {
    queue_ = &queue;
    settleTimer_.emplace(queue, [this] { settleCheck(); });
    firstReportTimer_.emplace(queue, [this] { rebuildAndReport(); });
    auto setUpAndReport = [this] {
        if (!setUp()) return false;
        firstReportTimer_->start(eventloop::Duration::zero());
        return true;
    };
    if (queue.isLoopThread()) return setUpAndReport();
    std::promise<bool> setUpDone;
    std::future<bool> isSetUp = setUpDone.get_future();
    queue.post([&setUpDone, &setUpAndReport] { setUpDone.set_value(setUpAndReport()); });
    return isSetUp.get();
}

// On the queue's thread: the two sockets and the watch, or nothing at all.
bool NetworkPathMonitor::setUp() {
    kernel_->subscription = openRouteSocket(kSubscribedGroups, SOCK_NONBLOCK);
    kernel_->dumps = openRouteSocket(0, 0);
    if (kernel_->subscription && kernel_->dumps) {
        // Next-hop objects change without a route message; their group lies beyond the
        // 32 that the bind mask can name. Kernels without them refuse it, and need nothing.
        const int group = RTNLGRP_NEXTHOP;
        setsockopt(kernel_->subscription.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
        timeval timeout{1, 0};  // a dump never blocks the queue for long
        setsockopt(kernel_->dumps.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        watch_ = queue_->watchFd(kernel_->subscription.get(), eventloop::Readiness::readable,
                                 [this](eventloop::Readiness) { onMessages(); });
    }
    if (watch_) return true;
    kernel_ = std::make_unique<Kernel>();
    return false;
}

void NetworkPathMonitor::onMessages() {
    bool any = false;
    for (;;) {
        bool fromKernel, truncated;
        ssize_t n = kernel_->receive(kernel_->subscription.get(), fromKernel, truncated);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The kernel dropped messages: the dump after the window brings back what they said.
            if (errno == ENOBUFS) {
                any = true;
                continue;
            }
            break;  // EAGAIN: drained
        }
        if (n == 0) break;
        if (fromKernel) any = true;  // messages from other processes are not the kernel's word
    }
    if (any) markDirty();
}

void NetworkPathMonitor::markDirty() {
    const auto now = eventloop::Clock::now();
    if (!dirty_) {
        dirty_ = true;
        firstDirty_ = now;
    }
    lastDirty_ = now;
    if (!settleTimer_->isArmed()) settleTimer_->start(kSettleQuiet);
}

// One timer at a time: when it fires before the window has settled, it waits for the rest.
void NetworkPathMonitor::settleCheck() {
    if (!dirty_) return;
    auto due = std::min(lastDirty_ + kSettleQuiet, firstDirty_ + kSettleLongest);
    if (failedDumps_ > 0) {
        const auto retryDelay = std::min<eventloop::Duration>(kFirstRetryDelay * (1 << std::min(failedDumps_ - 1, 8)),
                                                              kLongestRetryDelay);
        due = std::max(due, lastFailure_ + retryDelay);
    }
    const auto now = eventloop::Clock::now();
    if (now < due) {
        settleTimer_->start(due - now);
        return;
    }
    dirty_ = false;
    rebuildAndReport();
}

// The first report is written whatever the path; later ones only when it differs.
void NetworkPathMonitor::rebuildAndReport() {
    NetworkPath path;
    if (kernel_->currentPath(path) != DumpResult::complete) {
        // The tables changed under the dump, or the kernel failed it: try again once the
        // window has passed anew, later after each failure in a row.
        ++failedDumps_;
        lastFailure_ = eventloop::Clock::now();
        markDirty();
        return;
    }
    failedDumps_ = 0;
    if (reported_ == path) return;
    reported_ = std::move(path);
    if (handler_) handler_(*reported_);
}

}  // namespace platform
