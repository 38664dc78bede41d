#include "blackboard/listing.h"

// The read side of the Blackboard. The state lock is held only while the
// documents are read; the peer request, merge, sort and filter run after it
// is released. Nothing is written, and peer cards are never stored here.

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "blackboard/peer_client.h"
#include "store/config.h"
#include "store/documents.h"
#include "store/state_lock.h"
#include "store/text.h"

namespace {

// A card's string field, or nullopt when absent or not a string.
const std::string* string_field(const Json& card, const char* key) {
  const Json* v = bm_json_member(card, key);
  return (v != nullptr && v->is_string()) ? &v->get_ref<const std::string&>() : nullptr;
}

bool passes_filter(const Json& card, const std::string& filter) {
  const Json* to = bm_json_member(card, "to_agent");
  // Absent counts as "all"; a value of another type never matches a filter.
  if (to == nullptr) return true;
  if (!to->is_string()) return false;
  std::string addressee = bm_ascii_lower(to->get_ref<const std::string&>());
  return addressee == "all" || addressee.find(filter) != std::string::npos;
}

}  // namespace

Json bm_op_list_handoffs(int64_t limit, const std::optional<std::string>& to_agent,
                         bool include_peer_mac) {
  Json stored;
  PeerSettings peer;
  {
    StateLock lock;
    peer = bm_peer_settings(bm_load_or_init_config_unlocked());
    stored = bm_read_json_file("handoffs.json", Json::array());
  }
  std::vector<Json> cards;
  std::unordered_set<std::string> seen;
  if (stored.is_array()) {
    cards.reserve(stored.size());
    for (Json& card : stored) {
      if (!card.is_object()) continue;  // not a card: a hand-edited leftover
      if (const std::string* id = string_field(card, "id")) seen.insert(*id);
      cards.push_back(std::move(card));
    }
  }

  if (include_peer_mac && !peer.host.empty()) {
    std::optional<Json> answer = bm_peer_http_json(peer.host, peer.token, "GET",
                                                   "/api/handoffs?limit=30", nullptr, peer.pin);
    const Json* remote = answer ? bm_json_member(*answer, "handoffs") : nullptr;
    if (remote != nullptr && remote->is_array()) {
      for (const Json& card : *remote) {
        const std::string* id = card.is_object() ? string_field(card, "id") : nullptr;
        if (id == nullptr || !seen.insert(*id).second) continue;
        cards.push_back(card);
      }
    }
  }

  // Newest first by the text of created_at; a card without one sorts last.
  static const std::string kEmpty;
  auto created = [](const Json& card) -> const std::string& {
    const std::string* s = string_field(card, "created_at");
    return s != nullptr ? *s : kEmpty;
  };
  std::stable_sort(cards.begin(), cards.end(),
                   [&](const Json& a, const Json& b) { return created(a) > created(b); });

  std::string filter = to_agent ? bm_ascii_lower(*to_agent) : std::string();
  bool filtering = !filter.empty() && filter != "all";
  Json result = Json::array();
  for (Json& card : cards) {
    if (filtering && !passes_filter(card, filter)) continue;
    result.push_back(std::move(card));
    if (limit >= 1 && static_cast<int64_t>(result.size()) >= limit) break;
  }
  return result;
}

std::optional<Json> bm_op_get_handoff(const std::string& id) {
  if (id.empty()) return std::nullopt;
  Json cards = bm_op_list_handoffs(200, std::nullopt, true);
  for (Json& card : cards) {
    const std::string* card_id = string_field(card, "id");
    if (card_id != nullptr && *card_id == id) return std::move(card);
  }
  return std::nullopt;
}
