#include "blackboard/sessions.h"

// Sessions and the cards delivered to them (the words a session is given
// are the front end's: cli/delivery.cc).
//
// Invariants: sessions.json is an object {"sessions": [...], "host_shown":
// {HOST: [KEY...]}}; at most one record per (host, session_id); no two
// listed sessions share a handle, an ended one's is not given again. Every
// read-modify-write happens under the state lock. A shown list holds only
// keys of cards still stored, so it never outgrows the card list.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <unordered_set>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "blackboard/agent_hosts.h"
#include "blackboard/handoffs.h"
#include "blackboard/locks.h"
#include "store/card_store.h"
#include "store/data_dir.h"
#include "store/doc_version.h"
#include "store/documents.h"
#include "store/state_lock.h"

namespace {

std::string trimmed_lower(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return bm_ascii_lower(text.substr(b, e - b));
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string text_of(const Json& object, const char* key) {
  return bm_json_string(object, key).value_or("");
}

}  // namespace

std::string bm_card_key(std::string_view id, std::string_view mac_name) {
  return std::string(id) + "|" + std::string(mac_name);
}

std::vector<std::string> bm_host_agent_names(std::string_view host) {
  const AgentHost* known = bm_agent_host(host);
  if (known == nullptr || known->agent_names.empty()) return {bm_ascii_lower(host)};
  return {known->agent_names.begin(), known->agent_names.end()};
}

std::string bm_session_handle(std::string_view host, std::string_view session_id,
                              const std::vector<Session>& sessions) {
  std::string letters;
  for (char c : session_id) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      letters += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  if (letters.empty()) letters = "0";
  // Every listed session keeps its handle, an ended one too: cards still
  // addressed to it must not reach a newcomer.
  auto taken = [&](const std::string& handle) {
    for (const Session& s : sessions) {
      bool same = s.host == host && s.session_id == session_id;
      if (!same && s.handle == handle) return true;
    }
    return false;
  };
  std::string prefix = std::string(host) + "@";
  for (size_t n = std::min<size_t>(6, letters.size()); n <= letters.size(); ++n) {
    std::string handle = prefix + letters.substr(0, n);
    if (!taken(handle)) return handle;
  }
  // Two live ids with the same letters and digits: a number tells them apart.
  for (int i = 2;; ++i) {
    std::string handle = prefix + letters + "-" + std::to_string(i);
    if (!taken(handle)) return handle;
  }
}

bool bm_card_to_host(const CardRef& card, std::string_view host) {
  return !card.to_absent && contains(bm_host_agent_names(host), trimmed_lower(card.to_agent));
}

bool bm_card_for_session(const CardRef& card, const Session& session) {
  std::string handle = bm_ascii_lower(session.handle);
  if (trimmed_lower(card.from_agent) == handle) return false;
  std::string to = trimmed_lower(card.to_agent);
  if (card.to_absent || to.empty() || to == "all") return true;
  return to == handle || bm_card_to_host(card, session.host);
}

std::vector<size_t> bm_session_unshown(const std::vector<CardRef>& cards, const Session& session,
                                       const SessionsDoc& doc, bool first_start) {
  std::unordered_set<std::string> shown(session.shown.begin(), session.shown.end());
  std::unordered_set<std::string> host_shown;
  if (first_start) {
    auto it = doc.host_shown.find(session.host);
    if (it != doc.host_shown.end()) host_shown.insert(it->second.begin(), it->second.end());
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < cards.size(); ++i) {
    const CardRef& card = cards[i];
    if (shown.count(card.key) != 0 || !bm_card_for_session(card, session)) continue;
    bool recent = !card.created_at.empty() && card.created_at >= session.first_contact &&
                  !contains(session.preexisting, card.key);
    bool waiting_for_host =
        first_start && bm_card_to_host(card, session.host) && host_shown.count(card.key) == 0;
    if (recent || waiting_for_host) out.push_back(i);
  }
  return out;
}

void bm_mark_shown(SessionsDoc* doc, size_t session_index, const std::vector<CardRef>& cards,
                   const std::vector<size_t>& shown) {
  std::unordered_set<std::string> stored;
  for (const CardRef& c : cards) stored.insert(c.key);
  auto prune = [&](std::vector<std::string>* keys) {
    std::erase_if(*keys, [&](const std::string& k) { return stored.count(k) == 0; });
  };
  Session& session = doc->sessions[session_index];
  std::vector<std::string>& to_host = doc->host_shown[session.host];
  prune(&session.shown);
  prune(&session.preexisting);
  prune(&to_host);
  for (size_t i : shown) {
    const CardRef& card = cards[i];
    if (!contains(session.shown, card.key)) session.shown.push_back(card.key);
    if (bm_card_to_host(card, session.host) && !contains(to_host, card.key)) {
      to_host.push_back(card.key);
    }
  }
}

bool bm_forget_old_sessions(SessionsDoc* doc, int64_t now) {
  size_t before = doc->sessions.size();
  std::erase_if(doc->sessions,
                [&](const Session& s) { return s.last_seen < now - kSessionForgetSeconds; });
  return doc->sessions.size() != before;
}

void bm_make_room_for_a_session(SessionsDoc* doc) {
  std::vector<Session>& sessions = doc->sessions;
  while (!sessions.empty() && sessions.size() >= kMaxSessions) {
    auto oldest =
        std::min_element(sessions.begin(), sessions.end(), [](const Session& a, const Session& b) {
          if (a.ended != b.ended) return a.ended;
          return a.last_seen < b.last_seen;
        });
    sessions.erase(oldest);
  }
}

std::optional<std::string> bm_sessions_shape_fault(const Json& value) {
  if (!value.is_object()) return "the top level is not an object";
  for (const auto& [key, member] : value.items()) {
    if (key == "sessions") {
      if (!member.is_array()) return "\"sessions\" is not an array";
      size_t n = 0;
      for (const Json& record : member) {
        ++n;
        if (!record.is_object()) return fmt::format("session {} is not an object", n);
        for (const char* name : {"handle", "host", "session_id"}) {
          if (text_of(record, name).empty()) {
            return fmt::format("session {} has no \"{}\" text", n, name);
          }
        }
        if (text_of(record, "session_id").size() > kSessionIdMaxBytes) {
          return fmt::format("the \"session_id\" of session {} is longer than {} bytes", n,
                             kSessionIdMaxBytes);
        }
        if (text_of(record, "cwd").size() > kSessionCwdMaxBytes) {
          return fmt::format("the \"cwd\" of session {} is longer than {} bytes", n,
                             kSessionCwdMaxBytes);
        }
      }
    } else if (key == "host_shown") {
      if (!member.is_object()) return "\"host_shown\" is not an object";
      for (const auto& [host, keys] : member.items()) {
        if (!keys.is_array()) return "a member of \"host_shown\" is not an array";
      }
    } else {
      return "a member other than \"sessions\" and \"host_shown\"";
    }
  }
  return std::nullopt;
}

Json bm_sessions_to_json(const SessionsDoc& doc) {
  Json sessions = Json::array();
  for (const Session& s : doc.sessions) {
    sessions.push_back(Json{{"handle", s.handle},
                            {"host", s.host},
                            {"session_id", s.session_id},
                            {"cwd", s.cwd},
                            {"first_contact", s.first_contact},
                            {"last_seen", s.last_seen},
                            {"state", s.ended ? "ended" : "live"},
                            {"started", s.started},
                            {"waiter", s.waiter},
                            {"shown", s.shown},
                            {"preexisting", s.preexisting},
                            {"cards_stamp", s.cards_stamp}});
  }
  Json host_shown = Json::object();
  for (const auto& [host, keys] : doc.host_shown) {
    if (!keys.empty()) host_shown[host] = keys;
  }
  return Json{{"sessions", std::move(sessions)}, {"host_shown", std::move(host_shown)}};
}

SessionsDoc bm_sessions_from_json(const Json& value) {
  SessionsDoc doc;
  auto keys_of = [](const Json* list) {
    std::vector<std::string> keys;
    if (list == nullptr || !list->is_array()) return keys;
    for (const Json& k : *list) {
      if (k.is_string()) keys.push_back(k.get<std::string>());
    }
    return keys;
  };
  const Json* sessions = bm_json_member(value, "sessions");
  if (sessions != nullptr && sessions->is_array()) {
    for (const Json& r : *sessions) {
      Session s;
      s.handle = text_of(r, "handle");
      s.host = text_of(r, "host");
      s.session_id = text_of(r, "session_id");
      if (s.handle.empty() || s.host.empty() || s.session_id.empty()) continue;
      s.cwd = text_of(r, "cwd");
      s.first_contact = text_of(r, "first_contact");
      s.last_seen = bm_json_int_value(bm_json_member(r, "last_seen"));
      s.ended = text_of(r, "state") == "ended";
      const Json* started = bm_json_member(r, "started");
      s.started = started != nullptr && bm_json_bool_value(*started);
      s.shown = keys_of(bm_json_member(r, "shown"));
      s.waiter = text_of(r, "waiter");
      s.preexisting = keys_of(bm_json_member(r, "preexisting"));
      s.cards_stamp = text_of(r, "cards_stamp");
      doc.sessions.push_back(std::move(s));
    }
  }
  const Json* host_shown = bm_json_member(value, "host_shown");
  if (host_shown != nullptr && host_shown->is_object()) {
    for (const auto& [host, keys] : host_shown->items()) doc.host_shown[host] = keys_of(&keys);
  }
  return doc;
}

// ---- Operations ---------------------------------------------------------------

namespace {

struct Blackboard {
  StoredCards stored;
  std::vector<CardRef> refs;          // newest first
  std::vector<const StoredCard*> of;  // the stored card of each ref
};

Result<Blackboard> read_cards() {
  Result<StoredCards> stored = bm_card_store_read();
  if (!stored) return std::move(stored).error();
  Blackboard b;
  b.stored = std::move(*stored);
  std::vector<const StoredCard*> order;
  for (const StoredCard& c : b.stored.cards) {
    if (bm_json_string(c.fields, "id")) order.push_back(&c);
  }
  std::stable_sort(order.begin(), order.end(), [](const StoredCard* a, const StoredCard* b) {
    return text_of(a->fields, "created_at") > text_of(b->fields, "created_at");
  });
  for (const StoredCard* c : order) {
    CardRef ref;
    ref.id = text_of(c->fields, "id");
    ref.key = bm_card_key(ref.id, text_of(c->fields, "mac_name"));
    // Two machines of a team may share a name: a card of the team is known
    // by its machine's id as well.
    if (std::string machine = text_of(c->fields, kTeamMachine); !machine.empty()) {
      ref.key += "|" + machine;
    }
    const Json* to = bm_json_member(c->fields, "to_agent");
    ref.to_absent = to == nullptr;
    ref.to_agent = text_of(c->fields, "to_agent");
    ref.from_agent = text_of(c->fields, "from_agent");
    ref.created_at = text_of(c->fields, "created_at");
    b.refs.push_back(std::move(ref));
    b.of.push_back(c);
  }
  return b;
}

DeliveredCard delivered(const Blackboard& b, size_t i) {
  Json card = bm_card_store_card(b.stored, *b.of[i]);
  DeliveredCard d;
  d.id = b.refs[i].id;
  d.from_agent = b.refs[i].from_agent;
  d.mac_name = text_of(card, "mac_name");
  d.title = text_of(card, "title");
  d.summary = text_of(card, "summary");
  d.mirrored = bm_handoff_received(card);
  if (bm_json_member(card, kTeamMachine) != nullptr) d.team = text_of(card, kTeamName);
  return d;
}

// The version of the card list, as text, when it can be trusted later by
// its version alone: settled (see store/doc_version.h); "" otherwise, or
// when the file cannot be examined, which makes the next turn read the list.
// Posts replace the file under the state lock the caller holds.
std::string cards_stamp() {
  Result<DocVersion> version = bm_doc_version(bm_data_path(kHandoffsDocument));
  if (!version || !bm_doc_version_settled(*version, time(nullptr))) return "";
  return bm_doc_version_text(*version);
}

// The sessions document, under the state lock. One that parses but is not
// of the shape this program writes is kept aside, as one that does not
// parse is by the read, and reads as empty; when its bytes cannot be kept,
// the error (nothing may replace it then).
Result<SessionsDoc> read_sessions() {
  Result<Document> read = bm_read_json_file(kSessionsDocument, Json::object());
  if (!read) return std::move(read).error();
  std::optional<std::string> fault = bm_sessions_shape_fault(read->value);
  if (!fault) return bm_sessions_from_json(read->value);
  Result<DocumentBytes> bytes = bm_read_document_bytes(kSessionsDocument, 0);
  if (!bytes) return bm_error("Could not read {}: {}", kSessionsDocument, bytes.message());
  std::optional<ParseFailure> failure =
      bm_document_parse_failure(bytes->text(), DocumentShape::object);
  if (!failure) failure = ParseFailure{1, 1, *fault};
  UnreadableRead noted = bm_note_unreadable(kSessionsDocument, bytes->text(), *failure);
  if (Status kept = noted.kept_aside(kSessionsDocument); !kept) return std::move(kept).error();
  return SessionsDoc{};
}

// One run of the inbox under the state lock: the sessions document as read,
// the card list once a step needs it, and whether the document changed.
struct InboxPass {
  int64_t now = 0;
  SessionsDoc doc;
  std::optional<Blackboard> cards;  // read when first needed
  bool changed = false;

