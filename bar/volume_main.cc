// probe-bar BAR volume: the default output's volume and mute, from the sound server.
#include <optional>

#include "bar/block_text.h"
#include "bar/block_program.h"
#include "bar/volume_follower.h"
#include "platform/audio_objects.h"

// Found by `strings probe-bar-volume | grep version`.
[[gnu::used, gnu::retain]] static const char kVersion[] = "probe-bar version " PROBES_VERSION;

namespace {
using namespace std::chrono_literals;
// As deskprobe: a sound server that accepts and never answers holds the start back no longer.
constexpr auto kSoundServerAnswerWait = 400ms;
}  // namespace

int main(int argc, char** argv) {
    bar::BlockProgram program(argc, argv, bar::Block::volume);
    platform::audio::connectAudioSystem();
    platform::audio::awaitFirstAnswer(kSoundServerAnswerWait);
    bar::VolumeFollower volume(program.loop(), [&program](const std::optional<bar::VolumeReading>& reading) {
        program.output().show(bar::volumeState(reading));
    });
    program.output().showUnlessShown(bar::volumeState(std::nullopt));
    return program.run();
}
