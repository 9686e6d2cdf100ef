#include "bridge/desktop_switches.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bridge/dconf_database.h"

namespace bridge {

namespace {

// A name of switches.h as the bus library takes it.
std::string text(std::string_view name) { return std::string(name); }

std::string signalRule(std::string_view sender, std::string_view path, std::string_view interface,
                       std::string_view member, std::string_view arg0 = {}) {
    std::string rule = "type='signal',sender='" + text(sender) + "',path='" + text(path) + "',interface='" +
                       text(interface) + "'";
    if (!member.empty()) rule += ",member='" + text(member) + "'";
    if (!arg0.empty()) rule += ",arg0='" + text(arg0) + "'";
    return rule;
}

// What each daemon's signals look like. The bus passes a signal on only while its sender owns
// the name in the rule; each one is checked against the owner again on arrival, since a signal
// sent straight to us passes no rule.
std::vector<std::string> matchRules() {
    std::vector<std::string> rules;
    for (std::string_view name : kFollowedNames)
        rules.push_back(signalRule(kBusDriverName, kBusDriverPath, kBusDriverName, "NameOwnerChanged", name));
    rules.push_back(signalRule(kNotificationsName, kNotificationsPath, kPropertiesInterface, "PropertiesChanged"));
    rules.push_back(signalRule(kNotificationsName, kNotificationsPath, kNotificationsInterface, kDndToggle));
    rules.push_back(signalRule(kNotificationsName, kMakoPath, kPropertiesInterface, "PropertiesChanged", kMakoInterface));
    rules.push_back(signalRule(kSwayncName, kSwayncPath, kSwayncInterface, kSwayncSubscribe));
    rules.push_back(signalRule(kXfconfName, kXfconfPath, kXfconfInterface, {}, kXfceChannel));
    rules.push_back(signalRule(kDconfName, kDconfWriterPath, kDconfWriterInterface, kDconfNotify));
    return rules;
}

bool isSignal(sd_bus_message* message, std::string_view interface, std::string_view member) {
    return sd_bus_message_is_signal(message, text(interface).c_str(), text(member).c_str()) > 0;
}

bool is(const char* actual, std::string_view expected) { return actual && expected == actual; }

// A variant's value when it holds a boolean; false when it holds anything else. The message
// stands after the variant either way.
std::optional<bool> readBooleanVariant(sd_bus_message* message) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(message, &type, &contents) <= 0 || type != SD_BUS_TYPE_VARIANT) return std::nullopt;
    if (!is(contents, "b")) return sd_bus_message_skip(message, "v") < 0 ? std::nullopt : std::optional<bool>(false);
    int value = 0;
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "b") < 0 ||
        sd_bus_message_read(message, "b", &value) < 0 || sd_bus_message_exit_container(message) < 0)
        return std::nullopt;
    return value != 0;
}

std::optional<std::vector<std::string>> readStrings(sd_bus_message* message) {
    char** strings = nullptr;
    if (sd_bus_message_read_strv(message, &strings) < 0) return std::nullopt;
    std::vector<std::string> result;
    for (char** s = strings; s && *s; ++s) {
        result.emplace_back(*s);
        free(*s);
    }
    free(strings);
    return result;
}

// A variant's strings when it holds an array of them; none when it holds anything else.
std::optional<std::vector<std::string>> readStringsVariant(sd_bus_message* message) {
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "as") < 0) return std::nullopt;
    auto strings = readStrings(message);
    if (!strings || sd_bus_message_exit_container(message) < 0) return std::nullopt;
    return strings;
}

std::optional<PropertiesChanged> readPropertiesChanged(sd_bus_message* message) {
    PropertiesChanged change;
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0) return std::nullopt;
    change.interface = interface;
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return std::nullopt;
    for (;;) {
        int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        const char* property = nullptr;
        if (sd_bus_message_read(message, "s", &property) < 0) return std::nullopt;
        std::string name = property;
        auto value = readBooleanVariant(message);
        if (!value || sd_bus_message_exit_container(message) < 0) return std::nullopt;
        change.changed.emplace_back(std::move(name), *value);
    }
    if (sd_bus_message_exit_container(message) < 0) return std::nullopt;
    auto invalidated = readStrings(message);
    if (!invalidated) return std::nullopt;
    change.invalidated = std::move(*invalidated);
    return change;
}

