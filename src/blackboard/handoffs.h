#pragma once

#include <string>

#include "store/json.h"

inline constexpr size_t kMaxStoredHandoffs = 200;

// A card's identity is the pair (id, mac_name): the machine that posted it
// numbers its cards on its own, so two machines' ids may be equal.
// bm_handoff_mac_name gives a card's mac_name, "" when missing or not a
// string.
std::string bm_handoff_mac_name(const Json& card);

// Stores a card built from a loosely typed posting object (every field has a
// default; no posting is rejected), newest first, at most 200 cards. A
// stored card with the new card's id and mac_name is replaced (a retried
// mirror, or an agent re-posting its own id); cards of the same id from
// another machine are kept. With allow_peer_sync and a paired peer, mirrors
// the card to it after the state lock is released. Returns {ok: true,
// handoff, mirrored_to_peer_mac}, or {ok: false, error} when the documents
// cannot be read or written or nextSeq cannot advance.
Json bm_op_post_handoff(const Json& posting, bool allow_peer_sync);
