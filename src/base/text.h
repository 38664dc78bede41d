#pragma once
// Small text helpers shared across units.

#include <cstddef>
#include <string>
#include <string_view>

// True when s is well-formed UTF-8 (no overlong forms, no surrogates).
bool bm_valid_utf8(std::string_view s);

// ASCII letters lower-cased; other bytes unchanged.
std::string bm_ascii_lower(std::string_view s);

// The bytes as hexadecimal digits, two a byte, lower or upper case.
std::string bm_hex(const unsigned char* data, size_t size, bool upper = false);

// Encodes one query value (or name) strictly: every byte except the RFC 3986
// unreserved characters A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex),
// so "&", "=", "#", "+", "?", "%", a space and non-ASCII bytes all reach
// bm_percent_decode (http/url.h) exactly as given.
std::string bm_percent_encode_query_value(std::string_view text);

// How a text written by someone else (a card's title, an agent's name, a
// name heard on the network) is put in front of a reader who sees only
// the rendered characters: a model's context, a menu row, a hook's line.
enum class ShownAs {
  // Part of one line: line breaks and tabs become spaces.
  line,
  // The inside of a quoted value: escaped as in a JSON string (\" \\ \n
  // \r \t \b \f), so that the text cannot end the quotes it stands in.
  quoted,
};

// The text as shown. Ordinary text of any script (accents, CJK, emoji) is
// kept as it is. A character the reader would not see, or one that would
// move or reorder the text around it, is shown as an escape "\u202e"
// (lower-case hex; beyond U+FFFF a JSON surrogate pair), so that the
// reader sees something was there: the C0 controls (but for the line
// breaks and tabs of the form), DEL and the C1 controls (U+0085), U+2028
// and U+2029, the bidirectional controls, and the zero-width and other
// format characters (category Cf, the Hangul fillers, tag characters).
// Two exceptions keep text as written: a zero-width joiner or non-joiner
// between two letters of a script that is shaped with them (Arabic,
// Syriac, the Indic scripts, Myanmar, Khmer), or a joiner between two
// emoji; and one variation selector straight after a character shown as
// it is (a second in a row is escaped). Each byte that is not part of a
// well-formed UTF-8 character becomes U+FFFD.
std::string bm_shown_text(std::string_view text, ShownAs form);
