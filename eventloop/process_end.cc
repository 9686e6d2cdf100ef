#include "eventloop/process_end.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace eventloop {

namespace {

// One write: a line is not split among other processes' writes to the same terminal or pipe.
void say(int fd, std::string_view text) { (void)!write(fd, text.data(), text.size()); }

}  // namespace

void endWithAnswer(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) endCannotRun(std::string("cannot write its answer: ") + std::strerror(errno));
        text.remove_prefix(static_cast<size_t>(written));
    }
    std::_Exit(EXIT_SUCCESS);
}

void endWithUsage(std::string_view usage) {
    say(STDERR_FILENO, usage);
    std::_Exit(2);
}

void endCannotRun(std::string_view why, ToldOn on) {
    std::string line = program_invocation_short_name;
    line += ": ";
    line += why;
    line += '\n';
    say(on == ToldOn::standardOutput ? STDOUT_FILENO : STDERR_FILENO, line);
    std::_Exit(EXIT_FAILURE);
}

void endReaderGone() {
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
    raise(SIGPIPE);
    std::_Exit(EXIT_FAILURE);  // not reached: SIGPIPE ends the process
}

}  // namespace eventloop
