#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "store/json.h"

// The newest cards, newest first: every card stored here (posted here or
// received from the peer, each listed), merged with the peer's 30 newest
// when include_peer_mac and a peer is paired. A peer card is left out only
// when a stored card has the same id and mac_name (the same card, mirrored
// here); a peer card that merely shares an id with one of ours is another
// machine's card and is listed. to_agent filters by addressee (absent,
// empty or "all" means no filter; otherwise a card passes when its own
// addressee is "all" or contains the filter, case-insensitively). limit <= 0
// means no limit. The cards as an array, or the error when the local
// documents cannot be read (no peer request is made then).
Result<Json> bm_op_list_handoffs(int64_t limit, const std::optional<std::string>& to_agent,
                                 bool include_peer_mac);

// The card with exactly this id among the 200 newest of the merged list, or
// no card. An empty id reads nothing. Both machines of a pair number their
// cards from HO-1001, so an id may name several cards; then this machine's
// own card wins (posted here, mac_name equal to bm_local_mac_name()), then
// any other card stored here (one received from the peer), then the peer's;
// among equals, the newest. The error as for the list.
Result<std::optional<Json>> bm_op_get_handoff(const std::string& id);
