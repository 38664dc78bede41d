#pragma once
// The team's file locks on the hub: one key-value bucket per team
// (bm_team_locks_bucket), holding for each team file a short chain of
// generations, "FILE.1", "FILE.2", ...: FILE is a digest of the file's team
// key, and the value of the newest generation is the file's lock record as
// team_locks.json holds it (blackboard/team_locks.h).
//
// Every change of a file's lock (taking, renewing, releasing) creates the
// next generation, and a create succeeds only for a key that holds no
// value: of any number of machines that read generation N and race to
// write N+1, exactly one does; the others read again and find the winner.
// No value is ever updated in place: the servers of a 2.9 cluster check an
// update's expected revision only against what they have stored, not
// against updates still being agreed on, so two updates on one revision can
// both succeed there, while a create is checked when it is stored.
//
// A bucket's age limit applies to every key alike, so it cannot be a
// lease, and the bucket has none: the record carries its own expires_at
// and every reader treats an expired or released record as free. Older
// generations of a file are removed from time to time by the machine that
// wrote a new one; the newest always stays, so a file's chain never starts
// again from the beginning while anyone could still read its last record.

#include <cstdint>
#include <optional>
#include <string>

#include "blackboard/repo_key.h"
#include "store/json.h"

// Every this many generations, the older ones of the file are removed.
inline constexpr uint64_t kTeamLockTidyEvery = 8;

// A team file's name in the bucket: 32 hexadecimal digits of the SHA-256 of
// "REPO\nPATH", the same on every machine; "" when the digest cannot be made
// (libcrypto is missing).
std::string bm_team_lock_file_key(const TeamKey& key);

// The key of one generation of a file ("FILE.N"), and back: the file and
// the generation of a key, nullopt for a key of any other form.
std::string bm_team_lock_generation_key(const std::string& file, uint64_t generation);
struct TeamLockGeneration {
  std::string file;
  uint64_t generation = 0;
};
std::optional<TeamLockGeneration> bm_team_lock_generation_of(const std::string& key);

// A value of the bucket as a record: nullopt when it is no JSON object.
std::optional<Json> bm_team_lock_value(const std::string& value);

// The record written as the generation after a release: free for every
// reader.
Json bm_team_lock_released(const Json& record);
