#include <memory>

#include "eventloop/eventloop.h"
#include "notifiers/line_writer.h"
#include "platform/power_source_notifier.h"

namespace {

// Lives until the process ends.
std::unique_ptr<platform::PowerSourceNotifier> source;

void powerSourcesChanged(void*) { writeChangeLine(); }

}  // namespace

int main() {
    source = platform::PowerSourceNotifier::create(&powerSourcesChanged, nullptr);
    if (!source) return 1;  // no system bus: nothing to watch, nothing written
    source->addToLoop(eventloop::mainLoop());
    writeReadyLine();
    eventloop::mainLoop().run();
    return 0;
}
