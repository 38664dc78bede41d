#include "http/dashboard.h"

#include <string_view>
#include <utility>

#include "base/version.h"
#include "blackboard/agent_hosts.h"
#include "blackboard/handoffs.h"
#include "blackboard/listing.h"
#include "blackboard/locks.h"
#include "blackboard/team_locks.h"
#include "http/dashboard_page.h"
#include "store/config.h"
#include "store/state_lock.h"
#include "team/hub_status.h"

namespace {

constexpr std::string_view kNoCards =
    "<div class='empty'>No multi-LLM handoffs yet. Connect Claude Code, Gemini/Antigravity, "
    "Codex, or Cursor below, or post a note from the form above.</div>";
constexpr std::string_view kNoLocks =
    "<p style='margin:0;color:#475569;font-size:13px;'>No active advisory file locks.</p>";

void append_escaped(std::string& out, std::string_view text) {
  // Copies the runs between special characters whole; pages carry up to
  // 30 card bodies of any size, so this is the renderer's main loop.
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        continue;
    }
    out.append(text.data() + run_start, i - run_start);
    out.append(entity);
    run_start = i + 1;
  }
  out.append(text.data() + run_start, text.size() - run_start);
}

std::string field_text(const Json& object, const char* key) {
  return bm_handoff_field_text(object, key);
}

void append_card(std::string& out, const Json& card) {
  out += "<div class='card'><div class='card-meta'><strong>";
  append_escaped(out, field_text(card, "id"));
  out += "</strong> &bull; ";
  append_escaped(out, field_text(card, "from_agent"));
  out += " &rarr; ";
  append_escaped(out, field_text(card, "to_agent"));
  out += " &bull; Mac: ";
  append_escaped(out, field_text(card, "mac_name"));
  out += " &bull; ";
  append_escaped(out, field_text(card, "created_at"));
  out += "</div><h3>";
  append_escaped(out, field_text(card, "title"));
  out += "</h3><p class='sum'>";
  append_escaped(out, field_text(card, "summary"));
  out += "</p>";
  std::string files = bm_handoff_files_text(card);
  if (!files.empty()) {
    out += "<div class='files'><strong>Files:</strong> ";
    append_escaped(out, files);
    out += "</div>";
  }
  std::string content = field_text(card, "content");
  if (!content.empty()) {
    out += "<div class='body-txt'>";
    append_escaped(out, content);
    out += "</div>";
  }
  out += "</div>";
}

// One row of a box: a lock, a session, a line of the team hub's.
constexpr const char* kRow =
    "<div style='font-size:13px;padding:6px 0;border-bottom:1px solid #e2e8f0;'>";

// A lock's row; a team lock's file is named as the listings name it.
void append_lock(std::string& out, const Json& lock, bool team) {
  out += kRow;
  out += "<strong>";
  append_escaped(out, team ? bm_team_lock_shown_path(lock) : field_text(lock, "path"));
  out += "</strong> locked by ";
  append_escaped(out, field_text(lock, "agent"));
  out += " (";
  append_escaped(out, field_text(lock, "mac_name"));
  out += ")</div>";
}

// Copies the template, replacing each {{NAME}} by its value.
std::string fill(std::string_view page,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> slots,
                 size_t extra) {
  std::string out;
  out.reserve(page.size() + extra);
  for (;;) {
    size_t open = page.find("{{");
    size_t close = open == std::string_view::npos ? open : page.find("}}", open);
    if (close == std::string_view::npos) break;
    out += page.substr(0, open);
    std::string_view name = page.substr(open + 2, close - open - 2);
    for (const auto& [slot, value] : slots) {
      if (slot == name) out += value;
    }
    page.remove_prefix(close + 2);
  }
  out += page;
  return out;
}

// The team hub's box: the team, whether the hub is reached (with the link's
// last error when it is not), the cards waiting for it, the machines seen
// and the agent sessions of the team's other machines. "" when this
// machine has not joined.
std::string team_box(const Json& team) {
  auto flag = [&](const char* key) {
    const Json* value = bm_json_member(team, key);
    return value != nullptr && bm_json_bool_value(*value);
  };
  if (!flag("joined")) return {};
  const char* row = kRow;
  std::string out = "<div class='box' id='team-hub'><h2>Team Hub: ";
  append_escaped(out, field_text(team, "team"));
  out += "</h2>";
  out += row;
  if (flag("reached")) {
    out += "<strong>Hub reached</strong>";
  } else {
    out += "<strong>Hub not reached</strong>";
    std::string error = field_text(team, "last_error");
    if (!error.empty()) {
      out += ": ";
      append_escaped(out, error);
    }
  }
  out += "</div>";
  int64_t outbox = bm_json_int_value(bm_json_member(team, "outbox"));
  if (outbox > 0) {
    out += row;
    out += "<strong>" + std::to_string(outbox) + "</strong> card";
    out += outbox == 1 ? " waits" : "s wait";
    out += " for the hub</div>";
  }
  if (const Json* machines = bm_json_member(team, "machines");
      machines != nullptr && machines->is_array()) {
    for (const Json& m : *machines) {
      out += row;
      out += "<strong>";
      append_escaped(out, field_text(m, "name"));
      out += "</strong> last seen ";
      append_escaped(out, field_text(m, "last_seen"));
      out += "</div>";
    }
  }
  if (const Json* sessions = bm_json_member(team, "sessions");
      sessions != nullptr && sessions->is_array() && !sessions->empty()) {
    out += "<h3 style='font-size:14px;margin:12px 0 4px 0;'>Team Agent Sessions (" +
           std::to_string(sessions->size()) + ")</h3>";
    for (const Json& t : *sessions) {
      out += row;
      out += "<strong>";
      append_escaped(out, field_text(t, "handle"));
      out += "</strong> in ";
      std::string cwd = field_text(t, "cwd");
      append_escaped(out, cwd.empty() ? "an unknown folder" : cwd);
      out += " on ";
      append_escaped(out, field_text(t, "machine"));
      out += " (";
      append_escaped(out, field_text(t, "host"));
      out += ", ";
      append_escaped(out, field_text(t, "state"));
      out += ")</div>";
    }
  }
  out += "</div>\n";
  return out;
}

}  // namespace

