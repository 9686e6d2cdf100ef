/*
 * Turns the command line's bar and block words into their enum values through fixed tables and one
 * shared linear lookup; a word found in neither table gives nothing.
 */
#include "bar/names.h"

#include <utility>

namespace bar {

namespace {

template <typename T, std::size_t N>
std::optional<T> named(const std::pair<std::string_view, T> (&names)[N], std::string_view name) {
    // Exact comparison, case included: "Waybar" matches no entry and falls through to nullopt.
    for (const auto& [known, value] : names)
        if (known == name) return value;
    return std::nullopt;
}

}  // namespace

std::optional<Bar> barNamed(std::string_view name) {
    static constexpr std::pair<std::string_view, Bar> kBars[] = {
        {"waybar", Bar::waybar}, {"yambar", Bar::yambar}, {"i3blocks", Bar::i3blocks},
        {"polybar", Bar::polybar}, {"eww", Bar::eww}};
    return named(kBars, name);
}

std::optional<Block> blockNamed(std::string_view name) {
    static constexpr std::pair<std::string_view, Block> kBlocks[] = {
        {"volume", Block::volume}, {"focus", Block::focus}, {"network", Block::network}, {"power", Block::power}};
    return named(kBlocks, name);
}

}  // namespace bar
