#include "platform/output_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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

}  // namespace

void holdStandardDescriptors() {
    if (!isOpen(STDOUT_FILENO)) std::_Exit(EXIT_FAILURE);
    for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
        if (isOpen(fd)) continue;
        // open() takes the lowest free number, which is this one.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) std::_Exit(EXIT_FAILURE);
    }
}

void endWhenOutputReaderLeaves(eventloop::EventLoop& loop) {
    // Asking for no readiness at all still reports error and hang-up, which is all that matters.
    static std::unique_ptr<eventloop::FdWatch> watch =
        loop.watchFd(STDOUT_FILENO, eventloop::Readiness::none, [](eventloop::Readiness) { endAsOnBrokenPipe(); });
}

}  // namespace platform
