#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/json.h"

// The newest cards, newest first: local cards, merged with the peer's 30
// newest when include_peer_mac and a peer is paired (a local card wins over
// a peer card with the same id). to_agent filters by addressee (absent,
// empty or "all" means no filter; otherwise a card passes when its own
// addressee is "all" or contains the filter, case-insensitively). limit <= 0
// means no limit. When the local documents cannot be read, cards is an
// empty array and error says why (no peer request is made).
struct HandoffList {
  Json cards = Json::array();
  std::string error;
};
HandoffList bm_op_list_handoffs(int64_t limit, const std::optional<std::string>& to_agent,
                                bool include_peer_mac);

// The card with exactly this id among the 200 newest of the merged list, or
// no card. An empty id reads nothing. error as for the list.
struct HandoffLookup {
  std::optional<Json> card;
  std::string error;
};
HandoffLookup bm_op_get_handoff(const std::string& id);
