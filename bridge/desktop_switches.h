// The desktop's Do Not Disturb switches, followed on the session bus: GNOME's (dconf), dunst's,
// swaync's, XFCE's (xfconf), KDE's and mako's, each as soon as its daemon is there, and again
// when the daemon restarts or the bus comes back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/switches.h"
#include "eventloop/eventloop.h"
#include "platform/bus_connection.h"

struct sd_bus;
struct sd_bus_message;

namespace bridge {

class DesktopSwitches {
public:
    // Runs with the combined state (any switch on) once every switch has been heard from, and
    // then each time it changes; a read in progress holds back no other switch's change.
    using Callback = std::function<void(bool doNotDisturb)>;

    // Connects to the session bus at `busAddress`, subscribes to the switches' signals and asks
    // who owns each daemon's name, then reads each switch; GNOME's from the dconf database at
    // `dconfDatabase`. Nothing when the bus cannot be reached or does not answer (see
    // BusConnection). The callback may run before this returns.
    static std::unique_ptr<DesktopSwitches> create(eventloop::EventLoop& loop, std::string busAddress,
                                                   std::string dconfDatabase, Callback onChange);
    DesktopSwitches(const DesktopSwitches&) = delete;
    DesktopSwitches& operator=(const DesktopSwitches&) = delete;

private:
    DesktopSwitches(std::string dconfDatabase, Callback onChange);
    bool setUp(sd_bus* bus);
    void make(sd_bus* bus, const std::vector<Read>& reads);
    void report();
    void signalArrived(sd_bus* bus, sd_bus_message* message);
    void readAnswered(const Read& read, sd_bus_message* answer);

    const std::string dconfDatabase_;
    Callback onChange_;
    SwitchBoard board_;
    std::optional<bool> reported_;
    std::unique_ptr<platform::BusConnection> connection_;
};

}  // namespace bridge
