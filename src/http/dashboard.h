#pragma once
// The local dashboard: one self-contained HTML page built afresh from the
// data directory for every request.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "blackboard/sessions.h"
#include "store/json.h"
#include "store/unreadable.h"

// The five HTML-special characters replaced by entities (& first, so the
// entities made are not escaped again). A null text gives "".
std::string bm_html_escape(std::string_view text);
std::string bm_html_escape(const char* text);

// What one page shows; gathered by bm_render_dashboard.
struct DashboardInputs {
  Json locks = Json::array();       // active LockRecords, in stored order
  Json team_locks = Json::array();  // the team's live locks (blackboard/team_locks.h)
  Json cards = Json::array();       // at most 30 HandoffCards, newest first
  std::string peer_host;            // empty: not paired
  std::string mac_name;
  std::string exe_path;
  // Documents found unreadable, with where their bytes are kept: shown at
  // the top of the page.
  std::vector<UnreadableDocument> unreadable;
  // The live agent sessions, newest first: a box of their own when any.
  std::vector<Session> sessions;
  // The team hub, when this machine joined one: its team and whether the
  // link reaches it.
  std::string hub_team;  // empty: not joined
  bool hub_reached = false;
};

// The page for the given inputs (pure; no file or network access).
std::string bm_render_dashboard_page(const DashboardInputs& inputs);

// Gathers the active locks and the team's, the peer host, the 30 newest cards (the peer's
// merged in), this machine's name, the executable path and the documents
// with kept copies, and renders the page. May wait for the peer within its
// client's time-out. Fails when the documents cannot be read.
Result<std::string> bm_render_dashboard();
