#include "blackboard/team_cards.h"

// Invariants: hub-outbox.json is an array of cards posted here, oldest
// first, each once until the hub acknowledged it. A card of the team is
// stored at most once per (team_machine, id), whatever the hub sends.

#include "base/log.h"
#include "blackboard/handoffs.h"
#include "platform/file_io.h"
#include "store/card_store.h"
#include "store/data_dir.h"
#include "store/documents.h"
#include "store/state_lock.h"

namespace {

std::string text_of(const Json& object, const char* key) {
  return bm_json_string(object, key).value_or("");
}

// The fields a card of the team is stored with: those a card posted here
// has, taken as they came, but each of its own type.
Json stored_fields(const TeamCard& in) {
  Json card = Json::object();
  for (const char* key :
       {"id", "title", "from_agent", "to_agent", "summary", "content", "mac_name", "created_at"}) {
    card[key] = text_of(in.card, key);
  }
  Json files = Json::array();
  if (const Json* given = bm_json_member(in.card, "files"); given != nullptr && given->is_array()) {
    for (const Json& f : *given) {
      if (f.is_string()) files.push_back(f);
    }
  }
  card["files"] = std::move(files);
  card[kTeamName] = in.team;
  card[kTeamMachine] = in.machine;
  return card;
}

}  // namespace

bool bm_hub_joined_unlocked() {
  return bm_file_info(bm_data_path(kHubSettingsDocument)).ok();
}

Result<Json> bm_hub_outbox_read_unlocked() {
  Result<Document> read = bm_read_json_file(kHubOutboxDocument, Json::array());
  if (!read) return std::move(read).error();
  if (!read->value.is_array()) return Json::array();
  return std::move(read->value);
}

Status bm_hub_outbox_append_unlocked(const Json& card) {
  Result<Json> outbox = bm_hub_outbox_read_unlocked();
  if (!outbox) return std::move(outbox).error();
  outbox->push_back(card);
  return bm_write_json_file(kHubOutboxDocument, *outbox);
}

Status bm_hub_outbox_remove_unlocked(const std::vector<Json>& cards) {
  if (cards.empty()) return {};
  Result<Json> outbox = bm_hub_outbox_read_unlocked();
  if (!outbox) return std::move(outbox).error();
  bool changed = false;
  for (const Json& card : cards) {
    const std::string id = text_of(card, "id"), created = text_of(card, "created_at");
    for (auto it = outbox->begin(); it != outbox->end(); ++it) {
      if (text_of(*it, "id") == id && text_of(*it, "created_at") == created) {
        outbox->erase(it);
        changed = true;
        break;
      }
    }
  }
  return changed ? bm_write_json_file(kHubOutboxDocument, *outbox) : Status();
}

bool bm_handoff_from_team(const Json& card) {
  const Json* machine = bm_json_member(card, kTeamMachine);
  return machine != nullptr && machine->is_string();
}

Result<bool> bm_op_store_team_card(const TeamCard& in) {
  const std::string id = text_of(in.card, "id");
  if (id.empty() || in.machine.empty())
    return bm_error("a card of the team needs an id and machine");
  StateLock lock;
  if (!lock.status()) return lock.status().error();
  {
    Result<StoredCards> stored = bm_card_store_read();
    if (!stored) return std::move(stored).error();
    for (const StoredCard& c : stored->cards) {
      if (text_of(c.fields, kTeamMachine) == in.machine && text_of(c.fields, "id") == id) {
        return false;
      }
    }
  }
  Result<DocumentBytes> bytes = bm_card_store_load();
  if (!bytes) return std::move(bytes).error();
  Json card = stored_fields(in);
  CardKey key{id, text_of(card, "mac_name"), false, in.machine};
  if (Status written = bm_card_store_prepend(std::move(*bytes), card, key, kMaxStoredHandoffs);
      !written) {
    return std::move(written).error();
  }
  return true;
}
