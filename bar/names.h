// The bars probe-bar writes for and the blocks it shows, by the names given on its command line.
#pragma once

#include <optional>
#include <string_view>

namespace bar {

inline constexpr char kUsage[] =
    "usage: probe-bar waybar|yambar|i3blocks|polybar|eww volume|focus|network|power\n"
    "       probe-bar polybar volume|focus|network|power PID MODULE\n"
    "       probe-bar --help|--version\n";

enum class Bar { waybar, yambar, i3blocks, polybar, eww };
enum class Block { volume, focus, network, power };

// "waybar", "yambar", "i3blocks", "polybar", "eww"; names are matched exactly (case included).
std::optional<Bar> barNamed(std::string_view name);
// "volume", "focus", "network", "power", matched exactly.
std::optional<Block> blockNamed(std::string_view name);

}  // namespace bar
