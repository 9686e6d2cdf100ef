#include <memory>

#include "eventloop/eventloop.h"
#include "notifiers/line_writer.h"
#include "platform/network_path_monitor.h"

namespace {

// Lives until the process ends; never cancelled.
std::unique_ptr<platform::NetworkPathMonitor> monitor;

}  // namespace

int main() {
    monitor = std::make_unique<platform::NetworkPathMonitor>();
    monitor->setUpdateHandler([](const platform::NetworkPath&) { writeChangeLine(); });
    monitor->start(eventloop::globalQueue());
    writeReadyLine();
    eventloop::mainLoop().run();  // only keeps the process alive: the monitor's work runs on the queue
    return 0;
}
