#include "deskprobe/focus_watcher.h"

#include <chrono>
#include <optional>

#include "deskprobe/focus_reader.h"
#include "deskprobe/paths.h"
#include "platform/files.h"
#include "platform/unicode.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kRetryInterval = 5s;
constexpr auto kStreamLatency = 50ms;
constexpr auto kRereadDelay = 100ms;
constexpr int64_t kLastRereadAttempt = 3;

}  // namespace

// The timers' actions and the stream's callback reach the watcher without holding it: the
// watcher holds them, and they end with it, so none of them runs for a watcher that is gone.

void FocusWatcher::start() {
    if (attach()) return;
    retryTimer = std::make_unique<eventloop::Timer>(eventloop::mainLoop(), [this] {
        if (attach()) retryTimer = nullptr;  // stops it for good
    });
    retryTimer->startRepeating(kRetryInterval);
}

bool FocusWatcher::attach() {
    if (stream) return true;
    if (!platform::isReadableFile(assertionsPath)) return false;
    std::unique_ptr<platform::FileEventStream> created =
        platform::FileEventStream::create(dndDirectory, &FocusWatcher::streamCallback, this, kStreamLatency);
    if (!created) return false;
    created->setQueue(eventloop::mainLoop());
    if (!created->start()) return false;  // the path cannot be watched: stay detached, retry later
    // Read only once the watches are in place, so that a change made meanwhile is either in
    // this reading or reported by the stream.
    std::optional<FocusState> state = readFocusFromDatabase();
    if (!state) return false;
    enabled = state->enabled;
    modeName = state->modeName;
    stream = std::move(created);
    report(enabled, modeName);
    return true;
}

void FocusWatcher::streamCallback(platform::FileEventStream&, void* info, const std::set<std::string>&) {
    if (info) static_cast<FocusWatcher*>(info)->reread(0);
}

void FocusWatcher::reread(int64_t attempt) {
    std::optional<FocusState> state = readFocusFromDatabase();
    if (state) {
        if (state->enabled == enabled && platform::canonicallyEqual(state->modeName, modeName)) return;
        enabled = state->enabled;
        modeName = state->modeName;
        report(enabled, modeName);
        return;
    }
    if (attempt >= kLastRereadAttempt) return;
    rereadTimers.emplace_back(eventloop::mainLoop(), [this, attempt] {
        rereadTimers.pop_front();
        reread(attempt + 1);
    });
    rereadTimers.back().start(kRereadDelay);
}
