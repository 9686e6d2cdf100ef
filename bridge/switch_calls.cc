/*
 * Builds the bus messages that read and set each desktop switch, and turns a read's answer into a
 * Reading. newReadCall and newSetCall pick, per switch, the object path, interface and method its
 * daemon answers to, append the arguments, and return an empty message when the call cannot be
 * made or an append fails, so a caller only has to test the result. readingOf first checks that
 * the answer came from the owner that was asked, then sorts errors into "no such switch" or
 * "unknown" through valueOfFailedRead, and otherwise reads a value of the type the switch keeps.
 * dunst, KDE and mako are read through the Properties interface's Get; only dunst is set through
 * its Set.
 */
#include "bridge/switch_calls.h"

#include <systemd/sd-bus.h>

#include <algorithm>

#include "bridge/dconf_database.h"
#include "platform/bus_client.h"

namespace bridge {

namespace {

using platform::kPropertiesInterface;

// A string_view need not end in a NUL, so the name is copied to a std::string for the C string the
// varargs append needs.
std::string text(std::string_view name) { return std::string(name); }

// A null sender never matches, so an answer without one counts as from someone else.
bool is(const char* actual, std::string_view expected) { return actual && expected == actual; }

// Precondition: `which` must be listed in kPropertySwitches, since the found entry is used without
// testing for the end; only dunst, KDE and mako are passed here.
const PropertySwitch& propertySwitch(Switch which) {
    return *std::find_if(kPropertySwitches.begin(), kPropertySwitches.end(),
                         [&](const PropertySwitch& s) { return s.which == which; });
}

// Appends `strings` to `message` as an array of strings; false when it cannot.
bool appendStrings(sd_bus_message* message, const std::vector<std::string>& strings) {
    // On any failure the message is left half built; the caller discards it.
    if (sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, "s") < 0) return false;
    for (const std::string& s : strings)
        if (sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING, s.c_str()) < 0) return false;
    return sd_bus_message_close_container(message) >= 0;
}

}  // namespace

platform::BusMessage newReadCall(sd_bus* bus, const Read& read) {
    platform::BusMessage call;
    // r stays 0 where nothing is appended: swaync's GetDnd takes no arguments, and GNOME's case
    // leaves the message empty.
    int r = 0;
    switch (read.which) {
        case Switch::dunst:
        case Switch::kde:
        case Switch::mako: {
            const PropertySwitch& kept = propertySwitch(read.which);
            // Get takes the interface and property names and answers with a variant.
            call = platform::newMethodCall(bus, {read.owner, kept.path, kPropertiesInterface, "Get"});
            if (call) r = sd_bus_message_append(call.get(), "ss", text(kept.interface).c_str(), text(kept.property).c_str());
            break;
        }
        case Switch::swaync:
            call = platform::newMethodCall(bus, {read.owner, kSwayncPath, kSwayncInterface, "GetDnd"});
            break;
        case Switch::xfce:
            call = platform::newMethodCall(bus, {read.owner, kXfconfPath, kXfconfInterface, "GetProperty"});
            if (call)
                r = sd_bus_message_append(call.get(), "ss", text(kXfceChannel).c_str(), text(kXfceProperty).c_str());
            break;
        case Switch::gnome: break;
    }
    // An append that failed discards the half-built call, so the caller sees the same empty
    // message as when the call could not be made.
    return r < 0 ? platform::BusMessage() : std::move(call);
}

