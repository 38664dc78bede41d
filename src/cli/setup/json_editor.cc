#include "cli/setup/json_editor.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/json.h"

namespace {

using OrderedJson = nlohmann::ordered_json;

struct Item;

// A value of the document and where its text lies.
struct Node {
  size_t begin = 0;         // its first byte
  size_t end = 0;           // one past its last byte
  char type = 0;            // '{', '[' or 0 for a string, number or literal
  std::vector<Item> items;  // members or elements, in order
};

struct Item {
  size_t begin = 0;    // its first byte: the key's quote, or the element itself
  size_t key_end = 0;  // one past the key's closing quote (members only)
  std::string key;     // decoded (members only)
  Node value;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

OrderedJson parse_text(const std::string& text) {
  return OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
}

Status check_text(const std::string& text) {
  if (blank(text)) return {};
  if (!bm_json_nesting_within_limit(text, kMaxJsonDepth)) {
    return bm_error("nests deeper than {} levels", kMaxJsonDepth);
  }
  std::optional<Json> doc = bm_parse_json_container(text);
  if (doc && doc->is_object()) return {};
  if (doc) return bm_error("does not hold a JSON object");
  // Why not, for the message; the depth is known to be small by now.
  try {
    if (!OrderedJson::parse(text).is_object()) return bm_error("does not hold a JSON object");
  } catch (const OrderedJson::parse_error& e) {
    if (!OrderedJson::parse(text, nullptr, false, true).is_discarded()) {
      return bm_error("holds comments, which rewriting it would lose; add the entry by hand");
    }
    return bm_error("is not valid JSON ({})", e.what());
  }
  return bm_error("is not valid JSON");
}

// Positions of the values of a document that check_text accepted.
// Recursion is bounded by the depth limit that check applies.
class Scanner {
 public:
  explicit Scanner(const std::string& text) : s_(text) {}

  std::optional<Node> root() {
    i_ = s_.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // a byte order mark
    space();
    Node n;
    if (!value(&n, 0)) return std::nullopt;
    return n;
  }

 private:
  void space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }

  // One past the closing quote of the string that starts at i_.
  bool string_end(size_t* end) const {
    size_t j = i_ + 1;
    while (j < s_.size() && s_[j] != '"') j += s_[j] == '\\' ? 2 : 1;
    if (j >= s_.size()) return false;
    *end = j + 1;
    return true;
  }

  bool value(Node* n, int depth) {
    if (depth > kMaxJsonDepth || i_ >= s_.size()) return false;
    n->begin = i_;
    char c = s_[i_];
    if (c == '"') {
      if (!string_end(&n->end)) return false;
      i_ = n->end;
      return true;
    }
    if (c != '{' && c != '[') {
      while (i_ < s_.size() && !is_space(s_[i_]) && s_[i_] != ',' && s_[i_] != ']' &&
             s_[i_] != '}') {
        ++i_;
      }
      n->end = i_;
      return n->end > n->begin;
    }
    n->type = c;
    char close = c == '{' ? '}' : ']';
    ++i_;
    space();
    if (i_ < s_.size() && s_[i_] == close) {
      n->end = ++i_;
      return true;
    }
    for (;;) {
      Item item;
      item.begin = i_;
      if (c == '{') {
        if (i_ >= s_.size() || s_[i_] != '"' || !string_end(&item.key_end)) return false;
        OrderedJson key = parse_text(s_.substr(i_, item.key_end - i_));
        if (!key.is_string()) return false;
        item.key = key.get<std::string>();
        i_ = item.key_end;
        space();
        if (i_ >= s_.size() || s_[i_] != ':') return false;
        ++i_;
        space();
      }
      if (!value(&item.value, depth + 1)) return false;
      n->items.push_back(std::move(item));
      space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        space();
      } else if (s_[i_] == close) {
        n->end = ++i_;
        return true;
      } else {
        return false;
      }
    }
  }

  const std::string& s_;
  size_t i_ = 0;
};

// The scanned document with the layout new text should follow.
struct Doc {
  Node root;
  std::string unit = "  ";     // one level of indentation
  std::string newline = "\n";  // "\r\n" in a file written that way
  bool multiline = true;       // members on lines of their own
  std::string key_sep = ": ";  // between a key and its value
  std::string item_sep = " ";  // after a comma, in a one-line container
};

