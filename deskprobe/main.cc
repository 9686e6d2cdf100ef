#include "deskprobe/event_lines.h"
#include "deskprobe/focus_watcher.h"
#include "deskprobe/paths.h"
#include "deskprobe/volume_watcher.h"
#include "eventloop/eventloop.h"
#include "platform/audio_objects.h"
#include "platform/home_directory.h"
#include "platform/standard_output.h"

namespace {

using namespace std::chrono_literals;

// A running sound server answers within milliseconds; one that accepts and never answers must
// not hold the start back for longer than this.
constexpr auto kSoundServerAnswerWait = 400ms;

}  // namespace

// Found by `strings deskprobe | grep version`; the program itself takes no arguments.
[[gnu::used, gnu::retain]] static const char kVersion[] = "deskprobe version " PROBES_VERSION;

int main() {
    platform::holdStandardDescriptors(platform::StandardOutput::lines);
    eventloop::mainLoop();  // made first: a process that cannot have it ends before any output
    platform::OutputReaderWatch outputReader(eventloop::mainLoop());
    buildPaths(platform::homeDirectory());
    FocusWatcher focusWatcher;
    VolumeWatcher volumeWatcher;
    // The sound server first, so that the volume watcher's first reading sees its state; then
    // the volume watcher, so a host reads volume, then focus, then ready.
    platform::audio::connectAudioSystem();
    platform::audio::awaitFirstAnswer(kSoundServerAnswerWait);
    volumeWatcher.start();
    focusWatcher.start();
    emitReady();
    eventloop::mainLoop().run();
    return 0;
}
