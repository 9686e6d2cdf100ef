#include "bar/names.h"

#include <utility>

namespace bar {

namespace {

template <typename T, std::size_t N>
std::optional<T> named(const std::pair<std::string_view, T> (&names)[N], std::string_view name) {
    for (const auto& [known, value] : names)
        if (known == name) return value;
    return std::nullopt;
}

}  // namespace

std::optional<Bar> barNamed(std::string_view name) {
    static constexpr std::pair<std::string_view, Bar> kBars[] = {
        {"waybar", Bar::Waybar}, {"yambar", Bar::Yambar}, {"i3blocks", Bar::I3blocks},
        {"polybar", Bar::Polybar}, {"eww", Bar::Eww}};
    return named(kBars, name);
}

std::optional<Block> blockNamed(std::string_view name) {
    static constexpr std::pair<std::string_view, Block> kBlocks[] = {
        {"volume", Block::Volume}, {"focus", Block::Focus}, {"network", Block::Network}, {"power", Block::Power}};
    return named(kBlocks, name);
}

}  // namespace bar
