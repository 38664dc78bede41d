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
// means no limit. Returns a JSON array; when handoffs.json exists but could
// not be read, it lists no local cards and sets *read_error (when given).
Json bm_op_list_handoffs(int64_t limit, const std::optional<std::string>& to_agent,
                         bool include_peer_mac, std::optional<std::string>* read_error = nullptr);

// The card with exactly this id among the 200 newest of the merged list, or
// nullopt. An empty id reads nothing.
std::optional<Json> bm_op_get_handoff(const std::string& id);
