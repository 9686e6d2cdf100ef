#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "deskprobe/event_lines.h"
#include "deskprobe/focus_watcher.h"
#include "deskprobe/paths.h"
#include "deskprobe/volume_watcher.h"
#include "eventloop/eventloop.h"
#include "platform/audio_objects.h"
#include "platform/output_reader.h"
#include "platform/home_directory.h"

namespace {

using namespace std::chrono_literals;

// A running sound server answers within milliseconds; one that accepts and never answers must
// not hold the start back for longer than this.
constexpr auto kSoundServerAnswerWait = 400ms;

// The sound-server library reports its own troubles (no descriptors left, say) on standard
// error; this program writes nothing there, so neither may the libraries it runs.
void silenceStandardError() {
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) return;
    if (devNull != STDERR_FILENO) {
        dup2(devNull, STDERR_FILENO);
        close(devNull);
    }
}

}  // namespace

// Found by `strings deskprobe | grep version`; the program itself takes no arguments.
[[gnu::used, gnu::retain]] static const char kVersion[] = "deskprobe version " PROBES_VERSION;

// Live until the process ends; nothing is torn down.
std::shared_ptr<FocusWatcher> focusWatcher;
std::shared_ptr<VolumeWatcher> volumeWatcher;

int main() {
    platform::holdStandardDescriptors();
    silenceStandardError();
    eventloop::mainLoop();  // made first: a process that cannot have it ends before any output
    platform::endWhenOutputReaderLeaves(eventloop::mainLoop());
    buildPaths(platform::homeDirectory());
    focusWatcher = std::make_shared<FocusWatcher>();
    volumeWatcher = std::make_shared<VolumeWatcher>();
    // The sound server first, so that the volume watcher's first reading sees its state; then
    // the volume watcher, so a host reads volume, then focus, then ready.
    platform::audio::connectAudioSystem();
    platform::audio::awaitFirstAnswer(kSoundServerAnswerWait);
    volumeWatcher->start();
    focusWatcher->start();
    emitReady();
    eventloop::mainLoop().run();
    return 0;
}
