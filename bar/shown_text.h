// Text that leaves us for a bar is data, never markup. Any text from outside (a Focus mode
// name, an interface name, an address) goes through shownText, and every text a bar reads
// goes through escapedFor, after any words of our own are added.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bar/names.h"

namespace bar {

// The most characters (code points) shownText keeps, the cut mark included.
inline constexpr std::size_t kShownCharacters = 64;

// `text` made fit to show in a bar as one line:
// - Bytes that are not UTF-8 (overlong forms, surrogates, beyond U+10FFFF, sequences cut
//   short, stray continuation bytes) become U+FFFD, one for each maximal subpart of an
//   ill-formed sequence, as the Unicode standard recommends (so "\xF1\x80\x80" + "b" is one
//   U+FFFD and "b", and "\xC0\xAF" is two).
// - Control characters (C0 with NUL, TAB, CR and LF; DEL; C1 U+0080-U+009F) and the line and
//   paragraph separators U+2028 and U+2029 count as white space, as do the space separators
//   (U+0020, U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000): each run of them is one
//   space, and none is left at either end.
// - The bidi formatting characters are dropped: the marks U+061C, U+200E and U+200F, the
//   embeddings and overrides U+202A-U+202E and the isolates U+2066-U+2069.
// - More than kShownCharacters code points are cut after kShownCharacters - 1 (a space left at
//   the cut dropped too) and "…" marks the cut, so the whole has at most kShownCharacters.
//   A cut never splits a UTF-8 sequence.
// The result is valid UTF-8 whatever `text` holds; a long `text` is read only as far as needed.
std::string shownText(std::string_view text);

// `shown`, a result of shownText (or words of our own), escaped for `bar`, which reads it as:
// - waybar: Pango markup, so & < > " ' become &amp; &lt; &gt; &quot; &apos;.
// - polybar: its format tags open with "%{" and it has no escape for a literal '%'
//   ("%%{" still opens a tag, and "%%" shows as two), so a word joiner (U+2060, invisible)
//   is put between every '%' and a '{' after it; any other '%' is left as it is.
// - yambar, i3blocks (plain text, markup none), eww: as it is.
// The escapes add bytes but no visible characters beyond those of `shown`.
std::string escapedFor(Bar bar, std::string_view shown);

}  // namespace bar
