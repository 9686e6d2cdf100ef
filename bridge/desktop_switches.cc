#include "bridge/desktop_switches.h"

#include <systemd/sd-bus.h>

#include <algorithm>

#include "bridge/dconf_database.h"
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

bool is(const char* actual, std::string_view expected) { return actual && expected == actual; }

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

// The call that reads a switch from its daemon; an empty message when it cannot be made.
platform::BusMessage newReadCall(sd_bus* bus, const Read& read) {
    platform::BusMessage call;
    int r = 0;
    switch (read.which) {
        case Switch::dunst:
        case Switch::kde:
        case Switch::mako: {
            auto kept = std::find_if(kPropertySwitches.begin(), kPropertySwitches.end(),
                                     [&](const PropertySwitch& s) { return s.which == read.which; });
            const std::string interface(kept->interface), property(kept->property);
            call = platform::newMethodCall(bus, {read.owner, kept->path, kPropertiesInterface, "Get"});
            if (call) r = sd_bus_message_append(call.get(), "ss", interface.c_str(), property.c_str());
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
    return r < 0 ? platform::BusMessage() : std::move(call);
}

// What a reply to a read says: the value, off when the daemon has no such switch, nothing when
// it could not tell.
std::optional<bool> valueOfReply(sd_bus_message* reply, const Read& read) {
    if (!is(sd_bus_message_get_sender(reply), read.owner)) return std::nullopt;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        return error && error->name ? valueOfFailedRead(error->name) : std::nullopt;
    }
    if (read.which == Switch::swaync) {
        int dnd = 0;
        if (sd_bus_message_read(reply, "b", &dnd) < 0) return false;
        return dnd != 0;
    }
    std::optional<platform::BusValue> value = platform::readVariant(reply);
    if (!value) return false;
    if (read.which == Switch::mako) {
        auto* modes = std::get_if<std::vector<std::string>>(&*value);
        return modes && makoModesMeanDoNotDisturb(*modes);
    }
    return platform::isTrue(*value);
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
