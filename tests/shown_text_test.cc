/*
 * Tests `bar::shownText`, which turns outside text into one display line of at most
 * `bar::kShownCharacters` code points, and `bar::escapedFor`, which escapes that line for a given
 * bar. The first test compares each row of `shownCases` with its exact expected output. The second
 * feeds the hostile texts, every case input and every single byte between 'a' and 'b' through
 * property checks: valid UTF-8, within the cap, no control or bidi characters, single inner
 * spaces, and the same result when run again. The last two tests check each bar's escaping and
 * that no hostile text opens a polybar tag or waybar markup.
 */
#include "bar/shown_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using namespace std::string_literals;
using bar::Bar;

namespace {

// Builds long inputs and expected outputs, e.g. `repeated(kFffd, 4)` is four replacement
// characters, twelve bytes.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// These lengths sit around the 64-character cap, e.g. 65 characters become `a63` plus "…", which
// is 64 code points.
const std::string a62 = repeated("a", 62), a63 = repeated("a", 63), a64 = repeated("a", 64);
// U+FFFD takes three bytes in UTF-8 but counts as one character against the cap.
const std::string kFffd = "\uFFFD";

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), e.g. C3 A9 E2 82 AC ("é€")
// gives 2. The count is only right for valid UTF-8, which the second test checks first.
std::size_t codePoints(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

// Relies on nlohmann::json's dump throwing type_error on invalid UTF-8 under its default error
// handler.
bool isValidUtf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();  // the library's strict check
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// `behaviour` is printed when the row fails, `text` is the input and `shown` the exact expected
// result.
struct ShownCase {
    const char* behaviour;
    std::string text;
    std::string shown;
};

const std::vector<ShownCase>& shownCases() {
    // Rows with "s keep the bytes after an inner NUL. Adjacent literals are split ("\x1f" "b") so
    // that a hex escape does not swallow the following letters. In the 200 kB row, 34133 copies of
    // "Focus " reach the cap: ten copies are 60 characters, then "Foc" makes 63, then the mark. In
    // the collapsing row, 31 copies of "a  \n" collapse to 62 characters, and "ab" brings the
    // total to exactly 64.
    static const std::vector<ShownCase> cases = {
        {"plain text is kept", "Deep Work", "Deep Work"},
        {"non-ASCII letters and emoji are kept", "\xc3\x85ngstr\xc3\xb6m \xf0\x9f\x8c\x99",
         "\xc3\x85ngstr\xc3\xb6m \xf0\x9f\x8c\x99"},
        {"markup and format tags are left to the bar's escape", "Work & Study <b>x</b> %{F-}",
         "Work & Study <b>x</b> %{F-}"},
        {"nothing stays nothing", "", ""},
        {"a NUL inside is a space", "Deep\0Work"s, "Deep Work"},
        {"ESC is a space, so no terminal sequence survives", "\x1b[31mred\x1b[0m", "[31mred [0m"},
        {"line feed, carriage return and tab are spaces", "Deep\r\n\tWork\n", "Deep Work"},
        {"the other C0 controls, DEL and C1 controls are spaces",
         "a\x01\x1f" "b\x7f" "c\xc2\x80\xc2\x85\xc2\x9b" "d\xc2\x9f" "e", "a b c d e"},
        {"the line and paragraph separators are spaces", "a\u2028b\u2029c", "a b c"},
        {"space separators collapse with the rest", "a\u00a0\u3000 b\u2003\u202f\u205f\u1680c", "a b c"},
        {"runs of white space are one space, none at either end", " \t a   b \n\n c  \x1b ", "a b c"},
        {"only white space and controls is nothing", " \0\n\x1b\xc2\x85\u2028 "s, ""},
        {"the ill-formed bytes of Unicode's example become one U+FFFD per maximal subpart",
         "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
        {"an overlong two-byte form is two U+FFFD (C0 and C1 start nothing)", "x\xC0\xAFy\xC1\xBF",
         "x" + kFffd + kFffd + "y" + kFffd + kFffd},
        {"an overlong three-byte form is three U+FFFD", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
        {"an overlong four-byte form is four U+FFFD", "\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},
        {"an encoded surrogate is three U+FFFD", "\xED\xA0\x80\xED\xBF\xBF", repeated(kFffd, 6)},
        {"a code point beyond U+10FFFF is four U+FFFD", "\xF4\x90\x80\x80", repeated(kFffd, 4)},
        {"bytes that start no sequence are one U+FFFD each", "\xF5\x80\xF8\xFF\xFE", repeated(kFffd, 5)},
        {"a sequence cut short by the end is one U+FFFD", "ok\xF0\x9F\x98", "ok" + kFffd},
        {"a sequence cut short by a character is one U+FFFD before it", "\xE2\x82x\xF0\x9F\x8C", kFffd + "x" + kFffd},
        {"the edges of the valid ranges are kept",
         "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xF0\x90\x80\x80\xE0\xA0\x80\xC2\xA9",
         "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xF0\x90\x80\x80\xE0\xA0\x80\xC2\xA9"},
        {"64 characters are kept whole", a64, a64},
        {"65 characters are cut to 63 and the mark", a64 + "b", a63 + "…"},
        {"white space after 64 characters cuts nothing", a64 + " \n\t\x1b ", a64},
        {"white space is counted once collapsed", repeated("a  \n", 31) + "ab", repeated("a ", 31) + "ab"},
        {"a 200 kB name is cut to 64 characters", repeated("Focus ", 200 * 1024 / 6),
         repeated("Focus ", 10) + "Foc…"},
        {"a two-byte character just before the cut is kept whole", a62 + "\xc3\xa9" + "\xe2\x82\xac\xe2\x82\xac",
         a62 + "\xc3\xa9…"},
        {"a four-byte character as the 64th is kept", a63 + "\xf0\x9f\x98\x80", a63 + "\xf0\x9f\x98\x80"},
        {"a four-byte character as the 64th of 65 is cut whole", a63 + "\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
         a63 + "…"},
        {"a space left at the cut goes with it", a62 + " bcd", a62 + "…"},
        {"U+FFFD counts as one character", repeated("\xFF", 65), repeated(kFffd, 63) + "…"},
        {"a right-to-left override is dropped, so \"ffo\" never shows as \"off\"", "\u202effo", "ffo"},
        {"the left-to-right embedding is dropped", "a\u202ab", "ab"},
        {"the right-to-left embedding is dropped", "a\u202bb", "ab"},
        {"the pop of an embedding is dropped", "a\u202cb", "ab"},
        {"the left-to-right override is dropped", "a\u202db", "ab"},
        {"the right-to-left override is dropped", "a\u202eb", "ab"},
        {"the isolates are dropped", "\u2067\u2066f\u2069\u2066f\u2069\u2068o\u2069\u2069", "ffo"},
        {"the marks are dropped", "\u200ff\u200ef\u061co", "ffo"},
        {"a bidi character between spaces leaves one space", "a \u202e b\u2066 \u2069 ", "a b"},
        {"right-to-left letters and the joiners of an emoji sequence stay",
         "\u05e2\u05d1 \U0001F469\u200d\U0001F4BB a\u200cb", "\u05e2\u05d1 \U0001F469\u200d\U0001F4BB a\u200cb"},
        {"bidi characters count for nothing in the cut", repeated("a\u202e", 64), a64},
    };
    return cases;
}

// Outside text as bars have met it, and as it may come.
const std::vector<std::string>& hostileTexts() {
    // The long entry is 9309 copies of a 22-byte piece of tags and markup, and the euro row is 65
    // three-byte characters, one over the cap.
    static const std::vector<std::string> texts = {
        "Work & Study",
        "<b>x</b>",
        "%{F#f00}red%{F-}",
        "%{A1:touch /tmp/x:}click%{A}",
        "100%%{A1:x:}y%{A}%",
        "\"quoted\" 'single' &amp; &#60;",
        "Deep\0Work\x1b]0;title\x07\nnext"s,
        "bad \xff\xfe utf-8 \xC0\xAF \xED\xA0\x80",
        repeated("%{A1:touch /tmp/x:}<&>", 200 * 1024 / 22),
        repeated("\xe2\x82\xac", 65),
        "focus \u202e\u202a\u202b\u202c\u202d\u200e\u200f\u061c\u2066\u2067\u2068\u2069ffo",
    };
    return texts;
}

}  // namespace

TEST(ShownText, OutsideTextBecomesOneCleanLineOfAtMost64Characters) {
    // Each result must match exactly.
    for (const ShownCase& c : shownCases()) EXPECT_EQ(bar::shownText(c.text), c.shown) << c.behaviour;
}

TEST(ShownText, WhateverComesInWhatLeavesIsValidOneLineAndWithinTheCap) {
    // A copy, so appending the extra inputs leaves the shared static list untouched.
    std::vector<std::string> texts = hostileTexts();
    for (const ShownCase& c : shownCases()) texts.push_back(c.text);
    // Covers NUL, every control, lone continuation bytes and lead bytes with nothing after them.
    for (int byte = 0; byte < 256; ++byte) texts.push_back("a" + std::string(1, static_cast<char>(byte)) + "b");
    for (const std::string& text : texts) {
        std::string shown = bar::shownText(text);
        SCOPED_TRACE(shown);
        // Checked before `codePoints`, whose count assumes valid UTF-8.
        EXPECT_TRUE(isValidUtf8(shown));
        EXPECT_LE(codePoints(shown), bar::kShownCharacters);
        // Multibyte UTF-8 bytes are all 0x80 or above, so this only rejects C0 controls and DEL.
        for (unsigned char c : shown) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << int(c);
        // C1 controls U+0080..U+009F are encoded as C2 followed by 80..9F.
        for (char second = '\x80'; second <= '\x9f'; ++second)
            EXPECT_EQ(shown.find("\xc2"s + second), std::string::npos);  // C1: U+0080..U+009F
        // The bidi marks, embeddings, overrides, pops and isolates, all of which must be dropped.
        for (const char* bidi : {"\u061c", "\u200e", "\u200f", "\u202a", "\u202b", "\u202c", "\u202d", "\u202e",
                                 "\u2066", "\u2067", "\u2068", "\u2069"})
            EXPECT_EQ(shown.find(bidi), std::string::npos);
        // Together with the next check, this asserts that white space has been collapsed to single
        // spaces with none at either end.
        EXPECT_EQ(shown.find("  "), std::string::npos);
        EXPECT_FALSE(shown.starts_with(' ') || shown.ends_with(' '));
        // Applying shownText to its own output must change nothing.
        EXPECT_EQ(bar::shownText(shown), shown) << "not stable";
    }
}

TEST(ShownText, EachBarGetsTheTextEscapedForWhatItReads) {
    struct Case {
        Bar bar;
        std::string shown;
        std::string escaped;
    };
    // U+2060 is placed between "%" and "{" in polybar output so that "%{" never appears. "%%" and
    // any "%" not followed by "{" pass through unchanged.
    const std::string wj = "\u2060";
    const Case cases[] = {
        {Bar::waybar, "Work & Study", "Work &amp; Study"},
        {Bar::waybar, "<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
        {Bar::waybar, "\"it's\"", "&quot;it&apos;s&quot;"},
        {Bar::waybar, "&amp; is shown as written", "&amp;amp; is shown as written"},
        {Bar::waybar, "volume 45% %{F-}", "volume 45% %{F-}"},
        {Bar::polybar, "%{F#f00}red%{F-}", "%" + wj + "{F#f00}red%" + wj + "{F-}"},
        {Bar::polybar, "%{A1:touch /tmp/x:}click%{A}", "%" + wj + "{A1:touch /tmp/x:}click%" + wj + "{A}"},
        {Bar::polybar, "%%{A}", "%%" + wj + "{A}"},
        {Bar::polybar, "volume 45%", "volume 45%"},
        {Bar::polybar, "100%% % {x} %", "100%% % {x} %"},
        {Bar::polybar, "Work & Study <b>x</b>", "Work & Study <b>x</b>"},
    };
    for (const Case& c : cases) EXPECT_EQ(bar::escapedFor(c.bar, c.shown), c.escaped) << c.shown;

    // For these bars, escapedFor must return the shown text as it is.
    for (Bar bar : {Bar::yambar, Bar::i3blocks, Bar::eww})
        for (const std::string& text : hostileTexts()) {
            std::string shown = bar::shownText(text);
            EXPECT_EQ(bar::escapedFor(bar, shown), shown);
        }
}

TEST(ShownText, NoHostileTextOpensATagOrMarkupInTheBarThatReadsIt) {
    for (const std::string& text : hostileTexts()) {
        std::string shown = bar::shownText(text);
        std::string polybar = bar::escapedFor(Bar::polybar, shown);
        // Every polybar tag begins with "%{", so its absence means no tag can open.
        EXPECT_EQ(polybar.find("%{"), std::string::npos) << polybar;
        std::string waybar = bar::escapedFor(Bar::waybar, shown);
        // A raw <, >, " or ' in waybar output could start markup or break out of an attribute.
        EXPECT_EQ(waybar.find_first_of("<>\"'"), std::string::npos) << waybar;
        // Every & must begin one of the five escapes, so an incoming "&amp;" or "&#60;" must have
        // been escaped again rather than left raw.
        for (std::size_t at = waybar.find('&'); at != std::string::npos; at = waybar.find('&', at + 1)) {
            std::string_view rest = std::string_view(waybar).substr(at);
            EXPECT_TRUE(rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;") ||
                        rest.starts_with("&quot;") || rest.starts_with("&apos;"))
                << waybar;
        }
    }
}
