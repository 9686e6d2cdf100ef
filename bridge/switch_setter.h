// `focus-bridge on|off|toggle`: sets the desktop's own Do Not Disturb switches once, on the
// session bus. Only the switches whose daemon owns its name now are read and set: no daemon is
// started for it. The Focus database is left to the running bridge, which sees the daemons'
// change as it sees any other.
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

class SwitchSetter {
public:
    // Runs once on the loop, with nothing when every live switch has answered (set, or already
    // as asked), or with one line saying why not: no switch found, a daemon that refused or did
    // not answer within the bus's wait, the bus gone.
    using Done = std::function<void(std::optional<std::string> failure)>;

    // Connects to the session bus at `busAddress`, finds the live switches and reads them, each
    // daemon asked at once; GNOME's from the dconf database at `dconfDatabase`. Nothing when the
    // bus cannot be reached or does not answer; `done` never runs then. `done` may run before
    // this returns.
    static std::unique_ptr<SwitchSetter> create(eventloop::EventLoop& loop, std::string busAddress,
                                                std::string dconfDatabase, Command command, Done done);
    SwitchSetter(const SwitchSetter&) = delete;
    SwitchSetter& operator=(const SwitchSetter&) = delete;

private:
    SwitchSetter(std::string dconfDatabase, Command command, Done done);
    bool setUp(sd_bus* bus);
    void readAnswered(sd_bus* bus, const Read& read, sd_bus_message* answer);
    void setAll(sd_bus* bus);
    void setAnswered(Switch which, sd_bus_message* answer);
    void finish(std::optional<std::string> failure);

    const std::string dconfDatabase_;
    const Command command_;
    Done done_;
    bool finished_ = false;
    std::vector<std::pair<std::string_view, std::string>> owners_;  // each followed name's owner now
    std::vector<LiveSwitch> live_;
    std::vector<std::string> makoModes_;
    int outstanding_ = 0;
    std::optional<std::string> failure_;  // the first a read or a write met
    std::unique_ptr<platform::BusConnection> connection_;
};

}  // namespace bridge
