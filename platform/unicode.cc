#include "platform/unicode.h"

#include <utf8proc.h>

#include <cstdlib>

namespace platform {

namespace {

// True when `text` is valid UTF-8 made only of code points below U+0300. Each of those is a
// starter that nothing before it composes with and that has no canonical decomposition, and the
// first character that can combine with what precedes it is U+0300, so such text is already in
// form C. Most names pass here, and utf8proc's tables, about 150 KiB paged in by a lookup,
// stay out of memory.
bool isPlainlyNfc(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) continue;
        // U+0080..U+02FF: a lead byte C2..CB and one continuation byte.
        if (byte < 0xC2 || byte > 0xCB || i + 1 == text.size()) return false;
        const auto next = static_cast<unsigned char>(text[++i]);
        if ((next & 0xC0) != 0x80) return false;
    }
    return true;
}

}  // namespace

std::string normalizedNfc(std::string_view text) {
    if (isPlainlyNfc(text)) return std::string(text);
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
