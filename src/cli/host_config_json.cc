#include "cli/host_config_json.h"

namespace {

bool is_ours(const OrderedJson& handler, const std::string& host) {
  if (!handler.is_object()) return false;
  auto it = handler.find("command");
  if (it == handler.end() || !it->is_string()) return false;
  const std::string& command = it->get_ref<const std::string&>();
  return command.find("brindlemar") != std::string::npos &&
         command.find(" guard " + host) != std::string::npos;
}

bool group_has_ours(const OrderedJson& group, const std::string& host) {
  if (!group.is_object()) return false;
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  for (const OrderedJson& h : *hooks) {
    if (is_ours(h, host)) return true;
  }
  return false;
}

std::string command_of(const OrderedJson& group, const std::string& host) {
  for (const OrderedJson& h : group["hooks"]) {
    if (is_ours(h, host)) return h["command"].get<std::string>();
  }
  return {};
}

// The indentation of the first indented line: its run of spaces or tabs.
void detect_layout(const std::string& text, JsonConfig* out) {
  size_t nl = text.find('\n');
  while (nl != std::string::npos && nl + 1 < text.size()) {
    size_t start = nl + 1;
    size_t end = start;
    char c = text[start];
    if (c == ' ' || c == '\t') {
      while (end < text.size() && text[end] == c) ++end;
      if (end < text.size() && text[end] != '\n' && text[end] != '\r') {
        out->indent = static_cast<int>(end - start);
        out->indent_char = c;
        return;
      }
    }
    nl = text.find('\n', start);
  }
  // No indented line: a one-line document stays on one line.
  size_t last = text.find_last_not_of(" \t\r\n");
  if (last != std::string::npos && text.substr(0, last).find('\n') == std::string::npos) {
    out->indent = -1;
  }
}

}  // namespace

bool bm_json_config_parse(const std::string& text, JsonConfig* out, std::string* error) {
  *out = JsonConfig{};
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  try {
    out->doc = OrderedJson::parse(text);
  } catch (const OrderedJson::parse_error& e) {
    OrderedJson with_comments = OrderedJson::parse(text, nullptr, false, true);
    if (!with_comments.is_discarded()) {
      *error = "holds comments, which rewriting it would lose; add the entry by hand";
    } else {
      *error = std::string("is not valid JSON (") + e.what() + ")";
    }
    return false;
  }
  if (!out->doc.is_object()) {
    *error = "does not hold a JSON object";
    return false;
  }
  detect_layout(text, out);
  out->trailing_newline = !text.empty() && text.back() == '\n';
  return true;
}

std::string bm_json_config_render(const JsonConfig& config) {
  std::string text = config.doc.dump(config.indent, config.indent_char, false,
                                     OrderedJson::error_handler_t::replace);
  if (config.trailing_newline) text += '\n';
  return text;
}

EditOutcome bm_json_set_server(OrderedJson& doc, const std::string& exe, bool with_type) {
  OrderedJson args = OrderedJson::array({"--mcp-stdio"});
  if (!doc.contains("mcpServers")) doc["mcpServers"] = OrderedJson::object();
  OrderedJson& servers = doc["mcpServers"];
  if (!servers.is_object()) return {EditResult::error, "its \"mcpServers\" is not an object"};
  auto it = servers.find("brindlemar");
  if (it == servers.end() || !it->is_object()) {
    bool replaced = it != servers.end();
    OrderedJson entry = OrderedJson::object();
    if (with_type) entry["type"] = "stdio";
    entry["command"] = exe;
    entry["args"] = args;
    if (with_type) entry["env"] = OrderedJson::object();
    servers["brindlemar"] = entry;
    return {replaced ? EditResult::updated : EditResult::added, ""};
  }
  OrderedJson& entry = *it;
  auto command = entry.find("command");
  auto old_args = entry.find("args");
  if (command != entry.end() && *command == exe && old_args != entry.end() && *old_args == args) {
    return {EditResult::unchanged, ""};
  }
  std::string previous =
      (command != entry.end() && command->is_string()) ? command->get<std::string>() : "";
  entry["command"] = exe;
  entry["args"] = args;
  return {EditResult::updated, previous};
}

EditOutcome bm_json_remove_server(OrderedJson& doc) {
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object() || !servers->contains("brindlemar")) {
    return {EditResult::absent, ""};
  }
  servers->erase("brindlemar");
  if (servers->empty()) doc.erase("mcpServers");
  return {EditResult::removed, ""};
}

EditOutcome bm_json_set_hook(OrderedJson& doc, const std::string& event, const OrderedJson& group,
                             const std::string& host) {
  if (!doc.contains("hooks")) doc["hooks"] = OrderedJson::object();
  OrderedJson& hooks = doc["hooks"];
  if (!hooks.is_object()) return {EditResult::error, "its \"hooks\" is not an object"};
  if (!hooks.contains(event)) hooks[event] = OrderedJson::array();
  OrderedJson& groups = hooks[event];
  if (!groups.is_array()) return {EditResult::error, "its \"hooks." + event + "\" is not a list"};
  for (OrderedJson& existing : groups) {
    if (!group_has_ours(existing, host)) continue;
    if (existing == group) return {EditResult::unchanged, ""};
    std::string previous = command_of(existing, host);
    OrderedJson& handlers = existing["hooks"];
    bool only_ours = true;
    for (const OrderedJson& h : handlers) only_ours = only_ours && is_ours(h, host);
    if (only_ours) {
      existing = group;
    } else {
      // A group the user shares with other handlers: replace our handler only.
      for (OrderedJson& h : handlers) {
        if (is_ours(h, host)) h = group["hooks"][0];
      }
    }
    return {EditResult::updated, previous};
  }
  groups.push_back(group);
  return {EditResult::added, ""};
}

EditOutcome bm_json_remove_hook(OrderedJson& doc, const std::string& event,
                                const std::string& host) {
  auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object()) return {EditResult::absent, ""};
  auto groups = hooks->find(event);
  if (groups == hooks->end() || !groups->is_array()) return {EditResult::absent, ""};
  bool removed = false;
  OrderedJson kept_groups = OrderedJson::array();
  for (OrderedJson& group : *groups) {
    if (!group_has_ours(group, host)) {
      kept_groups.push_back(std::move(group));
      continue;
    }
    removed = true;
    OrderedJson kept = OrderedJson::array();
    for (OrderedJson& h : group["hooks"]) {
      if (!is_ours(h, host)) kept.push_back(std::move(h));
    }
    if (kept.empty()) continue;
    group["hooks"] = std::move(kept);
    kept_groups.push_back(std::move(group));
  }
  if (!removed) return {EditResult::absent, ""};
  if (kept_groups.empty()) {
    hooks->erase(event);
    if (hooks->empty()) doc.erase("hooks");
  } else {
    *groups = std::move(kept_groups);
  }
  return {EditResult::removed, ""};
}
