/*
 * Tests that writeReadyLine and writeChangeLine, called from two threads at once, each put one
 * whole line on stdout. The captured output is split at newlines, and every line must be one of
 * the two words, counted.
 */
#include "change_probes/line_writer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/stdout_capture.h"

TEST(LineWriter, LinesFromTwoThreadsArriveWholeAndUnmixed) {
    constexpr int kEach = 500;
    std::string received;
    {
    StdoutCapture capture;  // gtest reports on stdout too: assert only after it ends
    std::thread changes([] {
        for (int i = 0; i < kEach; ++i) writeChangeLine();
    });
    for (int i = 0; i < kEach; ++i) {
        writeReadyLine();
        received += capture.takeAvailable();  // keep the pipe from filling
    }
    changes.join();
    received += capture.takeAvailable();
    }

    int ready = 0, change = 0;
    size_t start = 0;
    // start moves past each newline, so it reaches the end of the output only if the output ends
    // with a newline.
    for (size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = received.substr(start, end - start);
        if (line == "ready") ++ready;
        else if (line == "change") ++change;
        else ADD_FAILURE() << "mixed or broken line: " << line;
    }
    EXPECT_EQ(start, received.size()) << "output ends in a partial line";
    EXPECT_EQ(ready, kEach);
    EXPECT_EQ(change, kEach);
}
