// The desktop's Do Not Disturb switches that focus-bridge follows, and what each bus event
// means for them. No bus work happens here: signals come in decoded, and the reads it asks for
// are made by the caller, so that every decision stands on its own.
//
// A switch is followed through the bus name of the daemon that keeps it. Only the name's
// current owner speaks for the switch: any client on the bus can send a look-alike signal, so
// a signal counts only when its sender is that owner, and owners are learnt only from the bus
// itself. A new owner starts with its switch off until it has been read.
//
// A read holds back no other switch: any client may take a name or own the notification
// server's and leave the reads that starts unanswered until they time out. A switch being read
// again keeps what its daemon last said, so that the state written does not flap.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/bus_message.h"

namespace bridge {

enum class Switch {
    gnome,   // org.gnome.desktop.notifications show-banners, false while on, in dconf's user database
    dunst,   // dunst's property paused
    swaync,  // swaync's Do Not Disturb
    xfce,    // xfconf's xfce4-notifyd /do-not-disturb
    kde,     // the notification server's property Inhibited (KDE Plasma)
    mako,    // mako's property Modes (mako 1.10 and later), on while it holds the mode do-not-disturb
};
constexpr size_t kSwitchCount = 6;
constexpr std::array<Switch, kSwitchCount> kSwitches = {Switch::gnome, Switch::dunst, Switch::swaync,
                                                        Switch::xfce,  Switch::kde,   Switch::mako};

// The bus names whose owners keep the switches; dunst, KDE and mako share the notification
// server's.
constexpr std::string_view kNotificationsName = "org.freedesktop.Notifications";
constexpr std::string_view kSwayncName = "org.erikreider.swaync.cc";
constexpr std::string_view kXfconfName = "org.xfce.Xfconf";
constexpr std::string_view kDconfName = "ca.desrt.dconf";
constexpr std::array<std::string_view, 4> kFollowedNames = {kNotificationsName, kSwayncName, kXfconfName, kDconfName};
std::string_view busNameOf(Switch which);

// Where each daemon keeps its switch.
constexpr std::string_view kNotificationsPath = "/org/freedesktop/Notifications";
constexpr std::string_view kNotificationsInterface = "org.freedesktop.Notifications";
constexpr std::string_view kDunstInterface = "org.dunstproject.cmd0";
constexpr std::string_view kDunstProperty = "paused";
constexpr std::string_view kKdeProperty = "Inhibited";  // of kNotificationsInterface
constexpr std::string_view kMakoPath = "/fr/emersion/Mako";
constexpr std::string_view kMakoInterface = "fr.emersion.Mako";
constexpr std::string_view kMakoProperty = "Modes";  // an array of strings, announced by invalidation
constexpr std::string_view kSwayncPath = "/org/erikreider/swaync/cc";
constexpr std::string_view kSwayncInterface = "org.erikreider.swaync.cc";
constexpr std::string_view kXfconfPath = "/org/xfce/Xfconf";
constexpr std::string_view kXfconfInterface = "org.xfce.Xfconf";
constexpr std::string_view kXfceChannel = "xfce4-notifyd";
constexpr std::string_view kXfceProperty = "/do-not-disturb";
constexpr std::string_view kDconfWriterPath = "/ca/desrt/dconf/Writer/user";
constexpr std::string_view kDconfWriterInterface = "ca.desrt.dconf.Writer";
constexpr std::string_view kGnomeKey = "/org/gnome/desktop/notifications/show-banners";

// The switches kept as a property of an object at the notification server's name, read with
// Properties.Get and announced by PropertiesChanged. dunst and KDE send the new value along;
// mako only names the property.
struct PropertySwitch {
    Switch which;
    std::string_view path;
    std::string_view interface;
    std::string_view property;
    bool valueSentAlong;
};
constexpr std::array<PropertySwitch, 3> kPropertySwitches = {{
    {Switch::dunst, kNotificationsPath, kDunstInterface, kDunstProperty, true},
    {Switch::kde, kNotificationsPath, kNotificationsInterface, kKdeProperty, true},
    {Switch::mako, kMakoPath, kMakoInterface, kMakoProperty, false},
}};

// The signals that can move a switch, decoded. Each stands for one interface and member:
// the bus driver's NameOwnerChanged, PropertiesChanged of every object's properties, and these.
constexpr std::string_view kDconfNotify = "Notify";                    // of kDconfWriterInterface
constexpr std::string_view kSwayncSubscribe = "Subscribe";             // of kSwayncInterface
constexpr std::string_view kDndToggle = "OnDndToggle";                 // of kNotificationsInterface
constexpr std::string_view kXfconfPropertyChanged = "PropertyChanged";  // of kXfconfInterface
constexpr std::string_view kXfconfPropertyRemoved = "PropertyRemoved";  // of kXfconfInterface
using NameOwnerChanged = platform::NameOwnerChange;  // org.freedesktop.DBus
struct PropertiesChanged {  // org.freedesktop.DBus.Properties
    std::string interface;
    std::vector<std::pair<std::string, bool>> changed;  // false for a value that is no boolean
    std::vector<std::string> invalidated;
};
struct DconfNotify {  // ca.desrt.dconf.Writer: the paths changed, each the prefix and one of the changes
    std::string prefix;
    std::vector<std::string> changes;
};
struct SwayncSubscribe {  // org.erikreider.swaync.cc Subscribe(count, dnd, cc_open)
    bool doNotDisturb;
};
struct DndToggle {  // org.freedesktop.Notifications OnDndToggle(dnd), swaync's
    bool doNotDisturb;
};
struct XfconfPropertyChanged {  // org.xfce.Xfconf
    std::string channel;
    std::string property;
    bool value;  // false for a value that is no boolean
};
struct XfconfPropertyRemoved {  // org.xfce.Xfconf
    std::string channel;
    std::string property;
};
using SignalBody = std::variant<NameOwnerChanged, PropertiesChanged, DconfNotify, SwayncSubscribe, DndToggle,
                                XfconfPropertyChanged, XfconfPropertyRemoved>;
struct BusSignal {
    std::string sender;  // the unique name the bus stamped on it
    std::string path;
    SignalBody body;
};

// A read of one switch to make: ask `owner` (a unique name) for its value; GNOME's is read
// from dconf's database file, whoever owns dconf's name.
struct Read {
    Switch which;
    std::string owner;
    bool operator==(const Read&) const = default;
};

// What a failed read tells, by the error's name: off when the owner has no such switch (it is
// another daemon), nothing when it could not tell (no answer in time, the owner gone).
std::optional<bool> valueOfFailedRead(std::string_view errorName);

// True when mako's modes hold Do Not Disturb: the mode its manual names for it,
// "do-not-disturb", spelt exactly, as mako compares modes.
bool makoModesMeanDoNotDisturb(const std::vector<std::string>& modes);

// True when a dconf Notify of `prefix` and `changes` covers `key`: one of the paths is the key
// itself or a folder above it.
bool dconfNotifyCovers(std::string_view prefix, const std::vector<std::string>& changes, std::string_view key);

// What `focus-bridge on|off|toggle` asks of the switches.
enum class Command { on, off, toggle };
// The command a word on the command line names.
std::optional<Command> commandNamed(std::string_view word);

// A switch whose daemon is on the bus now, as read from it.
struct LiveSwitch {
    Switch which;
    bool on;
};
// What a command does to the live switches: the state it sets, and the switches it writes.
struct Setting {
    bool doNotDisturb;
    std::vector<Switch> writes;
};
// True for the switches a program can set for good; KDE's inhibition lasts only while the
// program that asked for it lives.
bool canBeSet(Switch which);
// The setting `command` makes of `live`: on and off set that state, toggle the opposite of the
// state the running bridge writes (any switch on); only the settable switches not already in
// that state are written, so a command that changes nothing writes nothing. Nothing when no
// settable switch is live.
std::optional<Setting> settingFor(Command command, const std::vector<LiveSwitch>& live);

// mako's modes with Do Not Disturb added (at the end, once) or removed, the user's other
// modes kept in their order.
std::vector<std::string> makoModesWith(const std::vector<std::string>& modes, bool doNotDisturb);

class SwitchBoard {
public:
    // A new connection: no owner known, every switch off and not yet heard from, no read
    // outstanding. Returns the reads that need no owner (GNOME's database).
    std::vector<Read> reset();
    // The owner of `name`, as the bus answered when asked. Returns the reads to make.
    std::vector<Read> ownerIs(std::string_view name, std::string_view owner);
    // A signal as it arrived. Returns the reads to make.
    std::vector<Read> signalArrived(const BusSignal& signal);
    // Every read handed out ends here: with the value, off when the owner has no such switch,
    // nothing when it could not tell. A read from an owner that has since changed is dropped.
    void readDone(const Read& read, std::optional<bool> value);

    // Every switch heard from since the reset: its first read has ended (answered, failed, or
    // its owner gone since), or its name has no owner. Until then the combined state would flap
    // as the answers come in; from then on no read holds it back.
    bool heardFromEach() const;
    // No read outstanding: the switches are as the daemons last said.
    bool settled() const;
    // Any switch on; a switch being read again counts as its daemon last said.
    bool doNotDisturb() const;
    bool isOn(Switch which) const { return on_[static_cast<size_t>(which)]; }

private:
    void set(Switch which, bool on) { on_[static_cast<size_t>(which)] = on; }
    std::vector<Read> readsFor(Switch which);
    bool isFrom(const BusSignal& signal, std::string_view name) const;

    std::map<std::string, std::string, std::less<>> owners_;
    std::array<bool, kSwitchCount> on_{};
    std::array<bool, kSwitchCount> heard_{};
    std::array<int, kSwitchCount> outstanding_{};
};

}  // namespace bridge
