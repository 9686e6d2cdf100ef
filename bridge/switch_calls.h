// The bus calls that read and set each desktop switch at its daemon, and what their answers
// say. GNOME's switch is read from dconf's database file (dconf_database.h), not on the bus; it
// is set through dconf's writer.
#pragma once

#include <string>
#include <vector>

#include "bridge/switches.h"
#include "platform/bus_message.h"

struct sd_bus;
struct sd_bus_message;

namespace bridge {

// The call that reads `read.which` from `read.owner`; an empty message when it cannot be made
// or the switch is GNOME's.
platform::BusMessage newReadCall(sd_bus* bus, const Read& read);

// What a daemon's answer to a read says.
struct Reading {
    enum class Kind {
        value,         // the switch's value: `on`
        noSuchSwitch,  // the daemon keeps no such switch (another daemon under the same name)
        unknown,       // it could not tell: `error` says why
    };
    Kind kind = Kind::unknown;
    bool on = false;
    std::vector<std::string> makoModes;  // mako's modes, as read
    std::string error;                   // the error the answer carried, or why it was not taken
};
Reading readingOf(sd_bus_message* answer, const Read& read);

// The call that sets `which`, whose daemon is `owner`, to `doNotDisturb`; mako's from the modes
// it was read with, keeping the others. An empty message when it cannot be made or the switch
// cannot be set (KDE's).
platform::BusMessage newSetCall(sd_bus* bus, Switch which, const std::string& owner, bool doNotDisturb,
                                const std::vector<std::string>& makoModes);

}  // namespace bridge
