#include "blackboard/handoffs.h"

// Posting a handoff card.
//
// Invariants: handoffs.json is an array, newest card first, at most 200
// cards, no two with one identity. A card's identity is its id together
// with the name of the machine it was posted on (mac_name) and whether it
// was received from the peer: both machines of a pair number from HO-1001,
// so ids alone collide, two machines may share a name, and a card the peer
// sends must never replace one posted here. nextSeq in config.json
// advances by exactly one per post, under the same state lock as the card
// list, so concurrent posts from any number of processes get distinct
// numbers and no card is lost. A post whose documents cannot be read or
// written, or whose counter is exhausted, fails and stores nothing it
// could not complete; its number is handed out again by the next post.
// The lock is released before the card is mirrored to the peer.

#include <fmt/format.h>

#include <cstdint>

#include "base/clock.h"
#include "base/log.h"
#include "blackboard/peer_client.h"
#include "blackboard/redact.h"
#include "blackboard/team_cards.h"
#include "store/card_store.h"
#include "store/config.h"
#include "store/documents.h"
#include "store/state_lock.h"

namespace {

// The sequence number for this post from the stored nextSeq: a number, or
// the leading integer of a text; anything below 1002 means 1001. nullopt
// when the counter cannot advance any more (it is at, or saturates to, the
// largest integer): handing out its value again would replace a card.
std::optional<int64_t> allocate_sequence(const Json& config) {
  const Json* stored = bm_json_member(config, "nextSeq");
  int64_t n = 0;
  if (stored != nullptr && (stored->is_number() || stored->is_string())) {
    n = bm_json_int_value(stored);
  }
  if (n == INT64_MAX) return std::nullopt;
  return n < 1002 ? 1001 : n;
}

std::string string_or(const Json& posting, const char* key, const char* fallback) {
  return bm_json_string(posting, key).value_or(fallback);
}

Json build_card(const Json& posting, int64_t seq) {
  Json card = Json::object();
  std::string id = string_or(posting, "id", "");
  card["id"] = id.empty() ? fmt::format("HO-{}", seq) : id;
  std::optional<std::string> title = bm_json_string(posting, "title");
  card["title"] = title ? bm_redact_secrets(*title) : "Untitled Handoff";
  card["from_agent"] = string_or(posting, "from_agent", "agent");
  card["to_agent"] = string_or(posting, "to_agent", "all");
  card["summary"] = bm_redact_secrets(string_or(posting, "summary", ""));
  card["content"] = bm_redact_secrets(string_or(posting, "content", ""));
  std::string mac = string_or(posting, "mac_name", "");
  card["mac_name"] = mac.empty() ? bm_local_mac_name() : mac;
  Json files = Json::array();
  if (const Json* given = bm_json_member(posting, "files"); given != nullptr && given->is_array()) {
    for (const Json& f : *given) {
      if (f.is_string() && !f.get_ref<const std::string&>().empty()) {
        files.push_back(bm_redact_secrets(f.get_ref<const std::string&>()));
      }
    }
  }
  card["files"] = std::move(files);
  card["created_at"] = bm_iso8601_now();
  return card;
}

bool should_mirror(const Json& posting) {
  const Json* sync = bm_json_member(posting, "sync_to_peer_mac");
  if (sync == nullptr) return true;
  // null, objects and arrays carry no truth value of their own: treat as
  // absent, so the default (mirror) holds.
  if (sync->is_null() || sync->is_object() || sync->is_array()) return true;
  return bm_json_bool_value(*sync);
}

// Where a post comes from: this machine (mirrored to the peer when
// allowed), or the peer (stored marked as received, never sent back).
enum class Origin { kHere, kPeer };

Result<PostedHandoff> post(const Json& posting_in, Origin origin, bool allow_peer_sync) {
  const Json& posting = posting_in.is_object() ? posting_in : Json::object();
  const bool received = origin == Origin::kPeer;
  Json card;
  PeerSettings peer;
  {
    // Both documents are read before either is written, so a failed read
    // changes nothing. A failed write of the counter stores no card; a
    // failed write of the cards puts the counter back where it was.
    StateLock lock;
    if (!lock.status()) return lock.status().error();
    Result<Json> config = bm_load_or_init_config_unlocked();
    if (!config) return std::move(config).error();
    Result<DocumentBytes> stored = bm_card_store_load();
    if (!stored) return std::move(stored).error();

    std::optional<int64_t> seq = allocate_sequence(*config);
    if (!seq) {
      bm_log(LogLevel::error, "nextSeq in config.json cannot advance; posts are refused");
      return bm_error("nextSeq in config.json cannot advance any further; no card was stored");
    }
    (*config)["nextSeq"] = *seq + 1;
    if (Status written = bm_write_json_file("config.json", *config); !written) {
      return std::move(written).error();
    }

    card = build_card(posting, *seq);
    const std::string& id = card["id"].get_ref<const std::string&>();
    const std::string& mac = card["mac_name"].get_ref<const std::string&>();
    Json kept = card;
    if (received) kept[kReceivedFromPeer] = true;
    if (Status written = bm_card_store_prepend(std::move(*stored), kept, CardKey{id, mac, received},
                                               kMaxStoredHandoffs);
        !written) {
      // The card list was not replaced (it is written whole, then renamed),
      // so the number was not given to any stored card: it goes back, and
      // a disk that stays full does not use up ids post after post.
      (*config)["nextSeq"] = *seq;
      if (Status restored = bm_write_json_file("config.json", *config); !restored) {
        bm_log(LogLevel::warn, "card HO-{} was not stored and its number stays used: {}", *seq,
               restored.message());
      }
      return std::move(written).error();
    }
    peer = bm_peer_settings(*config);
    // On a machine joined to a team hub the card waits in the outbox for
    // the link; the post itself never talks to the hub.
    if (!received && bm_hub_joined_unlocked()) {
      if (Status queued = bm_hub_outbox_append_unlocked(card); !queued) {
        bm_log(LogLevel::error, "card {} is stored here but cannot wait for the team hub: {}", id,
               queued.message());
      }
    }
  }

  bool mirrored = false;
  if (!received && allow_peer_sync && should_mirror(posting) && !peer.host.empty()) {
    std::optional<Json> answer = bm_peer_request(peer, "POST", "/api/handoffs", &card);
    if (answer && answer->is_object()) {
      const Json* ok = bm_json_member(*answer, "ok");
      mirrored = ok != nullptr && ok->is_boolean() && ok->get<bool>();
    }
  }
  return PostedHandoff{std::move(card), mirrored};
}

}  // namespace

