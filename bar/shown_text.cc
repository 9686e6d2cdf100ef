#include "bar/shown_text.h"

#include <cstdint>

namespace bar {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Reads one code point from the front of `text` and drops its bytes; an ill-formed sequence
// reads as U+FFFD, taking its maximal subpart: the longest start of a well-formed sequence,
// or one byte when no well-formed sequence starts with it.
char32_t takeCodePoint(std::string_view& text) {
    auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
    uint8_t lead = byte(0);
    std::size_t length;
    char32_t codePoint;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte; the later ones are 80..BF
    if (lead < 0x80) {
        text.remove_prefix(1);
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, codePoint = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, codePoint = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        text.remove_prefix(1);
        return kReplacement;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size() || byte(i) < low || byte(i) > high) {
            text.remove_prefix(i);
            return kReplacement;
        }
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
        low = 0x80, high = 0xBF;
    }
    text.remove_prefix(length);
    return codePoint;
}

bool isWhiteSpace(char32_t c) {
    return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Unicode's bidi formatting characters (its Bidi_Control set): invisible, and each can make a
// state read as another. An override shows "ffo" as "off"; isolates nested in a right-to-left
// isolate reverse the runs they hold, just as well; a mark cannot move letters after our own
// words, but it reverses digits ("1", RLM, "2" shows "21"), and a text that opens with one is
// laid out right to left by a bar that takes the direction from its first strong character.
// So all go. Letters of right-to-left scripts stay, laid out as written; the joiners U+200C
// and U+200D are no bidi formatting and stay too, so that emoji sequences hold.
bool isBidiFormatting(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string shownText(std::string_view text) {
    std::string out;
    std::size_t count = 0;           // code points in `out`
    std::size_t beforeLastKept = 0;  // bytes of `out` once it held kShownCharacters - 1
    bool spaceBefore = false;        // white space seen since the last character kept
    auto keep = [&](char32_t c) {
        if (count == kShownCharacters) return false;  // one too many: the text is cut
        appendUtf8(out, c);
        if (++count == kShownCharacters - 1) beforeLastKept = out.size();
        return true;
    };
    while (!text.empty()) {
        char32_t c = takeCodePoint(text);
        if (isBidiFormatting(c)) continue;
        if (isWhiteSpace(c)) {
            spaceBefore = !out.empty();
            continue;
        }
        if ((spaceBefore && !keep(U' ')) || !keep(c)) {
            out.resize(beforeLastKept);
            if (out.ends_with(' ')) out.pop_back();
            return out + "…";
        }
        spaceBefore = false;
    }
    return out;
}

std::string escapedFor(Bar bar, std::string_view shown) {
    std::string out;
    out.reserve(shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        char c = shown[i];
        if (bar == Bar::waybar) {
            switch (c) {
            case '&': out += "&amp;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            case '"': out += "&quot;"; continue;
            case '\'': out += "&apos;"; continue;
            }
        }
        out += c;
        if (bar == Bar::polybar && c == '%' && i + 1 < shown.size() && shown[i + 1] == '{') out += "\u2060";
    }
    return out;
}

}  // namespace bar
