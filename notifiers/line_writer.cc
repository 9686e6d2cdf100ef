#include "notifiers/line_writer.h"

#include <unistd.h>

#include <cerrno>

namespace {

template <size_t N>
void writeLine(const char (&line)[N]) {
    // Never split: a short write is not retried with the rest, which would be a second write.
    while (write(STDOUT_FILENO, line, N - 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

void writeReadyLine() { writeLine("ready\n"); }
void writeChangeLine() { writeLine("change\n"); }
