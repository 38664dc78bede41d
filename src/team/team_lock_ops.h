#pragma once
// The advisory file locks as the front ends take and release them: a
// machine-only lock (blackboard/locks.h) for every file, except a team file
// (blackboard/repo_key.h) on a machine that has joined a team, whose lock is
// the team's one record on the hub (team/lock_bucket.h).
//
// A team lock is held by an agent on a machine: the same agent name on
// another machine is another holder. The answers have the machine-only
// locks' shapes; the records in them are the team's (with machine, repo and
// repo_path, and session when the holder is a live session's handle). Every
// change this process makes is written into team_locks.json at once, so the
// guard here sees it before the link hears it back. Team locks are never
// written into locks.json.
//
// The hub is asked by the calling process itself, over one connection that
// stays open for the rest of the process (an MCP server, the desktop
// application keep theirs between calls); libnats is opened only when a
// team file's lock is asked for. A hub that does not answer within
// kTeamLockHubWaitMs refuses a team lock (never one the team cannot see) and
// leaves a release undone; machine-only files are never affected by the hub.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "store/json.h"

inline constexpr int64_t kTeamLockHubWaitMs = 2000;

// Takes or renews the lock on path for agent ("agent" when empty), as
// bm_op_acquire_lock. For a team file the answer may also be {ok: false,
// error} when the hub cannot be reached.
Result<Json> bm_team_op_acquire_lock(const std::optional<std::string>& path,
                                     const std::optional<std::string>& agent, int64_t ttl_seconds);

// Releases path, as bm_op_release_lock: with an agent, that agent's lock.
// For a team file only a lock taken on this machine is released (with an
// empty agent, whoever took it here); {ok: false, error} when the hub
// cannot be reached.
Result<Json> bm_team_op_release_lock(const std::optional<std::string>& path,
                                     const std::optional<std::string>& agent);

struct LocksReleased {
  size_t count = 0;        // this machine's own locks and the team locks taken here
  std::string team_error;  // why team locks taken here were left; "" when none were
};

// "Release all": empties locks.json and releases every team lock taken on
// this machine; the error when the documents cannot be read or written.
Result<LocksReleased> bm_team_release_all_locks();

// Releases the team locks a session (by its handle) took on this machine,
// at its end; how many, or why they were left (they last their lease).
Result<size_t> bm_team_release_session_locks(const std::string& handle);
