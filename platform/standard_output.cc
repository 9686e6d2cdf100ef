#include "platform/standard_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>

// The C++ runtime's own last words on an uncaught exception go to standard error, where these
// programs write nothing; and they bring a name demangler of some 40 KB into every program.
// The handler the runtime starts with is this silent one instead (the runtime's default is a
// variable of this name, which the linker then does not take from the runtime's library).
namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = std::abort;
}

namespace platform {

namespace {

[[noreturn]] void endAsOnBrokenPipe() {
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
    raise(SIGPIPE);
    std::_Exit(EXIT_FAILURE);  // not reached: SIGPIPE ends the process
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool isOpenForWriting(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_PATH)) return false;
    return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
}

// Puts /dev/null at `fd`, whether `fd` is open or not.
void holdByDevNull(int fd) {
    const int devNull = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (devNull < 0) std::_Exit(EXIT_FAILURE);
    if (devNull == fd) return;  // open() takes the lowest free number: this one, as it was closed
    if (dup2(devNull, fd) != fd) std::_Exit(EXIT_FAILURE);
    close(devNull);
}

}  // namespace

void holdStandardDescriptors(StandardOutput output, StandardError error) {
    if (output == StandardOutput::lines && !isOpenForWriting(STDOUT_FILENO)) std::_Exit(EXIT_FAILURE);
    // In number order, so that a closed one below takes /dev/null before a higher one is opened.
    if (!isOpen(STDIN_FILENO)) holdByDevNull(STDIN_FILENO);
    if (output == StandardOutput::unused) holdByDevNull(STDOUT_FILENO);
    if (error == StandardError::unused || !isOpen(STDERR_FILENO)) holdByDevNull(STDERR_FILENO);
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
        if (written < 0 && errno == EPIPE) endAsOnBrokenPipe();
        std::_Exit(EXIT_FAILURE);
    }
}

// Asking for no readiness at all still reports error and hang-up, which is all that matters.
OutputReaderWatch::OutputReaderWatch(eventloop::EventLoop& loop)
    : watch_(loop.watchFd(STDOUT_FILENO, eventloop::Readiness::none, [](eventloop::Readiness) { endAsOnBrokenPipe(); })) {}

}  // namespace platform
