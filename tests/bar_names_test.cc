/*
 * Checks that barNamed and blockNamed accept exactly the lower-case names listed. Other case, a
 * trailing space, the empty string, the other lookup's names and near names all give nothing.
 */
#include "bar/names.h"

#include <gtest/gtest.h>

using bar::Bar;
using bar::Block;

TEST(BarNames, EachBarAndBlockIsKnownByItsExactNameAndNothingElse) {
    const std::pair<const char*, std::optional<Bar>> bars[] = {
        {"waybar", Bar::waybar}, {"yambar", Bar::yambar}, {"i3blocks", Bar::i3blocks}, {"polybar", Bar::polybar},
        {"eww", Bar::eww},       {"Waybar", std::nullopt}, {"waybar ", std::nullopt},  {"", std::nullopt},
        {"volume", std::nullopt}, {"i3bar", std::nullopt},
    };
    for (const auto& [name, bar] : bars) EXPECT_EQ(bar::barNamed(name), bar) << name;

    const std::pair<const char*, std::optional<Block>> blocks[] = {
        {"volume", Block::volume}, {"focus", Block::focus},  {"network", Block::network}, {"power", Block::power},
        {"Focus", std::nullopt},   {"net", std::nullopt},    {"", std::nullopt},          {"waybar", std::nullopt},
    };
    for (const auto& [name, block] : blocks) EXPECT_EQ(bar::blockNamed(name), block) << name;
    // These views carry a NUL inside their length and must not match, so each lookup has to
    // compare the whole view, not a C string cut at its first NUL.
    EXPECT_EQ(bar::blockNamed(std::string_view("focus\0", 6)), std::nullopt);
    EXPECT_EQ(bar::barNamed(std::string_view("eww\0", 4)), std::nullopt);
}
