// A descriptor held by its one owner and closed once, when the owner lets it go: moved, never
// copied. In the loop's own layer, since the loop holds descriptors too (its epoll, eventfd and
// timerfd), and everything above it builds on the loop.
#pragma once

#include <utility>

namespace eventloop {

class OwnedFd {
public:
    OwnedFd() = default;
    // Takes `fd`; a negative one (a failed open, say) holds nothing.
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~OwnedFd() { reset(); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Lets go of the descriptor without closing it: the caller holds it now.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

}  // namespace eventloop
