// Advisory file locks from the terminal: locks, lock, release. lock and
// release call the operations behind the acquire_file_lock and
// release_file_lock tools (a team file's lock is the team's, on a machine
// that has joined), release --all the tray's "release all".

#include <fmt/format.h>

#include "base/clock.h"
#include "blackboard/locks.h"
#include "blackboard/team_locks.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "platform/terminal.h"
#include "store/state_lock.h"
#include "team/team_lock_ops.h"

namespace {

const CliOption kLocksOptions[] = {{"json", false}};
const CliSyntax kLocksSyntax{
    "locks",
    "locks [--json]",
    "Lists the live advisory file locks on this machine, oldest first, then\n"
    "the team's live locks when this machine has joined a team: their path is\n"
    "REPOSITORY:PATH and their machine the holder's. Piped, the expiry is in\n"
    "seconds since the epoch.\n\n"
    "  --json   print {count, locks}; a team lock adds repo, repo_path and\n"
    "           machine (the holder machine's id)\n",
    kLocksOptions,
    0,
    0,
};

const CliOption kLockOptions[] = {{"agent", true}, {"ttl", true}, {"json", false}};
const CliSyntax kLockSyntax{
    "lock",
    "lock PATH --agent NAME [--ttl SECONDS] [--json]",
    "Takes the advisory lock on PATH for agent NAME, or renews it when NAME\n"
    "holds it already. A relative PATH is taken from the current directory.\n"
    "On a machine in a team, the lock on a file of a git work tree with an\n"
    "origin is the team's, held by NAME on this machine; it is refused (exit 1)\n"
    "when the team hub cannot be reached. Exits with 3 when another agent\n"
    "holds the lock.\n\n"
    "  --agent NAME     the holder (required)\n"
    "  --ttl SECONDS    length of the lease, 1 to 3600 (default 300)\n"
    "  --json           print the result object\n",
    kLockOptions,
    1,
    1,
};

const CliOption kReleaseOptions[] = {{"agent", true}, {"all", false}, {"json", false}};
const CliSyntax kReleaseSyntax{
    "release",
    "release PATH --agent NAME [--json] | release --all [--json]",
    "Releases the advisory lock that agent NAME holds on PATH (exits with 3\n"
    "when another agent holds it), or with --all every lock on this machine\n"
    "and every team lock taken on it (never another machine's).\n\n"
    "  --agent NAME   the holder (required with PATH)\n"
    "  --all          release every lock taken here\n"
    "  --json         print the result object\n",
    kReleaseOptions,
    0,
    1,
};

// A path as a person means it: relative to the current directory. The
// lock operations themselves expand "~" and standardise the result.
std::string absolute_path(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '~') return path;
  Result<std::string> cwd = bm_platform_current_dir();
  if (!cwd || cwd->empty()) return path;
  return *cwd + "/" + path;
}

// "4m 59s" for a number of seconds from now.
std::string duration_text(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  return fmt::format("{}h {}m", seconds / 3600, (seconds % 3600) / 60);
}

Result<Json> live_locks() {
  StateLock lock;
  if (!lock.status()) return lock.status().error();
  return bm_active_locks_unlocked();
}

bool is_true(const Json& result, const char* key) {
  const Json* value = bm_json_member(result, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

int run_locks(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kLocksSyntax, args, &parsed)) return *stop;
  Result<Json> read = live_locks();
  if (!read) {
    if (parsed.has("json")) bm_cli_print_json(Json{{"ok", false}, {"error", read.message()}});
    return bm_cli_message(kLocksSyntax, kCliFailed, read.message());
  }
  Json& locks = *read;
  // The team's locks follow this machine's own, from the copy the link
  // keeps; none on a machine outside a team.
  const size_t own = locks.size();
  for (Json& record : bm_read_team_locks().locks) locks.push_back(std::move(record));
  if (parsed.has("json")) {
    size_t count = locks.size();
    bm_cli_print_json(Json{{"count", count}, {"locks", std::move(locks)}});
    return kCliOk;
  }
  const bool terminal = bm_cli_terminal_output();
  int64_t now = bm_unix_now();
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < locks.size(); ++i) {
    const Json& record = locks[i];
    int64_t expires = bm_json_int_value(bm_json_member(record, "expires_at"));
    std::string path = i < own
                           ? bm_cli_text(record, "path")
                           : bm_cli_text(record, "repo") + ":" + bm_cli_text(record, "repo_path");
    rows.push_back({path, bm_cli_text(record, "agent"), bm_cli_text(record, "mac_name"),
                    bm_cli_text(record, "acquired_at"),
                    terminal ? "in " + duration_text(expires - now) : std::to_string(expires)});
  }
  if (rows.empty()) {
    if (terminal) bm_cli_message(kLocksSyntax, kCliOk, "no live locks");
    return kCliOk;
  }
  bm_cli_print_table({{"PATH", 0}, {"AGENT", 20}, {"MACHINE", 20}, {"ACQUIRED", 0}, {"EXPIRES", 0}},
                     rows);
  return kCliOk;
}

