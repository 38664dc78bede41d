#pragma once
// Agent sessions and the delivery of cards to them.
//
// An agent host runs the inbox hook at the start of a session, before each
// prompt, after each tool call and at the end; each run names the session
// (the host's session id). sessions.json in the data directory keeps, per
// session, its handle (the host's agent name, "@", the start of its session
// id), where it works, when it was first and last seen, whether it ended,
// and which cards it has been shown. A card is shown to each session once.
//
// The rules are pure functions over values (tested as tables); the
// operations at the end read and write the documents under the state lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "blackboard/agent_hosts.h"
#include "store/json.h"

inline constexpr const char* kSessionsDocument = "sessions.json";

// A session not seen for this long is dropped.
inline constexpr int64_t kSessionForgetSeconds = 24 * 3600;
// last_seen is rewritten only when it is older than this, so that a hook
// run after every tool call does not write the document each time.
inline constexpr int64_t kSessionSeenGranularity = 60;

// What the document keeps from hook input is bounded: a session id longer
// than this is no host's (the hook fails open); a cwd longer than a path
// can be is not kept; and at most kMaxSessions sessions are listed (beyond
// them the ended ones seen longest ago go first, then the live ones).
inline constexpr size_t kSessionIdMaxBytes = 256;
inline constexpr size_t kSessionCwdMaxBytes = 4096;
inline constexpr size_t kMaxSessions = 256;

// One delivery names at most this many cards; the rest are counted.
inline constexpr size_t kDeliveryMaxCards = 10;

struct Session {
  std::string handle;
  std::string host;  // the host's setup word ("claude-code", "codex", ...)
  std::string session_id;
  std::string cwd;
  std::string first_contact;  // YYYY-MM-DDTHH:MM:SSZ, as cards' created_at
  int64_t last_seen = 0;      // Unix seconds
  bool ended = false;
  bool started = false;  // a start event has been handled
  std::string waiter;    // the token of its waiting wake hook
  // The version of the card list it last went through (see bm_op_inbox).
  std::string cards_stamp;
  std::vector<std::string> shown;  // keys of the cards shown (bm_card_key)
  // Keys of the cards already stored at the first contact that were posted
  // in its second: older than the session although their time says not.
  std::vector<std::string> preexisting;
};

struct SessionsDoc {
  std::vector<Session> sessions;  // in the order first seen
  // Per host: keys of the cards addressed to the host by name that one of
  // its sessions has been shown.
  std::map<std::string, std::vector<std::string>> host_shown;
};

// What a card's delivery is decided by.
struct CardRef {
  std::string key;  // bm_card_key
  std::string id;
  std::string to_agent;  // "" when absent or not a string
  bool to_absent = true;
  std::string from_agent;
  std::string created_at;
};

// A card's identity in the shown lists: its id and the machine it came from.
std::string bm_card_key(std::string_view id, std::string_view mac_name);

// ---- Pure rules ---------------------------------------------------------------

// The names a card may be addressed to for every session of a host: its
// agent name and the short names users write for it (lower case).
std::vector<std::string> bm_host_agent_names(std::string_view host);

// The handle for a new session: HOST@ and the first six letters and digits
// of the session id in lower case, more of them when a session still listed
// (live or ended) already has that handle (the whole id at most; then "-2",
// "-3"...).
std::string bm_session_handle(std::string_view host, std::string_view session_id,
                              const std::vector<Session>& sessions);

// Whether a card's addressee is the host by one of its names.
bool bm_card_to_host(const CardRef& card, std::string_view host);
// Whether a card is for this session: to all (or no one), to its host by
// name, or to its handle; never a card it posted itself.
bool bm_card_for_session(const CardRef& card, const Session& session);

// The cards (indices into `cards`, in their order) a session is shown now:
// those for it that it has not been shown, posted since its first contact;
// on its first start also the older ones addressed to its host by name that
// no session of the host has been shown.
std::vector<size_t> bm_session_unshown(const std::vector<CardRef>& cards, const Session& session,
                                       const SessionsDoc& doc, bool first_start);

// Marks the cards shown to the session (and, for those addressed to its
// host by name, to the host). Keys of cards no longer stored are dropped.
void bm_mark_shown(SessionsDoc* doc, size_t session_index, const std::vector<CardRef>& cards,
                   const std::vector<size_t>& shown);

// Drops sessions last seen before now - kSessionForgetSeconds. True when
// one was dropped.
bool bm_forget_old_sessions(SessionsDoc* doc, int64_t now);

// Drops sessions until fewer than kMaxSessions are listed, so that a new
// one fits: the ended ones seen longest ago first, then the live ones.
void bm_make_room_for_a_session(SessionsDoc* doc);

// The document's form, and back (anything malformed is skipped).
Json bm_sessions_to_json(const SessionsDoc& doc);
SessionsDoc bm_sessions_from_json(const Json& value);

// Why a parsed value is not a sessions document as this program writes it
// (nullopt when it is): not an object, a member it does not know, a
// "sessions" that is not an array of session records (objects with a
// handle, a host and a session id, within the bounds above), a
// "host_shown" that is not an object of arrays. Such a document is kept
// aside before it is replaced, as one that does not parse.
std::optional<std::string> bm_sessions_shape_fault(const Json& value);

// ---- Operations ---------------------------------------------------------------

struct InboxRequest {
  std::string host;
  std::string session_id;
  std::string cwd;
  // What the hook's event means to the inbox (bm_inbox_role); nullopt for
  // an event it does not act on, which only registers or refreshes the
  // session. The wake's looks deliver as a turn does.
  std::optional<InboxRole> role;
  // A waiting wake hook's token: with claim, it becomes the session's one
  // waiter (an earlier one gives way); without, the request is superseded
  // when another waiter took over or the session ended.
  std::string waiter;
  bool claim = false;
};

// One card of a delivery, with what it is shown with.
struct DeliveredCard {
  std::string id, from_agent, mac_name, title, summary;
  bool mirrored = false;             // received from the paired machine
  std::string team = std::string();  // the team whose hub brought it, "" for none
};

// What happened; the front end words it (cli/delivery.h).
struct InboxOutcome {
  std::string handle;
  // The cards shown now, newest first: the first kDeliveryMaxCards of them.
  std::vector<DeliveredCard> cards;
  size_t delivered = 0;       // cards counted as shown now, those and the rest
  size_t locks_released = 0;  // at the end event
  bool superseded = false;    // a waiter that should give up (nothing else done)
};

// Registers or refreshes the session and acts on the event's role: the
// cards it is shown now (none at the end), the locks its handle held
// released at the end. The error when the documents cannot be read or written.
Result<InboxOutcome> bm_op_inbox(const InboxRequest& request);

// A session as listed.
struct SessionRow {
  Session session;
  size_t unread = 0;
};

// Every session seen within a day, newest first (by last_seen), with the
// number of cards for it not shown yet.
Result<std::vector<SessionRow>> bm_op_list_sessions();

// The live sessions (not ended, seen within a day), newest first; the error
// when sessions.json cannot be read. The caller holds the state lock.
Result<std::vector<Session>> bm_live_sessions_unlocked();

// The handle of a host's session, from sessions.json read without the
// state lock (the guard's path); nullopt when unknown or unreadable.
std::optional<std::string> bm_session_handle_of(std::string_view host, std::string_view session_id);