std::string bm_html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_escaped(out, text);
  return out;
}

std::string bm_html_escape(const char* text) {
  return text == nullptr ? std::string() : bm_html_escape(std::string_view(text));
}

std::string bm_render_dashboard_page(const DashboardInputs& inputs) {
  std::string cards;
  size_t card_count = 0;
  if (inputs.cards.is_array()) {
    for (const Json& card : inputs.cards) {
      append_card(cards, card);
      ++card_count;
    }
  }
  if (card_count == 0) cards = kNoCards;

  std::string locks;
  if (inputs.locks.is_array()) {
    for (const Json& lock : inputs.locks) append_lock(locks, lock, false);
  }
  if (inputs.team_locks.is_array()) {
    for (const Json& lock : inputs.team_locks) append_lock(locks, lock, true);
  }
  if (locks.empty()) locks = kNoLocks;

  std::string sessions;
  if (!inputs.sessions.empty()) {
    sessions = "<div class='box' id='live-sessions'><h2>Live Agent Sessions (" +
               std::to_string(inputs.sessions.size()) + ")</h2>";
    for (const Session& s : inputs.sessions) {
      sessions += kRow;
      sessions += "<strong>";
      append_escaped(sessions, s.handle);
      sessions += "</strong> in ";
      append_escaped(sessions, s.cwd.empty() ? "an unknown folder" : s.cwd);
      sessions += "</div>";
    }
    sessions += "</div>\n";
  }

  std::string notice;
  if (!inputs.unreadable.empty()) {
    notice = "<div class='alert' id='unreadable-documents' role='alert'><strong>";
    notice += inputs.unreadable.size() == 1 ? "A document could not be read"
                                            : "Documents could not be read";
    notice += "</strong>";
    for (const UnreadableDocument& document : inputs.unreadable) {
      notice += "<p>";
      append_escaped(notice, bm_unreadable_sentence(document));
      notice += "</p>";
    }
    notice += "</div>\n";
  }

  std::string team = team_box(inputs.team);
  std::string_view team_live = team.empty() ? std::string_view() : kDashboardTeamScript;

  std::string peer_state = inputs.peer_host.empty()
                               ? std::string("\u2022 Local Mode")
                               : "\u2022 Paired Peer: " + bm_html_escape(inputs.peer_host);
  std::string count = std::to_string(card_count);
  std::string mac_name = bm_html_escape(inputs.mac_name);
  std::string claude = bm_html_escape(bm_snippet_claude_command(inputs.exe_path));
  std::string mcp_json = bm_html_escape(bm_snippet_mcp_servers_json(inputs.exe_path));
  return fill(kDashboardTemplate,
              {{"NOTICE", notice},
               {"VERSION", kBrindlemarVersion},
               {"MAC_NAME", mac_name},
               {"PEER_STATE", peer_state},
               {"LOCKS", locks},
               {"TEAM", team},
               {"TEAM_LIVE", team_live},
               {"SESSIONS", sessions},
               {"CARD_COUNT", count},
               {"CARDS", cards},
               {"CLAUDE_COMMAND", claude},
               {"MCP_JSON", mcp_json}},
              notice.size() + cards.size() + locks.size() + sessions.size() + team.size() +
                  team_live.size() + claude.size() + mcp_json.size() + 256);
}

Result<std::string> bm_render_dashboard() {
  DashboardInputs inputs;
  {
    StateLock lock;
    if (!lock.status()) return lock.status().error();
    Result<Json> config = bm_load_or_init_config_unlocked();
    if (!config) return std::move(config).error();
    Result<Json> locks = bm_active_locks_unlocked();
    if (!locks) return std::move(locks).error();
    inputs.locks = std::move(*locks);
    // The sessions are an addition: a sessions document that cannot be
    // read leaves the page as it was.
    inputs.sessions = bm_live_sessions_unlocked().value_or({});
    inputs.peer_host = bm_json_string(*config, "peerHost").value_or("");
  }
  inputs.team_locks = bm_read_team_locks().locks;
  inputs.team = bm_team_view();
  Result<Json> list = bm_op_list_handoffs(30, std::nullopt, true);
  if (!list) return std::move(list).error();
  inputs.cards = std::move(*list);
  // After the documents were read: reading one that does not parse keeps
  // its copy.
  inputs.unreadable = bm_unreadable_documents();
  inputs.mac_name = bm_local_mac_name();
  inputs.exe_path = bm_exe_path_for_mcp();
  return bm_render_dashboard_page(inputs);
}
