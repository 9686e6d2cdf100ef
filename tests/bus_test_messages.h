// D-Bus messages for tests, made as the bus library makes them to send, then sealed and rewound
// as a received one is. The library makes messages only on an open connection: this one is one
// end of a socket pair, never answered.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <functional>

#include "platform/bus_message.h"

class BusTestMessages {
public:
    using Fill = std::function<void(sd_bus_message*)>;

    BusTestMessages() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0);
        EXPECT_GE(sd_bus_new(&bus_), 0);
        EXPECT_GE(sd_bus_set_fd(bus_, ends_[0], ends_[0]), 0);
        EXPECT_GE(sd_bus_start(bus_), 0);
    }
    ~BusTestMessages() {
        sd_bus_close_unref(bus_);  // closes ends_[0]
        close(ends_[1]);
    }
    BusTestMessages(const BusTestMessages&) = delete;
    BusTestMessages& operator=(const BusTestMessages&) = delete;

    // A message whose body `fill` writes.
    platform::BusMessage withBody(const Fill& fill) {
        sd_bus_message* made = nullptr;
        EXPECT_GE(sd_bus_message_new_method_call(bus_, &made, "org.example", "/", "org.example", "M"), 0);
        return received(platform::BusMessage(made), fill);
    }

    // A signal as the bus hands it on from `sender`.
    platform::BusMessage signal(const char* sender, const char* path, const char* interface, const char* member,
                                const Fill& fill) {
        sd_bus_message* made = nullptr;
        EXPECT_GE(sd_bus_message_new_signal(bus_, &made, path, interface, member), 0);
        platform::BusMessage message(made);
        EXPECT_GE(sd_bus_message_set_sender(made, sender), 0);
        return received(std::move(message), fill);
    }

private:
    static platform::BusMessage received(platform::BusMessage message, const Fill& fill) {
        fill(message.get());
        EXPECT_GE(sd_bus_message_seal(message.get(), 1, 0), 0);
        EXPECT_GE(sd_bus_message_rewind(message.get(), 1), 0);
        return message;
    }

    int ends_[2] = {-1, -1};
    sd_bus* bus_ = nullptr;
};