  Status read_cards_once() {
    if (cards) return {};
    Result<Blackboard> read = read_cards();
    if (!read) return std::move(read).error();
    cards = std::move(*read);
    return {};
  }

  Status write_if_changed() const {
    if (!changed) return {};
    return bm_write_json_file(kSessionsDocument, bm_sessions_to_json(doc));
  }
};

// The request's session: the one listed, or a new one (room made for it,
// its handle given); its index.
Result<size_t> register_session(InboxPass& pass, const InboxRequest& request) {
  std::vector<Session>& sessions = pass.doc.sessions;
  auto it = std::find_if(sessions.begin(), sessions.end(), [&](const Session& s) {
    return s.host == request.host && s.session_id == request.session_id;
  });
  if (it != sessions.end()) return static_cast<size_t>(it - sessions.begin());
  Session s;
  s.host = request.host;
  s.session_id = request.session_id;
  bm_make_room_for_a_session(&pass.doc);
  s.handle = bm_session_handle(request.host, request.session_id, sessions);
  s.first_contact = bm_iso8601(pass.now);
  // Cards stored now are older than the session, also those of this very
  // second: they do not count as posted since its first contact.
  if (Status read = pass.read_cards_once(); !read) return std::move(read).error();
  for (const CardRef& c : pass.cards->refs) {
    if (c.created_at >= s.first_contact) s.preexisting.push_back(c.key);
  }
  sessions.push_back(std::move(s));
  pass.changed = true;
  return sessions.size() - 1;
}

// Whether the request goes on. A waiting wake hook's request that claims
// makes it the session's one waiter (an earlier one gives way); one that
// does not claim gives up when another waiter took over; either gives up
// once the session ended. A request of no waiter goes on.
bool waiter_goes_on(InboxPass& pass, Session& session, const InboxRequest& request) {
  if (request.waiter.empty()) return true;
  if (session.ended || (!request.claim && session.waiter != request.waiter)) return false;
  if (request.claim) {
    session.waiter = request.waiter;
    pass.changed = true;
  }
  return true;
}

// A session that ended and is heard from again, but for its end, is live
// again under its handle, which no other session is given while this one
// is listed. An earlier version gave an ended session's handle away; then
// this one gets a new handle.
void resume_session(InboxPass& pass, Session& session, const InboxRequest& request) {
  if (!session.ended || request.role == InboxRole::end) return;
  session.ended = false;
  const std::vector<Session>& sessions = pass.doc.sessions;
  bool shared = std::any_of(sessions.begin(), sessions.end(), [&](const Session& s) {
    return &s != &session && s.handle == session.handle;
  });
  if (shared) session.handle = bm_session_handle(request.host, request.session_id, sessions);
  pass.changed = true;
}

// Where the session works now, and that it was seen (last_seen moves on
// only by kSessionSeenGranularity or more).
void note_sighting(InboxPass& pass, Session& session, const std::string& cwd) {
  if (cwd.size() > kSessionCwdMaxBytes) {
    bm_log(LogLevel::warn, "the hook input's cwd is longer than {} bytes; it is not kept",
           kSessionCwdMaxBytes);
  } else if (!cwd.empty() && cwd != session.cwd) {
    session.cwd = cwd;
    pass.changed = true;
  }
  if (pass.now - session.last_seen >= kSessionSeenGranularity) {
    session.last_seen = pass.now;
    pass.changed = true;
  }
}

// The session's end: no waiter any more, the locks its handle holds
// released (their number), the session ended.
Result<size_t> end_session(InboxPass& pass, Session& session) {
  session.waiter.clear();
  Result<size_t> released = bm_release_locks_held_by_unlocked(session.handle);
  if (!released) return released;
  session.ended = true;
  session.last_seen = pass.now;
  pass.changed = true;
  return released;
}

// The cards for the session that it has not been shown: the first
// kDeliveryMaxCards of them into the outcome, all counted and marked as
// shown; the start of the session noted, and the version of the card list
// it went through.
Status deliver(InboxPass& pass, size_t index, InboxRole role, InboxOutcome* out) {
  Session& session = pass.doc.sessions[index];
  std::string stamp = cards_stamp();
  bool turn = role == InboxRole::turn || role == InboxRole::wake;
  if (turn && !session.cards_stamp.empty() && session.cards_stamp == stamp) {
    // The card list is the one this session last went through, and it was
    // shown every card for it then: nothing is new (the common case, after
    // every tool call), and the list is not read.
    return {};
  }
  if (Status read = pass.read_cards_once(); !read) return read;
  bool first_start = role == InboxRole::start && !session.started;
  std::vector<size_t> unshown =
      bm_session_unshown(pass.cards->refs, session, pass.doc, first_start);
  for (size_t i = 0; i < unshown.size() && i < kDeliveryMaxCards; ++i) {
    out->cards.push_back(delivered(*pass.cards, unshown[i]));
  }
  out->delivered = unshown.size();
  if (!unshown.empty()) {
    bm_mark_shown(&pass.doc, index, pass.cards->refs, unshown);
    pass.changed = true;
  }
  if (first_start) {
    session.started = true;
    pass.changed = true;
  }
  if (stamp != session.cards_stamp) {
    session.cards_stamp = stamp;
    pass.changed = true;
  }
  return {};
}

}  // namespace

Result<InboxOutcome> bm_op_inbox(const InboxRequest& request) {
  if (request.session_id.empty()) return bm_error("the hook input names no session");
  if (request.session_id.size() > kSessionIdMaxBytes) {
    return bm_error("the hook input's session_id is longer than {} bytes", kSessionIdMaxBytes);
  }
  InboxPass pass;
  pass.now = bm_unix_now();
  StateLock lock;
  if (!lock.status()) return lock.status().error();
  Result<SessionsDoc> read = read_sessions();
  if (!read) return std::move(read).error();
  pass.doc = std::move(*read);
  pass.changed = bm_forget_old_sessions(&pass.doc, pass.now);

  Result<size_t> index = register_session(pass, request);
  if (!index) return std::move(index).error();
  Session& session = pass.doc.sessions[*index];
  InboxOutcome out;
  if (!waiter_goes_on(pass, session, request)) {
    out.superseded = true;
    (void)pass.write_if_changed();
    return out;
  }
  resume_session(pass, session, request);
  note_sighting(pass, session, request.cwd);
  out.handle = session.handle;
  if (request.role == InboxRole::end) {
    Result<size_t> released = end_session(pass, session);
    if (!released) return std::move(released).error();
    out.locks_released = *released;
  } else if (request.role) {
    if (Status delivered = deliver(pass, *index, *request.role, &out); !delivered) {
      return std::move(delivered).error();
    }
  }
  if (Status written = pass.write_if_changed(); !written) return std::move(written).error();
  return out;
}

Result<std::vector<SessionRow>> bm_op_list_sessions() {
  int64_t now = bm_unix_now();
  StateLock lock;
  if (!lock.status()) return lock.status().error();
  Result<SessionsDoc> read = read_sessions();
  if (!read) return std::move(read).error();
  Result<Blackboard> cards = read_cards();
  if (!cards) return std::move(cards).error();
  lock.release();
  bm_forget_old_sessions(&*read, now);
  std::vector<SessionRow> rows;
  for (const Session& s : read->sessions) {
    rows.push_back({s, bm_session_unshown(cards->refs, s, *read, !s.started).size()});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) {
    return a.session.last_seen > b.session.last_seen;
  });
  return rows;
}

Result<std::vector<Session>> bm_live_sessions_unlocked() {
  Result<SessionsDoc> read = read_sessions();
  if (!read) return std::move(read).error();
  bm_forget_old_sessions(&*read, bm_unix_now());
  std::vector<Session> live;
  for (Session& s : read->sessions) {
    if (!s.ended) live.push_back(std::move(s));
  }
  std::stable_sort(live.begin(), live.end(),
                   [](const Session& a, const Session& b) { return a.last_seen > b.last_seen; });
  return live;
}

std::optional<std::string> bm_session_handle_of(std::string_view host,
                                                std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  Result<DocumentBytes> bytes = bm_read_document_bytes(kSessionsDocument, 0);
  if (!bytes || bytes->absent) return std::nullopt;
  std::optional<Json> value = bm_parse_json_container(bytes->text());
  if (!value) return std::nullopt;
  for (const Session& s : bm_sessions_from_json(*value).sessions) {
    if (s.host == host && s.session_id == session_id) return s.handle;
  }
  return std::nullopt;
}
