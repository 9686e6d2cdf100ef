/*
 * Builds each block's state from an optional reading (text, tooltip, alt, CSS classes, waybar
 * percentage and yambar tags), then formats that state for a bar. Every builder goes through
 * state(), which runs text and tooltip through shownText and starts the classes with one class.
 * The builders then add a kind or warning class and set the percentage. blockLine picks the
 * format: compact JSON for waybar, tag lines for yambar, and the escaped text alone for the rest.
 */
#include "bar/block_text.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "bar/shown_text.h"

namespace bar {

namespace {

// Yambar's bool tags carry these words as their values.
const char* boolean(bool value) { return value ? "true" : "false"; }

// Text and tooltip pass through shownText here, so callers hand in raw strings; classes start with
// the single class given, and percentage is left unset.
BlockState state(const std::string& text, const std::string& tooltip, const char* alt, const char* cssClass,
                 std::vector<YambarTag> tags) {
    return {shownText(text), shownText(tooltip), alt, {cssClass}, std::nullopt, std::move(tags)};
}

struct StateNames {
    const char* name;   // the text's word and the CSS class
    const char* alt;
    const char* words;  // for the tooltip
};

// PowerState::unknown and any value outside the enum fall past the switch to the unknown names.
StateNames namesOf(PowerState state) {
    switch (state) {
    case PowerState::charging: return {"charging", "charging", "charging"};
    case PowerState::discharging: return {"discharging", "discharging", "discharging"};
    case PowerState::empty: return {"empty", "empty", "empty"};
    case PowerState::fullyCharged: return {"fully-charged", "full", "fully charged"};
    case PowerState::pendingCharge: return {"pending-charge", "pending-charge", "waiting to charge"};
    case PowerState::pendingDischarge: return {"pending-discharge", "pending-discharge", "waiting to discharge"};
    case PowerState::unknown: break;
    }
    return {"unknown", "unknown", "state unknown"};
}

struct Warning {
    const char* cssClass;
    const char* words;  // for the tooltip
};

// Only low, critical and action warn; unknown, none and discharging give nothing, so no class and
// no tooltip words are added.
std::optional<Warning> warningAt(WarningLevel level) {
    switch (level) {
    case WarningLevel::low: return Warning{"warning", "low"};
    case WarningLevel::critical:
    case WarningLevel::action: return Warning{"critical", "critical"};
    default: return std::nullopt;
    }
}

// The whole percent below `percentage`, within 0 to 100; 0 for a reading that is no number.
int64_t wholePercent(double percentage) {
    // The negated comparison sends NaN as well as 0 and negatives to 0; for example 79.6 gives 79,
    // 99.9 gives 99, and 120 gives 100.
    if (!(percentage > 0)) return 0;
    return percentage >= 100 ? 100 : static_cast<int64_t>(percentage);
}

const char* wordFor(OutputKind kind) {
    switch (kind) {
    case OutputKind::headphones: return "headphones";
    case OutputKind::speaker: return "speaker";
    case OutputKind::hdmi: return "hdmi";
    case OutputKind::bluetooth: return "bluetooth";
    // The unknown kind and any unlisted value give "", which addKind then skips, and the kind tag
    // stays empty.
    case OutputKind::unknown: break;
    }
    return "";
}

const char* wordFor(InterfaceKind kind) {
    switch (kind) {
    case InterfaceKind::wired: return "wired";
    case InterfaceKind::wireless: return "wireless";
    case InterfaceKind::tunnel: return "tunnel";
    case InterfaceKind::unknown: break;
    }
    return "";
}

// A known kind takes the place of the generic alt and joins the classes.
void addKind(BlockState& block, const std::string& kind, bool inAlt) {
    // An empty kind, from an unknown output or interface, leaves both alt and classes untouched.
    if (kind.empty()) return;
    if (inAlt) block.alt = kind;
    block.classes.push_back(kind);
}

const char* typeName(TagType type) {
    switch (type) {
    case TagType::integer: return "int";
    case TagType::boolean: return "bool";
    case TagType::text: break;
    }
    return "string";
}

// ordered_json keeps the keys in the order text, alt, tooltip, class, percentage.
std::string waybarLine(const BlockState& state) {
    nlohmann::ordered_json line = {
        {"text", escapedFor(Bar::waybar, state.text)},
        {"alt", state.alt},
        {"tooltip", escapedFor(Bar::waybar, state.tooltip)},
    };
    // A lone class is written as a string; two or more are written as a JSON array.
    if (state.classes.size() == 1)
        line["class"] = state.classes.front();
    else
        line["class"] = state.classes;
    if (state.percentage) line["percentage"] = *state.percentage;
    // Compact output with no indent and non-ASCII left as UTF-8; invalid UTF-8 is replaced instead
    // of making dump throw.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// For text "volume 45%" and a percent tag of 45, this gives "text|string|volume
// 45%\npercent|int|45\n" followed by the closing empty line.
std::string yambarLines(const BlockState& state) {
    std::string lines = "text|string|" + escapedFor(Bar::yambar, state.text) + "\n";
    for (const YambarTag& tag : state.tags)
        lines += tag.name + "|" + typeName(tag.type) + "|" + escapedFor(Bar::yambar, tag.value) + "\n";
    return lines + "\n";
}

}  // namespace

BlockState volumeState(const std::optional<VolumeReading>& reading) {
    if (!reading)
        return state("volume n/a", "Volume: no sound server", "unknown", "unknown",
                     {{"percent", TagType::integer, "0"}, {"muted", TagType::boolean, "false"},
                      {"device", TagType::text, ""}, {"kind", TagType::text, ""}});
    // The text keeps a negative percent as read; only the waybar percentage below is clamped to 0.
    std::string percent = std::to_string(reading->percent), device = shownText(reading->device);
    std::string kind = wordFor(reading->kind);
    std::string tooltip = "Volume " + percent + "%" + (reading->muted ? ", muted" : "");
    // Muted puts a comma before the device: 45%, muted, on device X gives "Volume 45%, muted, on
    // X", and unmuted gives "Volume 45% on X".
    if (!device.empty()) tooltip += (reading->muted ? ", on " : " on ") + device;
    BlockState block = state("volume " + percent + "%" + (reading->muted ? " muted" : ""), tooltip,
                             reading->muted ? "muted" : "on", reading->muted ? "muted" : "on",
                             {{"percent", TagType::integer, percent}, {"muted", TagType::boolean, boolean(reading->muted)},
                              {"device", TagType::text, device}, {"kind", TagType::text, kind}});
    block.percentage = std::max<int64_t>(reading->percent, 0);
    // The kind replaces the alt only when unmuted, so "muted" stays the alt; the kind joins the
    // classes either way, giving for example muted then speaker.
    addKind(block, kind, !reading->muted);
    return block;
}

// The recipes have a click on the focus block run `focus-bridge toggle`; the tooltip says what
// it does, after the mode's name, which is cut to its length on its own.
BlockState focusState(const std::optional<FocusReading>& reading) {
    // A missing reading and a disabled one look the same to the bar.
    if (!reading || !reading->enabled) {
        BlockState block = state("focus off", "Focus off", "off", "off",
                                 {{"enabled", TagType::boolean, "false"}, {"mode", TagType::text, ""}});
        // The click hint is appended after shownText has capped the tooltip, so the hint itself is
        // never cut.
        block.tooltip += "; a click turns Do Not Disturb on";
        return block;
    }
    // The mode name is capped once as part of the text and once alone for the mode tag, so each is
    // cut to its own length.
    BlockState block = state("focus: " + reading->modeName, "Focus: " + reading->modeName, "on", "on",
                             {{"enabled", TagType::boolean, "true"}, {"mode", TagType::text, shownText(reading->modeName)}});
    block.tooltip += "; a click turns Do Not Disturb off";
    return block;
}

BlockState networkState(const std::optional<NetworkRoute>& route) {
    if (!route)
        return state("net offline", "Offline", "offline", "offline",
                     {{"online", TagType::boolean, "false"}, {"device", TagType::text, ""},
                      {"address", TagType::text, ""}, {"kind", TagType::text, ""}});
    std::string device = shownText(route->interface), address = shownText(route->address);
    std::string kind = wordFor(route->kind);
    // For device eth0 of kind wired with address ADDR this gives "Online through eth0 (wired),
    // address ADDR"; an unknown kind or a missing address drops its part.
    std::string tooltip = "Online through " + device + (kind.empty() ? "" : " (" + kind + ")") +
                          (address.empty() ? "" : ", address " + address);
    BlockState block = state("net " + device + " " + address, tooltip, "online", "online",
                             {{"online", TagType::boolean, "true"}, {"device", TagType::text, device},
                              {"address", TagType::text, address}, {"kind", TagType::text, kind}});
    // Unlike volume, the kind always replaces the "online" alt here.
    addKind(block, kind, true);
    return block;
}

BlockState powerState(const std::optional<PowerReading>& reading) {
    const std::vector<YambarTag> noBatteryTags = {
        {"battery", TagType::boolean, "false"}, {"percent", TagType::integer, "0"}, {"state", TagType::text, ""}};
    // An away service and a system without a battery share noBatteryTags, so yambar sees battery
    // false and percent 0 in both cases.
    if (!reading)
        return state("power n/a", "Power sources unknown", "unknown", "unknown", noBatteryTags);
    const char* source = reading->onBattery ? "on battery power" : "on AC power";
    if (!reading->batteryPresent)
        return state("power AC", std::string("No battery, ") + source, "ac", "ac", noBatteryTags);
    StateNames names = namesOf(reading->state);
    std::optional<Warning> warning = warningAt(reading->warningLevel);
    // Take a reading of 79.6, discharging, warning low, on battery: the text is "battery 79%
    // discharging", the tooltip "Battery 79%, discharging, on battery power, low", the classes
    // discharging and warning, and the percentage 79.
    std::string percent = std::to_string(wholePercent(reading->percentage));
    std::string tooltip = "Battery " + percent + "%, " + names.words + ", " + source;
    if (warning) tooltip += std::string(", ") + warning->words;
    // The state's name is both the text's word and the first class, while the alt may differ
    // ("full").
    BlockState block = state("battery " + percent + "% " + names.name, tooltip, names.alt, names.name,
                             {{"battery", TagType::boolean, "true"}, {"percent", TagType::integer, percent},
                              {"state", TagType::text, names.name}});
    block.percentage = wholePercent(reading->percentage);
    if (warning) block.classes.push_back(warning->cssClass);
    return block;
}

std::string blockLine(Bar bar, const BlockState& state) {
    switch (bar) {
    case Bar::waybar: return waybarLine(state);
    case Bar::yambar: return yambarLines(state);
    case Bar::i3blocks:
    case Bar::polybar:
    case Bar::eww: break;
    }
    // i3blocks, polybar and eww, and any Bar value not listed above, get only the escaped text and
    // a line feed.
    return escapedFor(bar, state.text) + "\n";
}

}  // namespace bar
