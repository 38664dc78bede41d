#pragma once
// The handoff card list, handoffs.json, for the two operations every agent
// repeats: posting a card and listing the newest ones.
//
// Both read the document with simdjson and touch only what they need: a
// post writes the kept entries straight from the parsed document in the
// stored format, a list pulls out a few fields of every card and builds
// full values only for the cards it returns. Whatever they produce is what
// the nlohmann path (bm_read_json_file, bm_write_json_file) produces from
// the same file, byte for byte; a document simdjson does not take (one
// that is not an array, numbers beyond 64 bits, deep nesting, a byte order
// mark, text that is not JSON) goes through that path instead.
//
// The last parse is kept, with the bytes it was parsed from: a list that
// finds the file holding those bytes (by its identity and times once it
// has been unchanged for more than a second, otherwise by reading and
// comparing it) does not parse it again. A post writes the document to the
// file in pieces, never whole in memory.
//
// A file that exists but cannot be read is an error, never an empty list.
// A file that does not parse as an array lists no cards and has its bytes
// kept aside (store/unreadable.h) by the list or the post that finds it; a
// post replaces it only once they are kept, and is refused otherwise.
// Callers hold the state lock.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/documents.h"
#include "store/json.h"

inline constexpr const char* kHandoffsDocument = "handoffs.json";

// The member that marks a stored card as received from the paired peer
// (the boolean true); cards posted on this machine do not have it.
inline constexpr const char* kReceivedFromPeer = "received_from_peer";

// The members that mark a stored card as received from the team hub: the
// short id of the machine that posted it (a string) and the team's name.
// Cards of the team are counted apart from the others: they never push a
// card of this machine out of the list, and are kept up to their own
// number.
inline constexpr const char* kTeamMachine = "team_machine";
inline constexpr const char* kTeamName = "team";
inline constexpr size_t kMaxStoredTeamCards = 200;

// Stored entries a post replaces: an object whose "id" is the string id,
// when mac_name is given, whose "mac_name" is that string (a missing or
// non-string mac_name counts as ""), and whose origin is `received`: a
// card received from the peer replaces only received cards, and a card
// posted here only cards posted here; a card of the team only the card of
// the same team machine (team_machine), and others only cards that are not
// the team's.
struct CardKey {
  std::string id;
  std::optional<std::string> mac_name;
  bool received = false;
  std::optional<std::string> team_machine = std::nullopt;
};

// Reads the document's bytes for a post; an error when it exists but could
// not be read (nothing may be written then).
Result<DocumentBytes> bm_card_store_load();

// Writes card as the first entry of the document read by
// bm_card_store_load, followed by the stored entries that do not match
// `replaced`: `keep` entries in all at most that are not the team's, and
// kMaxStoredTeamCards cards of the team apart from those. The error is the write's, or
// why a document that does not parse was not replaced.
Status bm_card_store_prepend(DocumentBytes stored, const Json& card, const CardKey& replaced,
                             size_t keep);

// One stored card (an object entry) as a list needs it to choose: its
// "id", "mac_name", "created_at", "to_agent", "from_agent",
// received_from_peer and team_machine members, those present.
struct StoredCard {
  Json fields;
  size_t index = 0;  // among the document's entries
};

struct StoredCards {
  std::vector<StoredCard> cards;    // in document order
  size_t entries = 0;               // the document's entries, cards or not
  std::shared_ptr<const void> doc;  // what full values are built from
};

// Reads the stored cards; an error when the document could not be read.
// An absent, blank or unparsable document has no cards.
Result<StoredCards> bm_card_store_read();

// The full value of a card of `stored`, as nlohmann's parse gives it.
Json bm_card_store_card(const StoredCards& stored, const StoredCard& card);
// The same for the entry at index (below stored.entries), card or not.
Json bm_card_store_entry(const StoredCards& stored, size_t index);
