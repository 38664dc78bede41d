#pragma once
// The team's file locks on the hub: one key-value bucket per team
// (bm_team_locks_bucket), one key per team file, whose value is the lock
// record as team_locks.json holds it (blackboard/team_locks.h).
//
// A bucket's age limit applies to every key alike, so it cannot be a lease:
// the record carries its own expires_at and every reader treats an expired
// record as free. Taking a key is a compare-and-set: create for a key never
// used (or long gone), update on the revision read for a renewal and for a
// record that is expired or released. A release is an update on the
// revision read too, writing the record released (expires_at 0), so that a
// holder whose lease ran out can never take away the next holder's lock.
// The bucket's age limit, an hour longer than the longest lease, only
// clears out records that are long expired.

#include <cstdint>
#include <optional>
#include <string>

#include "blackboard/repo_key.h"
#include "store/json.h"

inline constexpr int64_t kTeamLocksBucketMaxAgeSeconds = 2 * 3600;

// The bucket key of a team file: 32 hexadecimal digits of the SHA-256 of
// "REPO\nPATH", the same on every machine; "" when the digest cannot be
// made (libcrypto is missing).
std::string bm_team_lock_bucket_key(const TeamKey& key);

// A value of the bucket as a record: nullopt when it is no JSON object.
std::optional<Json> bm_team_lock_value(const std::string& value);

// The record written in place of a released one: free for every reader.
Json bm_team_lock_released(const Json& record);
