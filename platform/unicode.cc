#include "platform/unicode.h"

#include <utf8proc.h>

#include <cstdlib>

namespace platform {

std::string normalizedNfc(std::string_view text) {
    utf8proc_uint8_t* mapped = nullptr;
    utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0) return std::string(text);
    std::string result(reinterpret_cast<const char*>(mapped), static_cast<size_t>(length));
    std::free(mapped);
    return result;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    return a == b || normalizedNfc(a) == normalizedNfc(b);
}

}  // namespace platform
