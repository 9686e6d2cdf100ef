#include "platform/network_path_monitor.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr auto kSettleQuiet = 100ms;  // after the last message
constexpr auto kSettleLongest = 1s;   // after the first
constexpr int kDumpAttempts = 5;      // a dump the kernel marks interrupted is taken again
constexpr auto kDumpRetryDelay = 200ms;

constexpr unsigned kSubscribedGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

int openRouteSocket(unsigned groups, int flags) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | flags, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The attributes of one message, by type.
std::map<unsigned short, const rtattr*> attributesOf(const rtattr* first, int length) {
    std::map<unsigned short, const rtattr*> found;
    for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length)) found[a->rta_type] = a;
    return found;
}

std::array<uint8_t, 16> bytesOf(const rtattr* attribute) {
    std::array<uint8_t, 16> bytes{};
    if (attribute) std::memcpy(bytes.data(), RTA_DATA(attribute), std::min<size_t>(RTA_PAYLOAD(attribute), 16));
    return bytes;
}

uint32_t u32Of(const rtattr* attribute, uint32_t fallback) {
    if (!attribute || RTA_PAYLOAD(attribute) < sizeof(uint32_t)) return fallback;
    uint32_t value;
    std::memcpy(&value, RTA_DATA(attribute), sizeof value);
    return value;
}

// What one full dump of links, addresses and routes yields, before usability is judged.
struct Dump {
    std::map<int, unsigned> linkFlags;
    std::vector<NetworkPath::Address> addresses;
    std::vector<std::pair<NetworkPath::DefaultRoute, bool>> defaultRoutes;  // route, link-down

    void take(const nlmsghdr* message) {
        switch (message->nlmsg_type) {
            case RTM_NEWLINK: {
                const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
                linkFlags[link->ifi_index] = link->ifi_flags;
                break;
            }
            case RTM_NEWADDR: {
                const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
                auto attributes = attributesOf(IFA_RTA(address), static_cast<int>(IFA_PAYLOAD(message)));
                const rtattr* local = attributes.count(IFA_LOCAL) ? attributes[IFA_LOCAL] : attributes[IFA_ADDRESS];
                if (!local) break;
                if (address->ifa_family == AF_INET6) {
                    uint32_t flags = u32Of(attributes[IFA_FLAGS], address->ifa_flags);
                    if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED)) break;
                    auto bytes = bytesOf(local);
                    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) break;  // fe80::/10
                } else if (address->ifa_family != AF_INET) {
                    break;
                }
                addresses.push_back({static_cast<int>(address->ifa_index), address->ifa_family, bytesOf(local),
                                     address->ifa_prefixlen});
                break;
            }
            case RTM_NEWROUTE: {
                const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
                if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) break;
                auto attributes = attributesOf(RTM_RTA(route), static_cast<int>(RTM_PAYLOAD(message)));
                if (u32Of(attributes[RTA_TABLE], route->rtm_table) != RT_TABLE_MAIN) break;
                int interface = static_cast<int>(u32Of(attributes[RTA_OIF], 0));
                defaultRoutes.push_back({{route->rtm_family, interface, bytesOf(attributes[RTA_GATEWAY]),
                                          u32Of(attributes[RTA_PRIORITY], 0)},
                                         (route->rtm_flags & RTNH_F_LINKDOWN) != 0});
                break;
            }
            default:
                break;
        }
    }

    NetworkPath path() const {
        std::set<int> upAndRunning;
        for (const auto& [index, flags] : linkFlags)
            if (!(flags & IFF_LOOPBACK) && (flags & IFF_UP) && (flags & IFF_RUNNING)) upAndRunning.insert(index);
        NetworkPath path;
        for (const auto& address : addresses) {
            if (!upAndRunning.count(address.interface)) continue;
            path.addresses.insert(address);
            path.interfaces.insert(address.interface);
        }
        for (const auto& [route, linkDown] : defaultRoutes)
            if (!linkDown && path.interfaces.count(route.interface)) path.defaultRoutes.insert(route);
        return path;
    }
};

}  // namespace

