#pragma once
// What changed on the board since the last look, for the dashboard's live
// stream: new cards, the live locks and the live agent sessions.
//
// A look reads handoffs.json, locks.json, team_locks.json and
// sessions.json through their usual readers (kept parses, the card store's
// few fields) under the state lock, and builds a whole card only for the
// cards that are new.
//
// The events and their data (every value a string unless said otherwise):
//
//   handoff   one per card stored since the last look, oldest first:
//             {"id", "title", "from", "to", "machine", "created_at",
//              "summary", "files", "content"}, each the text the dashboard
//             shows for the card's id, title, from_agent, to_agent,
//             mac_name, created_at, summary, files (joined by ", ") and
//             content. A card posted again under its id and machine (it
//             replaces the stored one) is new again.
//   locks     when the live locks as the dashboard lists them changed (at
//             least whenever their number did): {"count": number,
//             "locks": [{"path", "agent", "machine"}, ...]} in stored order,
//             then the team's live locks (team_locks.json), whose path is
//             "REPO:PATH" and machine the holder's.
//   sessions  when the live agent sessions as the dashboard lists them
//             changed: {"count": number, "sessions": [{"handle", "cwd"},
//             ...]} newest first; cwd is "" when the folder is unknown.
//
// A feed may be given parts of its own (a floor above this one shows what
// it keeps): each is looked at after the documents, outside the state
// lock, and its event is sent with its data whenever that data changed.
//
// A document that cannot be read gives no event and leaves what was known
// of it as it was (the failure is logged once until a look succeeds). A
// card list that reads as empty (absent, or not parsing) forgets nothing,
// so that a damaged document put back as it was reports no card as new.
// What the first look finds is never reported.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/json.h"

struct BoardChange {
  std::string event;  // "handoff", "locks", "sessions" or a part's own
  Json data;
};

// Whether a file of the data directory holds anything a look reads: a
// change to any other (the state lock, temporary files, kept copies) needs
// no look.
bool bm_change_feed_reads(std::string_view file_name);

// A part of a feed: its event, and a look that gives its data (nullopt
// when it could not be read: no event, and what was known stays).
struct ChangeFeedPart {
  std::string event;
  std::function<std::optional<Json>()> look;
};

// Remembers what the board looked like at the last look, and tells what
// changed since. Not thread-safe: the caller runs one look at a time.
class ChangeFeed {
 public:
  // Takes the first look (nothing reported for what is already there).
  explicit ChangeFeed(std::vector<ChangeFeedPart> parts = {});
  // What changed since the previous look; takes a new look.
  std::vector<BoardChange> changes();

 private:
  // The cards seen, by identity and time (see changes.cc); nullopt until a
  // look could read them.
  std::optional<std::unordered_set<std::string>> cards_;
  std::optional<Json> locks_;     // the "locks" data last reported or found
  std::optional<Json> sessions_;  // the "sessions" data last reported or found
  bool failing_ = false;          // the last look failed and said so
  std::vector<ChangeFeedPart> parts_;
  std::vector<std::optional<Json>> parts_seen_;  // each part's data last reported or found
};
