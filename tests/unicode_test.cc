#include "platform/unicode.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <string>

namespace {

// The library's own form C, or the text itself where the library refuses it.
std::string libraryNfc(const std::string& text) {
    utf8proc_uint8_t* mapped = nullptr;
    utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0) return text;
    std::string result(reinterpret_cast<const char*>(mapped), static_cast<size_t>(length));
    std::free(mapped);
    return result;
}

std::string encoded(utf8proc_int32_t codePoint) {
    utf8proc_uint8_t bytes[4];
    return std::string(reinterpret_cast<char*>(bytes), utf8proc_encode_char(codePoint, bytes));
}

// Text left as it is without the library must be what the library would have made of it:
// every code point below U+0A00 alone, after a letter, and before the combining marks that
// compose with letters (U+0301 acute, U+0308 diaeresis, U+0327 cedilla).
TEST(Unicode, AgreesWithTheLibraryAroundTheFirstCombiningMarks) {
    for (utf8proc_int32_t c = 0; c < 0xA00; ++c) {
        if (!utf8proc_codepoint_valid(c)) continue;
        const std::string ch = encoded(c);
        for (const std::string& text : {ch, "e" + ch, ch + encoded(0x301), ch + encoded(0x308),
                                        ch + encoded(0x327), "A" + ch + encoded(0x301) + "z"})
            EXPECT_EQ(platform::normalizedNfc(text), libraryNfc(text)) << "U+" << std::hex << c;
    }
}

TEST(Unicode, ComposesAndLeavesBrokenTextAlone) {
    struct Case {
        const char* what;
        std::string text, nfc;
    } cases[] = {
        {"e and a combining acute", "Cafe\xcc\x81", "Caf\xc3\xa9"},
        {"Hangul jamo L and V", "\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},
        {"precomposed stays", "Caf\xc3\xa9", "Caf\xc3\xa9"},
        {"a lone continuation byte", "a\x80", "a\x80"},
        {"an overlong NUL", "a\xc0\x80", "a\xc0\x80"},
        {"an overlong slash", "\xc1\xaf", "\xc1\xaf"},
        {"a lead byte at the end", "a\xc3", "a\xc3"},
        {"a lead byte before ASCII", "\xc3(", "\xc3("},
        {"a surrogate", "\xed\xa0\x80", "\xed\xa0\x80"},
        {"nothing", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::normalizedNfc(c.text), c.nfc) << c.what;
}

TEST(Unicode, CanonicalEquality) {
    EXPECT_TRUE(platform::canonicallyEqual("Cafe\xcc\x81", "Caf\xc3\xa9"));
    EXPECT_TRUE(platform::canonicallyEqual("Work", "Work"));
    EXPECT_FALSE(platform::canonicallyEqual("Work", "work"));
    EXPECT_FALSE(platform::canonicallyEqual("Caf\xc3\xa9", "Cafe"));
}

}  // namespace