// The run of spaces or tabs that starts the first indented line.
std::string indent_unit(const std::string& text) {
  size_t nl = text.find('\n');
  while (nl != std::string::npos && nl + 1 < text.size()) {
    size_t start = nl + 1;
    char c = text[start];
    if (c == ' ' || c == '\t') {
      size_t end = start;
      while (end < text.size() && text[end] == c) ++end;
      if (end < text.size() && text[end] != '\n' && text[end] != '\r')
        return text.substr(start, end - start);
    }
    nl = text.find('\n', start);
  }
  return "  ";
}

// The first container with two items or more, depth first.
const Node* first_pair(const Node& n) {
  if (n.items.size() >= 2) return &n;
  for (const Item& item : n.items) {
    if (const Node* found = first_pair(item.value)) return found;
  }
  return nullptr;
}

bool load(const std::string& text, Doc* doc) {
  std::optional<Node> root = Scanner(text).root();
  if (!root || root->type != '{') return false;
  doc->root = std::move(*root);
  const Node& r = doc->root;
  doc->unit = indent_unit(text);
  if (text.find("\r\n") != std::string::npos) doc->newline = "\r\n";
  // An empty top-level object says nothing about layout: it gets the usual one.
  doc->multiline = r.items.empty() || text.find('\n', r.begin) < r.end;
  if (!r.items.empty()) {
    const Item& first = r.items.front();
    doc->key_sep = text.substr(first.key_end, first.value.begin - first.key_end);
  }
  doc->item_sep = doc->key_sep == ":" ? "" : " ";
  if (const Node* pair = first_pair(r)) {
    size_t comma = text.find(',', pair->items[0].value.end);
    doc->item_sep = text.substr(comma + 1, pair->items[1].begin - comma - 1);
    if (doc->item_sep.find('\n') != std::string::npos) doc->item_sep = " ";
  }
  return true;
}

// The spaces and tabs that start the line holding pos.
std::string line_indent(const std::string& s, size_t pos) {
  size_t nl = pos == 0 ? std::string::npos : s.rfind('\n', pos - 1);
  size_t start = nl == std::string::npos ? 0 : nl + 1;
  size_t end = start;
  while (end < s.size() && (s[end] == ' ' || s[end] == '\t')) ++end;
  return s.substr(start, end - start);
}

std::string quoted(const std::string& key) {
  return bm_quote_json(key);
}

void render(const OrderedJson& v, const Doc& d, bool multiline, const std::string& indent,
            std::string* out) {
  if (v.is_string()) {
    *out += bm_quote_json(v.get_ref<const std::string&>());
    return;
  }
  if (!v.is_object() && !v.is_array()) {
    *out += v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    return;
  }
  bool object = v.is_object();
  *out += object ? '{' : '[';
  std::string inner = indent + d.unit;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it != v.begin()) *out += ',';
    if (multiline) {
      *out += d.newline + inner;
    } else if (it != v.begin()) {
      *out += d.item_sep;
    }
    if (object) *out += quoted(it.key()) + d.key_sep;
    render(it.value(), d, multiline, inner, out);
  }
  if (multiline && !v.empty()) *out += d.newline + indent;
  *out += object ? '}' : ']';
}

// The container at path (keys from the top-level object), or nullptr.
const Node* at(const Node& root, const std::vector<std::string>& path) {
  const Node* n = &root;
  for (const std::string& key : path) {
    const Node* next = nullptr;
    for (const Item& item : n->items) {
      if (n->type == '{' && item.key == key) next = &item.value;
    }
    if (next == nullptr) return nullptr;
    n = next;
  }
  return n;
}

// The index of the member `key` of obj: nullopt when absent; an error when
// it is there twice, since hosts disagree on which one counts.
Result<std::optional<size_t>> find_member(const Node& obj, const std::string& key) {
  std::optional<size_t> index;
  for (size_t i = 0; i < obj.items.size(); ++i) {
    if (obj.items[i].key != key) continue;
    if (index) return bm_error("holds \"{}\" twice; remove one by hand", key);
    index = i;
  }
  return index;
}

