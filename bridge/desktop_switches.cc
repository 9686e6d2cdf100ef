#include "bridge/desktop_switches.h"

#include <systemd/sd-bus.h>

#include "bridge/dconf_database.h"
#include "bridge/switch_calls.h"
#include "platform/bus_client.h"

namespace bridge {

namespace {

using platform::kPropertiesChanged;
using platform::kPropertiesInterface;

// A name of switches.h as the bus library takes it.
std::string text(std::string_view name) { return std::string(name); }

// What each daemon's signals look like. The bus passes a signal on only while its sender owns
// the name in the rule; each one is checked against the owner again on arrival, since a signal
// sent straight to us passes no rule.
std::vector<std::string> matchRules() {
    using platform::signalRule;
    std::vector<std::string> rules;
    for (std::string_view name : kFollowedNames) rules.push_back(platform::ownerChangeRule(name));
    rules.push_back(signalRule({.sender = kNotificationsName,
                                .path = kNotificationsPath,
                                .interface = kPropertiesInterface,
                                .member = kPropertiesChanged}));
    rules.push_back(signalRule({.sender = kNotificationsName,
                                .path = kNotificationsPath,
                                .interface = kNotificationsInterface,
                                .member = kDndToggle}));
    rules.push_back(signalRule({.sender = kNotificationsName,
                                .path = kMakoPath,
                                .interface = kPropertiesInterface,
                                .member = kPropertiesChanged,
                                .arg0 = kMakoInterface}));
    rules.push_back(signalRule(
        {.sender = kSwayncName, .path = kSwayncPath, .interface = kSwayncInterface, .member = kSwayncSubscribe}));
    rules.push_back(
        signalRule({.sender = kXfconfName, .path = kXfconfPath, .interface = kXfconfInterface, .arg0 = kXfceChannel}));
    rules.push_back(signalRule({.sender = kDconfName,
                                .path = kDconfWriterPath,
                                .interface = kDconfWriterInterface,
                                .member = kDconfNotify}));
    return rules;
}

bool isSignal(sd_bus_message* message, std::string_view interface, std::string_view member) {
    return sd_bus_message_is_signal(message, text(interface).c_str(), text(member).c_str()) > 0;
}

// A variant that holds a boolean, read as one; false when it holds anything else.
std::optional<bool> readBooleanVariant(sd_bus_message* message) {
    std::optional<platform::BusValue> value = platform::readVariant(message);
    if (!value) return std::nullopt;
    return platform::isTrue(*value);
}

std::optional<PropertiesChanged> readPropertiesChanged(sd_bus_message* message) {
    PropertiesChanged change;
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0) return std::nullopt;
    change.interface = interface;
    if (!platform::readProperties(message, [&](std::string_view name, platform::BusValue value) {
            change.changed.emplace_back(std::string(name), platform::isTrue(value));
        }))
        return std::nullopt;
    auto invalidated = platform::readStrings(message);
    if (!invalidated) return std::nullopt;
    change.invalidated = std::move(*invalidated);
    return change;
}

// The signal's body when it is one the switches listen to, in the form it must have.
std::optional<SignalBody> decode(sd_bus_message* message) {
    const char *a = nullptr, *b = nullptr;
    if (auto change = platform::nameOwnerChangeFrom(message)) return std::move(*change);
    if (isSignal(message, kPropertiesInterface, kPropertiesChanged) &&
        sd_bus_message_has_signature(message, "sa{sv}as")) {
        auto change = readPropertiesChanged(message);
        if (!change) return std::nullopt;
        return std::move(*change);
    }
    if (isSignal(message, kDconfWriterInterface, kDconfNotify) &&
        sd_bus_message_has_signature(message, "sass")) {
        if (sd_bus_message_read(message, "s", &a) < 0) return std::nullopt;
        DconfNotify notify{a, {}};
        auto changes = platform::readStrings(message);
        if (!changes) return std::nullopt;
        notify.changes = std::move(*changes);
        return notify;
    }
    if (isSignal(message, kSwayncInterface, kSwayncSubscribe) &&
        sd_bus_message_has_signature(message, "ubb")) {
        uint32_t count = 0;
        int dnd = 0, open = 0;
        if (sd_bus_message_read(message, "ubb", &count, &dnd, &open) < 0) return std::nullopt;
        return SwayncSubscribe{dnd != 0};
    }
    if (isSignal(message, kNotificationsInterface, kDndToggle) &&
        sd_bus_message_has_signature(message, "b")) {
        int dnd = 0;
        if (sd_bus_message_read(message, "b", &dnd) < 0) return std::nullopt;
        return DndToggle{dnd != 0};
    }
    if (isSignal(message, kXfconfInterface, kXfconfPropertyChanged) &&
        sd_bus_message_has_signature(message, "ssv")) {
        if (sd_bus_message_read(message, "ss", &a, &b) < 0) return std::nullopt;
        XfconfPropertyChanged change{a, b, false};
        auto value = readBooleanVariant(message);
        if (!value) return std::nullopt;
        change.value = *value;
        return change;
    }
    if (isSignal(message, kXfconfInterface, kXfconfPropertyRemoved) &&
        sd_bus_message_has_signature(message, "ss")) {
        if (sd_bus_message_read(message, "ss", &a, &b) < 0) return std::nullopt;
        return XfconfPropertyRemoved{a, b};
    }
    return std::nullopt;
}

// What an answer to a read says: the value, off when the daemon has no such switch, nothing
// when it could not tell.
std::optional<bool> valueOfReply(sd_bus_message* answer, const Read& read) {
    const Reading reading = readingOf(answer, read);
    switch (reading.kind) {
        case Reading::Kind::value: return reading.on;
        case Reading::Kind::noSuchSwitch: return false;
        case Reading::Kind::unknown: break;
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<DesktopSwitches> DesktopSwitches::create(eventloop::EventLoop& loop, std::string busAddress,
                                                         std::string dconfDatabase, Callback onChange) {
    std::unique_ptr<DesktopSwitches> switches(new DesktopSwitches(std::move(dconfDatabase), std::move(onChange)));
    DesktopSwitches* self = switches.get();
    switches->connection_ =
        platform::BusConnection::create(loop, std::move(busAddress), [self](sd_bus* bus) { return self->setUp(bus); });
    if (!switches->connection_) return nullptr;
    return switches;
}

DesktopSwitches::DesktopSwitches(std::string dconfDatabase, Callback onChange)
    : dconfDatabase_(std::move(dconfDatabase)), onChange_(std::move(onChange)) {}

// On every new connection: subscriptions first, each confirmed by the bus, then the owners,
// so that no change can fall between what is asked and what is followed.
bool DesktopSwitches::setUp(sd_bus* bus) {
    std::vector<Read> reads = board_.reset();
    for (const std::string& rule : matchRules())
        if (!platform::subscribe(bus, rule, [this, bus](sd_bus_message* signal) { signalArrived(bus, signal); }))
            return false;
    for (std::string_view name : kFollowedNames) {
        const std::optional<std::string> owner = platform::nameOwner(bus, text(name));
        if (!owner) return false;
        auto more = board_.ownerIs(name, *owner);
        reads.insert(reads.end(), more.begin(), more.end());
    }
    make(bus, reads);
    report();
    return true;
}

void DesktopSwitches::make(sd_bus* bus, const std::vector<Read>& reads) {
    for (const Read& read : reads) {
        if (read.which == Switch::gnome) {
            // The key holds whether banners are shown: Do Not Disturb is its being false. An
            // unset key, or no database, is the default: shown.
            auto showBanners = dconfBooleanInFile(dconfDatabase_, kGnomeKey);
            board_.readDone(read, showBanners.has_value() && !*showBanners);
            continue;
        }
        platform::BusMessage call = newReadCall(bus, read);
        auto onAnswer = [this, read](sd_bus_message* answer) { readAnswered(read, answer); };
        if (!call || !platform::callAsync(bus, call, std::move(onAnswer))) board_.readDone(read, std::nullopt);
    }
}

void DesktopSwitches::report() {
    if (!board_.heardFromEach()) return;
    const bool doNotDisturb = board_.doNotDisturb();
    if (reported_ == doNotDisturb) return;
    reported_ = doNotDisturb;
    onChange_(doNotDisturb);
}

void DesktopSwitches::signalArrived(sd_bus* bus, sd_bus_message* message) {
    const char* sender = sd_bus_message_get_sender(message);
    const char* path = sd_bus_message_get_path(message);
    if (!sender || !path) return;
    auto body = decode(message);
    if (!body) return;
    make(bus, board_.signalArrived(BusSignal{sender, path, std::move(*body)}));
    report();
}

void DesktopSwitches::readAnswered(const Read& read, sd_bus_message* answer) {
    board_.readDone(read, valueOfReply(answer, read));
    report();
}

}  // namespace bridge
