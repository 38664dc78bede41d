#include "cli/setup/toml_check.h"

#include <optional>
#include <vector>

// The parser reports errors as values; no formatter is needed.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "cli/setup/toml_scan.h"

struct ParsedToml::Table {
  toml::table table;
};

namespace {

constexpr int kMaxTomlDepth = 256;

// Whether brackets, and the parts of a dotted key or table name, nest
// within limit outside strings and comments. The parser bounds arrays and
// inline tables itself but builds a table per key part by recursion, so a
// key of 100,000 parts would exhaust the stack.
bool nesting_within_limit(const std::string& s, int limit) {
  int depth = 0;
  int dots = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '#') {
      i = s.find('\n', i);
      if (i == std::string::npos) break;
      dots = 0;
    } else if (std::optional<TomlQuote> quote = bm_toml_quote_at(s, i)) {
      // On to the end of the string: the loop steps past it.
      i = bm_toml_string_end(s, i + bm_toml_quote_length(*quote), *quote).end - 1;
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

std::optional<std::string> string_at(const toml::node* n) {
  if (n == nullptr) return std::nullopt;
  return n->value<std::string>();
}

bool is_our_handler(const toml::node* n, const AgentHost& host,
                    const std::string* command = nullptr) {
  const toml::table* handler = n != nullptr ? n->as_table() : nullptr;
  if (handler == nullptr) return false;
  std::optional<std::string> value = string_at(handler->get("command"));
  if (!value) return false;
  if (command != nullptr) return *value == *command;
  return bm_is_our_guard_command(*value, host);
}

// The table without our entries: the server, our handlers and the groups
// they leave without a handler.
toml::table user_part(toml::table t, const AgentHost& host) {
  if (toml::table* servers = t[host.mcp->servers_key].as_table()) {
    servers->erase(kMcpServerName);
  }
  if (toml::array* groups = t["hooks"][host.hook->event].as_array()) {
    for (size_t g = groups->size(); g-- > 0;) {
      toml::table* group = groups->get(g)->as_table();
      toml::array* handlers = group != nullptr ? (*group)["hooks"].as_array() : nullptr;
      if (handlers == nullptr) continue;
      bool had_ours = false;
      for (size_t h = handlers->size(); h-- > 0;) {
        if (!is_our_handler(handlers->get(h), host)) continue;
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
void drop_created(toml::table& a, const toml::table& b, const AgentHost& host) {
  if (toml::table* hooks = a["hooks"].as_table()) {
    const toml::table* other = b["hooks"].as_table();
    const char* event = host.hook->event;
    if (empty_container(hooks->get(event)) && (other == nullptr || !other->contains(event))) {
      hooks->erase(event);
    }
  }
  for (const char* key : {"hooks", host.mcp->servers_key}) {
    if (empty_container(a.get(key)) && !b.contains(key)) a.erase(key);
  }
}

}  // namespace

Result<ParsedToml> ParsedToml::parse(const std::string& text) {
  if (!nesting_within_limit(text, kMaxTomlDepth)) {
    return bm_error("nests deeper than {} levels", kMaxTomlDepth);
  }
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    return bm_error("is not valid TOML (line {}: {})", parsed.error().source().begin.line,
                    parsed.error().description());
  }
  return ParsedToml(std::make_shared<Table>(Table{std::move(parsed).table()}));
}

bool ParsedToml::has_server(const AgentHost& host, const std::string* exe) const {
  const toml::table& t = table_->table;
  const toml::table* server = t[host.mcp->servers_key][kMcpServerName].as_table();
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

bool ParsedToml::has_guard(const AgentHost& host, const std::string* command) const {
  const toml::table& t = table_->table;
  const toml::array* groups = t["hooks"][host.hook->event].as_array();
  if (groups == nullptr) return false;
  for (const toml::node& group : *groups) {
    const toml::array* handlers =
        group.as_table() ? (*group.as_table())["hooks"].as_array() : nullptr;
    if (handlers == nullptr) continue;
    for (const toml::node& h : *handlers) {
      if (is_our_handler(&h, host, command)) return true;
    }
  }
  return false;
}

bool ParsedToml::same_user_settings(const ParsedToml& other, const AgentHost& host) const {
  toml::table a = user_part(table_->table, host);
  toml::table b = user_part(other.table_->table, host);
  toml::table a_as_was = a;
  drop_created(a, b, host);
  drop_created(b, a_as_was, host);
  return a == b;
}
