#include "app/menu_model.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "blackboard/locks.h"
#include "blackboard/sessions.h"
#include "blackboard/team_locks.h"
#include "http/ports.h"
#include "store/card_store.h"
#include "store/config.h"
#include "store/state_lock.h"
#include "team/hub_status.h"

namespace {

MenuRow item(std::string title, MenuAction action) {
  MenuRow row;
  row.title = std::move(title);
  row.action = action;
  return row;
}

MenuRow disabled(std::string title) {
  MenuRow row = item(std::move(title), MenuAction::kNone);
  row.enabled = false;
  return row;
}

}  // namespace

std::string bm_card_field_text(const Json& card, const char* key) {
  const Json* value = bm_json_member(card, key);
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return bm_json_compact(*value);
}

std::vector<MenuRow> bm_menu_bar_rows(bool launch_at_login) {
  std::vector<MenuRow> rows;

  MenuRow headline = disabled(fmt::format("Brindlemar: Ready on port {}", bm_http_port()));
  headline.slot = MenuSlot::kHeadline;
  rows.push_back(headline);
  rows.push_back(MenuRow::Separator());

  MenuRow dashboard =
      item(fmt::format("Open Live Multi-LLM Blackboard (localhost:{})", kDefaultHttpPort),
           MenuAction::kOpenLocalDashboard);
  dashboard.key_equivalent = 'o';
  rows.push_back(dashboard);

  MenuRow recent = item("Recent Agent Handoffs", MenuAction::kNone);
  recent.slot = MenuSlot::kRecentHandoffs;
  recent.has_submenu = true;
  rows.push_back(recent);
  rows.push_back(MenuRow::Separator());

  MenuRow setup =
      item("1-Click Copy MCP Setup (Claude / Gemini / Codex / Cursor)", MenuAction::kNone);
  setup.has_submenu = true;
  setup.submenu = {
      item("Copy Claude Code CLI Setup Command", MenuAction::kCopyClaudeCommand),
      item("Copy Cursor / Antigravity / Claude Desktop JSON", MenuAction::kCopyMcpJson),
      item("Copy OpenAI Codex config.toml Block", MenuAction::kCopyCodexToml),
  };
  rows.push_back(setup);

  MenuRow peers = item("Pair Second Mac (Bonjour / Tailscale)", MenuAction::kNone);
  peers.slot = MenuSlot::kPeers;
  peers.has_submenu = true;
  rows.push_back(peers);

  rows.push_back(item("Release All Advisory File Locks", MenuAction::kClearAllLocks));
  rows.push_back(MenuRow::Separator());

  MenuRow login = item("Launch Brindlemar at Login", MenuAction::kToggleLaunchAtLogin);
  login.slot = MenuSlot::kLaunchAtLogin;
  login.checkable = true;
  login.checked = launch_at_login;
  rows.push_back(login);

  rows.push_back(item("About Brindlemar", MenuAction::kShowAboutDialog));
  rows.push_back(MenuRow::Separator());

  MenuRow quit = item("Quit Brindlemar", MenuAction::kTerminate);
  quit.key_equivalent = 'q';
  rows.push_back(quit);
  return rows;
}

namespace {

// The snapshot of the documents, without the unreadable ones.
StatusSnapshot read_documents() {
  StatusSnapshot snapshot;
  StateLock lock;
  if (!lock.status()) {
    snapshot.error = lock.status().message();
    return snapshot;
  }
  Result<Json> config = bm_load_or_init_config_unlocked();
  if (!config) {
    snapshot.error = config.message();
    return snapshot;
  }
  Result<Json> active = bm_active_locks_unlocked();
  if (!active) {
    snapshot.error = active.message();
    return snapshot;
  }
  Result<StoredCards> stored = bm_card_store_read();
  // An addition to the headline: sessions that cannot be read show none.
  for (const Session& s : bm_live_sessions_unlocked().value_or({})) {
    snapshot.live_sessions.push_back(s.handle);
  }
  lock.release();
  if (!stored) {
    snapshot.error = stored.message();
    return snapshot;
  }
  snapshot.peer_host = bm_json_string(*config, "peerHost").value_or("");
  Json& locks = *active;
  snapshot.active_lock_count = locks.is_array() ? locks.size() : 0;
  snapshot.handoff_count = stored->entries;
  size_t shown = std::min(stored->entries, kRecentHandoffRows);
  for (size_t i = 0; i < shown; ++i) {
    snapshot.recent_cards.push_back(bm_card_store_entry(*stored, i));
  }
  return snapshot;
}

}  // namespace

StatusSnapshot bm_read_status_snapshot() {
  StatusSnapshot snapshot = read_documents();
  if (snapshot.error.empty()) snapshot.team_locks = bm_read_team_locks().locks;
  // After the reads, which keep a copy of a document that does not parse.
  snapshot.unreadable = bm_unreadable_documents();
  Json hub = bm_team_hub_status();  // documents only, no network
  if (bm_json_bool_value(hub["joined"])) {
    snapshot.hub_team = bm_json_string(hub, "team").value_or("");
    snapshot.hub_reached = bm_json_bool_value(hub["connected"]);
  }
  return snapshot;
}

