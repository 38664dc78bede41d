#pragma once
// A TOML file as setup's text edits see it: its lines, each a blank line, a
// comment, a table header, the first line of a key = value pair, or a line
// that continues a value (a multi-line string, array or inline table); and
// its tables in order, each with its pairs. The scan says where things
// are; whether the file is valid TOML is the parser's to say
// (toml_check.h), and the editor asks it first.
//
// TOML's quoting is written here once, and everything that steps over a
// string uses it: the scan of lines, key and table names, values and the
// nesting check. A basic string "..." (with backslash escapes) or a
// literal string '...' ends on its own line; a multi-line basic """..."""
// (with escapes) or literal '''...''' may span lines, and quotes of its
// kind right after its closing three belong to it. A '#' outside strings
// starts a comment that runs to the end of the line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// ---- Quoting ------------------------------------------------------------------

enum class TomlQuote { basic, literal, multiline_basic, multiline_literal };

// The string that opens at s[i]; nullopt when s[i] is not a quote.
std::optional<TomlQuote> bm_toml_quote_at(std::string_view s, size_t i);
// The length of its opening (and closing) quotes: 1 or 3.
size_t bm_toml_quote_length(TomlQuote quote);
bool bm_toml_multiline(TomlQuote quote);

struct TomlStringEnd {
  size_t end = 0;  // one past the closing quotes, or where an unclosed string stops
  bool closed = false;
};
// Where the string whose text starts at s[from] ends. One that is not
// closed stops at the line feed that ends its line (one-line strings) or
// at the end of s (multi-line strings).
TomlStringEnd bm_toml_string_end(std::string_view s, size_t from, TomlQuote quote);

// The one-line string (basic or literal) that opens at s[i], decoded, with
// one past its closing quote in *end. nullopt when none opens there or it
// is not closed on its line. Escapes other than \n \t \r \b \f stand for
// the character after the backslash (\uXXXX is not decoded).
std::optional<std::string> bm_toml_decode_string(std::string_view s, size_t i, size_t* end);

// ---- The scan -----------------------------------------------------------------

enum class TomlLineKind { blank, comment, header, key, continuation };

struct TomlLine {
  std::string text;  // with its line feed, when it has one
  TomlLineKind kind = TomlLineKind::blank;
};

struct TomlPair {
  size_t first = 0, last = 0;  // lines of the pair, inclusive
  std::string key;             // dotted, unquoted
  std::string value;           // raw text after "=", through the last line
};

struct TomlTable {
  size_t header = std::string::npos;  // npos: the lines before the first header
  size_t end = 0;  // one past its last line, trailing blank and comment lines excluded
  std::string name;
  bool array = false;  // [[name]]
  std::vector<TomlPair> pairs;

  const TomlPair* find(const std::string& key) const;
};

struct TomlDocument {
  std::vector<TomlLine> lines;
  std::vector<TomlTable> tables;  // the first: the lines before any header
};

// The error names the line and what could not be followed there.
Result<TomlDocument> bm_toml_scan(const std::string& text);

// The lines of text, each with its line feed, all of kind blank.
std::vector<TomlLine> bm_toml_split_lines(const std::string& text);

// The text of lines [first, end).
std::string bm_toml_text(const std::vector<TomlLine>& lines, size_t first, size_t end);

// A value's one-line string, decoded; nullopt for anything else.
std::optional<std::string> bm_toml_string_value(std::string_view value);
// A value's array of one-line strings (comments inside it allowed),
// decoded; nullopt for anything else.
std::optional<std::vector<std::string>> bm_toml_string_array_value(std::string_view value);
