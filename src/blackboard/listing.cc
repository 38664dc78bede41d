#include "blackboard/listing.h"

// The read side of the Blackboard. The state lock is held only while the
// documents are read; the peer request, merge, sort and filter run after it
// is released. Nothing is written, and peer cards are never stored here.

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "blackboard/handoffs.h"
#include "blackboard/peer_client.h"
#include "blackboard/team_cards.h"
#include "store/card_store.h"
#include "store/config.h"
#include "store/documents.h"
#include "store/state_lock.h"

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

// A card of the merged list. A card stored here carries only the fields a
// list chooses by (id, mac_name, created_at, to_agent) and where to build
// its full value from; a peer's card is whole.
struct Listed {
  Json card;
  const StoredCard* stored = nullptr;  // set for a card stored on this machine
  bool local() const { return stored != nullptr; }
};

struct Merged {
  StoredCards stored;
  std::vector<Listed> cards;  // newest first

  // The whole card, without the mark of a card received from the peer,
  // which only this machine's store keeps.
  Json full(Listed& listed) const {
    Json card =
        listed.local() ? bm_card_store_card(stored, *listed.stored) : std::move(listed.card);
    if (card.is_object()) card.erase(kReceivedFromPeer);
    return card;
  }
};

// A card's identity: its id and the machine that posted it (for a card of
// the team hub, that machine's id too).
std::string identity(const std::string& id, const Json& card) {
  return id + '\0' + bm_handoff_mac_name(card) + '\0' +
         bm_json_string(card, kTeamMachine).value_or("");
}

// This machine's cards and, when asked and paired, the peer's 30 newest,
// each identity once (the local card wins), newest first. When the local
// documents cannot be read, the error says why and no peer request is made.
Result<Merged> merged_newest_first(bool include_peer_mac) {
  Merged merged;
  PeerSettings peer;
  {
    StateLock lock;
    if (!lock.status()) return lock.status().error();
    Result<Json> config = bm_load_or_init_config_unlocked();
    if (!config) return std::move(config).error();
    Result<StoredCards> stored = bm_card_store_read();
    if (!stored) return std::move(stored).error();
    merged.stored = std::move(*stored);
    peer = bm_peer_settings(*config);
  }
  // Entries that are not objects (hand-edited leftovers) are not cards and
  // are not among the stored cards.
  std::vector<Listed>& cards = merged.cards;
  std::unordered_set<std::string> seen;
  cards.reserve(merged.stored.cards.size());
  for (StoredCard& card : merged.stored.cards) {
    if (const std::string* id = string_field(card.fields, "id")) {
      seen.insert(identity(*id, card.fields));
    }
    cards.push_back({std::move(card.fields), &card});
  }

  if (include_peer_mac && !peer.host.empty()) {
    std::optional<Json> answer = bm_peer_request(peer, "GET", "/api/handoffs?limit=30", nullptr);
    const Json* remote = answer ? bm_json_member(*answer, "handoffs") : nullptr;
    if (remote != nullptr && remote->is_array()) {
      for (const Json& card : *remote) {
        const std::string* id = card.is_object() ? string_field(card, "id") : nullptr;
        // A card mirrored here earlier is already listed as ours.
        if (id == nullptr || !seen.insert(identity(*id, card)).second) continue;
        cards.push_back({card, nullptr});
      }
    }
  }

  // Newest first by the text of created_at; a card without one sorts last.
  static const std::string kEmpty;
  auto created = [](const Json& card) -> const std::string& {
    const std::string* s = string_field(card, "created_at");
    return s != nullptr ? *s : kEmpty;
  };
  std::stable_sort(cards.begin(), cards.end(), [&](const Listed& a, const Listed& b) {
    return created(a.card) > created(b.card);
  });
  return merged;
}

}  // namespace

Result<Json> bm_op_list_handoffs(int64_t limit, const std::optional<std::string>& to_agent,
                                 bool include_peer_mac) {
  Result<Merged> read = merged_newest_first(include_peer_mac);
  if (!read) return std::move(read).error();
  Merged& merged = *read;
  Json cards = Json::array();
  std::string filter = to_agent ? bm_ascii_lower(*to_agent) : std::string();
  bool filtering = !filter.empty() && filter != "all";
  for (Listed& listed : merged.cards) {
    if (filtering && !passes_filter(listed.card, filter)) continue;
    cards.push_back(merged.full(listed));
    if (limit >= 1 && static_cast<int64_t>(cards.size()) >= limit) break;
  }
  return cards;
}

Result<std::optional<Json>> bm_op_get_handoff(const std::string& id) {
  if (id.empty()) return std::optional<Json>();
  Result<Merged> read = merged_newest_first(true);
  if (!read) return std::move(read).error();
  Merged& merged = *read;
  std::vector<Listed>& cards = merged.cards;
  if (cards.size() > kMaxStoredHandoffs) cards.resize(kMaxStoredHandoffs);
  // Both machines number from HO-1001, so an id may name several cards:
  // a card posted on this machine first, then any other card stored here
  // (one received from the peer, even under this machine's name), then the
  // peer's; the newest of a rank.
  const std::string me = bm_local_mac_name();
  Listed* best = nullptr;
  int best_rank = 3;
  for (Listed& listed : cards) {
    const std::string* card_id = string_field(listed.card, "id");
    if (card_id == nullptr || *card_id != id) continue;
    int rank = 2;
    if (listed.local()) {
      bool ours = !bm_handoff_received(listed.card) && !bm_handoff_from_team(listed.card) &&
                  bm_handoff_mac_name(listed.card) == me;
      rank = ours ? 0 : 1;
    }
    if (rank < best_rank) {
      best = &listed;
      best_rank = rank;
    }
  }
  if (best == nullptr) return std::optional<Json>();
  return std::optional<Json>(merged.full(*best));
}
