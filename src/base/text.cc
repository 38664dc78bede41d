#include "base/text.h"

#include <cstdint>

namespace {

// One character decoded from UTF-8: its code point and length, or, for a
// byte that does not start a well-formed character, valid false (size 1).
struct Utf8Char {
  uint32_t cp = 0xFFFD;
  size_t size = 1;
  bool valid = false;
};

Utf8Char decode_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  size_t len;
  uint32_t cp, least;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    least = 0x10000;
  } else {
    return {};
  }
  if (i + len > s.size()) return {};
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // No overlong forms, nothing beyond U+10FFFF, no surrogates.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len, true};
}

bool in(uint32_t cp, uint32_t first, uint32_t last) {
  return cp >= first && cp <= last;
}

// Controls, line and paragraph separators, and the characters that take
// no room of their own: format characters (Cf), which include the
// bidirectional controls, the zero-width space, joiners and marks, the
// byte order mark and the tag characters; and the Hangul fillers.
bool unseen(uint32_t cp) {
  return cp < 0x20 || in(cp, 0x7F, 0x9F) || cp == 0xAD || cp == 0x34F || in(cp, 0x600, 0x605) ||
         cp == 0x61C || cp == 0x6DD || cp == 0x70F || in(cp, 0x890, 0x891) || cp == 0x8E2 ||
         in(cp, 0x115F, 0x1160) || in(cp, 0x17B4, 0x17B5) || cp == 0x180E ||
         in(cp, 0x200B, 0x200F) || in(cp, 0x2028, 0x202E) || in(cp, 0x2060, 0x206F) ||
         cp == 0x3164 || cp == 0xFEFF || cp == 0xFFA0 || in(cp, 0xFFF9, 0xFFFB) || cp == 0x110BD ||
         cp == 0x110CD || in(cp, 0x13430, 0x1343F) || in(cp, 0x1BCA0, 0x1BCA3) ||
         in(cp, 0x1D173, 0x1D17A) || in(cp, 0xE0000, 0xE007F);
}

bool variation_selector(uint32_t cp) {
  return in(cp, 0xFE00, 0xFE0F) || in(cp, 0x180B, 0x180D) || cp == 0x180F ||
         in(cp, 0xE0100, 0xE01EF);
}

// Letters of the scripts whose shaping the zero-width joiner and
// non-joiner steer.
bool shaped_with_joiners(uint32_t cp) {
  return (in(cp, 0x600, 0x8FF) || in(cp, 0x900, 0xDFF) || in(cp, 0x1000, 0x109F) ||
          in(cp, 0x1780, 0x17FF) || in(cp, 0xFB50, 0xFDFF) || in(cp, 0xFE70, 0xFEFC)) &&
         !unseen(cp);
}

// Pictographs that a zero-width joiner combines into one emoji.
bool emoji(uint32_t cp) {
  return in(cp, 0x1F000, 0x1FAFF) || in(cp, 0x2190, 0x21FF) || in(cp, 0x2300, 0x23FF) ||
         in(cp, 0x2460, 0x27BF) || in(cp, 0x2B00, 0x2BFF) || cp == 0xA9 || cp == 0xAE ||
         cp == 0x203C || cp == 0x2049 || cp == 0x2122 || cp == 0x2139 || cp == 0x3030 ||
         cp == 0x303D || cp == 0x3297 || cp == 0x3299;
}

void append_escape(std::string* out, uint32_t unit) {
  static const char kDigits[] = "0123456789abcdef";
  *out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) *out += kDigits[(unit >> shift) & 0xF];
}

void append_escaped(std::string* out, uint32_t cp) {
  if (cp <= 0xFFFF) {
    append_escape(out, cp);
    return;
  }
  cp -= 0x10000;
  append_escape(out, 0xD800 + (cp >> 10));
  append_escape(out, 0xDC00 + (cp & 0x3FF));
}

// The escape of a character in a quoted value, or nullptr.
const char* quoted_escape(uint32_t cp) {
  switch (cp) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return nullptr;
  }
}

}  // namespace

bool bm_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Utf8Char c = decode_at(s, i);
    if (!c.valid) return false;
    i += c.size;
  }
  return true;
}

std::string bm_shown_text(std::string_view text, ShownAs form) {
  std::string out;
  out.reserve(text.size());
  // The last character shown as it is since the last escape, other than a
  // variation selector or joiner (0: none); and whether the character just
  // before was that one.
  uint32_t base = 0;
  bool after_base = false;
  auto shown = [&](std::string_view bytes, uint32_t cp) {
    out += bytes;
    base = cp;
    after_base = true;
  };
  for (size_t i = 0; i < text.size();) {
    Utf8Char c = decode_at(text, i);
    std::string_view bytes = text.substr(i, c.size);
    i += c.size;
    if (!c.valid) {
      shown("\xEF\xBF\xBD", 0xFFFD);
      continue;
    }
    uint32_t cp = c.cp;
    if (form == ShownAs::quoted) {
      if (const char* escape = quoted_escape(cp)) {
        shown(escape, cp);
        continue;
      }
    } else if (cp == '\n' || cp == '\r' || cp == '\t') {
      shown(" ", ' ');
      continue;
    }
    bool keep;
    if (cp == 0x200C || cp == 0x200D) {
      uint32_t next = i < text.size() ? decode_at(text, i).cp : 0;
      keep = (shaped_with_joiners(base) && shaped_with_joiners(next)) ||
             (cp == 0x200D && emoji(base) && emoji(next));
    } else if (variation_selector(cp)) {
      keep = after_base;
    } else {
      keep = !unseen(cp);
    }
    if (!keep) {
      append_escaped(&out, cp);
      base = 0;
      after_base = false;
    } else if (cp == 0x200C || cp == 0x200D) {
      out += bytes;
      base = 0;
      after_base = false;
    } else if (variation_selector(cp)) {
      out += bytes;
      after_base = false;
    } else {
      shown(bytes, cp);
    }
  }
  return out;
}

std::string bm_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string bm_hex(const unsigned char* data, size_t size, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex += digits[data[i] >> 4];
    hex += digits[data[i] & 0x0F];
  }
  return hex;
}

std::string bm_percent_encode_query_value(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}