std::string bm_handoff_mac_name(const Json& card) {
  const Json* mac = bm_json_member(card, "mac_name");
  return mac != nullptr && mac->is_string() ? mac->get<std::string>() : std::string();
}

bool bm_handoff_received(const Json& card) {
  const Json* marked = bm_json_member(card, kReceivedFromPeer);
  return marked != nullptr && marked->is_boolean() && marked->get<bool>();
}

std::string bm_handoff_field_text(const Json& card, const char* key) {
  const Json* value = bm_json_member(card, key);
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return bm_json_compact(*value);
}

std::string bm_handoff_files_text(const Json& card) {
  const Json* files = bm_json_member(card, "files");
  std::string joined;
  if (files == nullptr || !files->is_array()) return joined;
  for (const Json& file : *files) {
    if (!joined.empty()) joined += ", ";
    joined += file.is_string() ? file.get<std::string>() : bm_json_compact(file);
  }
  return joined;
}

Json bm_posted_handoff_answer(PostedHandoff posted) {
  return Json{{"ok", true},
              {"handoff", std::move(posted.handoff)},
              {"mirrored_to_peer_mac", posted.mirrored_to_peer_mac}};
}

Result<PostedHandoff> bm_op_post_handoff(const Json& posting, bool allow_peer_sync) {
  return post(posting, Origin::kHere, allow_peer_sync);
}

Result<PostedHandoff> bm_op_store_peer_handoff(const Json& posting) {
  return post(posting, Origin::kPeer, false);
}
