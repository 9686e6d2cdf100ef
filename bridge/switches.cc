/*
 * Holds the rules about the desktop switches and SwitchBoard, which tracks them. The free
 * functions map a switch to its bus name, error names to a switch's absence, mako's modes to a
 * state, dconf's change notices to the GNOME key, and a command plus the live switches to the
 * switches to write. SwitchBoard keeps each followed name's owner, each switch's state, whether it
 * has been heard from, and how many reads of it are in flight; reset, ownerIs, signalArrived and
 * readsFor hand back the reads a caller must send, and readDone takes their results. doNotDisturb
 * is on when any switch is on.
 */
#include "bridge/switches.h"

#include <algorithm>

namespace bridge {

namespace {

// Errors by which a daemon says it has no such switch: it is another daemon under the same
// name (mako or swaync under the notification server's, say), or the property was never set.
constexpr std::array<std::string_view, 7> kNoSuchSwitch = {
    "org.freedesktop.DBus.Error.UnknownMethod",   "org.freedesktop.DBus.Error.UnknownInterface",
    "org.freedesktop.DBus.Error.UnknownProperty", "org.freedesktop.DBus.Error.UnknownObject",
    "org.freedesktop.DBus.Error.InvalidArgs",     "org.freedesktop.DBus.Error.NotSupported",
    "org.xfce.Xfconf.Error.PropertyNotFound",
};

// Matched as a whole entry of mako's mode list.
constexpr std::string_view kMakoDoNotDisturbMode = "do-not-disturb";

// Merges the lambdas into one visitor, so std::visit calls the one taking the signal body's
// alternative.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

}  // namespace

// dunst, KDE and mako share the notification server's name, so one change of its owner touches all
// three.
std::string_view busNameOf(Switch which) {
    switch (which) {
        case Switch::gnome: return kDconfName;
        case Switch::dunst: return kNotificationsName;
        case Switch::swaync: return kSwayncName;
        case Switch::xfce: return kXfconfName;
        case Switch::kde: return kNotificationsName;
        case Switch::mako: return kNotificationsName;
    }
    return {};
}

// Only the listed names give false (no switch, so off); any other error gives nothing, a state
// that cannot be told.
std::optional<bool> valueOfFailedRead(std::string_view errorName) {
    if (std::find(kNoSuchSwitch.begin(), kNoSuchSwitch.end(), errorName) != kNoSuchSwitch.end()) return false;
    return std::nullopt;
}

bool makoModesMeanDoNotDisturb(const std::vector<std::string>& modes) {
    return std::find(modes.begin(), modes.end(), kMakoDoNotDisturbMode) != modes.end();
}

// A changed path covers the key when it is the key or a directory (ending in "/") above it. With
// no changes listed, the prefix alone is the changed path. For a key /a/b/c, prefix /a/ with
// changes {b/} covers it, while {b/d} does not.
bool dconfNotifyCovers(std::string_view prefix, const std::vector<std::string>& changes, std::string_view key) {
    auto covers = [key](const std::string& path) {
        if (path == key) return true;
        return !path.empty() && path.back() == '/' && key.substr(0, path.size()) == path;
    };
    if (changes.empty()) return covers(std::string(prefix));
    return std::any_of(changes.begin(), changes.end(),
                       [&](const std::string& change) { return covers(std::string(prefix) + change); });
}

// Any other word, including another case of these, is nothing, and main then prints the usage.
std::optional<Command> commandNamed(std::string_view word) {
    if (word == "on") return Command::on;
    if (word == "off") return Command::off;
    if (word == "toggle") return Command::toggle;
    return std::nullopt;
}

// KDE's switch can be read but never set.
bool canBeSet(Switch which) { return which != Switch::kde; }

// With no settable live switch there is nothing to do. Toggle turns everything on only when no
// live switch is on, KDE's included. Only switches not already at the target are written: with
// dunst on and mako off, toggle targets off and writes dunst alone.
std::optional<Setting> settingFor(Command command, const std::vector<LiveSwitch>& live) {
    if (std::none_of(live.begin(), live.end(), [](const LiveSwitch& s) { return canBeSet(s.which); }))
        return std::nullopt;
    bool target = command == Command::on;
    if (command == Command::toggle)
        target = std::none_of(live.begin(), live.end(), [](const LiveSwitch& s) { return s.on; });
    Setting setting{target, {}};
    for (const LiveSwitch& s : live)
        if (canBeSet(s.which) && s.on != target) setting.writes.push_back(s.which);
    return setting;
}

// Every copy of the do-not-disturb mode is dropped and, when on, one is added at the end; other
// modes keep their order. {default, do-not-disturb, work} becomes {default, work} off and
// {default, work, do-not-disturb} on.
std::vector<std::string> makoModesWith(const std::vector<std::string>& modes, bool doNotDisturb) {
    std::vector<std::string> result;
    for (const std::string& mode : modes)
        if (mode != kMakoDoNotDisturbMode) result.push_back(mode);
    if (doNotDisturb) result.emplace_back(kMakoDoNotDisturbMode);
    return result;
}

// Everything is forgotten; only GNOME's read is asked now, since it needs no owner, while every
// other switch is read once ownerIs reports its owner.
std::vector<Read> SwitchBoard::reset() {
    owners_.clear();
    on_.fill(false);
    heard_.fill(false);
    outstanding_.fill(0);
    return readsFor(Switch::gnome);
}

// Unfollowed names are ignored, and so is an owner repeated; the first word about a name is always
// taken, even when nobody owns it.
std::vector<Read> SwitchBoard::ownerIs(std::string_view name, std::string_view owner) {
    if (std::find(kFollowedNames.begin(), kFollowedNames.end(), name) == kFollowedNames.end()) return {};
    auto known = owners_.find(name);
    const bool firstWord = known == owners_.end();
    const std::string previous = firstWord ? std::string() : known->second;
    if (!firstWord && previous == owner) return {};
    owners_[std::string(name)] = std::string(owner);
    std::vector<Read> reads;
    for (Switch which : kSwitches) {
        if (busNameOf(which) != name) continue;
        if (which == Switch::gnome) {
            // dconf's database outlives its writer: whoever writes it next, it is read again;
            // while nobody does, the read made at the reset stands.
            if (previous == owner) continue;
            auto more = readsFor(which);
            reads.insert(reads.end(), more.begin(), more.end());
            continue;
        }
        // A daemon that has gone keeps no switch; a new one is off until it says otherwise (a
        // restarted dunst comes back unpaused, swaync with its saved state).
        set(which, false);
        if (owner.empty()) {
            heard_[static_cast<size_t>(which)] = true;  // nobody to ask: off is all there is to hear
        } else {
            auto more = readsFor(which);
            reads.insert(reads.end(), more.begin(), more.end());
        }
    }
    return reads;
}

// A signal counts only from the name's current, non-empty owner, so signals from an owner since
// replaced are dropped.
bool SwitchBoard::isFrom(const BusSignal& signal, std::string_view name) const {
    auto known = owners_.find(name);
    return known != owners_.end() && !known->second.empty() && known->second == signal.sender;
}

std::vector<Read> SwitchBoard::signalArrived(const BusSignal& signal) {
    return std::visit(
        Overloaded{
            [&](const NameOwnerChanged& change) -> std::vector<Read> {
                // Only the bus itself tells who owns a name.
                if (signal.sender != platform::kBusDriverName || signal.path != platform::kBusDriverPath) return {};
                return ownerIs(change.name, change.newOwner);
            },
            [&](const PropertiesChanged& change) -> std::vector<Read> {
                if (!isFrom(signal, kNotificationsName)) return {};
                // The property switch is found by the signal's object path and interface.
                auto kept = std::find_if(kPropertySwitches.begin(), kPropertySwitches.end(), [&](const auto& s) {
                    return s.path == signal.path && s.interface == change.interface;
                });
                if (kept == kPropertySwitches.end()) return {};
                bool readAgain = std::find(change.invalidated.begin(), change.invalidated.end(), kept->property) !=
                                 change.invalidated.end();
                // A changed value is taken at once when the switch sends its boolean along;
                // otherwise the switch is read again.
                for (const auto& [name, value] : change.changed) {
                    if (name != kept->property) continue;
                    if (kept->valueSentAlong)
                        set(kept->which, value);
                    else
                        readAgain = true;  // a value that is no boolean: read back what it means
                }
                return readAgain ? readsFor(kept->which) : std::vector<Read>{};
            },
            [&](const DconfNotify& notify) -> std::vector<Read> {
                // The signal names what changed, not its value: the database is read again.
                if (signal.path != kDconfWriterPath || !isFrom(signal, kDconfName)) return {};
                // Notices about keys other than GNOME's are ignored.
                if (!dconfNotifyCovers(notify.prefix, notify.changes, kGnomeKey)) return {};
                return readsFor(Switch::gnome);
            },
            [&](const SwayncSubscribe& subscribe) -> std::vector<Read> {
                // swaync sends its state with each of its two signals, on two different paths, so
                // no read is needed.
                if (signal.path == kSwayncPath && isFrom(signal, kSwayncName)) set(Switch::swaync, subscribe.doNotDisturb);
                return {};
            },
            [&](const DndToggle& toggle) -> std::vector<Read> {
                if (signal.path == kNotificationsPath && isFrom(signal, kSwayncName))
                    set(Switch::swaync, toggle.doNotDisturb);
                return {};
            },
            [&](const XfconfPropertyChanged& change) -> std::vector<Read> {
                if (signal.path == kXfconfPath && isFrom(signal, kXfconfName) && change.channel == kXfceChannel &&
                    change.property == kXfceProperty)
                    set(Switch::xfce, change.value);
                return {};
            },
            [&](const XfconfPropertyRemoved& removal) -> std::vector<Read> {
                // The property removed means the switch is off.
                if (signal.path == kXfconfPath && isFrom(signal, kXfconfName) && removal.channel == kXfceChannel &&
                    removal.property == kXfceProperty)
                    set(Switch::xfce, false);
                return {};
            },
        },
        signal.body);
}

// The read is counted as outstanding before the caller sends it; GNOME's needs no owner, and a
// switch whose name has no known owner is asked of an empty one.
std::vector<Read> SwitchBoard::readsFor(Switch which) {
    ++outstanding_[static_cast<size_t>(which)];
    if (which == Switch::gnome) return {Read{which, ""}};
    auto known = owners_.find(busNameOf(which));
    return {Read{which, known == owners_.end() ? "" : known->second}};
}

void SwitchBoard::readDone(const Read& read, std::optional<bool> value) {
    int& outstanding = outstanding_[static_cast<size_t>(read.which)];
    // A read that ends after reset zeroed the counts leaves them at zero.
    if (outstanding > 0) --outstanding;
    // Heard from even when the owner asked has gone since: every read ends within the bus's
    // timeout, so no change of hands can put off the first state for longer.
    heard_[static_cast<size_t>(read.which)] = true;
    if (read.which != Switch::gnome) {
        auto known = owners_.find(busNameOf(read.which));
        // An answer from a replaced owner still counts as heard but does not change the state; a
        // read without a value changes nothing either.
        if (known == owners_.end() || known->second != read.owner) return;  // asked an owner since replaced
    }
    if (value) set(read.which, *value);
}

// True once each switch has had a read end or was found without an owner.
bool SwitchBoard::heardFromEach() const {
    return std::all_of(heard_.begin(), heard_.end(), [](bool heard) { return heard; });
}

// True when no read of any switch is in flight.
bool SwitchBoard::settled() const {
    return std::all_of(outstanding_.begin(), outstanding_.end(), [](int n) { return n == 0; });
}

// Any switch on is enough for Do Not Disturb.
bool SwitchBoard::doNotDisturb() const {
    return std::any_of(on_.begin(), on_.end(), [](bool on) { return on; });
}

}  // namespace bridge
