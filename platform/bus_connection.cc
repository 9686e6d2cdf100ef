#include "platform/bus_connection.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace platform {

namespace {

uint64_t usecFrom(eventloop::Duration duration) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

// A value as D-Bus addresses carry it: bytes other than these are written as %XX.
std::string escapedForAddress(const std::string& value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            c == '/' || c == '.') {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 15];
        }
    }
    return escaped;
}

std::optional<std::string> runtimeDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    return runtime;
}

}  // namespace

std::string sessionBusAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return address;
    if (auto runtime = runtimeDirectory()) return "unix:path=" + escapedForAddress(*runtime + "/bus");
    return {};
}

std::unique_ptr<BusConnection> BusConnection::create(eventloop::EventLoop& loop, std::string address, Setup setup,
                                                     std::function<void()> lost) {
    std::unique_ptr<BusConnection> connection(
        new BusConnection(Unconnected{}, loop, std::move(address), std::move(setup), std::move(lost)));
    if (!connection->connect() || !connection->watch()) return nullptr;
    return connection;
}

BusConnection::BusConnection(eventloop::EventLoop& loop, std::string address, Setup setup,
                             std::function<void()> lost)
    : BusConnection(Unconnected{}, loop, std::move(address), std::move(setup), std::move(lost)) {
    reconnect();
}

BusConnection::BusConnection(Unconnected, eventloop::EventLoop& loop, std::string address, Setup setup,
                             std::function<void()> lost)
    : loop_(loop),
      address_(std::move(address)),
      setup_(std::move(setup)),
      lost_(std::move(lost)),
      drainTimer_(loop, [this] { process(); }),
      busTimeoutTimer_(loop, [this] { process(); }),
      serverWait_(busServerPlaces(address_, runtimeDirectory()), loop, [this] { reconnect(); }) {}

BusConnection::~BusConnection() { disconnect(); }

// Opens the bus and waits, for kBusAnswerWait at most, until it has authenticated us; then runs
// the owner's set-up within what is left of the same wait.
bool BusConnection::connect() {
    serverWait_.attempting();
    if (address_.empty()) return false;
    const auto deadline = eventloop::Clock::now() + kBusAnswerWait;
    if (sd_bus_new(&bus_) < 0) {
        bus_ = nullptr;
        return false;
    }
    if (sd_bus_set_address(bus_, address_.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0) {
        disconnect();
        return false;
    }
    for (;;) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0 || sd_bus_is_ready(bus_) > 0) break;
        const auto left = deadline - eventloop::Clock::now();
        if (left <= eventloop::Duration::zero()) break;
        if (r == 0 && sd_bus_wait(bus_, usecFrom(left)) < 0) break;
    }
    const auto left = deadline - eventloop::Clock::now();
    if (sd_bus_is_ready(bus_) <= 0 || left <= eventloop::Duration::zero() ||
        sd_bus_set_method_call_timeout(bus_, std::max<uint64_t>(usecFrom(left), 1)) < 0 || !setup_(bus_) ||
        sd_bus_set_method_call_timeout(bus_, usecFrom(kBusAnswerWait)) < 0) {
        disconnect();
        return false;
    }
    return true;
}

void BusConnection::disconnect() {
    fdWatch_.reset();
    drainTimer_.stop();
    busTimeoutTimer_.stop();
    // No flush: it would wait for a bus that never answered to finish authenticating. The
    // owner's subscriptions and pending calls go with the connection, their callbacks uncalled.
    if (bus_) sd_bus_close_unref(bus_);
    bus_ = nullptr;
}

bool BusConnection::watch() {
    fdWatch_ = loop_.watchFd(sd_bus_get_fd(bus_), eventloop::Readiness::readable,
                             [this](eventloop::Readiness) { process(); });
    if (!fdWatch_) return false;
    // Messages that arrived during the set-up calls already sit in the library's queue.
    drainTimer_.start(eventloop::Duration::zero());
    return true;
}

// Drains the bus until it has nothing left, then asks it what to wait for next.
void BusConnection::process() {
    for (;;) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return connectionLost();
        if (r == 0) break;
    }
    int events = sd_bus_get_events(bus_);
    if (events < 0 || sd_bus_is_open(bus_) <= 0) return connectionLost();
    using eventloop::Readiness;
    fdWatch_->setEvents(((events & POLLIN) ? Readiness::readable : Readiness::none) |
                        ((events & POLLOUT) ? Readiness::writable : Readiness::none));
    uint64_t deadlineUsec = UINT64_MAX;
    if (sd_bus_get_timeout(bus_, &deadlineUsec) >= 0 && deadlineUsec != UINT64_MAX) {
        // An absolute CLOCK_MONOTONIC time, which is steady_clock's.
        auto delay = std::chrono::microseconds(deadlineUsec) - eventloop::Clock::now().time_since_epoch();
        busTimeoutTimer_.start(std::max<eventloop::Duration>(delay, eventloop::Duration::zero()));
    } else {
        busTimeoutTimer_.stop();
    }
}

void BusConnection::connectionLost() {
    const bool wasMade = bus_ != nullptr && fdWatch_ != nullptr;
    disconnect();
    if (wasMade && lost_) lost_();
    serverWait_.failed();
}

void BusConnection::reconnect() {
    if (!connect() || !watch()) return connectionLost();
    serverWait_.connected();
}

}  // namespace platform
