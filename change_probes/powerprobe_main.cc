#include "change_probes/line_writer.h"
#include "eventloop/eventloop.h"
#include "eventloop/process_end.h"
#include "platform/power_source_notifier.h"
#include "platform/standard_output.h"

// Found by `strings powerprobe | grep version`; the program itself takes no arguments.
[[gnu::used, gnu::retain]] static const char kVersion[] = "powerprobe version " PROBES_VERSION;

namespace {

using namespace std::chrono_literals;

// upowerd sends the signals of one refresh within 1 ms (9 ms on a busy machine); the window
// leaves room for two refreshes close together (the adapter's uevent and a battery's) and for
// a service that sets two properties in two calls. Its re-reads of the batteries, a second
// apart, are changes of their own. Measured by bench/burst_spacing.py.
constexpr auto kGatherWindow = 15ms;

// The notifications within the window of the first make one line.
void powerSourcesChanged(void* gatherTimer) {
    auto& timer = *static_cast<eventloop::Timer*>(gatherTimer);
    if (!timer.isArmed()) timer.start(kGatherWindow);
}

}  // namespace

int main() {
    platform::holdStandardDescriptors(platform::StandardOutput::lines);
    eventloop::mainLoop();  // made first: a process that cannot have it ends before any output
    platform::OutputReaderWatch outputReader(eventloop::mainLoop());
    eventloop::Timer gatherTimer(eventloop::mainLoop(), writeChangeLine);
    const auto source = platform::PowerSourceNotifier::create(eventloop::mainLoop(), &powerSourcesChanged, &gatherTimer);
    if (!source) eventloop::endCannotRun("cannot reach the system bus");  // nothing to watch, nothing written
    writeReadyLine();
    eventloop::mainLoop().run();
    return 0;
}
