#include "cli/guard.h"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/text.h"
#include "blackboard/agent_hosts.h"
#include "blackboard/paths.h"
#include "blackboard/repo_key.h"
#include "blackboard/sessions.h"
#include "blackboard/team_locks.h"
#include "cli/guard_input.h"
#include "cli/hook_input.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/terminal.h"
#include "store/json.h"
#include "store/json_dom.h"

namespace {

constexpr const char* kUsageBody =
    "\n"
    "The pre-edit hook that `brindlemar setup --hooks` installs. It reads the\n"
    "host's hook input on standard input (git: the staged files) and refuses,\n"
    "with exit status 2 and a line on standard error, an edit of a file on which\n"
    "another agent holds a live Brindlemar lock. Otherwise it exits 0 and prints\n"
    "nothing.\n"
    "\n"
    "  --agent NAME  the agent this host's locks are held as (default: the host's\n"
    "                name; for git $BRINDLEMAR_AGENT, else every holder refuses)\n";

// Usage: brindlemar guard HOST|... [--agent NAME], the hosts as the table
// lists their guards.
std::string usage() {
  std::string hosts;
  for (const AgentHost& h : bm_agent_hosts()) {
    if (h.guard != nullptr) hosts += (hosts.empty() ? "" : "|") + std::string(h.guard);
  }
  return "Usage: brindlemar guard " + hosts + " [--agent NAME]\n" + kUsageBody;
}

// The largest hook input read: a Write carries the whole new content of
// the file, so this leaves room for large files; anything longer is not a
// hook input this guard can judge.
constexpr size_t kMaxHookInput = size_t{64} << 20;

int allow_with_note(const std::string& note) {
  std::fprintf(stderr, "brindlemar guard: %s; the edit is allowed\n", note.c_str());
  return 0;
}

// The files an edit touches, and how a lock on any of them may be stored.
struct Targets {
  // The real absolute path of each file: what the lock operations store as
  // "resolved_path", or as the key itself when the two are the same.
  std::set<std::string> resolved;
  // The files that have more than one name (hard links): a lock taken
  // through another name is found only by comparing files.
  std::vector<FileIdentity> linked;
  // Texts the key of a record without "resolved_path" (its own real path,
  // or written before records carried one) may have: the path as
  // standardised, its absolute form, its form relative to the working
  // directory, its real path.
  std::set<std::string> keys;
  // The absolute forms of each file: as standardised (a lock key) and as
  // resolved, from which its team key is made when the team holds locks.
  std::set<std::string> absolute;
};

// The folder relative paths of the hook input are taken from: its cwd, or
// the guard's own working directory when the host gave none.
std::string base_folder(const std::string& cwd) {
  if (!cwd.empty() && cwd[0] == '/') return cwd;
  std::string own = bm_platform_current_dir().value_or({});
  if (own.empty() || cwd.empty()) return own;
  return own + "/" + cwd;
}

void add_target(const std::string& path, const std::string& base, Targets* targets) {
  std::string expanded = bm_expand_tilde(path);
  targets->keys.insert(bm_standardize_path(expanded));
  // Without a working directory to start from, a relative path names no
  // file this guard can find.
  if (base.empty() || base[0] != '/') return;
  std::string key = bm_standardize_path(
      !expanded.empty() && expanded[0] == '/' ? expanded : base + "/" + expanded);
  targets->keys.insert(key);
  targets->absolute.insert(key);
  std::string folder = bm_standardize_path(base);
  if (key.size() > folder.size() + 1 && key.compare(0, folder.size(), folder) == 0 &&
      key[folder.size()] == '/') {
    targets->keys.insert(key.substr(folder.size() + 1));
  }
  std::string resolved = bm_platform_resolve_path(key);
  if (resolved.empty()) return;
  targets->keys.insert(resolved);
  targets->resolved.insert(resolved);
  targets->absolute.insert(resolved);
  Result<FileInfo> info = bm_file_info(resolved);
  if (info && info->links > 1) targets->linked.push_back(info->id);
}

bool contains(std::string_view text, std::string_view needle) {
  return memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

// True when no record can be on a target: no file has a second name, and
// none of the texts a matching record would hold (each plain text that a
// JSON writer stores unescaped) occurs as a string.
bool surely_absent(std::string_view text, const Targets& targets) {
  if (!targets.linked.empty()) return false;
  // An escape (rare: only a value with a quote, a backslash or a control
  // character has one) could spell a key another way: such a document is
  // parsed.
  if (std::memchr(text.data(), '\\', text.size()) != nullptr) return false;
  for (const std::string& key : targets.keys) {
    for (unsigned char c : key) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    if (contains(text, "\"" + key + "\"")) return false;
  }
  return true;
}

// Whether the file at path is one of the hard-linked targets.
bool is_linked_target(const std::string& path, const Targets& targets) {
  if (targets.linked.empty()) return false;
  Result<FileInfo> info = bm_file_info(path);
  if (!info) return false;
  return std::find(targets.linked.begin(), targets.linked.end(), info->id) != targets.linked.end();
}

// Whether a record's lock is on one of the targets: the same real path, or
// the same file (device and inode) under another name. A record without
// "resolved_path" is compared by the texts of its key, which is then its
// real path, unless an older version wrote it.
bool on_a_target(const Json& record, const Targets& targets) {
  if (std::optional<std::string> resolved = bm_json_string(record, "resolved_path")) {
    return targets.resolved.count(*resolved) != 0 || is_linked_target(*resolved, targets);
  }
  std::optional<std::string> path = bm_json_string(record, "path");
  if (!path) return false;
  if (targets.keys.count(*path) != 0) return true;
  return !path->empty() && (*path)[0] == '/' && is_linked_target(*path, targets);
}

std::string when(int64_t at) {
  time_t t = static_cast<time_t>(at);
  tm local{};
  char buf[32] = "?";
  if (localtime_r(&t, &local) != nullptr) std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

// Who is editing: the agent name this host's locks are held as, and the
// handle of the editing session. A lock held by a session's handle (a name
// with "@") lets only that session edit; a lock held by a bare name keeps
// its meaning: the agent of that name may edit.
struct Editor {
  std::string agent;
  std::string host;        // the host's setup word ("" for git)
  std::string session_id;  // "" when the input names no session
  // The handle, looked up once when a record needs it.
  mutable std::optional<std::string> handle;

  bool holds(const std::string& holder) const {
    if (holder.find('@') == std::string::npos) return !agent.empty() && holder == agent;
    if (!agent.empty() && holder == agent) return true;
    return is_session(holder);
  }

  // Whether the editing session has this handle.
  bool is_session(const std::string& session_handle) const {
    if (session_id.empty() || host.empty()) return false;
    if (!handle) {
      // A session the inbox has not registered has the handle it would get.
      handle =
          bm_session_handle_of(host, session_id).value_or(bm_session_handle(host, session_id, {}));
    }
    return session_handle == *handle;
  }
};

// Reports a live lock record on one of the targets held by another agent
// than the editor; true when it refuses.
bool refuses(const Json& record, const Targets& targets, const Editor& editor, int64_t now) {
  if (!record.is_object()) return false;
  std::optional<std::string> path = bm_json_string(record, "path");
  const Json* expires = bm_json_member(record, "expires_at");
  if (!path || expires == nullptr || !expires->is_number()) return false;
  int64_t at = bm_json_int_value(expires);
  if (at <= now) return false;
  std::optional<std::string> holder = bm_json_string(record, "agent");
  if (holder && editor.holds(*holder)) return false;
  if (!on_a_target(record, targets)) return false;
  // The line reaches the model, and the names in it are other agents'
  // words: shown by the rule for such texts, on the one line.
  std::string who = bm_shown_text(holder.value_or("unknown"), ShownAs::line);
  std::string mac = bm_shown_text(bm_json_string(record, "mac_name").value_or("an unknown machine"),
                                  ShownAs::line);
  std::string shown_path = bm_shown_text(*path, ShownAs::line);
  std::fprintf(stderr,
               "brindlemar: %s is locked by %s on %s until %s (%lld s from now); wait for the "
               "lease to end, ask %s to release it, or release it from the Brindlemar tray menu\n",
               shown_path.c_str(), who.c_str(), mac.c_str(), when(at).c_str(),
               static_cast<long long>(at - now), who.c_str());
  return true;
}

// True when a record may be on a target: a "path" member (any of them,
// should a hand-edited file repeat it) is one of the key texts, or a
// "resolved_path" one of the real paths; any record when a target has
// several names.
bool may_be_on_a_target(simdjson::dom::object record, const Targets& targets) {
  if (!targets.linked.empty()) return true;
  for (simdjson::dom::key_value_pair member : record) {
    if (!member.value.is_string()) continue;
    const std::set<std::string>* texts = member.key == "path"            ? &targets.keys
                                         : member.key == "resolved_path" ? &targets.resolved
                                                                         : nullptr;
    if (texts != nullptr && texts->count(std::string(bm_dom_as<std::string_view>(member.value))))
      return true;
  }
  return false;
}

// Parses a mapped document with simdjson: in place when the mapping has
// simdjson's padding after the text (slack), else from a padded copy.
// false when simdjson does not take the text.
bool parse_mapped(std::string_view text, size_t slack, simdjson::dom::parser& parser,
                  simdjson::dom::element* root) {
  std::string padded;
  const char* data = text.data();
  if (slack < simdjson::SIMDJSON_PADDING) {
    padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    padded.assign(text);
    padded.append(simdjson::SIMDJSON_PADDING, '\0');
    data = padded.data();
  }
  return parser.allocate(text.size(), kMaxJsonDepth) == simdjson::SUCCESS &&
         parser.parse(data, text.size(), false).get(*root) == simdjson::SUCCESS;
}

// The number of refusals among the records of the locks document. simdjson
// reads it, and only records that may be on a target become full values,
// as nlohmann's parse gives them; a document simdjson does not take (a byte
// order mark, numbers beyond 64 bits, deep nesting, text that is not JSON)
// is read by nlohmann as the lock operations read it.
int count_refusals(std::string_view text, size_t slack, const Targets& targets,
                   const Editor& agent) {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int refused = 0;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parse_mapped(text, slack, parser, &root)) {
    if (!root.is_array()) return 0;
    for (simdjson::dom::element entry : bm_dom_as<simdjson::dom::array>(root)) {
      if (!entry.is_object() ||
          !may_be_on_a_target(bm_dom_as<simdjson::dom::object>(entry), targets)) {
        continue;
      }
      if (refuses(bm_dom_to_json(entry), targets, agent, now)) ++refused;
    }
    return refused;
  }
  Json locks = Json::parse(text, nullptr, false);
  if (locks.is_discarded() || !locks.is_array()) return 0;  // as the lock operations read it
  for (const Json& record : locks) {
    if (refuses(record, targets, agent, now)) ++refused;
  }
  return refused;
}

// The refusals of this machine's own locks (locks.json in dir); a document
// that cannot be read adds a note instead.
//
// Maps the document at path; false when it is absent or cannot be read
// (the latter adds a note).
bool map_document(const std::string& path, MappedFile* mapped, std::vector<std::string>* notes) {
  Result<UniqueFd> file = bm_open_regular_file(path);
  if (!file) {
    if (file.error().code != ENOENT)
      notes->push_back("cannot read " + path + " (" + file.message() + ")");
    return false;
  }
  if (Status mapping = bm_map_file(file->get(), mapped); !mapping) {
    notes->push_back("cannot read " + path + " (" + mapping.message() + ")");
    return false;
  }
  return true;
}

// No state lock: writers replace locks.json by renaming a complete file
// over it, so the file opened here is one whole version and its mapped
// bytes never change, while a writer holding the lock is never waited
// for. Opening never blocks either: a FIFO or device is refused.
int local_refusals(const std::string& dir, const Targets& targets, const Editor& editor,
                   std::vector<std::string>* notes) {
  MappedFile mapped;
  if (!map_document(dir + "/locks.json", &mapped, notes)) return 0;
  if (surely_absent(mapped.text(), targets)) return 0;
  return count_refusals(mapped.text(), mapped.slack(), targets, editor);
}

// True when no record of the team's copy can be on one of the keys: none
// of their paths occurs as a string in it (the writer stores such text
// unescaped, so a document with an escape is read in full).
bool team_surely_absent(std::string_view text, const std::vector<TeamKey>& keys) {
  if (std::memchr(text.data(), '\\', text.size()) != nullptr) return false;
  for (const TeamKey& key : keys) {
    for (unsigned char c : key.path) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    if (contains(text, "\"" + key.path + "\"")) return false;
  }
  return true;
}

// The team's copy as far as the guard needs it: the machine it is on and
// the live records whose repo_path is one of the keys' paths; nullopt when
// the text is not such a copy. simdjson reads it, and only those records
// become full values; text simdjson does not take is read as the listings
// read it.
std::optional<TeamLocks> team_records_on(std::string_view text, size_t slack,
                                         const std::vector<TeamKey>& keys, int64_t now) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (!parse_mapped(text, slack, parser, &root)) {
    return bm_parse_team_locks(text, now);
  }
  if (!root.is_object()) return std::nullopt;
  TeamLocks out;
  std::optional<simdjson::dom::array> records;
  // Of a repeated member the last counts, as for every reader.
  for (simdjson::dom::key_value_pair member : bm_dom_as<simdjson::dom::object>(root)) {
    if (member.key == "machine") {
      out.machine = member.value.is_string()
                        ? std::string(bm_dom_as<std::string_view>(member.value))
                        : std::string();
    } else if (member.key == "locks") {
      records = member.value.is_array()
                    ? std::optional(bm_dom_as<simdjson::dom::array>(member.value))
                    : std::nullopt;
    }
  }
  if (!records) return std::nullopt;
  for (simdjson::dom::element entry : *records) {
    if (!entry.is_object()) continue;
    bool named = false;
    for (simdjson::dom::key_value_pair member : bm_dom_as<simdjson::dom::object>(entry)) {
      if (member.key != "repo_path" || !member.value.is_string()) continue;
      std::string_view path = bm_dom_as<std::string_view>(member.value);
      for (const TeamKey& key : keys) named = named || key.path == path;
    }
    if (!named) continue;
    Json record = bm_dom_to_json(entry);
    if (bm_team_lock_live(record, now)) out.locks.push_back(std::move(record));
  }
  return out;
}

// Whether a team lock is the editing session's own: taken on this machine
// (the copy names the machine it is on), by the session (its handle, when
// the record names one) or by the agent the edit is made as.
bool own_team_lock(const Json& record, const std::string& this_machine, const Editor& editor) {
  if (bm_json_string(record, "machine") != this_machine) return false;
  if (std::optional<std::string> session = bm_json_string(record, "session")) {
    return editor.is_session(*session);
  }
  std::optional<std::string> holder = bm_json_string(record, "agent");
  return holder && editor.holds(*holder);
}

// The refusals of the team's locks, from the copy the link keeps in dir
// (team_locks.json): a lock on the same repository file, whatever path its
// clone has here. No copy (a machine that has not joined a team) costs one
// failed open, an edit of a file that is no team file or that the copy
// does not name a few small reads; a copy that names it but cannot be
// parsed, or does not say which machine it is on, adds a note and refuses
// nothing.
int team_refusals(const std::string& dir, const Targets& targets, const Editor& editor,
                  std::vector<std::string>* notes) {
  std::string team_path = dir + "/" + kTeamLocksDocument;
  MappedFile mapped;
  if (!map_document(team_path, &mapped, notes)) return 0;
  // The file as named and as resolved through links: an edit through a
  // link to a team file is refused as well.
  std::vector<TeamKey> keys;
  for (const std::string& path : targets.absolute) {
    if (std::optional<TeamKey> key = bm_team_key(path)) {
      if (std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(std::move(*key));
    }
  }
  if (keys.empty() || team_surely_absent(mapped.text(), keys)) return 0;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::optional<TeamLocks> team = team_records_on(mapped.text(), mapped.slack(), keys, now);
  if (!team) {
    notes->push_back("cannot read " + team_path + " (not a copy of the team's locks)");
    return 0;
  }
  if (team->locks.empty()) return 0;
  if (team->machine.empty()) {
    notes->push_back(team_path + " does not name this machine; the team's locks are not checked");
    return 0;
  }
  int refused = 0;
  for (const Json& record : team->locks) {
    std::optional<TeamKey> key = bm_team_lock_key(record);
    if (!key || std::find(keys.begin(), keys.end(), *key) == keys.end()) continue;
    if (own_team_lock(record, team->machine, editor)) continue;
    int64_t at = bm_json_int_value(bm_json_member(record, "expires_at"));
    std::string who =
        bm_shown_text(bm_json_string(record, "agent").value_or("unknown"), ShownAs::line);
    std::string mac = bm_shown_text(
        bm_json_string(record, "mac_name").value_or("an unknown machine"), ShownAs::line);
    std::string shown = bm_shown_text(key->path + " of " + key->repo, ShownAs::line);
    std::fprintf(stderr,
                 "brindlemar: %s is locked for the team by %s on %s until %s (%lld s from now); "
                 "wait for the lease to end, or ask %s to release it\n",
                 shown.c_str(), who.c_str(), mac.c_str(), when(at).c_str(),
                 static_cast<long long>(at - now), who.c_str());
    ++refused;
  }
  return refused;
}

}  // namespace

int bm_cli_guard(const std::vector<std::string>& args) {
  const AgentHost* host = nullptr;
  std::string agent;
  bool agent_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
    if (a == "--agent" && i + 1 < args.size()) {
      agent = args[++i];
      agent_given = true;
    } else if (host == nullptr && bm_guard_host(a) != nullptr) {
      host = bm_guard_host(a);
    } else {
      std::fprintf(stderr, "brindlemar guard: unknown argument \"%s\"\n%s", a.c_str(),
                   usage().c_str());
      return 2;
    }
  }
  if (host == nullptr) {
    std::fputs(usage().c_str(), stderr);
    return 2;
  }
  const HookContract& contract = *host->contract;
  bool git = contract.input == HookInput::git_staged;
  if (!agent_given) {
    if (git) {
      const char* env = std::getenv("BRINDLEMAR_AGENT");
      agent = env != nullptr ? env : "";
    } else {
      agent = host->guard;
    }
  }

