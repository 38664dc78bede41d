#include "store/json_writer.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Bytes that end a plain run inside a string: control characters, the
// quotation mark, the reverse solidus and every non-ASCII byte.
struct StopTable {
  bool stop[256] = {};
  constexpr StopTable() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
    for (int c = 0x80; c < 0x100; ++c) stop[c] = true;
  }
};
constexpr StopTable kStop;

// The letter of a byte's two-character escape ("\\n"), or 0 for \u00XX.
struct ShortEscapeTable {
  char letter[256] = {};
  constexpr ShortEscapeTable() {
    letter[static_cast<unsigned char>('"')] = '"';
    letter[static_cast<unsigned char>('\\')] = '\\';
    letter[static_cast<unsigned char>('\b')] = 'b';
    letter[static_cast<unsigned char>('\t')] = 't';
    letter[static_cast<unsigned char>('\n')] = 'n';
    letter[static_cast<unsigned char>('\f')] = 'f';
    letter[static_cast<unsigned char>('\r')] = 'r';
  }
};
constexpr ShortEscapeTable kShortEscape;

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte of
// 0x80 or more), or 0 when it is not one: overlong forms, surrogates and
// code points above U+10FFFF are not well formed.
size_t utf8_length(const unsigned char* s, size_t i, size_t n) {
  unsigned char c = s[i];
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Appends text quoted and escaped; false (with out partly written) when it
// is not valid UTF-8.
bool append_utf8_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n > 256) out.reserve(out.size() + n + n / 16 + 2);
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
#if defined(__SSE2__)
    // Sixteen bytes at a time, to the first that ends a plain run.
    while (i + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
      __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
      __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
      // The sign bit of a byte marks non-ASCII.
      unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_or_si128(control, quote), _mm_or_si128(backslash, v))));
      if (stop != 0) {
        i += static_cast<size_t>(__builtin_ctz(stop));
        break;
      }
      i += 16;
    }
#endif
    // Eight plain bytes at a time: no control character, quotation mark,
    // reverse solidus or non-ASCII byte among them.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
      uint64_t stop = (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                       ((backslash - kOnes) & ~backslash)) &
                      kHigh;
      if (stop != 0) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (!kStop.stop[c]) continue;
    if (c >= 0x80) {
      size_t len = utf8_length(s, i, n);
      if (len == 0) return false;
      i += len - 1;
      continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (char letter = kShortEscape.letter[c]; letter != 0) {
      const char esc[2] = {'\\', letter};
      out.append(esc, 2);
    } else {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
  out.append(text, run, n - run);
  out += '"';
  return true;
}

void append_string(std::string& out, const std::string& text) {
  const size_t start = out.size();
  if (append_utf8_string(out, text)) return;
  // Not valid UTF-8: dump() decides how each byte is replaced.
  out.resize(start);
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_value(std::string& out, const Json& value, int indent, int level) {
  switch (value.type()) {
    case Json::value_t::object: {
      const auto& object = value.get_ref<const Json::object_t&>();
      if (object.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : object) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) bm_json_newline_indent(out, indent, level + 1);
        append_string(out, key);
        out += indent >= 0 ? ": " : ":";
        append_value(out, member, indent, level + 1);
      }
      if (indent >= 0) bm_json_newline_indent(out, indent, level);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      const auto& array = value.get_ref<const Json::array_t&>();
      if (array.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Json& element : array) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) bm_json_newline_indent(out, indent, level + 1);
        append_value(out, element, indent, level + 1);
      }
      if (indent >= 0) bm_json_newline_indent(out, indent, level);
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::number_integer:
      bm_json_append_integer(out, value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      bm_json_append_integer(out, value.get<uint64_t>());
      return;
    default: {
      // Floating-point numbers, binary values and the discarded marker keep
      // dump()'s own text, indented to this level.
      std::string text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
      if (indent <= 0 || level == 0) {
        out += text;
        return;
      }
      for (char c : text) {
        out += c;
        if (c == '\n') out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
      }
      return;
    }
  }
}

}  // namespace

void bm_json_append(std::string& out, const Json& value, int indent) {
  append_value(out, value, indent, 0);
}

void bm_json_append_at(std::string& out, const Json& value, int indent, int level) {
  append_value(out, value, indent, level);
}

bool bm_json_append_utf8_string(std::string& out, std::string_view text) {
  return append_utf8_string(out, text);
}

void bm_json_append_integer(std::string& out, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void bm_json_append_integer(std::string& out, uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void bm_json_newline_indent(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
}
