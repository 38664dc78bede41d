#include "blackboard/changes.h"

#include <utility>

#include "base/log.h"
#include "blackboard/handoffs.h"
#include "blackboard/locks.h"
#include "blackboard/sessions.h"
#include "blackboard/team_locks.h"
#include "store/card_store.h"
#include "store/state_lock.h"

namespace {

// A stored card as the feed tells cards apart: the card's identity (id,
// machine, whether received from the peer) and when it was posted, so that
// a card posted again under its id counts as new.
std::string card_key(const Json& fields) {
  std::string key = bm_handoff_field_text(fields, "id");
  key += '\0';
  key += bm_handoff_mac_name(fields);
  key += '\0';
  key += bm_handoff_received(fields) ? 'r' : 'h';
  key += '\0';
  key += bm_handoff_field_text(fields, "created_at");
  return key;
}

Json handoff_data(const Json& card) {
  return Json{{"id", bm_handoff_field_text(card, "id")},
              {"title", bm_handoff_field_text(card, "title")},
              {"from", bm_handoff_field_text(card, "from_agent")},
              {"to", bm_handoff_field_text(card, "to_agent")},
              {"machine", bm_handoff_field_text(card, "mac_name")},
              {"created_at", bm_handoff_field_text(card, "created_at")},
              {"summary", bm_handoff_field_text(card, "summary")},
              {"files", bm_handoff_files_text(card)},
              {"content", bm_handoff_field_text(card, "content")}};
}

Json locks_data(const Json& live, const Json& team) {
  Json shown = Json::array();
  for (const Json& lock : live) {
    shown.push_back(Json{{"path", bm_handoff_field_text(lock, "path")},
                         {"agent", bm_handoff_field_text(lock, "agent")},
                         {"machine", bm_handoff_field_text(lock, "mac_name")}});
  }
  for (const Json& lock : team) {
    shown.push_back(Json{{"path", bm_team_lock_shown_path(lock)},
                         {"agent", bm_handoff_field_text(lock, "agent")},
                         {"machine", bm_handoff_field_text(lock, "mac_name")}});
  }
  return Json{{"count", shown.size()}, {"locks", std::move(shown)}};
}

Json sessions_data(const std::vector<Session>& live) {
  Json shown = Json::array();
  for (const Session& s : live) shown.push_back(Json{{"handle", s.handle}, {"cwd", s.cwd}});
  return Json{{"count", shown.size()}, {"sessions", std::move(shown)}};
}

// One look at the documents; each part is the error when it could not be
// read.
struct Look {
  Result<StoredCards> cards = Error{};
  Result<Json> locks = Error{};
  Result<std::vector<Session>> sessions = Error{};
  Status lock_status;
};

Look look() {
  Look seen;
  StateLock lock;
  if (!lock.status()) {
    seen.lock_status = lock.status();
    return seen;
  }
  Result<Json> locks = bm_active_locks_unlocked();
  if (locks) {
    seen.locks = locks_data(*locks, bm_read_team_locks().locks);
  } else {
    seen.locks = std::move(locks).error();
  }
  seen.sessions = bm_live_sessions_unlocked();
  seen.cards = bm_card_store_read();
  return seen;
}

// The first error of a look, or "".
std::string first_failure(const Look& seen) {
  if (!seen.lock_status) return seen.lock_status.message();
  if (!seen.locks) return seen.locks.message();
  if (!seen.sessions) return seen.sessions.message();
  if (!seen.cards) return seen.cards.message();
  return {};
}

}  // namespace

bool bm_change_feed_reads(std::string_view file_name) {
  return file_name == kHandoffsDocument || file_name == "locks.json" ||
         file_name == kTeamLocksDocument || file_name == kSessionsDocument;
}

ChangeFeed::ChangeFeed(std::vector<ChangeFeedPart> parts)
    : parts_(std::move(parts)), parts_seen_(parts_.size()) {
  (void)changes();
}

std::vector<BoardChange> ChangeFeed::changes() {
  Look seen = look();
  std::vector<BoardChange> out;

  std::string failure = first_failure(seen);
  if (!failure.empty() && !failing_) {
    bm_log(LogLevel::warn, "The live change feed could not read the board: {}", failure);
  }
  failing_ = !failure.empty();

  if (seen.cards) {
    const StoredCards& stored = *seen.cards;
    std::unordered_set<std::string> keys;
    std::vector<const StoredCard*> fresh;  // newest first, as stored
    for (const StoredCard& card : stored.cards) {
      std::string key = card_key(card.fields);
      if (cards_ && !cards_->contains(key)) fresh.push_back(&card);
      keys.insert(std::move(key));
    }
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
      out.push_back({"handoff", handoff_data(bm_card_store_card(stored, **it))});
    }
    if (!cards_ || !keys.empty()) cards_ = std::move(keys);
  }

  if (seen.locks) {
    if (locks_ && *locks_ != *seen.locks) out.push_back({"locks", *seen.locks});
    locks_ = std::move(*seen.locks);
  }

  if (seen.sessions) {
    Json now = sessions_data(*seen.sessions);
    if (sessions_ && *sessions_ != now) out.push_back({"sessions", now});
    sessions_ = std::move(now);
  }

  for (size_t i = 0; i < parts_.size(); ++i) {
    std::optional<Json> now = parts_[i].look ? parts_[i].look() : std::nullopt;
    if (!now) continue;
    if (parts_seen_[i] && *parts_seen_[i] != *now) out.push_back({parts_[i].event, *now});
    parts_seen_[i] = std::move(now);
  }
  return out;
}