// The signal's body when it is one the switches listen to, in the form it must have.
std::optional<SignalBody> decode(sd_bus_message* message) {
    const char *a = nullptr, *b = nullptr;
    if (isSignal(message, kBusDriverName, "NameOwnerChanged") &&
        sd_bus_message_has_signature(message, "sss")) {
        const char* newOwner = nullptr;
        if (sd_bus_message_read(message, "sss", &a, &b, &newOwner) < 0) return std::nullopt;
        return NameOwnerChanged{a, newOwner};
    }
    if (isSignal(message, kPropertiesInterface, "PropertiesChanged") &&
        sd_bus_message_has_signature(message, "sa{sv}as")) {
        auto change = readPropertiesChanged(message);
        if (!change) return std::nullopt;
        return std::move(*change);
    }
    if (isSignal(message, kDconfWriterInterface, kDconfNotify) &&
        sd_bus_message_has_signature(message, "sass")) {
        if (sd_bus_message_read(message, "s", &a) < 0) return std::nullopt;
        DconfNotify notify{a, {}};
        auto changes = readStrings(message);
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

// The call that reads a switch from its daemon.
int newReadCall(sd_bus* bus, const Read& read, sd_bus_message** call) {
    const char* owner = read.owner.c_str();
    int r = -EINVAL;
    switch (read.which) {
        case Switch::dunst:
        case Switch::kde:
        case Switch::mako: {
            auto kept = std::find_if(kPropertySwitches.begin(), kPropertySwitches.end(),
                                     [&](const PropertySwitch& s) { return s.which == read.which; });
            const std::string path(kept->path), interface(kept->interface), property(kept->property);
            r = sd_bus_message_new_method_call(bus, call, owner, path.c_str(), text(kPropertiesInterface).c_str(), "Get");
            if (r >= 0) r = sd_bus_message_append(*call, "ss", interface.c_str(), property.c_str());
            break;
        }
        case Switch::swaync:
            r = sd_bus_message_new_method_call(bus, call, owner, text(kSwayncPath).c_str(),
                                               text(kSwayncInterface).c_str(), "GetDnd");
            break;
        case Switch::xfce: {
            r = sd_bus_message_new_method_call(bus, call, owner, text(kXfconfPath).c_str(),
                                               text(kXfconfInterface).c_str(), "GetProperty");
            if (r >= 0)
                r = sd_bus_message_append(*call, "ss", text(kXfceChannel).c_str(), text(kXfceProperty).c_str());
            break;
        }
        case Switch::gnome: break;
    }
    // Sent to the owner's unique name, which never starts a daemon that is not running.
    if (r >= 0) r = sd_bus_message_set_auto_start(*call, 0);
    return r;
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
    if (read.which == Switch::mako) {
        auto modes = readStringsVariant(reply);
        return modes && makoModesMeanDoNotDisturb(*modes);
    }
    auto value = readBooleanVariant(reply);
    return value ? value : std::optional<bool>(false);
}

}  // namespace

struct DesktopSwitches::Callbacks {
    static int onSignal(sd_bus_message* message, void* self, sd_bus_error*) {
        static_cast<DesktopSwitches*>(self)->signalArrived(message);
        return 0;
    }
    static int onReadReply(sd_bus_message* reply, void* self, sd_bus_error*) {
        static_cast<DesktopSwitches*>(self)->readAnswered(reply);
        return 0;
    }
};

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
    pendingReads_.clear();
    std::vector<Read> reads = board_.reset();
    for (const std::string& rule : matchRules())
        if (sd_bus_add_match(bus, nullptr, rule.c_str(), &Callbacks::onSignal, this) < 0) return false;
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
        sd_bus_message* call = nullptr;
        uint64_t cookie = 0;
        if (newReadCall(bus, read, &call) < 0 ||
            sd_bus_call_async(bus, nullptr, call, &Callbacks::onReadReply, this, 0) < 0 ||
            sd_bus_message_get_cookie(call, &cookie) < 0) {
            board_.readDone(read, std::nullopt);
        } else {
            pendingReads_.emplace(cookie, read);
        }
        sd_bus_message_unref(call);
    }
}

void DesktopSwitches::report() {
    if (!board_.heardFromEach()) return;
    const bool doNotDisturb = board_.doNotDisturb();
    if (reported_ == doNotDisturb) return;
    reported_ = doNotDisturb;
    onChange_(doNotDisturb);
}

void DesktopSwitches::signalArrived(sd_bus_message* message) {
    const char* sender = sd_bus_message_get_sender(message);
    const char* path = sd_bus_message_get_path(message);
    if (!sender || !path) return;
    auto body = decode(message);
    if (!body) return;
    make(sd_bus_message_get_bus(message), board_.signalArrived(BusSignal{sender, path, std::move(*body)}));
    report();
}

void DesktopSwitches::readAnswered(sd_bus_message* reply) {
    uint64_t cookie = 0;
    if (sd_bus_message_get_reply_cookie(reply, &cookie) < 0) return;
    auto pending = pendingReads_.find(cookie);
    if (pending == pendingReads_.end()) return;
    const Read read = pending->second;
    pendingReads_.erase(pending);
    board_.readDone(read, valueOfReply(reply, read));
    report();
}

}  // namespace bridge