// Appends a member (key given) or an element (key null) to container c.
// The new item follows the separator and layout of the last one; in an
// empty container it goes on a line of its own in a multi-line file.
void append_item(std::string& s, const Doc& d, const Node& c, const std::string* key,
                 const OrderedJson& value) {
  std::string item;
  if (!c.items.empty()) {
    const Item& last = c.items.back();
    std::string sep;
    if (c.items.size() >= 2) {
      size_t comma = s.find(',', c.items[c.items.size() - 2].value.end);
      sep = s.substr(comma + 1, last.begin - comma - 1);
    } else {
      sep = s.substr(c.begin + 1, last.begin - c.begin - 1);
    }
    size_t nl = sep.rfind('\n');
    bool multiline = nl != std::string::npos;
    std::string indent = multiline ? sep.substr(nl + 1) : line_indent(s, c.begin);
    item = "," + sep;
    if (key != nullptr) {
      item += quoted(*key) + s.substr(last.key_end, last.value.begin - last.key_end);
    }
    render(value, d, multiline, indent, &item);
    s.insert(last.value.end, item);
    return;
  }
  bool multiline = d.multiline;
  std::string outer = line_indent(s, c.begin);
  std::string indent = multiline ? outer + d.unit : outer;
  if (key != nullptr) item += quoted(*key) + d.key_sep;
  render(value, d, multiline, indent, &item);
  std::string inside = multiline ? d.newline + indent + item + d.newline + outer : item;
  s.replace(c.begin + 1, c.end - c.begin - 2, inside);
}

// Takes item idx out of container c with the separator that joined it to
// the items around it: the exact reverse of append_item. The last item
// leaves `inside` between the brackets.
void remove_item(std::string& s, const Node& c, size_t idx, const std::string& inside) {
  const std::vector<Item>& items = c.items;
  if (items.size() == 1) {
    s.replace(c.begin + 1, c.end - c.begin - 2, inside);
  } else if (idx + 1 < items.size()) {
    s.erase(items[idx].begin, items[idx + 1].begin - items[idx].begin);
  } else {
    s.erase(items[idx - 1].value.end, items[idx].value.end - items[idx - 1].value.end);
  }
}

void replace_value(std::string& s, const Doc& d, const Node& v, const OrderedJson& value) {
  std::string text;
  render(value, d, d.multiline, line_indent(s, v.begin), &text);
  s.replace(v.begin, v.end - v.begin, text);
}

// What the user's file before setup held at path: nullopt when there is no
// such container there (or no readable backup), else the text between its
// brackets when it was empty, and "" when it had items.
std::optional<std::string> inside_before(const std::string* before,
                                         const std::vector<std::string>& path) {
  if (before == nullptr || blank(*before) || !check_text(*before)) return std::nullopt;
  Doc d;
  if (!load(*before, &d)) return std::nullopt;
  const Node* n = at(d.root, path);
  if (n == nullptr || n->type == 0) return std::nullopt;
  if (!n->items.empty()) return std::string();
  return before->substr(n->begin + 1, n->end - n->begin - 2);
}

// Takes out the member at path (its parent an object), leaving in an
// emptied parent what the user had inside it before setup.
void remove_member(std::string& s, const Doc& d, std::vector<std::string> path,
                   const std::string* before) {
  std::string key = path.back();
  path.pop_back();
  const Node* parent = at(d.root, path);
  for (size_t i = 0; i < parent->items.size(); ++i) {
    if (parent->items[i].key != key) continue;
    std::string inside;
    if (parent->items.size() == 1) inside = inside_before(before, path).value_or("");
    remove_item(s, *parent, i, inside);
    return;
  }
}

// When the container at path has been left empty: out with it if the
// user's file did not have it, else back to the inside it had there.
// Repeated for its parents. The top-level object always stays.
void drop_emptied(std::string& s, std::vector<std::string> path, const std::string* before) {
  while (!path.empty()) {
    Doc d;
    if (!load(s, &d)) return;
    const Node* n = at(d.root, path);
    if (n == nullptr || n->type == 0 || !n->items.empty()) return;
    if (std::optional<std::string> inside = inside_before(before, path)) {
      s.replace(n->begin + 1, n->end - n->begin - 2, *inside);
      return;
    }
    remove_member(s, d, path, before);
    path.pop_back();
  }
}

