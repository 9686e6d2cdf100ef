#include "eventloop/owned_fd.h"

#include <unistd.h>

namespace eventloop {

// No retry on EINTR: Linux has let go of the descriptor by then, and its number may be
// another's already.
void OwnedFd::reset(int fd) {
    const int held = std::exchange(fd_, fd);
    if (held >= 0) close(held);
}

}  // namespace eventloop
