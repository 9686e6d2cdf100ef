// Points standard output at a pipe for the life of the object, so that a test can read what
// was written, and only what had reached the pipe by the time it reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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

// The lines written to standard output while `during` runs, without their line feeds. gtest
// reports on standard output too, so assertions belong after this returns.
inline std::vector<std::string> linesWrittenDuring(const std::function<void()>& during) {
    std::string written;
    {
        StdoutCapture capture;
        during();
        written = capture.takeAvailable();
    }
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = written.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(written.substr(start, end - start));
    if (start != written.size()) lines.push_back("partial line: " + written.substr(start));
    return lines;
}
