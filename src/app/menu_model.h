#pragma once
// The status menu as plain data: rows, titles, enabled state, check mark,
// key equivalents and the card or service a row stands for. Everything the
// menu shows is computed here from the data directory and the discovered
// services; the toolkit layer only renders these rows and routes clicks.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/discovered_service.h"
#include "store/json.h"
#include "store/unreadable.h"

inline constexpr size_t kRecentHandoffRows = 8;

enum class MenuAction {
  kNone,
  kOpenLocalDashboard,
  kCopyClaudeCommand,
  kCopyMcpJson,
  kCopyCodexToml,
  kClearAllLocks,
  kToggleLaunchAtLogin,
  kShowAboutDialog,
  kTerminate,
  kCopyHandoffCard,
  kSelectDiscoveredPeer,
  kCopyMyPairingToken,
  kPromptPairPeerMac,
};

// Rows the application keeps hold of to update them later.
enum class MenuSlot { kNone, kHeadline, kRecentHandoffs, kPeers, kLaunchAtLogin };

struct MenuRow {
  bool separator = false;
  std::string title;
  MenuAction action = MenuAction::kNone;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
  char key_equivalent = '\0';  // '\0': none
  MenuSlot slot = MenuSlot::kNone;
  bool has_submenu = false;
  std::vector<MenuRow> submenu;
  std::optional<Json> card;                  // a recent-card row's card
  std::optional<DiscoveredService> service;  // a Bonjour row's service

  static MenuRow Separator() {
    MenuRow row;
    row.separator = true;
    return row;
  }
  bool operator==(const MenuRow&) const = default;
};

// The fixed menu built once at launch, with both submenus still empty and
// the launch-at-login check mark as given.
std::vector<MenuRow> bm_menu_bar_rows(bool launch_at_login);

// What one refresh reads from the data directory.
struct StatusSnapshot {
  size_t handoff_count = 0;                // stored cards; 0 unless handoffs.json is an array
  size_t active_lock_count = 0;            // live locks (expired ones are dropped from locks.json)
  Json recent_cards = Json::array();       // the first (newest) cards, at most 8
  std::string peer_host;                   // empty: no peer paired
  std::string hub_team;                    // empty: not joined to a team hub
  bool hub_reached = false;                // the team hub's link reaches it
  std::vector<std::string> live_sessions;  // handles of the live agent sessions, newest first
  Json team_locks = Json::array();         // the team's live locks (blackboard/team_locks.h)
  std::string error;                       // set when the documents could not be read
  // Documents with copies of unreadable bytes kept in the data directory;
  // read on failures too.
  std::vector<UnreadableDocument> unreadable;
};

// Takes the state lock, loads the configuration, the live locks and the
// stored cards, and releases the lock before returning; then reads the
// team's locks (none when their copy cannot be read) and looks for kept
// copies of unreadable documents. On a read failure only error and
// unreadable are set; the menu then keeps what it shows but the headline.
StatusSnapshot bm_read_status_snapshot();

// "Brindlemar: N Handoffs • M Active Locks".
std::string bm_headline_title(size_t handoffs, size_t active_locks);

// " • N Live Sessions: HANDLE, HANDLE…" (at most three handles named), or
// "" when there are none.
std::string bm_sessions_suffix(const std::vector<std::string>& handles);

// The menu's first line: the notice of unreadable documents when there are
// any, otherwise bm_headline_title followed by bm_sessions_suffix.
std::string bm_snapshot_headline(const StatusSnapshot& snapshot);

// A card field as text: a string as it is, absent or null as empty text,
// any other value in its compact JSON form.
std::string bm_card_field_text(const Json& card, const char* key);

// "ID [FROM -> TO] TITLE"; absent fields show as empty text, and each as
// bm_shown_text shows a line (base/text.h).
std::string bm_recent_card_title(const Json& card);

// The recent-handoffs submenu: one row per card (at most 8, in the order
// given), or the one disabled "No handoff cards yet" row.
std::vector<MenuRow> bm_recent_handoff_rows(const Json& recent_cards);

// The peers submenu: the paired peer (when set) and a separator, one row per
// discovered service other than this machine's own, then the two fixed rows.
// own_names are the names under which this machine advertises itself.
std::vector<MenuRow> bm_peer_rows(const std::string& peer_host,
                                  const std::vector<DiscoveredService>& services,
                                  const std::vector<std::string>& own_names);

// The team's live locks, one disabled row each, "REPO:PATH — AGENT on
// MACHINE" (the holder's machine; names shown as bm_shown_text shows a
// line); none when the team holds none or this machine is in no team. The
// application shows them in a submenu titled bm_team_locks_title, above
// "Release All Advisory File Locks", only while there are any.
std::vector<MenuRow> bm_team_lock_rows(const Json& team_locks);

// "Team File Locks (N)".
std::string bm_team_locks_title(size_t count);

// The team hub's row of the peers submenu: "Team NAME: Hub Reached" (or
// "Hub Not Reached"), or "" when not joined.
std::string bm_team_row_title(const StatusSnapshot& snapshot);

// Everything one refresh changes.
struct MenuRefresh {
  std::string headline;
  std::vector<MenuRow> recent_handoffs;
  std::vector<MenuRow> peers;
  std::vector<MenuRow> team_locks;  // empty: no submenu of the team's locks
};

// The peers submenu begins with the team hub's row and a separator while
// joined.
MenuRefresh bm_menu_refresh(const StatusSnapshot& snapshot,
                            const std::vector<DiscoveredService>& services,
                            const std::vector<std::string>& own_names);
