// Keeps the host told of the Focus state: reads the database as soon as it can, writes a
// focus line, then rereads after every batch of changes in the database directory and writes
// a line only when the state differs from the one it last wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "deskprobe/event_lines.h"
#include "eventloop/eventloop.h"
#include "platform/file_event_stream.h"

class FocusWatcher {
public:
    // Where each state the watcher reports goes: deskprobe's focus line unless told otherwise.
    using Report = std::function<void(bool enabled, const std::string& modeName)>;
    explicit FocusWatcher(Report report = emitFocus) : report(std::move(report)) {}
    FocusWatcher(const FocusWatcher&) = delete;
    FocusWatcher& operator=(const FocusWatcher&) = delete;

    // Start-up work on the calling thread; later work on the main loop. Destroying the watcher
    // ends its stream and its timers, so nothing of it runs afterwards.
    void start();

private:
    bool attach();
    void reread(int64_t attempt);
    static void streamCallback(platform::FileEventStream& stream, void* info,
                               const std::set<std::string>& changedPaths);

    const Report report;
    bool enabled = false;
    std::string modeName;
    std::unique_ptr<platform::FileEventStream> stream;
    std::unique_ptr<eventloop::Timer> retryTimer;  // only while retrying
    // One timer for each reading waiting to be retried, so that the sequences of different
    // batches run side by side. They all wait the same delay, so they fire in the order they
    // were made: the one that fires is the first.
    std::list<eventloop::Timer> rereadTimers;
};
