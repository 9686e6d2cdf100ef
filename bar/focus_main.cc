// probe-bar BAR focus: whether a Focus mode is on, and its name, from the Focus database.
#include <optional>
#include <string>

#include "bar/block_text.h"
#include "bar/block_program.h"
#include "deskprobe/focus_watcher.h"
#include "deskprobe/paths.h"
#include "platform/home_directory.h"

// Found by `strings probe-bar-focus | grep version`.
[[gnu::used, gnu::retain]] static const char kVersion[] = "probe-bar version " PROBES_VERSION;

int main(int argc, char** argv) {
    bar::BlockProgram program(argc, argv, bar::Block::focus);
    buildPaths(platform::homeDirectory());
    FocusWatcher focus([&program](bool enabled, const std::string& modeName) {
        program.output().show(bar::focusState(bar::FocusReading{enabled, modeName}));
    });
    focus.start();
    program.output().showUnlessShown(bar::focusState(std::nullopt));
    return program.run();
}
