#pragma once

#include <string>

#include "base/result.h"
#include "store/json.h"

inline constexpr size_t kMaxStoredHandoffs = 200;

// A card's identity is the pair (id, mac_name): the machine that posted it
// numbers its cards on its own, so two machines' ids may be equal.
// bm_handoff_mac_name gives a card's mac_name, "" when missing or not a
// string.
std::string bm_handoff_mac_name(const Json& card);

// Whether a stored card was received from the peer (bm_op_store_peer_handoff)
// rather than posted on this machine. The mark is kept in handoffs.json only;
// cards handed out by the list and fetch operations do not carry it.
bool bm_handoff_received(const Json& card);

// A card's field as the dashboard shows it: a string is itself, absent or
// null is empty, any other value (only in hand-edited files or a peer's
// cards) is its compact JSON.
std::string bm_handoff_field_text(const Json& card, const char* key);

// The card's files as the dashboard lists them, joined by ", " (a file that
// is not a string as compact JSON); "" when files is absent or not an array.
std::string bm_handoff_files_text(const Json& card);

// A stored card, and whether the paired peer took its mirror.
struct PostedHandoff {
  Json handoff;
  bool mirrored_to_peer_mac = false;
};

// The designed answer to a successful post: {ok: true, handoff,
// mirrored_to_peer_mac}.
Json bm_posted_handoff_answer(PostedHandoff posted);

// Stores a card built from a loosely typed posting object (every field has a
// default; no posting is rejected), newest first, at most 200 cards. A
// card posted here with the new card's id and mac_name is replaced (an
// agent re-posting its own id); cards of the same id from another machine,
// and every card received from the peer, are kept. With allow_peer_sync and
// a paired peer, mirrors the card to it after the state lock is released.
// Fails, storing nothing it could not complete, when the documents cannot
// be read or written or nextSeq cannot advance.
Result<PostedHandoff> bm_op_post_handoff(const Json& posting, bool allow_peer_sync);

// Stores a card the paired peer posted (POST /api/handoffs) as
// bm_op_post_handoff does, marked as received and never mirrored back. It
// replaces only a received card of the same id and mac_name (the peer
// mirroring a card again, or re-posting its own id), never a card posted
// on this machine, even one whose id and mac_name are the same: two
// machines may share a name, and a peer must not be able to overwrite or
// hide our cards. Both are then kept and listed.
Result<PostedHandoff> bm_op_store_peer_handoff(const Json& posting);