bool is_ours(const OrderedJson& handler, const HookEntry& hook) {
  if (!handler.is_object()) return false;
  auto it = handler.find("command");
  if (it == handler.end() || !it->is_string()) return false;
  return hook.ours(it->get_ref<const std::string&>());
}

bool group_has_ours(const OrderedJson& group, const HookEntry& hook) {
  if (!group.is_object()) return false;
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  for (const OrderedJson& h : *hooks) {
    if (is_ours(h, hook)) return true;
  }
  return false;
}

OrderedJson value_of(const std::string& s, const Node& n) {
  return parse_text(s.substr(n.begin, n.end - n.begin));
}

Error unreadable() {
  return bm_error("cannot be read as a JSON object");
}

// The handlers of a group: its "hooks" list.
const Node* handlers_of(const Node& group) {
  const Node* handlers = nullptr;
  for (const Item& member : group.items) {
    if (member.key == "hooks") handlers = &member.value;
  }
  return handlers;
}

class JsonEditor final : public HostConfigEditor {
 public:
  Status check(const std::string& text) const override { return check_text(text); }

  Result<Edit> set_server(std::string* text, const AgentHost& host,
                          const std::string& exe) const override {
    const McpEntry& mcp = *host.mcp;
    std::string s = blank(*text) ? "{}\n" : *text;
    Doc d;
    if (!load(s, &d)) return unreadable();
    OrderedJson entry = bm_mcp_entry_json(mcp, exe);
    OrderedJson args = entry["args"];
    const std::string servers_key = mcp.servers_key;

    Result<std::optional<size_t>> servers = find_member(d.root, servers_key);
    if (!servers) return std::move(servers).error();
    if (!*servers) {
      std::string key = servers_key;
      append_item(s, d, d.root, &key, OrderedJson{{kMcpServerName, entry}});
      *text = s;
      return Edit{EditResult::added, ""};
    }
    const Node& list = d.root.items[**servers].value;
    if (list.type != '{') return bm_error("its {} is not an object", quoted(servers_key));
    Result<std::optional<size_t>> ours = find_member(list, kMcpServerName);
    if (!ours) return std::move(ours).error();
    if (!*ours) {
      std::string key = kMcpServerName;
      append_item(s, d, list, &key, entry);
      *text = s;
      return Edit{EditResult::added, ""};
    }
    const Node& current = list.items[**ours].value;
    if (current.type != '{') {
      replace_value(s, d, current, entry);
      *text = s;
      return Edit{EditResult::updated, ""};
    }
    OrderedJson old = value_of(s, current);
    auto command = old.find("command");
    auto old_args = old.find("args");
    if (command != old.end() && *command == exe && old_args != old.end() && *old_args == args) {
      return Edit{EditResult::unchanged, ""};
    }
    std::string previous =
        (command != old.end() && command->is_string()) ? command->get<std::string>() : "";
    // command, then args: each replaced where it stands or added at the end.
    for (const auto& [key, value] : {std::pair<std::string, OrderedJson>{"command", exe},
                                     std::pair<std::string, OrderedJson>{"args", args}}) {
      Doc now;
      if (!load(s, &now)) return unreadable();
      const Node* e = at(now.root, {servers_key, kMcpServerName});
      Result<std::optional<size_t>> member = find_member(*e, key);
      if (!member) return std::move(member).error();
      if (*member) {
        replace_value(s, now, e->items[**member].value, value);
      } else {
        append_item(s, now, *e, &key, value);
      }
    }
    *text = s;
    return Edit{EditResult::updated, previous};
  }

  Result<Edit> remove_server(std::string* text, const AgentHost& host,
                             const std::string* before_setup) const override {
    if (blank(*text)) return Edit{EditResult::absent, ""};
    std::string s = *text;
    Doc d;
    if (!load(s, &d)) return unreadable();
    const std::string servers_key = host.mcp->servers_key;
    Result<std::optional<size_t>> servers = find_member(d.root, servers_key);
    if (!servers) return std::move(servers).error();
    if (!*servers || d.root.items[**servers].value.type != '{') return Edit{EditResult::absent, ""};
    Result<std::optional<size_t>> ours = find_member(d.root.items[**servers].value, kMcpServerName);
    if (!ours) return std::move(ours).error();
    if (!*ours) return Edit{EditResult::absent, ""};
    remove_member(s, d, {servers_key, kMcpServerName}, before_setup);
    drop_emptied(s, {servers_key}, before_setup);
    *text = s;
    return Edit{EditResult::removed, ""};
  }

