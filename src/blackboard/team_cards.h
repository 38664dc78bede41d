#pragma once
// What the Blackboard keeps for the team hub, with no network on its path:
// the hub's documents in the data directory, the outbox of cards posted
// here that wait to reach the hub, and the cards of the team's other
// machines stored beside this machine's own.
//
// The link (team/link.h) is the only one that talks to the hub. Whoever
// posts appends the card to the outbox under the state lock, so a post
// never waits for the hub and a card posted while the hub or the link is
// away is sent when the link connects again. The link removes each card
// from the outbox once the hub has acknowledged it.

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/json.h"

// The hub's settings (URLs, team, credentials): present while this machine
// is joined. Mode 0600; the only place a hub password is kept.
inline constexpr const char* kHubSettingsDocument = "hub.json";
// The cards posted here that the hub has not acknowledged, oldest first.
inline constexpr const char* kHubOutboxDocument = "hub-outbox.json";
// What the running link last knew (connected, last error, machines seen).
inline constexpr const char* kHubStateDocument = "hub-state.json";
// The live sessions of the team's other machines, as their links last
// published them: {MACHINE: {name, updated, sessions: [...]}}.
inline constexpr const char* kHubSessionsDocument = "hub-sessions.json";

// Whether this data directory is joined to a hub (its settings exist).
// Callers hold the state lock.
bool bm_hub_joined_unlocked();

// Appends a card posted here to the outbox. Callers hold the state lock.
Status bm_hub_outbox_append_unlocked(const Json& card);

// The outbox's cards, oldest first (an absent outbox is empty). Callers
// hold the state lock.
Result<Json> bm_hub_outbox_read_unlocked();

// Removes, for each card, the oldest outbox entry whose id and created_at
// are the card's (the cards the hub acknowledged), in one write. Callers
// hold the state lock.
Status bm_hub_outbox_remove_unlocked(const std::vector<Json>& cards);

// A card of the team as another machine posted it: its fields, the team,
// and the short id of the machine (team_machine).
struct TeamCard {
  Json card;
  std::string team;
  std::string machine;
};

// Stores a card of another machine of the team in this machine's card
// list, unless a card of that machine with that id is held already (a
// card the hub sends again). Never replaces or hides a card posted here or
// received from the paired peer, and never pushes this machine's own cards
// out of its list. True when the card was stored, false when it was held.
// Takes the state lock.
Result<bool> bm_op_store_team_card(const TeamCard& card);

// Whether a stored card came from the team hub.
bool bm_handoff_from_team(const Json& card);
