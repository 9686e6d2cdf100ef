// Points standard output at a pipe for the life of the object, so that a test can read what
// was written, and only what had reached the pipe by the time it reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
        dup2(fds_[1], STDOUT_FILENO);
    }
    ~StdoutCapture() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(fds_[0]);
        close(fds_[1]);
    }
    // Everything in the pipe right now, without waiting.
    std::string takeAvailable() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    int saved_;
    int fds_[2];
};
