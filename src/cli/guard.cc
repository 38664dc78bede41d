#include "cli/guard.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>

#include <simdjson.h>

#include "blackboard/paths.h"
#include "cli/guard_input.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "store/json.h"
#include "store/json_dom.h"

namespace {

constexpr const char* kUsage =
    "Usage: brindlemar guard claude-code|gemini|codex|git-pre-commit [--agent NAME]\n"
    "\n"
    "The pre-edit hook that `brindlemar setup --hooks` installs. It reads the\n"
    "host's hook input on standard input (git: the staged files) and refuses,\n"
    "with exit status 2 and a line on standard error, an edit of a file on which\n"
    "another agent holds a live Brindlemar lock. Otherwise it exits 0 and prints\n"
    "nothing.\n"
    "\n"
    "  --agent NAME  the agent this host's locks are held as (default: the host's\n"
    "                name; for git $BRINDLEMAR_AGENT, else every holder refuses)\n";

std::string read_stdin() {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

int allow_with_note(const std::string& note) {
  std::fprintf(stderr, "brindlemar guard: %s; the edit is allowed\n", note.c_str());
  return 0;
}

// The keys under which a lock on this path may be stored: the path as
// acquire_file_lock standardises it, its absolute form from cwd (or its
// form relative to cwd), and the file's real path, so a lock taken through
// one spelling is seen from the others.
void add_keys(const std::string& path, const std::string& cwd, std::set<std::string>* keys) {
  std::string expanded = bm_expand_tilde(path);
  keys->insert(bm_standardize_path(expanded));
  std::string absolute = expanded;
  if (!expanded.empty() && expanded[0] != '/') {
    if (cwd.empty() || cwd[0] != '/') return;
    absolute = cwd + "/" + expanded;
  }
  std::string key = bm_standardize_path(absolute);
  keys->insert(key);
  std::string base = bm_standardize_path(cwd);
  if (!cwd.empty() && key.size() > base.size() + 1 && key.compare(0, base.size(), base) == 0 &&
      key[base.size()] == '/') {
    keys->insert(key.substr(base.size() + 1));
  }
  char real[PATH_MAX];
  if (realpath(key.c_str(), real) != nullptr) {
    keys->insert(real);
  } else {
    // A file about to be created: its folder's real path.
    size_t slash = key.rfind('/');
    std::string dir = slash == 0 ? "/" : key.substr(0, slash);
    if (slash != std::string::npos && realpath(dir.c_str(), real) != nullptr) {
      keys->insert(std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") +
                   key.substr(slash + 1));
    }
  }
}

bool contains(std::string_view text, std::string_view needle) {
  return memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

// True when no key can be in the document: each is plain text that a JSON
// writer stores unescaped, and none occurs as a string.
bool surely_absent(std::string_view text, const std::set<std::string>& keys) {
  if (contains(text, "\\u") || contains(text, "\\/")) return false;
  for (const std::string& key : keys) {
    for (unsigned char c : key) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    if (contains(text, "\"" + key + "\"")) return false;
  }
  return true;
}

std::string when(int64_t at) {
  time_t t = static_cast<time_t>(at);
  tm local{};
  char buf[32] = "?";
  if (localtime_r(&t, &local) != nullptr) std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

// Reports a live lock record on one of the keys held by another agent
// than `agent`; true when it refuses.
bool refuses(const Json& record, const std::set<std::string>& keys, const std::string& agent,
             int64_t now) {
  if (!record.is_object()) return false;
  std::optional<std::string> path = bm_json_string(record, "path");
  const Json* expires = bm_json_member(record, "expires_at");
  if (!path || keys.count(*path) == 0 || expires == nullptr || !expires->is_number()) return false;
  int64_t at = bm_json_int_value(expires);
  if (at <= now) return false;
  std::optional<std::string> holder = bm_json_string(record, "agent");
  if (holder && !agent.empty() && *holder == agent) return false;
  std::string who = holder.value_or("unknown");
  std::string mac = bm_json_string(record, "mac_name").value_or("an unknown machine");
  std::fprintf(stderr,
               "brindlemar: %s is locked by %s on %s until %s (%lld s from now); wait for the "
               "lease to end, ask %s to release it, or release it from the Brindlemar tray menu\n",
               path->c_str(), who.c_str(), mac.c_str(), when(at).c_str(),
               static_cast<long long>(at - now), who.c_str());
  return true;
}

// True when a record's "path" member (any of them, should a hand-edited
// file repeat it) is one of the keys.
bool names_a_key(simdjson::dom::object record, const std::set<std::string>& keys) {
  for (simdjson::dom::key_value_pair member : record) {
    if (member.key != "path" || !member.value.is_string()) continue;
    if (keys.count(std::string(bm_dom_as<std::string_view>(member.value))) != 0) return true;
  }
  return false;
}

// The number of refusals among the records of the locks document. simdjson
// reads it, and only records on one of the keys become full values, as
// nlohmann's parse gives them; a document simdjson does not take (a byte
// order mark, numbers beyond 64 bits, deep nesting, text that is not JSON)
// is read by nlohmann as the lock operations read it.
int count_refusals(std::string_view text, size_t slack, const std::set<std::string>& keys,
                   const std::string& agent) {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int refused = 0;
  std::string padded;
  const char* data = text.data();
  if (slack < simdjson::SIMDJSON_PADDING) {
    padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    padded.assign(text);
    padded.append(simdjson::SIMDJSON_PADDING, '\0');
    data = padded.data();
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.allocate(text.size(), kMaxJsonDepth) == simdjson::SUCCESS &&
      parser.parse(data, text.size(), false).get(root) == simdjson::SUCCESS) {
    if (!root.is_array()) return 0;
    for (simdjson::dom::element entry : bm_dom_as<simdjson::dom::array>(root)) {
      if (!entry.is_object() || !names_a_key(bm_dom_as<simdjson::dom::object>(entry), keys)) {
        continue;
      }
      if (refuses(bm_dom_to_json(entry), keys, agent, now)) ++refused;
    }
    return refused;
  }
  Json locks = Json::parse(text, nullptr, false);
  if (locks.is_discarded() || !locks.is_array()) return 0;  // as the lock operations read it
  for (const Json& record : locks) {
    if (refuses(record, keys, agent, now)) ++refused;
  }
  return refused;
}

}  // namespace

int bm_cli_guard(const std::vector<std::string>& args) {
  std::string host;
  std::string agent;
  bool agent_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--agent" && i + 1 < args.size()) {
      agent = args[++i];
      agent_given = true;
    } else if (host.empty() &&
               (a == "claude-code" || a == "gemini" || a == "codex" || a == "git-pre-commit")) {
      host = a;
    } else {
      std::fprintf(stderr, "brindlemar guard: unknown argument \"%s\"\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (host.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!agent_given) {
    if (host == "git-pre-commit") {
      const char* env = std::getenv("BRINDLEMAR_AGENT");
      agent = env != nullptr ? env : "";
    } else {
      agent = host;
    }
  }

  GuardInput input = host == "git-pre-commit" ? bm_guard_git_staged()
                                              : bm_guard_parse_hook_json(host, read_stdin());
  if (!input.ok) return allow_with_note(input.note);
  if (input.paths.empty()) return 0;
  std::set<std::string> keys;
  for (const std::string& p : input.paths) add_keys(p, input.cwd, &keys);

  // The data directory as the store names it, without creating it: a
  // directory that does not exist holds no locks.
  const char* env = std::getenv("BRINDLEMAR_DATA_DIR");
  std::string dir = (env != nullptr && env[0] != '\0') ? env : bm_platform_default_data_dir();
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return allow_with_note("cannot read the data directory " + dir + " (" + std::strerror(errno) +
                           ")");
  }
  if (!S_ISDIR(st.st_mode))
    return allow_with_note("the data directory " + dir + " is not a directory");

  // A shared hold of the state lock: writers hold it exclusively, so the
  // document is read whole, and guards do not wait for each other.
  UniqueFd state(open((dir + "/state.lock").c_str(), O_RDONLY | O_CLOEXEC));
  if (state.get() >= 0) {
    while (flock(state.get(), LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  // Read through a mapping while the shared hold lasts: writers replace
  // the file by renaming, so the mapped bytes never change under us.
  UniqueFd file(open((dir + "/locks.json").c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0 && errno == ENOENT) return 0;
  MappedFile mapped;
  if (file.get() < 0 || !bm_map_file(file.get(), &mapped)) {
    return allow_with_note("cannot read " + dir + "/locks.json (" + std::strerror(errno) + ")");
  }
  if (surely_absent(mapped.text(), keys)) return 0;
  return count_refusals(mapped.text(), mapped.slack(), keys, agent) > 0 ? 2 : 0;
}
