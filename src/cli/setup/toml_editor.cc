#include "cli/setup/toml_editor.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "cli/setup/toml_check.h"
#include "cli/setup/toml_scan.h"

namespace {

// The names of our entries in the host's file.
struct Names {
  explicit Names(const AgentHost& host)
      : server_table(std::string(host.mcp->servers_key) + "." + kMcpServerName),
        hook_array(std::string("hooks.") + (host.hook != nullptr ? host.hook->event : "")),
        handler_array(hook_array + ".hooks") {}
  std::string server_table;   // the server's [table]
  std::string hook_array;     // the guard event's [[array of tables]]
  std::string handler_array;  // its handlers' [[array of tables]]
};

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
void remove_lines(std::vector<TomlLine>& lines, size_t a, size_t b) {
  bool open_end = b == lines.size() && b > a && lines[b - 1].text.back() != '\n';
  lines.erase(lines.begin() + a, lines.begin() + b);
  if (a > 0 && lines[a - 1].kind == TomlLineKind::blank &&
      (a == lines.size() || lines[a].kind == TomlLineKind::blank)) {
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

// The scanned lines of a block of ours (which always scans; the parser
// checks the edited file whatever the lines say).
std::vector<TomlLine> split_block(const std::string& block) {
  Result<TomlDocument> scanned = bm_toml_scan(block);
  return scanned ? std::move(scanned->lines) : bm_toml_split_lines(block);
}

std::string join(const std::vector<TomlLine>& lines) {
  return bm_toml_text(lines, 0, lines.size());
}

// A key above or at `name` that is written as a value (an inline table,
// a list, dotted keys) rather than under a header of its own: no header
// for `name` can follow it. Its dotted name and line, or nullopt.
std::optional<std::pair<std::string, size_t>> written_inline(const TomlDocument& doc,
                                                             const std::string& name) {
  for (const TomlTable& table : doc.tables) {
    bool root = table.header == std::string::npos;
    if (!root && name.compare(0, table.name.size() + 1, table.name + ".") != 0) continue;
    for (const TomlPair& pair : table.pairs) {
      std::string full = root ? pair.key : table.name + "." + pair.key;
      if (full == name || name.compare(0, full.size() + 1, full + ".") == 0 ||
          full.compare(0, name.size() + 1, name + ".") == 0) {
        return std::make_pair(full, pair.first);
      }
    }
  }
  return std::nullopt;
}

bool handler_is_ours(const TomlTable& table, const AgentHost& host) {
  const TomlPair* command = table.find("command");
  if (command == nullptr) return false;
  std::optional<std::string> value = bm_toml_string_value(command->value);
  return value && bm_is_our_guard_command(*value, host);
}

struct HookPlace {
  size_t group = 0;          // table of the hook event's array of tables
  size_t first_handler = 0;  // its handler tables: [first, last]
  size_t last_handler = 0;
  size_t ours = 0;  // the handler table of ours
  bool only_ours = false;
};

std::optional<HookPlace> find_hook(const TomlDocument& doc, const AgentHost& host) {
  Names names(host);
  for (size_t s = 0; s < doc.tables.size(); ++s) {
    const TomlTable& table = doc.tables[s];
    if (!table.array || table.name != names.hook_array) continue;
    HookPlace place{s, s + 1, s, 0, true};
    bool found = false;
    for (size_t h = s + 1; h < doc.tables.size(); ++h) {
      const TomlTable& handler = doc.tables[h];
      if (handler.name != names.handler_array) break;
      place.last_handler = h;
      if (handler_is_ours(handler, host)) {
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

// Why the table `name` cannot be added or changed by text edits.
Status editable(const TomlDocument& doc, const std::string& name) {
  auto found = written_inline(doc, name);
  if (!found) return {};
  if (found->first.size() >= name.size()) {
    return bm_error("defines {} inline or with dotted keys (line {}); change it by hand", name,
                    found->second + 1);
  }
  return bm_error(
      "writes {} as an inline value (line {}), which setup does not edit; "
      "change it by hand",
      found->first, found->second + 1);
}

// The tables of the server's table.
std::vector<size_t> server_tables(const TomlDocument& doc, const std::string& server_table) {
  std::vector<size_t> found;
  for (size_t s = 0; s < doc.tables.size(); ++s) {
    if (!doc.tables[s].array && doc.tables[s].name == server_table) found.push_back(s);
  }
  return found;
}

// The text edits proper, on a scanned document. Each returns the outcome
// and, for a change, the new text in *out.

Result<Edit> set_server_text(const TomlDocument& doc, const std::string& text,
                             const AgentHost& host, const std::string& exe, std::string* out) {
  Names names(host);
  if (Status can = editable(doc, names.server_table); !can) return std::move(can).error();
  std::vector<size_t> found = server_tables(doc, names.server_table);
  if (found.empty()) {
    // The server's table is the block the setup snippet shows.
    *out = append_block(text, bm_snippet_codex_toml(exe));
    return Edit{EditResult::added, ""};
  }
  const TomlTable& table = doc.tables[found[0]];
  const TomlPair* command = table.find("command");
  const TomlPair* args = table.find("args");
  std::optional<std::string> old_command =
      command ? bm_toml_string_value(command->value) : std::nullopt;
  std::optional<std::vector<std::string>> old_args =
      args ? bm_toml_string_array_value(args->value) : std::nullopt;
  if (old_command == exe && old_args == bm_mcp_server_args()) {
    return Edit{EditResult::unchanged, ""};
  }
  // Replace the two pairs where they stand (the later one first, so line
  // numbers stay valid), or put missing ones right under the header.
  std::vector<TomlLine> lines = doc.lines;
  std::vector<TomlLine> command_line =
      split_block(in_file_style(text, bm_mcp_entry_toml_lines(exe)[0]));
  std::vector<TomlLine> args_lines =
      split_block(in_file_style(text, bm_mcp_entry_toml_lines(exe)[1]));
  struct Splice {
    size_t first, last_plus_one;
    std::vector<TomlLine> with;
  };
  std::vector<Splice> splices;
  size_t under_header = table.header + 1;
  splices.push_back(command ? Splice{command->first, command->last + 1, command_line}
                            : Splice{under_header, under_header, command_line});
  splices.push_back(args ? Splice{args->first, args->last + 1, args_lines}
                         : Splice{under_header, under_header, args_lines});
  std::stable_sort(splices.begin(), splices.end(),
                   [](const Splice& a, const Splice& b) { return a.first > b.first; });
  for (const Splice& e : splices) {
    lines.erase(lines.begin() + e.first, lines.begin() + e.last_plus_one);
    lines.insert(lines.begin() + e.first, e.with.begin(), e.with.end());
  }
  *out = join(lines);
  return Edit{EditResult::updated, old_command.value_or("")};
}

Result<Edit> remove_server_text(const TomlDocument& doc, const std::string&, const AgentHost& host,
                                const std::string&, std::string* out) {
  Names names(host);
  if (Status can = editable(doc, names.server_table); !can) return std::move(can).error();
  std::string sub = names.server_table + ".";
  std::vector<TomlLine> lines = doc.lines;
  bool removed = false;
  for (size_t s = doc.tables.size(); s-- > 1;) {
    const TomlTable& table = doc.tables[s];
    if (table.name == names.server_table || table.name.compare(0, sub.size(), sub) == 0) {
      remove_lines(lines, table.header, table.end);
      removed = true;
    }
  }
  if (!removed) return Edit{EditResult::absent, ""};
  *out = join(lines);
  return Edit{EditResult::removed, ""};
}

Result<Edit> set_hook_text(const TomlDocument& doc, const std::string& text, const AgentHost& host,
                           const std::string& exe, std::string* out) {
  if (Status can = editable(doc, Names(host).hook_array); !can) return std::move(can).error();
  std::optional<HookPlace> place = find_hook(doc, host);
  if (!place) {
    *out = append_block(text, bm_hook_group_toml(host, exe, false));
    return Edit{EditResult::added, ""};
  }
  const TomlTable& ours = doc.tables[place->ours];
  std::string previous = bm_toml_string_value(ours.find("command")->value).value_or("");
  size_t first, end;
  std::string wanted;
  if (place->only_ours) {
    first = doc.tables[place->group].header;
    end = doc.tables[place->last_handler].end;
    wanted = bm_hook_group_toml(host, exe, false);
  } else {
    first = ours.header;
    end = ours.end;
    wanted = bm_hook_group_toml(host, exe, true);
  }
  // In the file's line ends; the last block of a file without a final
  // line end keeps that style.
  wanted = in_file_style(text, wanted);
  if (end == doc.lines.size() && doc.lines.back().text.back() != '\n') {
    wanted.resize(wanted.size() - line_end(text).size());
  }
  if (bm_toml_text(doc.lines, first, end) == wanted) return Edit{EditResult::unchanged, ""};
  std::vector<TomlLine> lines = doc.lines;
  lines.erase(lines.begin() + first, lines.begin() + end);
  std::vector<TomlLine> with = split_block(wanted);
  lines.insert(lines.begin() + first, with.begin(), with.end());
  *out = join(lines);
  return Edit{EditResult::updated, previous};
}

Result<Edit> remove_hook_text(const TomlDocument& doc, const std::string&, const AgentHost& host,
                              const std::string&, std::string* out) {
  std::optional<HookPlace> place = find_hook(doc, host);
  if (!place) return bm_error("defines the edit guard inline; change it by hand");
  std::vector<TomlLine> lines = doc.lines;
  if (place->only_ours) {
    remove_lines(lines, doc.tables[place->group].header, doc.tables[place->last_handler].end);
  } else {
    remove_lines(lines, doc.tables[place->ours].header, doc.tables[place->ours].end);
  }
  *out = join(lines);
  return Edit{EditResult::removed, ""};
}

// The text edits, alike: the scanned file, its text, the host, the
// executable (when setting), and the new text.
using TextEdit = Result<Edit> (*)(const TomlDocument& doc, const std::string& text,
                                  const AgentHost& host, const std::string& exe, std::string* out);

enum class Entry { server, guard };

// Whether the parsed file holds our entry (running exe, when given).
bool holds(const ParsedToml& parsed, Entry entry, const AgentHost& host, const std::string* exe) {
  if (entry == Entry::server) return parsed.has_server(host, exe);
  if (exe == nullptr) return parsed.has_guard(host);
  std::string command = bm_guard_command(*exe, host);
  return parsed.has_guard(host, &command);
}

// Sets the entry to run exe, or takes it out (exe null). The file is
// parsed, the edit applied to its text and the result parsed: the change
// is kept only when both parse, only our entries differ, and the result
// holds the entry as intended.
Result<Edit> checked_edit(std::string* text, const AgentHost& host, Entry entry,
                          const std::string* exe) {
  Result<ParsedToml> before = ParsedToml::parse(*text);
  if (!before) return std::move(before).error();
  if (exe == nullptr && !holds(*before, entry, host, nullptr)) return Edit{EditResult::absent, ""};
  Result<TomlDocument> doc = bm_toml_scan(*text);
  if (!doc) {
    return bm_error("is written in a way setup cannot edit safely ({}); add the entry by hand",
                    doc.message());
  }
  TextEdit edit = entry == Entry::server ? (exe ? set_server_text : remove_server_text)
                                         : (exe ? set_hook_text : remove_hook_text);
  std::string edited;
  Result<Edit> outcome = edit(*doc, *text, host, exe ? *exe : "", &edited);
  if (!outcome || !bm_edit_changes(*outcome)) return outcome;
  Result<ParsedToml> after = ParsedToml::parse(edited);
  if (!after) {
    return bm_error("cannot take the change: the result {}; add the entry by hand",
                    after.message());
  }
  if (!before->same_user_settings(*after, host)) {
    return bm_error(
        "cannot take the change without altering other settings; add the entry by hand");
  }
  if (holds(*after, entry, host, exe) != (exe != nullptr)) {
    return bm_error("would not hold the entry as intended; add it by hand");
  }
  *text = std::move(edited);
  return outcome;
}

Error no_inbox_hooks() {
  return bm_error("cannot hold inbox hooks (setup writes them in JSON only); add them by hand");
}

class TomlEditor final : public HostConfigEditor {
 public:
  // A file that does not parse is refused by each edit, with the reason.
  Status check(const std::string&) const override { return {}; }

  Result<Edit> set_server(std::string* text, const AgentHost& host,
                          const std::string& exe) const override {
    return checked_edit(text, host, Entry::server, &exe);
  }
  Result<Edit> remove_server(std::string* text, const AgentHost& host,
                             const std::string*) const override {
    return checked_edit(text, host, Entry::server, nullptr);
  }
  Result<Edit> set_hook(std::string* text, const HookEntry& hook,
                        const std::string& exe) const override {
    if (hook.inbox != nullptr) return no_inbox_hooks();
    return checked_edit(text, hook.host, Entry::guard, &exe);
  }
  Result<Edit> remove_hook(std::string* text, const HookEntry& hook,
                           const std::string*) const override {
    if (hook.inbox != nullptr) return no_inbox_hooks();
    return checked_edit(text, hook.host, Entry::guard, nullptr);
  }
};

}  // namespace

const HostConfigEditor& bm_toml_config_editor() {
  static const TomlEditor editor;
  return editor;
}
