#include "bar/names.h"

#include <gtest/gtest.h>

using bar::Bar;
using bar::Block;

TEST(BarNames, EachBarAndBlockIsKnownByItsExactNameAndNothingElse) {
    const std::pair<const char*, std::optional<Bar>> bars[] = {
        {"waybar", Bar::Waybar}, {"yambar", Bar::Yambar}, {"i3blocks", Bar::I3blocks}, {"polybar", Bar::Polybar},
        {"eww", Bar::Eww},       {"Waybar", std::nullopt}, {"waybar ", std::nullopt},  {"", std::nullopt},
        {"volume", std::nullopt}, {"i3bar", std::nullopt},
    };
    for (const auto& [name, bar] : bars) EXPECT_EQ(bar::barNamed(name), bar) << name;

    const std::pair<const char*, std::optional<Block>> blocks[] = {
        {"volume", Block::Volume}, {"focus", Block::Focus},  {"network", Block::Network}, {"power", Block::Power},
        {"Focus", std::nullopt},   {"net", std::nullopt},    {"", std::nullopt},          {"waybar", std::nullopt},
    };
    for (const auto& [name, block] : blocks) EXPECT_EQ(bar::blockNamed(name), block) << name;
    EXPECT_EQ(bar::blockNamed(std::string_view("focus\0", 6)), std::nullopt);
    EXPECT_EQ(bar::barNamed(std::string_view("eww\0", 4)), std::nullopt);
}