int run_lock(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kLockSyntax, args, &parsed)) return *stop;
  std::optional<std::string> agent = parsed.value("agent");
  if (!agent || agent->empty()) return bm_cli_usage_error(kLockSyntax, "--agent NAME is required");
  if (parsed.positionals[0].empty()) return bm_cli_usage_error(kLockSyntax, "PATH is empty");
  int64_t ttl = 0;
  if (std::optional<std::string> text = parsed.value("ttl")) {
    std::optional<long long> n = bm_cli_parse_count(*text, 1, 3600);
    if (!n) return bm_cli_usage_error(kLockSyntax, "--ttl needs a whole number from 1 to 3600");
    ttl = *n;
  }
  Result<Json> answer = bm_team_op_acquire_lock(absolute_path(parsed.positionals[0]), agent, ttl);
  if (!answer) {
    if (parsed.has("json")) bm_cli_print_json(Json{{"ok", false}, {"error", answer.message()}});
    return bm_cli_message(kLockSyntax, kCliFailed, answer.message());
  }
  Json& result = *answer;
  if (parsed.has("json")) bm_cli_print_json(result);
  const Json* record = bm_json_member(result, "lock");
  std::string key = record != nullptr ? bm_cli_text(*record, "path") : "";
  if (is_true(result, "ok")) {
    int64_t left = bm_json_int_value(bm_json_member(*record, "expires_at")) - bm_unix_now();
    return bm_cli_message(kLockSyntax, kCliOk,
                          fmt::format("{} {} for {} (expires in {})",
                                      is_true(result, "renewed") ? "renewed" : "locked", key,
                                      *agent, duration_text(left)));
  }
  if (is_true(result, "conflict")) {
    // A team lock's path is the holder's own: the file is named by its
    // repository here.
    if (record != nullptr && bm_team_lock_key(*record)) key = bm_team_lock_shown_path(*record);
    return bm_cli_message(
        kLockSyntax, kCliRefused,
        fmt::format(
            "{} is held by {} on {}, for another {}", key, bm_cli_text(result, "held_by"),
            record != nullptr ? bm_cli_text(*record, "mac_name") : "",
            duration_text(bm_json_int_value(bm_json_member(result, "expires_in_seconds")))));
  }
  return bm_cli_message(kLockSyntax, kCliFailed, bm_cli_text(result, "error"));
}

int run_release(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kReleaseSyntax, args, &parsed)) return *stop;
  const bool json = parsed.has("json");
  if (parsed.has("all")) {
    if (!parsed.positionals.empty() || parsed.has("agent")) {
      return bm_cli_usage_error(kReleaseSyntax, "--all takes neither PATH nor --agent");
    }
    Result<LocksReleased> released = bm_team_release_all_locks();
    if (!released) {
      if (json) bm_cli_print_json(Json{{"ok", false}, {"error", released.message()}});
      return bm_cli_message(kReleaseSyntax, kCliFailed, released.message());
    }
    const std::string& left = released->team_error;
    if (json) {
      Json answer{{"ok", left.empty()}, {"released_count", released->count}};
      if (!left.empty()) answer["error"] = left;
      bm_cli_print_json(answer);
    }
    std::string line = fmt::format("released {} lock(s)", released->count);
    if (!left.empty()) return bm_cli_message(kReleaseSyntax, kCliFailed, line + "; " + left);
    return bm_cli_message(kReleaseSyntax, kCliOk, line);
  }
  if (parsed.positionals.empty()) return bm_cli_usage_error(kReleaseSyntax, "missing argument");
  std::optional<std::string> agent = parsed.value("agent");
  if (!agent || agent->empty()) {
    return bm_cli_usage_error(kReleaseSyntax, "--agent NAME is required");
  }
  if (parsed.positionals[0].empty()) return bm_cli_usage_error(kReleaseSyntax, "PATH is empty");
  Result<Json> answer = bm_team_op_release_lock(absolute_path(parsed.positionals[0]), agent);
  if (!answer) {
    if (json) bm_cli_print_json(Json{{"ok", false}, {"error", answer.message()}});
    return bm_cli_message(kReleaseSyntax, kCliFailed, answer.message());
  }
  Json& result = *answer;
  if (json) bm_cli_print_json(result);
  std::string key = bm_cli_text(result, "path");
  if (!is_true(result, "ok")) {
    return bm_cli_message(kReleaseSyntax, kCliFailed, bm_cli_text(result, "error"));
  }
  if (is_true(result, "released")) {
    return bm_cli_message(kReleaseSyntax, kCliOk, fmt::format("released {}", key));
  }
  // Nothing was removed: either nobody holds the path, or someone else
  // does (here, or for the team: by the team key of the file).
  for (const Json& record : live_locks().value_or(Json::array())) {
    if (bm_cli_text(record, "path") == key) {
      return bm_cli_message(
          kReleaseSyntax, kCliRefused,
          fmt::format("{} is held by {}, not by {}", key, bm_cli_text(record, "agent"), *agent));
    }
  }
  if (std::optional<TeamKey> team =
          key.empty() || key[0] != '/' ? std::nullopt : bm_team_key(key)) {
    for (const Json& record : bm_read_team_locks().locks) {
      if (bm_team_lock_key(record) != team) continue;
      return bm_cli_message(
          kReleaseSyntax, kCliRefused,
          fmt::format("{} is held by {} on {}, not by {} on this machine", key,
                      bm_cli_text(record, "agent"), bm_cli_text(record, "mac_name"), *agent));
    }
  }
  return bm_cli_message(kReleaseSyntax, kCliOk, fmt::format("{} was not locked", key));
}

}  // namespace

const CliCommand kCliLocks{kLocksSyntax, "list the live advisory file locks", run_locks};
const CliCommand kCliLock{kLockSyntax, "take or renew an advisory lock on a file", run_lock};
const CliCommand kCliRelease{kReleaseSyntax, "release an advisory file lock, or all of them",
                             run_release};