struct NetworkPathMonitor::Kernel {
    int subscription = -1;
    int dumps = -1;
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

    ~Kernel() {
        if (subscription >= 0) close(subscription);
        if (dumps >= 0) close(dumps);
    }

    // One dump of `type`; false when the kernel reports an error or marks it interrupted.
    bool dump(uint16_t type, Dump& into) {
        struct {
            nlmsghdr header;
            rtgenmsg body;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = type;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = ++sequence;
        request.body.rtgen_family = AF_UNSPEC;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(dumps, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return false;
        bool interrupted = false;
        for (;;) {
            bool fromKernel, truncated;
            ssize_t n = receive(dumps, fromKernel, truncated);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || truncated) return false;
            if (!fromKernel) continue;  // only the kernel speaks here
            int length = static_cast<int>(n);
            for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
                 message = NLMSG_NEXT(message, length)) {
                if (message->nlmsg_seq != sequence) continue;  // left over from an abandoned dump
                if (message->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
                if (message->nlmsg_type == NLMSG_DONE) return !interrupted;
                if (message->nlmsg_type == NLMSG_ERROR) return false;
                into.take(message);
            }
        }
    }

    std::optional<NetworkPath> currentPath() {
        for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
            Dump dump;
            if (this->dump(RTM_GETLINK, dump) && this->dump(RTM_GETADDR, dump) && this->dump(RTM_GETROUTE, dump))
                return dump.path();
        }
        return std::nullopt;
    }
};

NetworkPathMonitor::NetworkPathMonitor() : kernel_(std::make_unique<Kernel>()) {}

NetworkPathMonitor::~NetworkPathMonitor() { watch_.reset(); }

void NetworkPathMonitor::setUpdateHandler(std::function<void(const NetworkPath&)> handler) {
    handler_ = std::move(handler);
}

void NetworkPathMonitor::start(eventloop::EventLoop& queue) {
    queue_ = &queue;
    queue.post([this] {
        kernel_->subscription = openRouteSocket(kSubscribedGroups, SOCK_NONBLOCK);
        kernel_->dumps = openRouteSocket(0, 0);
        if (kernel_->dumps >= 0) {
            timeval timeout{1, 0};  // a dump never blocks the queue for long
            setsockopt(kernel_->dumps, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        }
        if (kernel_->subscription >= 0)
            watch_ = queue_->watchFd(kernel_->subscription, EPOLLIN, [this](uint32_t) { onMessages(); });
        rebuildAndReport(true);
    });
}

void NetworkPathMonitor::onMessages() {
    bool any = false;
    for (;;) {
        bool fromKernel, truncated;
        ssize_t n = kernel_->receive(kernel_->subscription, fromKernel, truncated);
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
    if (settleTimerPending_) return;
    settleTimerPending_ = true;
    queue_->postAfter(kSettleQuiet, [this] { settleCheck(); });
}

// One timer at a time: when it fires before the window has settled, it waits for the rest.
void NetworkPathMonitor::settleCheck() {
    settleTimerPending_ = false;
    if (!dirty_) return;
    const auto due = std::min(lastDirty_ + kSettleQuiet, firstDirty_ + kSettleLongest);
    const auto now = eventloop::Clock::now();
    if (now < due) {
        settleTimerPending_ = true;
        queue_->postAfter(due - now, [this] { settleCheck(); });
        return;
    }
    dirty_ = false;
    rebuildAndReport(false);
}

void NetworkPathMonitor::rebuildAndReport(bool always) {
    std::optional<NetworkPath> path = kernel_->currentPath();
    if (!path) {
        // The kernel kept interrupting or failing the dump: try again shortly.
        queue_->postAfter(kDumpRetryDelay, [this, always] { rebuildAndReport(always); });
        return;
    }
    if (!always && reported_ == path) return;
    reported_ = std::move(path);
    if (handler_) handler_(*reported_);
}

}  // namespace platform
