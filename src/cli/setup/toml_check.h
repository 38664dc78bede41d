#pragma once
// The parsed side of setup's TOML edits (toml++, used here only): a file
// must parse, within a nesting limit, before and after an edit; what the
// parsed file holds of ours; and whether two parsed files differ only in
// our entries (the host's server table, our guard handlers and the groups
// and containers those leave empty).

#include <memory>
#include <string>

#include "base/result.h"
#include "blackboard/agent_hosts.h"

class ParsedToml {
 public:
  // Parses text; the error is a clause after the file's name ("is not
  // valid TOML (line 3: ...)", "nests deeper than 256 levels").
  static Result<ParsedToml> parse(const std::string& text);

  // Whether the host's server table is there (running exe with the
  // server's arguments, when exe is given).
  bool has_server(const AgentHost& host, const std::string* exe = nullptr) const;
  // Whether the host's guard event holds a handler of ours (running
  // command, when given).
  bool has_guard(const AgentHost& host, const std::string* command = nullptr) const;
  // Everything the user had is still there, the same, and nothing of theirs
  // was added: only entries of ours differ.
  bool same_user_settings(const ParsedToml& other, const AgentHost& host) const;

 private:
  struct Table;
  explicit ParsedToml(std::shared_ptr<Table> table) : table_(std::move(table)) {}
  std::shared_ptr<Table> table_;
};
