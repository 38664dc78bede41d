#include "cli/setup/toml_scan.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

char quote_char(TomlQuote quote) {
  return quote == TomlQuote::basic || quote == TomlQuote::multiline_basic ? '"' : '\'';
}

bool has_escapes(TomlQuote quote) {
  return quote == TomlQuote::basic || quote == TomlQuote::multiline_basic;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Where the string that opens at s[i] ends, or npos when it is not closed.
size_t end_of_string_at(std::string_view s, size_t i) {
  std::optional<TomlQuote> quote = bm_toml_quote_at(s, i);
  if (!quote) return std::string::npos;
  TomlStringEnd end = bm_toml_string_end(s, i + bm_toml_quote_length(*quote), *quote);
  return end.closed ? end.end : std::string::npos;
}

// The first `stop` character of s outside strings, from i; s.size() when
// there is none, and npos when a string before it is not closed.
size_t find_outside_strings(std::string_view s, size_t i, char stop) {
  while (i < s.size() && s[i] != stop) {
    if (bm_toml_quote_at(s, i)) {
      i = end_of_string_at(s, i);
      if (i == std::string::npos) return i;
    } else {
      ++i;
    }
  }
  return i;
}

// Splits a dotted key or table name into its unquoted parts, joined by ".".
std::optional<std::string> normalise_key(std::string_view raw) {
  std::string part;
  size_t i = 0;
  bool have_part = false;
  std::vector<std::string> parts;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '"' || c == '\'') {
      size_t end = 0;
      std::optional<std::string> quoted = bm_toml_decode_string(raw, i, &end);
      if (!quoted) return std::nullopt;
      part += *quoted;
      have_part = true;
      i = end;
    } else if (c == '.') {
      if (!have_part) return std::nullopt;
      parts.push_back(part);
      part.clear();
      have_part = false;
      ++i;
    } else {
      part += c;
      have_part = true;
      ++i;
    }
  }
  if (!have_part) return std::nullopt;
  parts.push_back(part);
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

// Where a value stands at the end of a line: inside a multi-line string,
// and how many [ and { are open.
struct ValueState {
  std::optional<TomlQuote> open_string;
  int depth = 0;
};

// Scans value text from pos to the end of its line (or a comment).
Status scan_value(const std::string& s, size_t pos, ValueState* st) {
  size_t i = pos;
  while (i < s.size()) {
    if (st->open_string) {
      TomlStringEnd end = bm_toml_string_end(s, i, *st->open_string);
      if (!end.closed) return {};  // it goes on on the next line
      st->open_string.reset();
      i = end.end;
      continue;
    }
    char c = s[i];
    if (c == '#') return {};
    if (std::optional<TomlQuote> quote = bm_toml_quote_at(s, i)) {
      size_t from = i + bm_toml_quote_length(*quote);
      if (bm_toml_multiline(*quote)) {
        st->open_string = quote;
        i = from;
        continue;
      }
      TomlStringEnd end = bm_toml_string_end(s, from, *quote);
      if (!end.closed) return bm_error("a string is not closed");
      i = end.end;
      continue;
    }
    if (c == '[' || c == '{') ++st->depth;
    if ((c == ']' || c == '}') && --st->depth < 0) {
      return bm_error("a bracket is closed that was never opened");
    }
    ++i;
  }
  return {};
}

Status parse_header(const std::string& text, TomlTable* table) {
  std::string t = trim(text);
  bool array = t.compare(0, 2, "[[") == 0;
  size_t open = array ? 2 : 1;
  // The closing bracket: the first "]" outside quotes.
  size_t close = find_outside_strings(t, open, ']');
  if (close >= t.size() || (array && t.compare(close, 2, "]]") != 0)) {
    return bm_error("a table header is not closed");
  }
  std::optional<std::string> name = normalise_key(std::string_view(t).substr(open, close - open));
  std::string rest = trim(t.substr(close + (array ? 2 : 1)));
  if (!name || (!rest.empty() && rest[0] != '#')) return bm_error("a table header is malformed");
  table->name = *name;
  table->array = array;
  return {};
}

// Gives each line its kind and each table its pairs.
Status scan_lines(TomlDocument* doc) {
  doc->tables.push_back(TomlTable{});
  ValueState st;
  TomlPair* open_pair = nullptr;
  for (size_t n = 0; n < doc->lines.size(); ++n) {
    TomlLine& line = doc->lines[n];
    auto at_line = [n](const Error& e) { return bm_error("line {}: {}", n + 1, e.message); };
    if (st.open_string || st.depth != 0) {
      line.kind = TomlLineKind::continuation;
      if (Status scanned = scan_value(line.text, 0, &st); !scanned) return at_line(scanned.error());
      if (open_pair != nullptr) {
        open_pair->last = n;
        open_pair->value += line.text;
      }
      continue;
    }
    std::string t = trim(line.text);
    if (t.empty()) {
      line.kind = TomlLineKind::blank;
    } else if (t[0] == '#') {
      line.kind = TomlLineKind::comment;
    } else if (t[0] == '[') {
      line.kind = TomlLineKind::header;
      TomlTable table;
      table.header = n;
      if (Status parsed = parse_header(line.text, &table); !parsed) return at_line(parsed.error());
      doc->tables.push_back(table);
    } else {
      line.kind = TomlLineKind::key;
      // The "=" that ends the key: the first one outside quotes.
      size_t eq = find_outside_strings(line.text, 0, '=');
      std::optional<std::string> key;
      if (eq < line.text.size()) key = normalise_key(std::string_view(line.text).substr(0, eq));
      if (!key) return at_line(bm_error("expected a table header or key = value"));
      doc->tables.back().pairs.push_back({n, n, *key, line.text.substr(eq + 1)});
      open_pair = &doc->tables.back().pairs.back();
      if (Status scanned = scan_value(line.text, eq + 1, &st); !scanned) {
        return at_line(scanned.error());
      }
    }
  }
  if (st.open_string) return bm_error("a multi-line string is not closed");
  if (st.depth != 0) return bm_error("a bracket is not closed");
  // Each table ends before the blank and comment lines that lead up to the
  // next header: those belong to what follows.
  for (size_t s = 0; s < doc->tables.size(); ++s) {
    size_t next = s + 1 < doc->tables.size() ? doc->tables[s + 1].header : doc->lines.size();
    size_t first = doc->tables[s].header == std::string::npos ? 0 : doc->tables[s].header + 1;
    while (next > first && (doc->lines[next - 1].kind == TomlLineKind::blank ||
                            doc->lines[next - 1].kind == TomlLineKind::comment)) {
      --next;
    }
    doc->tables[s].end = next;
  }
  return {};
}

