#include "change_probes/line_writer.h"
#include "eventloop/eventloop.h"
#include "eventloop/process_end.h"
#include "platform/network_path_monitor.h"
#include "platform/standard_output.h"

// Found by `strings linkprobe | grep version`; the program itself takes no arguments.
[[gnu::used, gnu::retain]] static const char kVersion[] = "linkprobe version " PROBES_VERSION;

int main() {
    platform::holdStandardDescriptors(platform::StandardOutput::lines);
    eventloop::mainLoop();  // made first: a process that cannot have it ends before any output
    platform::OutputReaderWatch outputReader(eventloop::mainLoop());
    platform::NetworkPathMonitor monitor;
    monitor.setUpdateHandler([](const platform::NetworkPath&) { writeChangeLine(); });
    // Without its sockets the monitor would never report: better to end, and say so by status.
    if (!monitor.start(eventloop::globalQueue())) eventloop::endCannotRun("cannot open the kernel's routing sockets");
    writeReadyLine();
    eventloop::mainLoop().run();  // only keeps the process alive: the monitor's work runs on the queue
    return 0;
}