  Result<Edit> set_hook(std::string* text, const HookEntry& hook,
                        const std::string& exe) const override {
    const std::string event = hook.event();
    const OrderedJson group = hook.inbox != nullptr
                                  ? bm_inbox_group_json(hook.host, *hook.inbox, exe)
                                  : bm_hook_group_json(hook.host, exe);
    std::string s = blank(*text) ? "{}\n" : *text;
    Doc d;
    if (!load(s, &d)) return unreadable();
    Result<std::optional<size_t>> hooks = find_member(d.root, "hooks");
    if (!hooks) return std::move(hooks).error();
    if (!*hooks) {
      std::string key = "hooks";
      append_item(s, d, d.root, &key, OrderedJson{{event, OrderedJson::array({group})}});
      *text = s;
      return Edit{EditResult::added, ""};
    }
    const Node& events = d.root.items[**hooks].value;
    if (events.type != '{') return bm_error("its \"hooks\" is not an object");
    Result<std::optional<size_t>> groups = find_member(events, event);
    if (!groups) return std::move(groups).error();
    if (!*groups) {
      append_item(s, d, events, &event, OrderedJson::array({group}));
      *text = s;
      return Edit{EditResult::added, ""};
    }
    const Node& list = events.items[**groups].value;
    if (list.type != '[') return bm_error("its \"hooks.{}\" is not a list", event);
    for (const Item& item : list.items) {
      OrderedJson existing = value_of(s, item.value);
      if (!group_has_ours(existing, hook)) continue;
      if (existing == group) return Edit{EditResult::unchanged, ""};
      std::string previous;
      bool only_ours = true;
      for (const OrderedJson& h : existing["hooks"]) {
        if (is_ours(h, hook) && previous.empty()) previous = h["command"].get<std::string>();
        only_ours = only_ours && is_ours(h, hook);
      }
      if (only_ours) {
        replace_value(s, d, item.value, group);
      } else {
        // A group the user shares with other handlers: replace our handler
        // only, the later ones first so that earlier positions hold.
        const Node* handlers = handlers_of(item.value);
        for (size_t i = handlers->items.size(); i-- > 0;) {
          if (is_ours(value_of(s, handlers->items[i].value), hook)) {
            replace_value(s, d, handlers->items[i].value, group["hooks"][0]);
          }
        }
      }
      *text = s;
      return Edit{EditResult::updated, previous};
    }
    append_item(s, d, list, nullptr, group);
    *text = s;
    return Edit{EditResult::added, ""};
  }

  Result<Edit> remove_hook(std::string* text, const HookEntry& hook,
                           const std::string* before_setup) const override {
    const std::string event = hook.event();
    if (blank(*text)) return Edit{EditResult::absent, ""};
    std::string s = *text;
    bool removed = false;
    // One group or handler at a time, scanning again after each change.
    for (;;) {
      Doc d;
      if (!load(s, &d)) return unreadable();
      const Node* list = at(d.root, {"hooks", event});
      if (list == nullptr || list->type != '[') break;
      bool changed = false;
      for (size_t g = 0; g < list->items.size() && !changed; ++g) {
        const Node& group = list->items[g].value;
        OrderedJson value = value_of(s, group);
        if (!group_has_ours(value, hook)) continue;
        changed = true;
        bool only_ours = true;
        for (const OrderedJson& h : value["hooks"]) only_ours = only_ours && is_ours(h, hook);
        if (only_ours) {
          remove_item(s, *list, g, "");
          continue;
        }
        const Node* handlers = handlers_of(group);
        for (size_t i = 0; i < handlers->items.size(); ++i) {
          if (is_ours(value_of(s, handlers->items[i].value), hook)) {
            remove_item(s, *handlers, i, "");
            break;
          }
        }
      }
      if (!changed) break;
      removed = true;
    }
    if (!removed) return Edit{EditResult::absent, ""};
    drop_emptied(s, {"hooks", event}, before_setup);
    *text = s;
    return Edit{EditResult::removed, ""};
  }
};

}  // namespace

const HostConfigEditor& bm_json_config_editor() {
  static const JsonEditor editor;
  return editor;
}
