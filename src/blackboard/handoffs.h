#pragma once

#include "store/json.h"

inline constexpr size_t kMaxStoredHandoffs = 200;

// Stores a card built from a loosely typed posting object (every field has a
// default; no posting is rejected), newest first, at most 200 cards, one per
// id. With allow_peer_sync and a paired peer, mirrors the card to it after
// the state lock is released. Returns {ok: true, handoff, mirrored_to_peer_mac},
// or {ok: false, error} when the documents cannot be read or written or
// nextSeq cannot advance.
Json bm_op_post_handoff(const Json& posting, bool allow_peer_sync);
