#include "eventloop/owned_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using eventloop::OwnedFd;

int openDevNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

// However a descriptor changes owner, it is closed once, by its last owner: an owner it left
// closes nothing when it ends, so a number the system has given to another descriptor since
// stays that other's.
TEST(OwnedFd, ADescriptorHandedOnIsClosedOnceByItsLastOwner) {
    const struct {
        const char* handedOn;
        std::function<OwnedFd(OwnedFd&)> handOn;
    } cases[] = {
        {"by moving it into a new owner", [](OwnedFd& from) { return OwnedFd(std::move(from)); }},
        {"by assigning it to an empty owner",
         [](OwnedFd& from) {
             OwnedFd to;
             to = std::move(from);
             return to;
         }},
        {"by assigning it over an owner of another",
         [](OwnedFd& from) {
             OwnedFd to(openDevNull());
             to = std::move(from);
             return to;
         }},
        {"by releasing it to a new owner", [](OwnedFd& from) { return OwnedFd(from.release()); }},
    };
    const int another = openDevNull();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handedOn);
        const int number = openDevNull();
        ASSERT_GE(number, 0);
        std::optional<OwnedFd> first(std::in_place, number);
        OwnedFd last = c.handOn(*first);
        EXPECT_EQ(last.get(), number);
        EXPECT_FALSE(*first);
        last.reset();
        EXPECT_FALSE(isOpen(number)) << "closed by its last owner";
        ASSERT_EQ(dup2(another, number), number);  // another descriptor takes the number
        first.reset();
        EXPECT_TRUE(isOpen(number)) << "closed again by an owner it had left";
        close(number);
    }
    close(another);
}

// An owner given another descriptor closes the one it held: none is left open behind it.
TEST(OwnedFd, AnOwnerGivenAnotherDescriptorClosesTheOneItHeld) {
    OwnedFd owner(openDevNull());
    const int before = owner.get();
    ASSERT_GE(before, 0);
    owner = OwnedFd(openDevNull());
    EXPECT_FALSE(isOpen(before));
    const int second = owner.get();
    owner.reset(openDevNull());
    EXPECT_FALSE(isOpen(second));
}
