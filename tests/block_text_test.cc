/*
 * Tests bar::blockLine and the state builders for the volume, focus, network and power blocks. For
 * each state it checks the exact output each bar gets: waybar's JSON line, yambar's tag
 * transaction, polybar's line and the plain line i3blocks and eww share. It also checks how
 * battery state, warning level and percent are named and clamped. Last, it checks that any mode or
 * interface name, however hostile, reaches every bar as one well-formed write of bar::shownText's
 * result.
 */
#include "bar/block_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bar/shown_text.h"

using namespace std::string_literals;
using bar::Bar;
using bar::BlockState;
using bar::PowerState;
using bar::TagType;
using bar::WarningLevel;

namespace {

// A PowerReading with a battery present. Unless told otherwise it has no warning and runs on
// battery power, so callers name only what a case varies.
bar::PowerReading battery(double percentage, PowerState state, WarningLevel level = WarningLevel::none,
                          bool onBattery = true) {
    return {true, percentage, state, level, onBattery};
}

// Expected output per bar for one block state. i3blocks and eww share plain, and an empty polybar
// field means polybar is expected to get plain as well.
struct LineCase {
    const char* behaviour;
    BlockState state;
    std::string waybar;
    std::string yambar;
    std::string plain;    // i3blocks, eww
    std::string polybar;  // when it differs from plain
};

const std::vector<LineCase>& lineCases() {
    // U+2060 word joiner, three bytes in UTF-8. Polybar's expected lines carry it between a % and
    // the { after it, so no %{ reaches polybar as a tag while the text still reads the same.
    const std::string wj = "\u2060";
    // Static, so the reference returned outlives the call; it is built on the first call, with wj
    // already set. Across the rows, waybar alone turns & and < into entities and sends class as an
    // array once a kind or warning joins the state. Yambar lists tags as name|type|value and ends
    // each transaction with an empty line. With no sound server, waybar has no percentage while
    // yambar still sends percent 0. A mode of only whitespace leaves text ending at the colon.
    // NUL, ESC and line feeds become spaces and a right-to-left override is dropped for every bar.
    static const std::vector<LineCase> cases = {
        {"volume: the percent, class and alt on",
         bar::volumeState(bar::VolumeReading{45, false}),
         R"({"text":"volume 45%","alt":"on","tooltip":"Volume 45%","class":"on","percentage":45})" "\n",
         "text|string|volume 45%\npercent|int|45\nmuted|bool|false\ndevice|string|\nkind|string|\n\n", "volume 45%\n", ""},
        {"volume muted says so in text, alt and class",
         bar::volumeState(bar::VolumeReading{45, true}),
         R"({"text":"volume 45% muted","alt":"muted","tooltip":"Volume 45%, muted","class":"muted","percentage":45})" "\n",
         "text|string|volume 45% muted\npercent|int|45\nmuted|bool|true\ndevice|string|\nkind|string|\n\n", "volume 45% muted\n", ""},
        {"volume above 100 is shown as it is",
         bar::volumeState(bar::VolumeReading{150, false}),
         R"({"text":"volume 150%","alt":"on","tooltip":"Volume 150%","class":"on","percentage":150})" "\n",
         "text|string|volume 150%\npercent|int|150\nmuted|bool|false\ndevice|string|\nkind|string|\n\n", "volume 150%\n", ""},
        {"a negative volume keeps its sign but waybar's percentage is 0",
         bar::volumeState(bar::VolumeReading{-1, false}),
         R"({"text":"volume -1%","alt":"on","tooltip":"Volume -1%","class":"on","percentage":0})" "\n",
         "text|string|volume -1%\npercent|int|-1\nmuted|bool|false\ndevice|string|\nkind|string|\n\n", "volume -1%\n", ""},
        {"volume: a known output's kind takes the alt's place and joins the class; the tooltip names it",
         bar::volumeState(bar::VolumeReading{45, false, "Headset & Co", bar::OutputKind::headphones}),
         R"({"text":"volume 45%","alt":"headphones","tooltip":"Volume 45% on Headset &amp; Co","class":["on","headphones"],"percentage":45})" "\n",
         "text|string|volume 45%\npercent|int|45\nmuted|bool|false\ndevice|string|Headset & Co\nkind|string|headphones\n\n",
         "volume 45%\n", ""},
        {"volume: muted stays the alt whatever the output",
         bar::volumeState(bar::VolumeReading{45, true, "TV", bar::OutputKind::hdmi}),
         R"({"text":"volume 45% muted","alt":"muted","tooltip":"Volume 45%, muted, on TV","class":["muted","hdmi"],"percentage":45})" "\n",
         "text|string|volume 45% muted\npercent|int|45\nmuted|bool|true\ndevice|string|TV\nkind|string|hdmi\n\n",
         "volume 45% muted\n", ""},
        {"volume: a named output of no known kind keeps alt on",
         bar::volumeState(bar::VolumeReading{45, false, "Null Output", bar::OutputKind::unknown}),
         R"({"text":"volume 45%","alt":"on","tooltip":"Volume 45% on Null Output","class":"on","percentage":45})" "\n",
         "text|string|volume 45%\npercent|int|45\nmuted|bool|false\ndevice|string|Null Output\nkind|string|\n\n",
         "volume 45%\n", ""},
        {"volume with no sound server is n/a and has no percentage",
         bar::volumeState(std::nullopt),
         R"({"text":"volume n/a","alt":"unknown","tooltip":"Volume: no sound server","class":"unknown"})" "\n",
         "text|string|volume n/a\npercent|int|0\nmuted|bool|false\ndevice|string|\nkind|string|\n\n", "volume n/a\n", ""},

        {"focus on shows its mode",
         bar::focusState(bar::FocusReading{true, "Deep Work"}),
         R"({"text":"focus: Deep Work","alt":"on","tooltip":"Focus: Deep Work; a click turns Do Not Disturb off","class":"on"})" "\n",
         "text|string|focus: Deep Work\nenabled|bool|true\nmode|string|Deep Work\n\n", "focus: Deep Work\n", ""},
        {"focus on with no name ends at the colon",
         bar::focusState(bar::FocusReading{true, " \n "}),
         R"({"text":"focus:","alt":"on","tooltip":"Focus:; a click turns Do Not Disturb off","class":"on"})" "\n",
         "text|string|focus:\nenabled|bool|true\nmode|string|\n\n", "focus:\n", ""},
        {"focus off shows no mode, even one left in the reading",
         bar::focusState(bar::FocusReading{false, "Work"}),
         R"({"text":"focus off","alt":"off","tooltip":"Focus off; a click turns Do Not Disturb on","class":"off"})" "\n",
         "text|string|focus off\nenabled|bool|false\nmode|string|\n\n", "focus off\n", ""},
        {"focus with no Focus database is off", bar::focusState(std::nullopt),
         R"({"text":"focus off","alt":"off","tooltip":"Focus off; a click turns Do Not Disturb on","class":"off"})" "\n",
         "text|string|focus off\nenabled|bool|false\nmode|string|\n\n", "focus off\n", ""},
        {"focus: an ampersand is an entity for waybar only",
         bar::focusState(bar::FocusReading{true, "Work & Study"}),
         R"({"text":"focus: Work &amp; Study","alt":"on","tooltip":"Focus: Work &amp; Study; a click turns Do Not Disturb off","class":"on"})" "\n",
         "text|string|focus: Work & Study\nenabled|bool|true\nmode|string|Work & Study\n\n",
         "focus: Work & Study\n", ""},
        {"focus: tags are text in every bar",
         bar::focusState(bar::FocusReading{true, "<b>x</b>"}),
         R"({"text":"focus: &lt;b&gt;x&lt;/b&gt;","alt":"on","tooltip":"Focus: &lt;b&gt;x&lt;/b&gt;; a click turns Do Not Disturb off","class":"on"})" "\n",
         "text|string|focus: <b>x</b>\nenabled|bool|true\nmode|string|<b>x</b>\n\n", "focus: <b>x</b>\n", ""},
        {"focus: polybar's colour tags are broken, others show them as written",
         bar::focusState(bar::FocusReading{true, "%{F#f00}red%{F-}"}),
         R"({"text":"focus: %{F#f00}red%{F-}","alt":"on","tooltip":"Focus: %{F#f00}red%{F-}; a click turns Do Not Disturb off","class":"on"})" "\n",
         "text|string|focus: %{F#f00}red%{F-}\nenabled|bool|true\nmode|string|%{F#f00}red%{F-}\n\n",
         "focus: %{F#f00}red%{F-}\n", "focus: %" + wj + "{F#f00}red%" + wj + "{F-}\n"},
        {"focus: polybar's action tags are broken",
         bar::focusState(bar::FocusReading{true, "%{A1:touch /tmp/x:}click%{A}"}),
         R"({"text":"focus: %{A1:touch /tmp/x:}click%{A}","alt":"on","tooltip":"Focus: %{A1:touch /tmp/x:}click%{A}; a click turns Do Not Disturb off","class":"on"})" "\n",
         "text|string|focus: %{A1:touch /tmp/x:}click%{A}\nenabled|bool|true\nmode|string|%{A1:touch /tmp/x:}click%{A}\n\n",
         "focus: %{A1:touch /tmp/x:}click%{A}\n", "focus: %" + wj + "{A1:touch /tmp/x:}click%" + wj + "{A}\n"},
        {"focus: NUL, ESC and line feeds are spaces in every bar",
         bar::focusState(bar::FocusReading{true, "a\0b\x1b[2Jc\nd|e"s}),
         R"({"text":"focus: a b [2Jc d|e","alt":"on","tooltip":"Focus: a b [2Jc d|e; a click turns Do Not Disturb off","class":"on"})" "\n",
         "text|string|focus: a b [2Jc d|e\nenabled|bool|true\nmode|string|a b [2Jc d|e\n\n",
         "focus: a b [2Jc d|e\n", ""},
        {"focus: a right-to-left override is dropped, so the mode never reads as another state",
         bar::focusState(bar::FocusReading{true, "\u202effo"}),
         R"({"text":"focus: ffo","alt":"on","tooltip":"Focus: ffo; a click turns Do Not Disturb off","class":"on"})" "\n",
         "text|string|focus: ffo\nenabled|bool|true\nmode|string|ffo\n\n", "focus: ffo\n", ""},

        {"network: the route's interface and address",
         bar::networkState(bar::NetworkRoute{"eth0", "192.0.2.10"}),
         R"({"text":"net eth0 192.0.2.10","alt":"online","tooltip":"Online through eth0, address 192.0.2.10","class":"online"})" "\n",
         "text|string|net eth0 192.0.2.10\nonline|bool|true\ndevice|string|eth0\naddress|string|192.0.2.10\nkind|string|\n\n",
         "net eth0 192.0.2.10\n", ""},
        {"network: an IPv6 address",
         bar::networkState(bar::NetworkRoute{"wlan0", "2001:db8::1"}),
         R"({"text":"net wlan0 2001:db8::1","alt":"online","tooltip":"Online through wlan0, address 2001:db8::1","class":"online"})" "\n",
         "text|string|net wlan0 2001:db8::1\nonline|bool|true\ndevice|string|wlan0\naddress|string|2001:db8::1\nkind|string|\n\n",
         "net wlan0 2001:db8::1\n", ""},
        {"network: a route with no global address shows the interface alone",
         bar::networkState(bar::NetworkRoute{"wlan0", ""}),
         R"({"text":"net wlan0","alt":"online","tooltip":"Online through wlan0","class":"online"})" "\n",
         "text|string|net wlan0\nonline|bool|true\ndevice|string|wlan0\naddress|string|\nkind|string|\n\n", "net wlan0\n", ""},
        {"network: a known interface kind takes the alt's place, joins the class and the tooltip",
         bar::networkState(bar::NetworkRoute{"wg0", "192.0.2.10", bar::InterfaceKind::tunnel}),
         R"({"text":"net wg0 192.0.2.10","alt":"tunnel","tooltip":"Online through wg0 (tunnel), address 192.0.2.10","class":["online","tunnel"]})" "\n",
         "text|string|net wg0 192.0.2.10\nonline|bool|true\ndevice|string|wg0\naddress|string|192.0.2.10\nkind|string|tunnel\n\n",
         "net wg0 192.0.2.10\n", ""},
        {"network: no route is offline", bar::networkState(std::nullopt),
         R"({"text":"net offline","alt":"offline","tooltip":"Offline","class":"offline"})" "\n",
         "text|string|net offline\nonline|bool|false\ndevice|string|\naddress|string|\nkind|string|\n\n", "net offline\n", ""},
        {"network: an interface name with & < % is data",
         bar::networkState(bar::NetworkRoute{"v&<%{A}", "198.51.100.7"}),
         R"({"text":"net v&amp;&lt;%{A} 198.51.100.7","alt":"online","tooltip":"Online through v&amp;&lt;%{A}, address 198.51.100.7","class":"online"})" "\n",
         "text|string|net v&<%{A} 198.51.100.7\nonline|bool|true\ndevice|string|v&<%{A}\naddress|string|198.51.100.7\nkind|string|\n\n",
         "net v&<%{A} 198.51.100.7\n", "net v&<%" + wj + "{A} 198.51.100.7\n"},

        {"power: a draining battery",
         bar::powerState(battery(80, PowerState::discharging)),
         R"({"text":"battery 80% discharging","alt":"discharging","tooltip":"Battery 80%, discharging, on battery power","class":"discharging","percentage":80})" "\n",
         "text|string|battery 80% discharging\nbattery|bool|true\npercent|int|80\nstate|string|discharging\n\n",
         "battery 80% discharging\n", ""},
        {"power: a full battery's alt is full",
         bar::powerState(battery(100, PowerState::fullyCharged, WarningLevel::none, false)),
         R"({"text":"battery 100% fully-charged","alt":"full","tooltip":"Battery 100%, fully charged, on AC power","class":"fully-charged","percentage":100})" "\n",
         "text|string|battery 100% fully-charged\nbattery|bool|true\npercent|int|100\nstate|string|fully-charged\n\n",
         "battery 100% fully-charged\n", ""},
        {"power: a low battery adds the warning class, as an array",
         bar::powerState(battery(9.5, PowerState::discharging, WarningLevel::low)),
         R"({"text":"battery 9% discharging","alt":"discharging","tooltip":"Battery 9%, discharging, on battery power, low","class":["discharging","warning"],"percentage":9})" "\n",
         "text|string|battery 9% discharging\nbattery|bool|true\npercent|int|9\nstate|string|discharging\n\n",
         "battery 9% discharging\n", ""},
        {"power: no battery is AC",
         bar::powerState(bar::PowerReading{false, 0, PowerState::unknown, WarningLevel::none, false}),
         R"({"text":"power AC","alt":"ac","tooltip":"No battery, on AC power","class":"ac"})" "\n",
         "text|string|power AC\nbattery|bool|false\npercent|int|0\nstate|string|\n\n", "power AC\n", ""},
        {"power with no UPower is n/a", bar::powerState(std::nullopt),
         R"({"text":"power n/a","alt":"unknown","tooltip":"Power sources unknown","class":"unknown"})" "\n",
         "text|string|power n/a\nbattery|bool|false\npercent|int|0\nstate|string|\n\n", "power n/a\n", ""},
    };
    return cases;
}

// Pango's entities undone: what waybar draws.
std::string unescapedMarkup(std::string text) {
    // Scans left to right, putting the character in place of an entity where one starts and
    // copying any other byte. The text is thus decoded in one pass: "&amp;lt;" gives "&lt;", not
    // "<", so a doubly escaped string shows up as a mismatch.
    const std::pair<std::string, std::string> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool matched = false;
        for (const auto& [entity, character] : entities)
            if (text.compare(i, entity.size(), entity) == 0) {
                out += character, i += entity.size(), matched = true;
                break;
            }
        if (!matched) out += text[i++];
    }
    return out;
}

std::string withoutWordJoiners(std::string text) {
    // Erases each U+2060 word joiner, whose UTF-8 form is three bytes, hence the length 3. Each
    // find starts again from the front, which is enough because every erase removes the match
    // found.
    for (std::size_t at; (at = text.find("\u2060")) != std::string::npos;) text.erase(at, 3);
    return text;
}

// Splits on line feeds and keeps each line without its feed. An empty line between two feeds is
// kept, so yambar's closing blank line is counted like any other.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // Every bar's output must end in a line feed. Text after the last feed is not returned, and
    // start then falls short of the size, which fails here; empty text passes with no lines.
    EXPECT_EQ(start, text.size()) << "does not end in a line feed";
    return lines;
}

}  // namespace

// Runs every lineCases row through all five bars; SCOPED_TRACE puts the row's behaviour into any
// failure.
TEST(BlockText, EachBarGetsItsOwnLinesForEveryBlockAndState) {
    for (const LineCase& c : lineCases()) {
        SCOPED_TRACE(c.behaviour);
        EXPECT_EQ(bar::blockLine(Bar::waybar, c.state), c.waybar);
        EXPECT_EQ(bar::blockLine(Bar::yambar, c.state), c.yambar);
        EXPECT_EQ(bar::blockLine(Bar::i3blocks, c.state), c.plain);
        EXPECT_EQ(bar::blockLine(Bar::eww, c.state), c.plain);
        // An empty polybar field in a row means polybar's line must equal the plain one.
        EXPECT_EQ(bar::blockLine(Bar::polybar, c.state), c.polybar.empty() ? c.plain : c.polybar);
    }
}

// For each UPower battery state, the name shown in the text, the class and yambar's state tag.
// Only fully charged has a shorter alt, full, and wordier tooltip wording; a value outside the
// enum falls back to unknown everywhere.
TEST(BlockText, TheBatteryStateNamesTheTextClassAndAltAsUPowerDoes) {
    struct Case {
        PowerState state;
        const char* name;  // in the text, the class and the yambar tag
        const char* alt;
        const char* tooltip;
    };
    // The last row casts 42 into PowerState to check that a state UPower may add later is shown as
    // unknown rather than as garbage.
    const Case cases[] = {
        {PowerState::charging, "charging", "charging", "Battery 50%, charging, on battery power"},
        {PowerState::discharging, "discharging", "discharging", "Battery 50%, discharging, on battery power"},
        {PowerState::empty, "empty", "empty", "Battery 50%, empty, on battery power"},
        {PowerState::fullyCharged, "fully-charged", "full", "Battery 50%, fully charged, on battery power"},
        {PowerState::pendingCharge, "pending-charge", "pending-charge", "Battery 50%, waiting to charge, on battery power"},
        {PowerState::pendingDischarge, "pending-discharge", "pending-discharge",
         "Battery 50%, waiting to discharge, on battery power"},
        {PowerState::unknown, "unknown", "unknown", "Battery 50%, state unknown, on battery power"},
        {static_cast<PowerState>(42), "unknown", "unknown", "Battery 50%, state unknown, on battery power"},
    };
    for (const Case& c : cases) {
        // Every row is at 50 percent on battery power with no warning, so only the state differs
        // between rows.
        BlockState block = bar::powerState(battery(50, c.state));
        SCOPED_TRACE(c.name);
        EXPECT_EQ(block.text, "battery 50% "s + c.name);
        EXPECT_EQ(block.classes, std::vector<std::string>{c.name});
        EXPECT_EQ(block.alt, c.alt);
        EXPECT_EQ(block.tooltip, c.tooltip);
        // The state is the last yambar tag, after battery and percent, as the yambar lines in
        // lineCases list them; TagType::text is written there as string.
        EXPECT_EQ(block.tags.back(), (bar::YambarTag{"state", TagType::text, c.name}));
    }
}

// Low adds the warning class, while critical and action both add critical, and the tooltip ends
// with the same word. Unknown, none, discharging and an out-of-range level add nothing. Without a
// battery the class is ac whatever the level, and the tooltip still follows the on-battery flag.
TEST(BlockText, OnlyALowOrCriticalBatteryGetsAWarningClass) {
    struct Case {
        WarningLevel level;
        bool batteryPresent;
        std::vector<std::string> classes;
        const char* tooltip;
    };
    const Case cases[] = {
        {WarningLevel::unknown, true, {"discharging"}, "Battery 4%, discharging, on battery power"},
        {WarningLevel::none, true, {"discharging"}, "Battery 4%, discharging, on battery power"},
        {WarningLevel::discharging, true, {"discharging"}, "Battery 4%, discharging, on battery power"},
        {WarningLevel::low, true, {"discharging", "warning"}, "Battery 4%, discharging, on battery power, low"},
        {WarningLevel::critical, true, {"discharging", "critical"}, "Battery 4%, discharging, on battery power, critical"},
        {WarningLevel::action, true, {"discharging", "critical"}, "Battery 4%, discharging, on battery power, critical"},
        {static_cast<WarningLevel>(9), true, {"discharging"}, "Battery 4%, discharging, on battery power"},
        {WarningLevel::critical, false, {"ac"}, "No battery, on battery power"},
    };
    for (const Case& c : cases) {
        BlockState block =
            bar::powerState(bar::PowerReading{c.batteryPresent, 4, PowerState::discharging, c.level, true});
        // The tooltip is streamed as the failure message, so a failing row names itself.
        EXPECT_EQ(block.classes, c.classes) << c.tooltip;
        EXPECT_EQ(block.tooltip, c.tooltip);
    }
}

// The percent is the reading rounded down and clamped to 0 through 100: 99.99 shows 99, 120 shows
// 100 and -3 shows 0. NaN shows 0, and each infinity clamps to its own end.
TEST(BlockText, ABatteryShowsTheWholePercentBelowItsReadingWithin0To100) {
    const std::pair<double, int64_t> cases[] = {
        {0, 0}, {0.4, 0}, {42, 42}, {99.6, 99}, {99.99, 99}, {100, 100}, {120, 100}, {-3, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 100},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& [reading, percent] : cases) {
        BlockState block = bar::powerState(battery(reading, PowerState::discharging));
        EXPECT_EQ(block.text, "battery " + std::to_string(percent) + "% discharging") << reading;
        EXPECT_EQ(block.percentage, percent) << reading;
        // The same whole percent reaches the text, waybar's percentage and the second yambar tag,
        // which is typed integer.
        EXPECT_EQ(block.tags[1], (bar::YambarTag{"percent", TagType::integer, std::to_string(percent)}));
    }
}

// Whatever a mode or interface name holds, each bar is given one well-formed line (yambar: one
// transaction) that shows the name as written once made one line and capped.
TEST(BlockText, HostileNamesReachEveryBarAsDataInOneWellFormedWrite) {
    // Names that would be markup to waybar (entities, Pango tags), tags to polybar (%{...}),
    // control bytes, line breaks of several kinds, raw high bytes, a run of 200 KiB of ampersands
    // that only the cap can tame, and nothing but line feeds.
    const std::string names[] = {
        "Work & Study",
        "<b>x</b>",
        "<span foreground='red'>x",
        "%{F#f00}red%{F-}",
        "%{A1:touch /tmp/x:}click%{A}",
        "%%{A1:x:}y%{A}%",
        "a\0b\x1b[2Jc\r\nd\x7f\xc2\x85\u2028e|f|g"s,
        "bad \xff\xfe \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82",
        std::string(200 * 1024, '&'),
        "\n\n\n",
    };
    for (const std::string& name : names) {
        // Each name goes where each block shows it: as a focus mode, as both the interface and the
        // address of a route, and as the device name of a volume output. A volume's text leaves
        // the device out, so its raw text stays fixed while the name still reaches its tooltip and
        // tags.
        const std::pair<BlockState, std::string> blocks[] = {
            {bar::focusState(bar::FocusReading{true, name}), "focus: " + name},
            {bar::networkState(bar::NetworkRoute{name, name}), "net " + name + " " + name},
            {bar::volumeState(bar::VolumeReading{40, false, name}), "volume 40%"},
        };
        for (const auto& [block, raw] : blocks) {
            // shownText gives what every bar must display: the raw text made one line and capped.
            // The checks below compare each bar's output with it.
            const std::string shown = bar::shownText(raw);
            SCOPED_TRACE(shown);
            // The bound allows four bytes for each of kShownCharacters, the most a UTF-8 character
            // takes.
            ASSERT_LE(shown.size(), 4 * bar::kShownCharacters);

            std::vector<std::string> waybar = linesOf(bar::blockLine(Bar::waybar, block));
            // Waybar must get exactly one line, and that line must parse as JSON.
            ASSERT_EQ(waybar.size(), 1u);
            nlohmann::json json = nlohmann::json::parse(waybar[0]);
            for (const char* key : {"text", "tooltip"}) {
                std::string markup = json[key];
                // No markup character is left raw in text or tooltip, and escaping the decoded
                // string again gives back the same markup, so the escaping neither doubles nor
                // skips an entity.
                EXPECT_EQ(markup.find_first_of("<>\"'"), std::string::npos) << markup;
                EXPECT_EQ(bar::escapedFor(Bar::waybar, unescapedMarkup(markup)), markup);
            }
            // Once decoded, the text is the shown text itself: escaping added nothing and lost
            // nothing.
            EXPECT_EQ(unescapedMarkup(json["text"]), shown);

            std::vector<std::string> yambar = linesOf(bar::blockLine(Bar::yambar, block));
            // Yambar gets the text line, one line per tag and the empty line that ends its
            // transaction. A line feed that slipped through from the name would add a line and
            // break this count.
            ASSERT_EQ(yambar.size(), block.tags.size() + 2);
            EXPECT_EQ(yambar.front(), "text|string|" + shown);
            EXPECT_EQ(yambar.back(), "");
            // No tag line is empty, since an empty line would end the transaction early.
            for (std::size_t i = 1; i + 1 < yambar.size(); ++i) EXPECT_FALSE(yambar[i].empty()) << i;

            std::string polybar = bar::blockLine(Bar::polybar, block);
            // No %{ may reach polybar, yet its line is the shown text once the word joiners are
            // removed, so the joiners are the only change made for it.
            EXPECT_EQ(polybar.find("%{"), std::string::npos) << polybar;
            EXPECT_EQ(withoutWordJoiners(polybar), shown + "\n");

            // i3blocks and eww get the shown text unchanged, as one line.
            EXPECT_EQ(bar::blockLine(Bar::i3blocks, block), shown + "\n");
            EXPECT_EQ(bar::blockLine(Bar::eww, block), shown + "\n");

            // Every byte each bar gets is 0x20 or above, or a line feed. As c is unsigned, UTF-8
            // bytes from 0x80 up count as printable in this check.
            for (Bar bar : {Bar::waybar, Bar::yambar, Bar::i3blocks, Bar::polybar, Bar::eww})
                for (unsigned char c : bar::blockLine(bar, block)) EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
        }
    }
}
