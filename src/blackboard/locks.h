#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "store/documents.h"
#include "store/json.h"

// The lease a request for ttl_seconds gets: ttl_seconds in 1..3600; 300
// when <= 0; 3600 when larger.
int64_t bm_lock_lease_seconds(int64_t ttl_seconds);

// The answer to a request for a lock that `record` holds for another:
// {ok: false, conflict: true, held_by (its agent, "unknown" without one),
// expires_in_seconds (from now), lock: the record as stored}.
Json bm_lock_conflict(const Json& record, int64_t now);

// The live records of locks.json, in stored order; rewrites the document
// when it dropped expired ones, or the error when locks.json cannot be
// read. The caller holds the state lock.
Result<Json> bm_active_locks_unlocked();

// Takes or renews the advisory lock on path for agent (empty: "agent").
// Lease: ttl_seconds in 1..3600; 300 when <= 0; 3600 when larger. The
// answer is {ok: true, lock}, {ok: true, renewed: true, lock}, or, when
// another agent holds it, {ok: false, conflict: true, held_by,
// expires_in_seconds, lock}.
Result<Json> bm_op_acquire_lock(const std::optional<std::string>& path,
                                const std::optional<std::string>& agent, int64_t ttl_seconds);

// Releases path; with an agent, only that agent's lock: {ok: true,
// released, path}. Both operations fail with "path is required" for a
// missing path, or with the store's error when locks.json cannot be read or
// written.
Result<Json> bm_op_release_lock(const std::optional<std::string>& path,
                                const std::optional<std::string>& agent);

// Empties locks.json (the "release all" command): how many live locks it
// removed, or the error when the documents cannot be read or written.
Result<size_t> bm_release_all_locks();

// Releases every live lock whose holder is exactly agent (a session's
// handle at its end): how many. The caller holds the state lock.
Result<size_t> bm_release_locks_held_by_unlocked(const std::string& agent);
