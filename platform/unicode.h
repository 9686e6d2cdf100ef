#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` in Unicode normalisation form C. Text that is not valid UTF-8 comes back unchanged.
std::string normalizedNfc(std::string_view text);

// True when the two strings are canonically equivalent: equal once both are normalised, so
// that "é" precomposed and "e" with a combining accent are the same string.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace platform
