#include "deskprobe/focus_watcher.h"

#include <chrono>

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

void FocusWatcher::start() {
    if (attach()) return;
    std::weak_ptr<FocusWatcher> weak = weak_from_this();
    retryTimer = std::make_unique<eventloop::Timer>(eventloop::mainLoop(), [weak] {
        std::shared_ptr<FocusWatcher> self = weak.lock();
        if (!self || !self->attach()) return;
        self->retryTimer = nullptr;  // stops it for good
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
    if (!info) return;
    std::shared_ptr<FocusWatcher> self = static_cast<FocusWatcher*>(info)->shared_from_this();
    self->reread(0);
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
    std::weak_ptr<FocusWatcher> weak = weak_from_this();
    eventloop::mainLoop().postAfter(kRereadDelay, [weak, attempt] {
        if (std::shared_ptr<FocusWatcher> self = weak.lock()) self->reread(attempt + 1);
    });
}
