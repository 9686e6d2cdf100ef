#include <memory>

#include "eventloop/eventloop.h"
#include "platform/standard_output.h"
#include "notifiers/line_writer.h"
#include "platform/power_source_notifier.h"

// Found by `strings powerprobe | grep version`; the program itself takes no arguments.
[[gnu::used, gnu::retain]] static const char kVersion[] = "powerprobe version " PROBES_VERSION;

namespace {

// Lives until the process ends.
std::unique_ptr<platform::PowerSourceNotifier> source;

void powerSourcesChanged(void*) { writeChangeLine(); }

}  // namespace

int main() {
    platform::holdStandardDescriptors(platform::StandardOutput::lines);
    eventloop::mainLoop();  // made first: a process that cannot have it ends before any output
    platform::endWhenOutputReaderLeaves(eventloop::mainLoop());
    source = platform::PowerSourceNotifier::create(eventloop::mainLoop(), &powerSourcesChanged, nullptr);
    if (!source) return 1;  // no system bus: nothing to watch, nothing written
    writeReadyLine();
    eventloop::mainLoop().run();
    return 0;
}
