#pragma once
// The team's live file locks as this machine last heard of them.
//
// team_locks.json in the data directory is a copy of the team's lock
// records, kept by the link to the team hub and replaced whole by rename
// like every document. The edit guard reads it on every edit without a
// network call; the listings (the terminal, the dashboard, the tray) show
// it beside this machine's own locks. A machine that has not joined a team
// has no such document.
//
//   {
//     "machine": "<id of the machine this copy is on>",
//     "locks": [
//       {
//         "path": "/home/me/work/app/src/a.c",  // the holder's own lock key
//         "agent": "claude-code@3f9a1c",         // the holder, as it locked
//         "mac_name": "build-box",               // the holder machine's name
//         "acquired_at": "2026-03-01T14:05:09Z",
//         "expires_at": 1772374209,              // whole seconds since the epoch
//         "machine": "<id of the holder's machine>",
//         "repo": "github.com/org/app",          // the team key (repo_key.h)
//         "repo_path": "src/a.c",
//         "session": "claude-code@3f9a1c"        // the holder's session handle,
//       }                                        // when known
//     ]
//   }
//
// A record is live while its expires_at (a number) is strictly greater
// than the current second and it names a repo and repo_path (strings);
// anything else counts as free, exactly as for this machine's own locks.
// A copy that cannot be read is no lock at all: every reader fails open.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "blackboard/repo_key.h"
#include "store/json.h"

inline constexpr const char* kTeamLocksDocument = "team_locks.json";

struct TeamLocks {
  std::string machine;         // this machine's id as the link wrote it; "" when not given
  Json locks = Json::array();  // the live records, in the document's order
};

// One lock record of the team.
struct TeamLock {
  TeamKey key;
  std::string path;  // the holder's lock key
  std::string agent;
  std::string mac_name;
  std::string acquired_at;
  int64_t expires_at = 0;
  std::string machine;  // the holder machine's id
  std::string session;  // "" when unknown (then the record has no "session")
};

// The record's JSON form, as the document holds it.
Json bm_team_lock_json(const TeamLock& lock);

// Whether a record is a live team lock at `now`.
bool bm_team_lock_live(const Json& record, int64_t now);

// The team key a record is on; nullopt when it names none.
std::optional<TeamKey> bm_team_lock_key(const Json& record);

// How listings name the file of a team lock: "REPO:PATH"
// ("git.example.com/org/app:src/a.c"); the holder's own path means
// nothing on another machine.
std::string bm_team_lock_shown_path(const Json& record);

// The live records of a document's text; nullopt when the text is not such
// a document (not JSON, not an object, "locks" not an array).
std::optional<TeamLocks> bm_parse_team_locks(std::string_view text, int64_t now);

// The live records of team_locks.json now. Never fails: an absent document
// is an empty list, and one that cannot be read or parsed is logged and
// read as empty too.
TeamLocks bm_read_team_locks();

// Replaces team_locks.json with this machine's id and the records given
// (as bm_team_lock_json makes them), written whole and renamed into place.
// A damaged copy is replaced without being kept, and a copy is not flushed
// to disk before its rename: the link makes it again from the hub, and one
// a power loss left empty reads as no lock at all. Readers need no state
// lock; writers hold it, so that a change noted by one process
// (bm_note_team_lock) and the link's rewrite never undo each other.
Status bm_write_team_locks(const std::string& machine, const Json& records);

// What a process that took, renewed or released a team lock knows at once,
// before the link hears it back from the hub: team_locks.json with
// `record` in place of every record on its key (a null record: without
// them), the expired ones dropped, naming `machine`. Takes the state lock.
Status bm_note_team_lock(const std::string& machine, const TeamKey& key, const Json& record);
