// A client's connection to a D-Bus message bus, served by the event loop: made within a
// bounded wait, drained whenever it has something, and made again after it is lost, as soon
// as the bus's socket is back.
//
// D-Bus is the same service wherever it runs, so this header hands its owner the bus library's
// own connection; only the owner's setup and callbacks touch it, with bus_client.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "eventloop/eventloop.h"
#include "platform/bus_client.h"
#include "platform/server_places.h"
#include "platform/socket_waiter.h"

struct sd_bus;

namespace platform {

class BusConnection {
public:
    // Runs on every new connection, the first and each one after a loss, before it counts as
    // made: the owner subscribes there and asks its first questions. What it waits for there
    // (a subscription, callAndWait) waits no longer than what is left of the connection's
    // kBusAnswerWait; an answer to callAsync has the whole of its own. False when the bus refused
    // or did not answer something the owner needs; the connection then counts as failed.
    using Setup = std::function<bool(sd_bus* bus)>;

    // Connects to the bus at `address` (a D-Bus address), runs `setup` and serves the
    // connection on `loop` from then on. Nothing when the bus cannot be reached, does not
    // answer within kBusAnswerWait, `setup` fails or the loop cannot watch the connection.
    // `lost`, when given, runs each time a connection that was made is lost, before the wait
    // for the bus begins.
    static std::unique_ptr<BusConnection> create(eventloop::EventLoop& loop, std::string address, Setup setup,
                                                 std::function<void()> lost = {});
    // The same for an owner that waits for the bus: connects at once when it can, and otherwise
    // waits for the bus at its places as after a loss, for as long as it lives.
    BusConnection(eventloop::EventLoop& loop, std::string address, Setup setup, std::function<void()> lost = {});
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

private:
    struct Unconnected {};
    BusConnection(Unconnected, eventloop::EventLoop& loop, std::string address, Setup setup,
                  std::function<void()> lost);
    bool connect();
    void disconnect();
    bool watch();
    void process();
    void connectionLost();
    void reconnect();

    eventloop::EventLoop& loop_;
    const std::string address_;
    Setup setup_;
    std::function<void()> lost_;
    sd_bus* bus_ = nullptr;
    std::unique_ptr<eventloop::FdWatch> fdWatch_;
    eventloop::Timer drainTimer_;      // messages already queued in the bus library
    eventloop::Timer busTimeoutTimer_;  // the library's own next deadline (a call's timeout)
    ServerWait serverWait_;             // between connections
};

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in
// XDG_RUNTIME_DIR, as the bus library finds it. Empty when neither is set.
std::string sessionBusAddress();

}  // namespace platform