std::string bm_headline_title(size_t handoffs, size_t active_locks) {
  return fmt::format("Brindlemar: {} Handoffs \u2022 {} Active Locks", handoffs, active_locks);
}

std::string bm_snapshot_headline(const StatusSnapshot& snapshot) {
  const std::vector<UnreadableDocument>& unreadable = snapshot.unreadable;
  if (unreadable.size() == 1) {
    return fmt::format("\u26A0 Brindlemar: {} could not be read (kept as {})",
                       unreadable[0].document, unreadable[0].kept_as);
  }
  if (!unreadable.empty()) {
    std::string names;
    for (const UnreadableDocument& d : unreadable)
      names += (names.empty() ? "" : ", ") + d.document;
    return fmt::format(
        "\u26A0 Brindlemar: {} could not be read (copies kept in the data directory)", names);
  }
  return bm_headline_title(snapshot.handoff_count, snapshot.active_lock_count) +
         bm_sessions_suffix(snapshot.live_sessions);
}

std::string bm_sessions_suffix(const std::vector<std::string>& handles) {
  if (handles.empty()) return "";
  constexpr size_t kNamed = 3;
  std::string names;
  for (size_t i = 0; i < handles.size() && i < kNamed; ++i) {
    names += (i == 0 ? "" : ", ") + handles[i];
  }
  if (handles.size() > kNamed) names += ", \u2026";
  return fmt::format(" \u2022 {} Live Session{}: {}", handles.size(),
                     handles.size() == 1 ? "" : "s", names);
}

std::string bm_recent_card_title(const Json& card) {
  // Each field as a line of text: what would not show in the row (or would
  // reorder it) appears as an escape.
  auto field = [&](const char* key) {
    return bm_shown_text(bm_card_field_text(card, key), ShownAs::line);
  };
  return fmt::format("{} [{} -> {}] {}", field("id"), field("from_agent"), field("to_agent"),
                     field("title"));
}

std::vector<MenuRow> bm_recent_handoff_rows(const Json& recent_cards) {
  std::vector<MenuRow> rows;
  if (recent_cards.is_array()) {
    for (const Json& card : recent_cards) {
      if (rows.size() == kRecentHandoffRows) break;
      MenuRow row = item(bm_recent_card_title(card), MenuAction::kCopyHandoffCard);
      row.card = card;
      rows.push_back(std::move(row));
    }
  }
  if (rows.empty()) rows.push_back(disabled("No handoff cards yet"));
  return rows;
}

std::string bm_team_row_title(const StatusSnapshot& snapshot) {
  if (snapshot.hub_team.empty()) return "";
  return "Team " + bm_shown_text(snapshot.hub_team, ShownAs::line) +
         (snapshot.hub_reached ? ": Hub Reached" : ": Hub Not Reached");
}

std::vector<MenuRow> bm_peer_rows(const std::string& peer_host,
                                  const std::vector<DiscoveredService>& services,
                                  const std::vector<std::string>& own_names) {
  std::vector<MenuRow> rows;
  if (!peer_host.empty()) {
    rows.push_back(disabled("Paired Peer: " + peer_host));
    rows.push_back(MenuRow::Separator());
  }
  for (const DiscoveredService& service : services) {
    bool own = service.own ||
               std::find(own_names.begin(), own_names.end(), service.name) != own_names.end();
    if (own) continue;
    MenuRow row = item("Bonjour Mac: " + service.name, MenuAction::kSelectDiscoveredPeer);
    row.service = service;
    rows.push_back(std::move(row));
  }
  rows.push_back(item("Copy My Pairing Token", MenuAction::kCopyMyPairingToken));
  rows.push_back(
      item("Set Peer Mac Hostname / Tailscale IP & Token...", MenuAction::kPromptPairPeerMac));
  return rows;
}

std::vector<MenuRow> bm_team_lock_rows(const Json& team_locks) {
  std::vector<MenuRow> rows;
  if (!team_locks.is_array()) return rows;
  for (const Json& lock : team_locks) {
    auto shown = [](const std::string& text) { return bm_shown_text(text, ShownAs::line); };
    rows.push_back(disabled(fmt::format("{} \u2014 {} on {}", shown(bm_team_lock_shown_path(lock)),
                                        shown(bm_card_field_text(lock, "agent")),
                                        shown(bm_card_field_text(lock, "mac_name")))));
  }
  return rows;
}

std::string bm_team_locks_title(size_t count) {
  return fmt::format("Team File Locks ({})", count);
}

MenuRefresh bm_menu_refresh(const StatusSnapshot& snapshot,
                            const std::vector<DiscoveredService>& services,
                            const std::vector<std::string>& own_names) {
  MenuRefresh refresh;
  refresh.headline = bm_snapshot_headline(snapshot);
  refresh.recent_handoffs = bm_recent_handoff_rows(snapshot.recent_cards);
  refresh.peers = bm_peer_rows(snapshot.peer_host, services, own_names);
  refresh.team_locks = bm_team_lock_rows(snapshot.team_locks);
  if (std::string team = bm_team_row_title(snapshot); !team.empty()) {
    refresh.peers.insert(refresh.peers.begin(), {disabled(team), MenuRow::Separator()});
  }
  return refresh;
}