  GuardInput input;
  if (git) {
    input = bm_guard_git_staged(contract);
  } else {
    Result<std::string> in = bm_cli_read_hook_input(kMaxHookInput);
    if (!in) return allow_with_note(in.message());
    input = bm_guard_parse_hook_json(contract, *in);
  }
  if (!input.ok) return allow_with_note(input.note);
  if (input.paths.empty()) return 0;
  Targets targets;
  std::string base = base_folder(input.cwd);
  for (const std::string& p : input.paths) add_target(p, base, &targets);

  // The data directory as the store names it, without creating it: a
  // directory that does not exist holds no locks.
  const char* env = std::getenv("BRINDLEMAR_DATA_DIR");
  std::string dir = (env != nullptr && env[0] != '\0') ? env : bm_platform_default_data_dir();
  Result<FileInfo> found = bm_file_info(dir);
  if (!found) {
    if (found.error().code == ENOENT) return 0;
    return allow_with_note("cannot read the data directory " + dir + " (" +
                           std::strerror(found.error().code) + ")");
  }
  if (found->kind != FileKind::directory)
    return allow_with_note("the data directory " + dir + " is not a directory");

  Editor editor{agent, host->agent ? host->id : "", input.session_id, std::nullopt};
  std::vector<std::string> notes;
  int refused =
      local_refusals(dir, targets, editor, &notes) + team_refusals(dir, targets, editor, &notes);
  if (refused > 0) return contract.refuse_status;
  for (const std::string& note : notes) allow_with_note(note);
  return 0;
}
