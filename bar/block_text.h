// A block's state, made from what its service reads, and the line(s) each bar is given for it.
//
// Every block has a text (the same for every bar), a tooltip, an `alt` word and CSS classes for
// waybar, and yambar tags. Readings are optional: nothing means the service is away.
//
//   block    state                     text                      alt / class
//   volume   45 %, not muted           volume 45%                KIND or on / on [+ KIND]
//            45 %, muted               volume 45% muted          muted / muted [+ KIND]
//            away                      volume n/a                unknown / unknown
//   focus    on, mode NAME             focus: NAME               on / on
//            off, or away              focus off                 off / off
//   network  route on DEV, ADDR        net DEV ADDR (or net DEV) KIND or online / online [+ KIND]
//            no route, or away         net offline               offline / offline
//   power    a battery present         battery 80% STATE         see below / STATE [+ level]
//            no battery                power AC                  ac / ac
//            away                      power n/a                 unknown / unknown
//
// KIND is what plays the default output (headphones, speaker, hdmi, bluetooth) or what the
// route's interface is (wired, wireless, tunnel), when the block can tell. waybar keys
// `format-icons` on alt, so the kind takes the place of "on" and "online" there once known;
// "muted", "offline" and "unknown" stay as they are, since those are what an icon must not miss.
//
// Tooltips say the same in words: "Volume 45%" (", muted") (" on DEVICE", the output's name),
// "Volume: no sound server"; "Focus: NAME", "Focus off"; "Online through DEV" (" (KIND)")
// (", address ADDR"), "Offline"; "Battery 80%,
// discharging, on battery power" (", low" or ", critical" at those levels),
// "No battery, on AC power", "Power sources unknown".
//
// STATE is UPower's name for the battery state: charging, discharging, empty, fully-charged,
// pending-charge, pending-discharge, unknown. Its alt is the same word, except "full" for
// fully-charged. A battery's percentage is the whole percent below the reading, so it shows
// 100% only once it is full; volume and battery carry it as waybar's `percentage` (never below 0).
//
// The warning level adds a class, so that a stylesheet can colour a battery that needs the
// user: "warning" at UPower's low level (3) and "critical" at its critical (4) and action (5)
// levels. UPower raises these only while the battery drains; "discharging" (2), which UPower
// gives a UPS on battery, is already told by the state and adds nothing.
//
// Lines, one write each:
//   waybar     {"text":…,"alt":…,"tooltip":…,"class":…[,"percentage":N]} and "\n", compact;
//              text and tooltip are Pango markup, escaped; class is a string, or an array when
//              a warning class or a kind is added.
//   yambar     "text|string|TEXT", then the block's own tags (volume: percent|int, muted|bool,
//              device|string, kind|string; focus: enabled|bool, mode|string; network:
//              online|bool, device|string, address|string, kind|string; power: battery|bool,
//              percent|int, state|string), one per line, and an empty line; a kind not known
//              is "".
//   i3blocks, polybar, eww: the text and "\n".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bar/names.h"

namespace bar {

// What plays the default output's sound, of the kinds a bar tells apart by icon.
enum class OutputKind { unknown, headphones, speaker, hdmi, bluetooth };

struct VolumeReading {
    int64_t percent;
    bool muted;
    std::string device = "";  // the default output's name, raw ("" when it has none)
    OutputKind kind = OutputKind::unknown;
};

struct FocusReading {
    bool enabled;
    std::string modeName;
};

// What the default route's interface is, of the kinds a bar tells apart by icon.
enum class InterfaceKind { unknown, wired, wireless, tunnel };

// The default route's interface and its first global address ("" when it has none).
struct NetworkRoute {
    std::string interface;
    std::string address;
    InterfaceKind kind = InterfaceKind::unknown;
};

// UPower's numbering of a device's State and WarningLevel.
enum class PowerState : uint32_t {
    unknown = 0, charging = 1, discharging = 2, empty = 3, fullyCharged = 4, pendingCharge = 5,
    pendingDischarge = 6,
};
enum class WarningLevel : uint32_t { unknown = 0, none = 1, discharging = 2, low = 3, critical = 4, action = 5 };

// What UPower says of its display device (the batteries taken together) and of the system.
struct PowerReading {
    bool batteryPresent;  // IsPresent
    double percentage;    // Percentage, 0 to 100
    PowerState state;     // a value UPower has not named reads as unknown
    WarningLevel warningLevel;
    bool onBattery;  // OnBattery of the service
};

enum class TagType { text, integer, boolean };

struct YambarTag {
    std::string name;
    TagType type;
    std::string value;
    bool operator==(const YambarTag&) const = default;
};

// Its texts have been through shownText: one line, valid UTF-8, capped; not yet escaped.
struct BlockState {
    std::string text;
    std::string tooltip;
    std::string alt;
    std::vector<std::string> classes;
    std::optional<int64_t> percentage;
    std::vector<YambarTag> tags;  // after the "text" tag every block has
    bool operator==(const BlockState&) const = default;
};

BlockState volumeState(const std::optional<VolumeReading>& reading);
BlockState focusState(const std::optional<FocusReading>& reading);
BlockState networkState(const std::optional<NetworkRoute>& route);
BlockState powerState(const std::optional<PowerReading>& reading);

// All that `bar` is given for `state` in one write, its final line feed(s) included.
std::string blockLine(Bar bar, const BlockState& state);

}  // namespace bar
