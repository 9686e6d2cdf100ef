/*
 * Carries out one on, off or toggle command. create connects to the session bus; setUp finds the
 * owner of each followed name now, reads GNOME's switch from dconf's file and every other live
 * switch by an asynchronous call, and counts the calls in outstanding_. Each answer lowers the
 * count, and the last one hands over to setAll, which chooses the setting with settingFor and
 * sends the set calls, counted the same way. failure_ keeps a failure once one is met, and finish
 * runs done_ at most once, whether called from an answer, from setAll or from the bus going away.
 */
#include "bridge/switch_setter.h"

#include <systemd/sd-bus.h>

#include <algorithm>

#include "bridge/dconf_database.h"
#include "bridge/switch_calls.h"
#include "platform/bus_client.h"

namespace bridge {

namespace {

// The daemon that keeps a switch, as a user knows it.
std::string_view keeperOf(Switch which) {
    switch (which) {
        case Switch::gnome: return "dconf";
        case Switch::dunst: return "dunst";
        case Switch::swaync: return "swaync";
        case Switch::xfce: return "xfconfd";
        case Switch::kde: return "KDE Plasma's notification server";
        case Switch::mako: return "mako";
    }
    // Reached only for a value outside the enumerators: an empty name.
    return {};
}

// Why a call failed, as a user can take it: its daemon's silence, or its refusal and the reason.
std::string whyFailed(std::string_view daemon, sd_bus_message* answer) {
    // An error named NoReply is taken as the daemon's silence; any other error, or none, as a
    // refusal, with the error's name and its message appended when present and non-empty.
    const sd_bus_error* error = sd_bus_message_get_error(answer);
    if (error && error->name && std::string_view(error->name) == SD_BUS_ERROR_NO_REPLY)
        return std::string(daemon) + " did not answer within 2 s";
    std::string why = std::string(daemon) + " refused";
    if (error && error->name) why += std::string(": ") + error->name;
    if (error && error->message && *error->message) why += std::string(": ") + error->message;
    return why;
}

}  // namespace

std::unique_ptr<SwitchSetter> SwitchSetter::create(eventloop::EventLoop& loop, std::string busAddress,
                                                   std::string dconfDatabase, Command command, Done done) {
    // The constructor is private, so the object is made with new rather than std::make_unique.
    std::unique_ptr<SwitchSetter> setter(new SwitchSetter(std::move(dconfDatabase), command, std::move(done)));
    SwitchSetter* self = setter.get();
    // The callbacks hold a raw pointer to the setter; connection_ is a member of that same setter.
    setter->connection_ = platform::BusConnection::create(
        loop, std::move(busAddress), [self](sd_bus* bus) { return self->setUp(bus); },
        [self] { self->finish("the session bus went away"); });
    if (!setter->connection_) return nullptr;
    return setter;
}

SwitchSetter::SwitchSetter(std::string dconfDatabase, Command command, Done done)
    : dconfDatabase_(std::move(dconfDatabase)), command_(command), done_(std::move(done)) {}

// Every live switch is read before any is set: toggle sets them all from their combined state.
bool SwitchSetter::setUp(sd_bus* bus) {
    // A name whose owner cannot be asked ends setUp with false; an empty owner means nobody holds
    // the name, so it is not recorded and its switches are neither read nor set.
    for (std::string_view name : kFollowedNames) {
        const std::optional<std::string> owner = platform::nameOwner(bus, std::string(name));
        if (!owner) return false;
        if (!owner->empty()) owners_.emplace_back(name, *owner);
    }
    for (const auto& [name, owner] : owners_) {
        // The notification server's name stands for dunst, KDE and mako alike, so one owner may be
        // asked up to three reads.
        for (Switch which : kSwitches) {
            if (busNameOf(which) != name) continue;
            if (which == Switch::gnome) {
                // Banners not shown is Do Not Disturb; an unset key, or no database, shows them.
                const std::optional<bool> showBanners = dconfBooleanInFile(dconfDatabase_, kGnomeKey);
                live_.push_back({which, showBanners.has_value() && !*showBanners});
                continue;
            }
            const Read read{which, owner};
            platform::BusMessage call = newReadCall(bus, read);
            // The Read is captured by value so it outlives this loop iteration.
            auto onAnswer = [this, bus, read](sd_bus_message* answer) { readAnswered(bus, read, answer); };
            // A read that cannot be sent records a failure but the loop goes on; setAll later ends
            // with that failure once the other answers are in.
            if (!call || !platform::callAsync(bus, call, std::move(onAnswer))) {
                failure_ = "cannot ask " + std::string(name) + " on the session bus";
                continue;
            }
            ++outstanding_;
        }
    }
    // With no call outstanding (only GNOME live, no owners, or every call failed), the reads are
    // done now, and done_ may run before create returns.
    if (outstanding_ == 0) setAll(bus);
    return true;
}

void SwitchSetter::readAnswered(sd_bus* bus, const Read& read, sd_bus_message* answer) {
    --outstanding_;
    const Reading reading = readingOf(answer, read);
    // A no-such-switch answer adds nothing to live_: another daemon holds the name.
    switch (reading.kind) {
        case Reading::Kind::value:
            live_.push_back({read.which, reading.on});
            // mako's modes are kept for the set call, which writes the whole list back.
            if (read.which == Switch::mako) makoModes_ = reading.makoModes;
            break;
        case Reading::Kind::noSuchSwitch: break;
        case Reading::Kind::unknown: {
            // An error the owner sent itself, of whatever name, says it keeps no such switch: it
            // answered. Only an answer that did not come (from the bus or the library) fails.
            const char* sender = sd_bus_message_get_sender(answer);
            if (sender && read.owner == sender) break;
            // The notification server's name is asked for three switches: its owner is named by it.
            if (!failure_) failure_ = whyFailed(busNameOf(read.which), answer);
            break;
        }
    }
    // The last answer to come in moves on to setting.
    if (outstanding_ == 0) setAll(bus);
}

void SwitchSetter::setAll(sd_bus* bus) {
    // Any failure during the reads ends the command before any switch is set.
    if (failure_) return finish(failure_);
    // Sorted by switch so that the writes go out in the same order whichever answer arrived first.
    std::sort(live_.begin(), live_.end(),
              [](const LiveSwitch& a, const LiveSwitch& b) { return a.which < b.which; });
    const std::optional<Setting> setting = settingFor(command_, live_);
    if (!setting) {
        // With no settable switch, the message says whether KDE's unsettable one was found.
        const bool kde = std::any_of(live_.begin(), live_.end(), [](const LiveSwitch& s) { return s.which == Switch::kde; });
        return finish(kde ? "KDE Plasma's Do Not Disturb cannot be set from another program, and no other switch was found"
                          : "no Do Not Disturb switch found on the session bus");
    }
    for (Switch which : setting->writes) {
        // Every switch in the writes came from live_, which holds only switches whose name has an
        // entry in owners_, so an owner is always found.
        const auto owner = std::find_if(owners_.begin(), owners_.end(),
                                        [which](const auto& known) { return known.first == busNameOf(which); });
        // makoModes_ stays empty unless mako was read.
        platform::BusMessage call = newSetCall(bus, which, owner->second, setting->doNotDisturb, makoModes_);
        auto onAnswer = [this, which](sd_bus_message* answer) { setAnswered(which, answer); };
        if (!call || !platform::callAsync(bus, call, std::move(onAnswer))) {
            if (!failure_) failure_ = "cannot ask " + std::string(keeperOf(which)) + " on the session bus";
            continue;
        }
        ++outstanding_;
    }
    // No call sent: either every switch already stood as asked, ending with no failure, or every
    // call failed.
    if (outstanding_ == 0) finish(failure_);
}

void SwitchSetter::setAnswered(Switch which, sd_bus_message* answer) {
    --outstanding_;
    // The first refusal is kept; later answers are still counted so that finish waits for all of
    // them.
    if (sd_bus_message_is_method_error(answer, nullptr) && !failure_) failure_ = whyFailed(keeperOf(which), answer);
    if (outstanding_ == 0) finish(failure_);
}

void SwitchSetter::finish(std::optional<std::string> failure) {
    // finish can be reached more than once, for instance the bus going away after done_ ran; only
    // the first call counts.
    if (finished_) return;
    finished_ = true;
    done_(std::move(failure));
}

}  // namespace bridge
