#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "store/json.h"

// The live records of locks.json, in stored order; rewrites the document
// when it dropped expired ones. The caller holds the state lock.
Json bm_active_locks_unlocked();

// Takes or renews the advisory lock on path for agent (empty: "agent").
// Lease: ttl_seconds in 1..3600; 300 when <= 0; 3600 when larger.
Json bm_op_acquire_lock(const std::optional<std::string>& path,
                        const std::optional<std::string>& agent, int64_t ttl_seconds);

// Releases path; with an agent, only that agent's lock.
Json bm_op_release_lock(const std::optional<std::string>& path,
                        const std::optional<std::string>& agent);

// Empties locks.json (the "release all" command); returns how many live
// locks it removed.
size_t bm_release_all_locks();