// The value's text without its comments, its lines joined by spaces.
std::string without_comments(std::string_view value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '#') {
      i = value.find('\n', i);
      if (i == std::string::npos) break;
    } else if (bm_toml_quote_at(value, i)) {
      size_t end = std::min(end_of_string_at(value, i), value.size());
      out.append(value.substr(i, end - i));
      i = end;
    } else {
      out += value[i] == '\n' ? ' ' : value[i];
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<TomlQuote> bm_toml_quote_at(std::string_view s, size_t i) {
  if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return std::nullopt;
  bool triple = s.compare(i, 3, std::string(3, s[i])) == 0;
  if (s[i] == '"') return triple ? TomlQuote::multiline_basic : TomlQuote::basic;
  return triple ? TomlQuote::multiline_literal : TomlQuote::literal;
}

size_t bm_toml_quote_length(TomlQuote quote) {
  return bm_toml_multiline(quote) ? 3 : 1;
}

bool bm_toml_multiline(TomlQuote quote) {
  return quote == TomlQuote::multiline_basic || quote == TomlQuote::multiline_literal;
}

TomlStringEnd bm_toml_string_end(std::string_view s, size_t from, TomlQuote quote) {
  const char q = quote_char(quote);
  const bool escapes = has_escapes(quote);
  size_t i = from;
  if (!bm_toml_multiline(quote)) {
    while (i < s.size() && s[i] != q && s[i] != '\n') i += escapes && s[i] == '\\' ? 2 : 1;
    if (i < s.size() && s[i] == q) return {i + 1, true};
    return {std::min(i, s.size()), false};
  }
  const std::string closing(3, q);
  while (i < s.size()) {
    if (escapes && s[i] == '\\') {
      i += 2;
    } else if (s.compare(i, 3, closing) == 0) {
      i += 3;
      while (i < s.size() && s[i] == q) ++i;
      return {i, true};
    } else {
      ++i;
    }
  }
  return {s.size(), false};
}

std::optional<std::string> bm_toml_decode_string(std::string_view s, size_t i, size_t* end) {
  std::optional<TomlQuote> quote = bm_toml_quote_at(s, i);
  if (!quote || bm_toml_multiline(*quote)) return std::nullopt;
  TomlStringEnd found = bm_toml_string_end(s, i + 1, *quote);
  if (!found.closed) return std::nullopt;
  *end = found.end;
  std::string_view text = s.substr(i + 1, found.end - i - 2);
  if (!has_escapes(*quote)) return std::string(text);
  std::string out;
  for (size_t j = 0; j < text.size(); ++j) {
    if (text[j] != '\\' || j + 1 == text.size()) {
      out += text[j];
      continue;
    }
    switch (char e = text[++j]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      default:
        out += e;  // \" \\ and anything rarer, approximately
        break;
    }
  }
  return out;
}

const TomlPair* TomlTable::find(const std::string& key) const {
  for (const TomlPair& pair : pairs) {
    if (pair.key == key) return &pair;
  }
  return nullptr;
}

std::vector<TomlLine> bm_toml_split_lines(const std::string& text) {
  std::vector<TomlLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back({text.substr(start, end - start), TomlLineKind::blank});
    start = end;
  }
  return lines;
}

Result<TomlDocument> bm_toml_scan(const std::string& text) {
  TomlDocument doc;
  doc.lines = bm_toml_split_lines(text);
  if (Status scanned = scan_lines(&doc); !scanned) return std::move(scanned).error();
  return doc;
}

std::string bm_toml_text(const std::vector<TomlLine>& lines, size_t first, size_t end) {
  std::string out;
  for (size_t n = first; n < end; ++n) out += lines[n].text;
  return out;
}

std::optional<std::string> bm_toml_string_value(std::string_view value) {
  size_t i = value.find_first_not_of(" \t");
  size_t end = 0;
  if (i == std::string::npos) return std::nullopt;
  return bm_toml_decode_string(value, i, &end);
}

std::optional<std::vector<std::string>> bm_toml_string_array_value(std::string_view value) {
  std::string s = without_comments(value);
  size_t i = s.find_first_not_of(" \t");
  if (i == std::string::npos || s[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string> out;
  for (;;) {
    i = s.find_first_not_of(" \t,", i);
    if (i == std::string::npos) return std::nullopt;
    if (s[i] == ']') return out;
    size_t end = 0;
    std::optional<std::string> item = bm_toml_decode_string(s, i, &end);
    if (!item) return std::nullopt;
    out.push_back(*item);
    i = end;
  }
}
