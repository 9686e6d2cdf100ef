// A TCP port on the loopback address, for tests of connections that are refused, accepted or
// left pending.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

// A socket at a port of the kernel's choosing; listening when `backlog` is given, else only
// bound, so that connections to it are refused. A listener whose queue of `backlog` + 1 is full
// drops the next connection's opening, which leaves that connection pending until the opening
// is sent again, about a second later.
struct LoopbackPort {
    explicit LoopbackPort(std::optional<int> backlog) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = sizeof address;
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        if (backlog) {
            EXPECT_EQ(listen(fd, *backlog), 0);
        }
    }
    ~LoopbackPort() { close(fd); }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    // A socket that connects to the port without waiting for the answer.
    int connectWithoutWaiting() const {
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        return client;
    }

    int fd;
    uint16_t port;
    sockaddr_in address{};
};
