#include "platform/standard_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>

#include "eventloop/owned_fd.h"
#include "eventloop/process_end.h"

// The C++ runtime's own last words on an uncaught exception go to standard error, where these
// programs write nothing; and they bring a name demangler of some 40 KB into every program.
// The handler the runtime starts with is this silent one instead (the runtime's default is a
// variable of this name, which the linker then does not take from the runtime's library).
namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = std::abort;
}

namespace platform {

namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool isOpenForWriting(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_PATH)) return false;
    return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
}

// Puts /dev/null at `fd`, whether `fd` is open or not.
void holdByDevNull(int fd) {
    eventloop::OwnedFd devNull(open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    if (!devNull) eventloop::endCannotRun("cannot open /dev/null");
    if (devNull.get() == fd) {  // open() takes the lowest free number: this one, as it was closed
        (void)devNull.release();
        return;
    }
    if (dup2(devNull.get(), fd) != fd) eventloop::endCannotRun("cannot hold a standard descriptor");
}

}  // namespace

void holdStandardDescriptors(StandardOutput output, StandardError error) {
    // Standard error first, so that a program with nothing to say there does not say why it
    // cannot run either.
    if (error == StandardError::unused || !isOpen(STDERR_FILENO)) holdByDevNull(STDERR_FILENO);
    if (output == StandardOutput::lines && !isOpenForWriting(STDOUT_FILENO))
        eventloop::endCannotRun("standard output is not open for writing");
    if (!isOpen(STDIN_FILENO)) holdByDevNull(STDIN_FILENO);
    if (output == StandardOutput::unused) holdByDevNull(STDOUT_FILENO);
}

void leaveStandardDescriptors() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) holdByDevNull(fd);
}

void writeOutputLine(std::string_view line) {
    while (!line.empty()) {
        const ssize_t written = write(STDOUT_FILENO, line.data(), line.size());
        if (written > 0) {
            line.remove_prefix(static_cast<size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) {  // a reader that made the pipe non-blocking
            pollfd writable{STDOUT_FILENO, POLLOUT, 0};
            poll(&writable, 1, -1);
            continue;
        }
        if (written < 0 && errno == EPIPE) eventloop::endReaderGone();
        eventloop::endCannotRun("cannot write a line to standard output");
    }
}

// Asking for no readiness at all still reports error and hang-up, which is all that matters.
OutputReaderWatch::OutputReaderWatch(eventloop::EventLoop& loop)
    : watch_(loop.watchFd(STDOUT_FILENO, eventloop::Readiness::none, [](eventloop::Readiness) { eventloop::endReaderGone(); })) {}

}  // namespace platform
