#include "cli/setup/toml_editor.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

// The parser reports errors as values; no formatter is needed.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "blackboard/agent_hosts.h"

namespace {

// The host whose config.toml these edits are for, and the names of its
// entries there.
const AgentHost& toml_host() {
  static const AgentHost& host = *bm_agent_host("codex");
  return host;
}
const std::string& server_table() {
  static const std::string name = std::string(toml_host().mcp->servers_key) + "." + kMcpServerName;
  return name;
}
const std::string& hook_array() {
  static const std::string name = std::string("hooks.") + toml_host().hook->event;
  return name;
}
const std::string& handler_array() {
  static const std::string name = hook_array() + ".hooks";
  return name;
}

enum class Kind { blank, comment, header, key, continuation };

struct Line {
  std::string text;  // with its line feed, when it has one
  Kind kind = Kind::blank;
};

struct KeyValue {
  size_t first = 0, last = 0;  // lines of the pair, inclusive
  std::string key;             // dotted, unquoted
  std::string value;           // raw text after "=", through the last line
};

struct Segment {
  size_t header = std::string::npos;  // npos: the lines before the first header
  size_t end = 0;  // one past its last line, trailing blank and comment lines excluded
  std::string name;
  bool array = false;
  std::vector<KeyValue> keys;
};

struct Document {
  std::vector<Line> lines;
  std::vector<Segment> segments;
};

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Splits a dotted key or table name into its unquoted parts, joined by ".".
std::optional<std::string> normalise_key(const std::string& raw) {
  std::string out, part;
  size_t i = 0;
  bool have_part = false;
  std::vector<std::string> parts;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '"' || c == '\'') {
      size_t close = raw.find(c, i + 1);
      if (close == std::string::npos) return std::nullopt;
      part += raw.substr(i + 1, close - i - 1);
      have_part = true;
      i = close + 1;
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
  for (const std::string& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

struct ScanState {
  int multiline = 0;  // 1 inside """, 2 inside '''
  int depth = 0;      // open [ and { of a value
};

// Scans value text from pos, updating the state; false on an error.
bool scan_value(const std::string& s, size_t pos, ScanState* st, std::string* error) {
  size_t i = pos;
  while (i < s.size()) {
    if (st->multiline == 1) {
      if (s[i] == '\\') {
        i += 2;
      } else if (s.compare(i, 3, "\"\"\"") == 0) {
        st->multiline = 0;
        i += 3;
        while (i < s.size() && s[i] == '"') ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (st->multiline == 2) {
      if (s.compare(i, 3, "'''") == 0) {
        st->multiline = 0;
        i += 3;
        while (i < s.size() && s[i] == '\'') ++i;
      } else {
        ++i;
      }
      continue;
    }
    char c = s[i];
    if (c == '#') return true;
    if (c == '"' || c == '\'') {
      if (s.compare(i, 3, std::string(3, c)) == 0) {
        st->multiline = c == '"' ? 1 : 2;
        i += 3;
        continue;
      }
      size_t j = i + 1;
      while (j < s.size() && s[j] != c && s[j] != '\n') j += (c == '"' && s[j] == '\\') ? 2 : 1;
      if (j >= s.size() || s[j] != c) {
        *error = "a string is not closed";
        return false;
      }
      i = j + 1;
      continue;
    }
    if (c == '[' || c == '{') ++st->depth;
    if (c == ']' || c == '}') {
      if (--st->depth < 0) {
        *error = "a bracket is closed that was never opened";
        return false;
      }
    }
    ++i;
  }
  return true;
}

bool parse_header(const std::string& text, Segment* seg, std::string* error) {
  std::string t = trim(text);
  bool array = t.compare(0, 2, "[[") == 0;
  size_t open = array ? 2 : 1;
  // The closing bracket: the first "]" outside quotes.
  size_t i = open;
  while (i < t.size() && t[i] != ']') {
    if (t[i] == '"' || t[i] == '\'') {
      size_t close = t.find(t[i], i + 1);
      if (close == std::string::npos) break;
      i = close;
    }
    ++i;
  }
  if (i >= t.size() || (array && t.compare(i, 2, "]]") != 0)) {
    *error = "a table header is not closed";
    return false;
  }
  std::optional<std::string> name = normalise_key(t.substr(open, i - open));
  std::string rest = trim(t.substr(i + (array ? 2 : 1)));
  if (!name || (!rest.empty() && rest[0] != '#')) {
    *error = "a table header is malformed";
    return false;
  }
  seg->name = *name;
  seg->array = array;
  return true;
}

bool scan(const std::string& text, Document* doc, std::string* error) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    doc->lines.push_back({text.substr(start, end - start), Kind::blank});
    start = end;
  }
  doc->segments.push_back(Segment{});
  ScanState st;
  KeyValue* open_pair = nullptr;
  for (size_t n = 0; n < doc->lines.size(); ++n) {
    Line& line = doc->lines[n];
    std::string where = fmt::format("line {}: ", n + 1);
    if (st.multiline != 0 || st.depth != 0) {
      line.kind = Kind::continuation;
      if (!scan_value(line.text, 0, &st, error)) return *error = where + *error, false;
    } else {
      std::string t = trim(line.text);
      if (t.empty()) {
        line.kind = Kind::blank;
      } else if (t[0] == '#') {
        line.kind = Kind::comment;
      } else if (t[0] == '[') {
        line.kind = Kind::header;
        Segment seg;
        seg.header = n;
        if (!parse_header(line.text, &seg, error)) return *error = where + *error, false;
        doc->segments.push_back(seg);
        continue;
      } else {
        line.kind = Kind::key;
        // The "=" that ends the key: the first one outside quotes.
        size_t eq = 0;
        while (eq < line.text.size() && line.text[eq] != '=') {
          char c = line.text[eq];
          if (c == '"' || c == '\'') {
            size_t close = line.text.find(c, eq + 1);
            if (close == std::string::npos) break;
            eq = close;
          }
          ++eq;
        }
        std::optional<std::string> key;
        if (eq < line.text.size()) key = normalise_key(line.text.substr(0, eq));
        if (!key) return *error = where + "expected a table header or key = value", false;
        doc->segments.back().keys.push_back({n, n, *key, line.text.substr(eq + 1)});
        open_pair = &doc->segments.back().keys.back();
        if (!scan_value(line.text, eq + 1, &st, error)) return *error = where + *error, false;
        continue;
      }
    }
    if (line.kind == Kind::continuation && open_pair != nullptr) {
      open_pair->last = n;
      open_pair->value += line.text;
    }
  }
  if (st.multiline != 0) return *error = "a multi-line string is not closed", false;
  if (st.depth != 0) return *error = "a bracket is not closed", false;
  // Each segment ends before the blank and comment lines that lead up to
  // the next header: those belong to what follows.
  for (size_t s = 0; s < doc->segments.size(); ++s) {
    size_t next = s + 1 < doc->segments.size() ? doc->segments[s + 1].header : doc->lines.size();
    size_t first = doc->segments[s].header == std::string::npos ? 0 : doc->segments[s].header + 1;
    while (next > first && (doc->lines[next - 1].kind == Kind::blank ||
                            doc->lines[next - 1].kind == Kind::comment)) {
      --next;
    }
    doc->segments[s].end = next;
  }
  return true;
}

std::string join(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& l : lines) out += l.text;
  return out;
}

// A one-line string value ("..." or '...'), decoded.
std::optional<std::string> decode_string(const std::string& raw, size_t* used = nullptr) {
  size_t i = raw.find_first_not_of(" \t");
  if (i == std::string::npos || (raw[i] != '"' && raw[i] != '\'')) return std::nullopt;
  char q = raw[i];
  std::string out;
  for (size_t j = i + 1; j < raw.size(); ++j) {
    char c = raw[j];
    if (c == q) {
      if (used != nullptr) *used = j + 1;
      return out;
    }
    if (c == '\n') return std::nullopt;
    if (q == '"' && c == '\\' && j + 1 < raw.size()) {
      char e = raw[++j];
      switch (e) {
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
          out += e;
          break;  // \" \\ and anything rarer, approximately
      }
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

// An array of one-line strings, decoded; nullopt for anything else.
std::optional<std::vector<std::string>> decode_string_array(const std::string& raw) {
  // Comments inside a multi-line array go first.
  std::string s;
  size_t start = 0;
  while (start < raw.size()) {
    size_t nl = raw.find('\n', start);
    std::string line = raw.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    size_t hash = line.find('#');
    if (hash != std::string::npos && line.find_first_of("\"'") > hash) line.resize(hash);
    s += line + " ";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  size_t i = s.find_first_not_of(" \t");
  if (i == std::string::npos || s[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string> out;
  for (;;) {
    i = s.find_first_not_of(" \t,", i);
    if (i == std::string::npos) return std::nullopt;
    if (s[i] == ']') return out;
    size_t used = 0;
    std::optional<std::string> item = decode_string(s.substr(i), &used);
    if (!item) return std::nullopt;
    out.push_back(*item);
    i += used;
  }
}

const KeyValue* find_key(const Segment& seg, const std::string& key) {
  for (const KeyValue& kv : seg.keys) {
    if (kv.key == key) return &kv;
  }
  return nullptr;
}

// The line end the file uses: "\r\n" when it has any, else "\n".
std::string line_end(const std::string& text) {
  return text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
}

// Our block of lines (written with "\n") with the file's line ends.
std::string in_file_style(const std::string& text, const std::string& block) {
  std::string end = line_end(text);
  if (end == "\n") return block;
  std::string out;
  for (char c : block) out += c == '\n' ? end : std::string(1, c);
  return out;
}

// Removes lines [a, b) and a blank line left doubled where they were. When
// they ended the file without a final line end, the new last line loses
// its own: the reverse of append_block.
void remove_lines(std::vector<Line>& lines, size_t a, size_t b) {
  bool open_end = b == lines.size() && b > a && lines[b - 1].text.back() != '\n';
  lines.erase(lines.begin() + a, lines.begin() + b);
  if (a > 0 && lines[a - 1].kind == Kind::blank &&
      (a == lines.size() || lines[a].kind == Kind::blank)) {
    lines.erase(lines.begin() + (a - 1));
  }
  if (open_end && !lines.empty() && lines.back().text.back() == '\n') {
    std::string& last = lines.back().text;
    last.pop_back();
    if (!last.empty() && last.back() == '\r') last.pop_back();
  }
}

// Appends a block at the end, after a blank line when the file has text,
// with the file's line ends. A file that does not end in a line end still
// does not.
std::string append_block(const std::string& text, const std::string& block) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return block;
  std::string end = line_end(text);
  std::string out = text;
  bool final_line_end = out.back() == '\n';
  if (!final_line_end) out += end;
  if (out.size() < 2 * end.size() ||
      out.compare(out.size() - 2 * end.size(), 2 * end.size(), end + end) != 0) {
    out += end;
  }
  out += in_file_style(text, block);
  if (!final_line_end) out.resize(out.size() - end.size());
  return out;
}

std::vector<Line> split_block(const std::string& block) {
  Document d;
  std::string ignored;
  scan(block, &d, &ignored);
  return d.lines;
}

// A key above or at `name` that is written as a value (an inline table,
// a list, dotted keys) rather than under a header of its own: no header
// for `name` can follow it. Its dotted name and line, or nullopt.
std::optional<std::pair<std::string, size_t>> written_inline(const Document& doc,
                                                             const std::string& name) {
  for (const Segment& seg : doc.segments) {
    bool root = seg.header == std::string::npos;
    if (!root && name.compare(0, seg.name.size() + 1, seg.name + ".") != 0) continue;
    for (const KeyValue& kv : seg.keys) {
      std::string full = root ? kv.key : seg.name + "." + kv.key;
      if (full == name || name.compare(0, full.size() + 1, full + ".") == 0 ||
          full.compare(0, name.size() + 1, name + ".") == 0) {
        return std::make_pair(full, kv.first);
      }
    }
  }
  return std::nullopt;
}

// The server's table is the block the setup snippet shows.
std::string server_block(const std::string& exe) {
  return bm_snippet_codex_toml(exe);
}

std::string hook_handler_block(const std::string& exe) {
  return bm_hook_group_toml(toml_host(), exe, true);
}

std::string hook_block(const std::string& exe) {
  return bm_hook_group_toml(toml_host(), exe, false);
}

bool handler_is_ours(const Segment& seg) {
  const KeyValue* command = find_key(seg, "command");
  if (command == nullptr) return false;
  std::optional<std::string> value = decode_string(command->value);
  return value && bm_is_our_guard_command(*value, toml_host());
}

struct HookPlace {
  size_t group = 0;          // segment of the hook event's array of tables
  size_t first_handler = 0;  // its handler segments: [first, last]
  size_t last_handler = 0;
  size_t ours = 0;  // the handler segment of ours
  bool only_ours = false;
};

std::optional<HookPlace> find_hook(const Document& doc) {
  for (size_t s = 0; s < doc.segments.size(); ++s) {
    const Segment& seg = doc.segments[s];
    if (!seg.array || seg.name != hook_array()) continue;
    HookPlace place{s, s + 1, s, 0, true};
    bool found = false;
    for (size_t h = s + 1; h < doc.segments.size(); ++h) {
      const Segment& handler = doc.segments[h];
      if (handler.name != handler_array()) break;
      place.last_handler = h;
      if (handler_is_ours(handler)) {
        found = true;
        place.ours = h;
      } else {
        place.only_ours = false;
      }
    }
    if (found) return place;
  }
  return std::nullopt;
}

std::string text_of(const Document& doc, size_t first_line, size_t end_line) {
  std::string out;
  for (size_t n = first_line; n < end_line; ++n) out += doc.lines[n].text;
  return out;
}

// Why the table `name` cannot be added or changed by text edits.
std::optional<std::string> not_editable(const Document& doc, const std::string& name) {
  auto found = written_inline(doc, name);
  if (!found) return std::nullopt;
  if (found->first.size() >= name.size()) {
    return fmt::format("defines {} inline or with dotted keys (line {}); change it by hand", name,
                       found->second + 1);
  }
  return fmt::format(
      "writes {} as an inline value (line {}), which setup does not edit; "
      "change it by hand",
      found->first, found->second + 1);
}

// The segments of the server's table.
std::vector<size_t> server_segments(const Document& doc) {
  std::vector<size_t> found;
  for (size_t s = 0; s < doc.segments.size(); ++s) {
    if (!doc.segments[s].array && doc.segments[s].name == server_table()) found.push_back(s);
  }
  return found;
}

// The text edits proper, on a scanned document. Each returns the outcome
// and, for a change, the new text in *out.

EditOutcome set_server(const Document& doc, const std::string& text, const std::string& exe,
                       std::string* out) {
  if (auto why = not_editable(doc, server_table())) return {EditResult::error, *why};
  std::vector<size_t> found = server_segments(doc);
  if (found.empty()) {
    *out = append_block(text, server_block(exe));
    return {EditResult::added, ""};
  }
  const Segment& seg = doc.segments[found[0]];
  const KeyValue* command = find_key(seg, "command");
  const KeyValue* args = find_key(seg, "args");
  std::optional<std::string> old_command = command ? decode_string(command->value) : std::nullopt;
  std::optional<std::vector<std::string>> old_args =
      args ? decode_string_array(args->value) : std::nullopt;
  if (old_command == exe && old_args == bm_mcp_server_args()) {
    return {EditResult::unchanged, ""};
  }
  // Replace the two pairs where they stand (the later one first, so line
  // numbers stay valid), or put missing ones right under the header.
  std::vector<Line> lines = doc.lines;
  std::vector<Line> command_line =
      split_block(in_file_style(text, bm_mcp_entry_toml_lines(exe)[0]));
  std::vector<Line> args_lines = split_block(in_file_style(text, bm_mcp_entry_toml_lines(exe)[1]));
  struct Edit {
    size_t first, last_plus_one;
    std::vector<Line> with;
  };
  std::vector<Edit> edits;
  size_t under_header = seg.header + 1;
  edits.push_back(command ? Edit{command->first, command->last + 1, command_line}
                          : Edit{under_header, under_header, command_line});
  edits.push_back(args ? Edit{args->first, args->last + 1, args_lines}
                       : Edit{under_header, under_header, args_lines});
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.first > b.first; });
  for (const Edit& e : edits) {
    lines.erase(lines.begin() + e.first, lines.begin() + e.last_plus_one);
    lines.insert(lines.begin() + e.first, e.with.begin(), e.with.end());
  }
  *out = join(lines);
  return {EditResult::updated, old_command.value_or("")};
}

EditOutcome remove_server(const Document& doc, std::string* out) {
  if (auto why = not_editable(doc, server_table())) return {EditResult::error, *why};
  std::string sub = server_table() + ".";
  std::vector<Line> lines = doc.lines;
  bool removed = false;
  for (size_t s = doc.segments.size(); s-- > 1;) {
    const Segment& seg = doc.segments[s];
    if (seg.name == server_table() || seg.name.compare(0, sub.size(), sub) == 0) {
      remove_lines(lines, seg.header, seg.end);
      removed = true;
    }
  }
  if (!removed) return {EditResult::absent, ""};
  *out = join(lines);
  return {EditResult::removed, ""};
}

EditOutcome set_hook(const Document& doc, const std::string& text, const std::string& exe,
                     std::string* out) {
  if (auto why = not_editable(doc, hook_array())) return {EditResult::error, *why};
  std::optional<HookPlace> place = find_hook(doc);
  if (!place) {
    *out = append_block(text, hook_block(exe));
    return {EditResult::added, ""};
  }
  const Segment& ours = doc.segments[place->ours];
  std::string previous = decode_string(find_key(ours, "command")->value).value_or("");
  size_t first, end;
  std::string wanted;
  if (place->only_ours) {
    first = doc.segments[place->group].header;
    end = doc.segments[place->last_handler].end;
    wanted = hook_block(exe);
  } else {
    first = ours.header;
    end = ours.end;
    wanted = hook_handler_block(exe);
  }
  // In the file's line ends; the last block of a file without a final
  // line end keeps that style.
  wanted = in_file_style(text, wanted);
  if (end == doc.lines.size() && doc.lines.back().text.back() != '\n') {
    wanted.resize(wanted.size() - line_end(text).size());
  }
  if (text_of(doc, first, end) == wanted) return {EditResult::unchanged, ""};
  std::vector<Line> lines = doc.lines;
  lines.erase(lines.begin() + first, lines.begin() + end);
  std::vector<Line> with = split_block(wanted);
  lines.insert(lines.begin() + first, with.begin(), with.end());
  *out = join(lines);
  return {EditResult::updated, previous};
}

EditOutcome remove_hook(const Document& doc, std::string* out) {
  std::optional<HookPlace> place = find_hook(doc);
  if (!place) return {EditResult::error, "defines the edit guard inline; change it by hand"};
  std::vector<Line> lines = doc.lines;
  if (place->only_ours) {
    remove_lines(lines, doc.segments[place->group].header, doc.segments[place->last_handler].end);
  } else {
    remove_lines(lines, doc.segments[place->ours].header, doc.segments[place->ours].end);
  }
  *out = join(lines);
  return {EditResult::removed, ""};
}

// Checks against the parsed documents.

constexpr int kMaxTomlDepth = 256;

// Whether brackets, and the parts of a dotted key or table name, nest
// within limit outside strings and comments. The parser bounds arrays and
// inline tables itself but builds a table per key part by recursion, so a
// key of 100,000 parts would exhaust the stack.
bool toml_nesting_within_limit(const std::string& s, int limit) {
  int depth = 0;
  int dots = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '#') {
      i = s.find('\n', i);
      if (i == std::string::npos) break;
      dots = 0;
    } else if (c == '"' || c == '\'') {
      std::string triple(3, c);
      if (s.compare(i, 3, triple) == 0) {
        size_t j = i + 3;
        while (j < s.size() && s.compare(j, 3, triple) != 0)
          j += (c == '"' && s[j] == '\\') ? 2 : 1;
        i = std::min(j + 2, s.size());
      } else {
        size_t j = i + 1;
        while (j < s.size() && s[j] != c && s[j] != '\n') j += (c == '"' && s[j] == '\\') ? 2 : 1;
        i = j < s.size() && s[j] == '\n' ? j - 1 : j;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
      dots = 0;
    } else if (c == ']' || c == '}') {
      depth = depth > 0 ? depth - 1 : 0;
      dots = 0;
    } else if (c == '=' || c == ',' || c == '\n') {
      dots = 0;
    } else if (c == '.' && ++dots > limit) {
      return false;
    }
  }
  return true;
}

// Parses text; nullopt with the reason, a clause after the file's name,
// when it does not.
std::optional<toml::table> parse_toml(const std::string& text, std::string* error) {
  if (!toml_nesting_within_limit(text, kMaxTomlDepth)) {
    *error = fmt::format("nests deeper than {} levels", kMaxTomlDepth);
    return std::nullopt;
  }
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    *error = fmt::format("is not valid TOML (line {}: {})", parsed.error().source().begin.line,
                         parsed.error().description());
    return std::nullopt;
  }
  return std::move(parsed).table();
}

std::optional<std::string> string_at(const toml::node* n) {
  if (n == nullptr) return std::nullopt;
  return n->value<std::string>();
}

bool is_our_handler(const toml::node* n, const std::string* command = nullptr) {
  const toml::table* handler = n != nullptr ? n->as_table() : nullptr;
  if (handler == nullptr) return false;
  std::optional<std::string> value = string_at(handler->get("command"));
  if (!value) return false;
  if (command != nullptr) return *value == *command;
  return bm_is_our_guard_command(*value, toml_host());
}

// Whether the hook event holds a handler of ours (running `command`,
// when given).
bool has_our_hook(toml::table& t, const std::string* command = nullptr) {
  toml::array* groups = t["hooks"][toml_host().hook->event].as_array();
  if (groups == nullptr) return false;
  for (toml::node& group : *groups) {
    toml::array* handlers = group.as_table() ? (*group.as_table())["hooks"].as_array() : nullptr;
    if (handlers == nullptr) continue;
    for (toml::node& h : *handlers) {
      if (is_our_handler(&h, command)) return true;
    }
  }
  return false;
}

bool has_our_server(toml::table& t, const std::string* exe = nullptr) {
  toml::table* server = t[toml_host().mcp->servers_key][kMcpServerName].as_table();
  if (server == nullptr || exe == nullptr) return server != nullptr;
  const toml::array* args = (*server)["args"].as_array();
  if (string_at(server->get("command")) != *exe || args == nullptr) return false;
  std::vector<std::string> wanted = bm_mcp_server_args();
  if (args->size() != wanted.size()) return false;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (string_at(args->get(i)) != wanted[i]) return false;
  }
  return true;
}

// The table without our entries: the server, our handlers and the groups
// they leave without a handler.
toml::table user_part(toml::table t) {
  if (toml::table* servers = t[toml_host().mcp->servers_key].as_table()) {
    servers->erase(kMcpServerName);
  }
  if (toml::array* groups = t["hooks"][toml_host().hook->event].as_array()) {
    for (size_t g = groups->size(); g-- > 0;) {
      toml::table* group = groups->get(g)->as_table();
      toml::array* handlers = group != nullptr ? (*group)["hooks"].as_array() : nullptr;
      if (handlers == nullptr) continue;
      bool had_ours = false;
      for (size_t h = handlers->size(); h-- > 0;) {
        if (!is_our_handler(handlers->get(h))) continue;
        handlers->erase(handlers->cbegin() + static_cast<ptrdiff_t>(h));
        had_ours = true;
      }
      if (had_ours && handlers->empty())
        groups->erase(groups->cbegin() + static_cast<ptrdiff_t>(g));
    }
  }
  return t;
}

bool empty_container(const toml::node* n) {
  if (n == nullptr) return false;
  if (const toml::table* t = n->as_table()) return t->empty();
  if (const toml::array* a = n->as_array()) return a->empty();
  return false;
}

// The containers of our entries, left empty in `a` and missing from `b`:
// adding the first entry creates them, taking out the last may leave them.
void drop_created(toml::table& a, const toml::table& b) {
  if (toml::table* hooks = a["hooks"].as_table()) {
    const toml::table* other = b["hooks"].as_table();
    const char* event = toml_host().hook->event;
    if (empty_container(hooks->get(event)) && (other == nullptr || !other->contains(event))) {
      hooks->erase(event);
    }
  }
  for (const char* key : {"hooks", toml_host().mcp->servers_key}) {
    if (empty_container(a.get(key)) && !b.contains(key)) a.erase(key);
  }
}

// Everything the user had is still there, the same, and nothing of theirs
// was added: only entries of ours differ.
bool same_user_settings(const toml::table& before, const toml::table& after) {
  toml::table a = user_part(before);
  toml::table b = user_part(after);
  toml::table a_as_was = a;
  drop_created(a, b);
  drop_created(b, a_as_was);
  return a == b;
}

using TextEdit = std::function<EditOutcome(const Document&, std::string*)>;

// Parses the file, applies the edit to its text and parses the result:
// the change is kept only when both parse, only our entries differ, and
// `done` holds for the result.
EditOutcome checked_edit(std::string* text, const TextEdit& edit,
                         const std::function<bool(toml::table&)>& done) {
  std::string error;
  std::optional<toml::table> before = parse_toml(*text, &error);
  if (!before) return {EditResult::error, error};
  Document doc;
  if (!scan(*text, &doc, &error)) {
    return {EditResult::error,
            "is written in a way setup cannot edit safely (" + error + "); add the entry by hand"};
  }
  std::string edited;
  EditOutcome outcome = edit(doc, &edited);
  if (outcome.result != EditResult::added && outcome.result != EditResult::updated &&
      outcome.result != EditResult::removed) {
    return outcome;
  }
  std::optional<toml::table> after = parse_toml(edited, &error);
  if (!after) {
    return {EditResult::error,
            "cannot take the change: the result " + error + "; add the entry by hand"};
  }
  if (!same_user_settings(*before, *after)) {
    return {EditResult::error,
            "cannot take the change without altering other settings; add the entry by hand"};
  }
  if (!done(*after)) {
    return {EditResult::error, "would not hold the entry as intended; add it by hand"};
  }
  *text = std::move(edited);
  return outcome;
}

}  // namespace

EditOutcome bm_toml_set_server(std::string* text, const std::string& exe) {
  return checked_edit(
      text, [&](const Document& doc, std::string* out) { return set_server(doc, *text, exe, out); },
      [&](toml::table& t) { return has_our_server(t, &exe); });
}

EditOutcome bm_toml_remove_server(std::string* text) {
  std::string error;
  std::optional<toml::table> parsed = parse_toml(*text, &error);
  if (parsed && !has_our_server(*parsed)) return {EditResult::absent, ""};
  return checked_edit(
      text, [](const Document& doc, std::string* out) { return remove_server(doc, out); },
      [](toml::table& t) { return !has_our_server(t); });
}

EditOutcome bm_toml_set_hook(std::string* text, const std::string& exe) {
  std::string command = bm_guard_command(exe, toml_host());
  return checked_edit(
      text, [&](const Document& doc, std::string* out) { return set_hook(doc, *text, exe, out); },
      [&](toml::table& t) { return has_our_hook(t, &command); });
}

EditOutcome bm_toml_remove_hook(std::string* text) {
  std::string error;
  std::optional<toml::table> parsed = parse_toml(*text, &error);
  if (parsed && !has_our_hook(*parsed)) return {EditResult::absent, ""};
  return checked_edit(
      text, [](const Document& doc, std::string* out) { return remove_hook(doc, out); },
      [](toml::table& t) { return !has_our_hook(t); });
}