Reading readingOf(sd_bus_message* answer, const Read& read) {
    Reading reading;
    // An answer from anyone but the owner asked stays of unknown kind, whatever it holds.
    if (!is(sd_bus_message_get_sender(answer), read.owner)) {
        reading.error = "an answer from another sender";
        return reading;
    }
    if (sd_bus_message_is_method_error(answer, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(answer);
        reading.error = error && error->name ? error->name : "an error without a name";
        // Only the error names listed as "no such switch" change the kind; any other error stays
        // unknown, with its name kept for the caller's message.
        if (valueOfFailedRead(reading.error) == false) reading.kind = Reading::Kind::noSuchSwitch;
        return reading;
    }
    // A value of another type than the switch's: the daemon keeps no such switch.
    reading.kind = Reading::Kind::noSuchSwitch;
    // Every early return below therefore reports no such switch; only the end of the method turns
    // the kind into a value.
    if (read.which == Switch::swaync) {
        int dnd = 0;
        // swaync's GetDnd answers a bare boolean, not a variant; sd-bus reads it into an int.
        if (sd_bus_message_read(answer, "b", &dnd) < 0) return reading;
        reading.on = dnd != 0;
    } else {
        std::optional<platform::BusValue> value = platform::readVariant(answer);
        if (!value) return reading;
        // mako keeps a list of modes: it is on when the list holds the do-not-disturb mode, and
        // the list is kept so a later set can leave the other modes as they are.
        if (read.which == Switch::mako) {
            auto* modes = std::get_if<std::vector<std::string>>(&*value);
            if (!modes) return reading;
            reading.makoModes = *modes;
            reading.on = makoModesMeanDoNotDisturb(*modes);
        } else {
            // dunst, KDE and xfce must answer with a boolean in the variant; any other type means
            // no such switch.
            if (!std::holds_alternative<bool>(*value)) return reading;
            reading.on = platform::isTrue(*value);
        }
    }
    reading.kind = Reading::Kind::value;
    return reading;
}

platform::BusMessage newSetCall(sd_bus* bus, Switch which, const std::string& owner, bool doNotDisturb,
                                const std::vector<std::string>& makoModes) {
    platform::BusMessage call;
    int r = 0;
    switch (which) {
        case Switch::gnome: {
            // The key holds whether banners are shown: off while Do Not Disturb is on.
            const std::string changeset = dconfChangeset(kGnomeKey, !doNotDisturb);
            call = platform::newMethodCall(bus, {owner, kDconfWriterPath, kDconfWriterInterface, "Change"});
            if (call) r = sd_bus_message_append_array(call.get(), 'y', changeset.data(), changeset.size());
            break;
        }
        case Switch::dunst: {
            const PropertySwitch& kept = propertySwitch(which);
            call = platform::newMethodCall(bus, {owner, kept.path, kPropertiesInterface, "Set"});
            // Set takes interface, property and a variant, given to sd-bus as its type "b"
            // followed by the value as an int.
            if (call)
                r = sd_bus_message_append(call.get(), "ssv", text(kept.interface).c_str(), text(kept.property).c_str(),
                                          "b", doNotDisturb ? 1 : 0);
            break;
        }
        case Switch::swaync:
            call = platform::newMethodCall(bus, {owner, kSwayncPath, kSwayncInterface, "SetDnd"});
            if (call) r = sd_bus_message_append(call.get(), "b", doNotDisturb ? 1 : 0);
            break;
        case Switch::xfce:
            call = platform::newMethodCall(bus, {owner, kXfconfPath, kXfconfInterface, "SetProperty"});
            if (call)
                r = sd_bus_message_append(call.get(), "ssv", text(kXfceChannel).c_str(), text(kXfceProperty).c_str(),
                                          "b", doNotDisturb ? 1 : 0);
            break;
        case Switch::mako:
            call = platform::newMethodCall(bus, {owner, kMakoPath, kMakoInterface, "SetModes"});
            // mako is sent its whole list: the read modes with do-not-disturb removed and, when
            // on, added again; a failed append is turned into r = -1 so the call is dropped.
            if (call && !appendStrings(call.get(), makoModesWith(makoModes, doNotDisturb))) r = -1;
            break;
        // KDE's switch is only read: an empty message, as canBeSet says.
        case Switch::kde: break;
    }
    return r < 0 ? platform::BusMessage() : std::move(call);
}

}  // namespace bridge
