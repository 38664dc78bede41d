// `brindlemar sessions`: the agent sessions the inbox hook has seen.

#include <ctime>

#include "base/clock.h"
#include "blackboard/sessions.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "store/config.h"
#include "team/team_sessions.h"

namespace {

const CliOption kSessionsOptions[] = {{"json", false}, {"team", false}};
const CliSyntax kSessionsSyntax{
    "sessions",
    "sessions [--team] [--json]",
    "Lists the agent sessions seen by the inbox hook (`brindlemar setup --inbox`)\n"
    "within the last day, newest first: the handle other agents address cards\n"
    "to, the host, its session id, its folder, live or ended, when it was last\n"
    "seen and how many cards for it it has not been shown.\n\n"
    "  --team   the live sessions of every machine of the team hub, this one's\n"
    "           first, with the machine each runs on\n"
    "  --json   print {sessions: [...]}\n",
    kSessionsOptions,
    0,
    0,
};

int run_team_sessions(bool json) {
  Result<std::vector<TeamSession>> rows = bm_team_sessions(bm_local_mac_name());
  if (!rows) {
    if (json) bm_cli_print_json(Json{{"ok", false}, {"error", rows.message()}});
    return bm_cli_message(kSessionsSyntax, kCliFailed, rows.message());
  }
  if (json) {
    Json list = Json::array();
    for (const TeamSession& s : *rows) {
      list.push_back(Json{{"handle", s.handle},
                          {"machine", s.machine_name},
                          {"machine_id", s.machine},
                          {"here", s.here},
                          {"host", s.host},
                          {"cwd", s.cwd},
                          {"state", s.state},
                          {"last_seen", bm_iso8601(s.last_seen)}});
    }
    bm_cli_print_json(Json{{"sessions", std::move(list)}});
    return kCliOk;
  }
  std::vector<std::vector<std::string>> table;
  for (const TeamSession& s : *rows) {
    table.push_back({s.handle, s.here ? s.machine_name + " (here)" : s.machine_name, s.host, s.cwd,
                     s.state, bm_iso8601(s.last_seen)});
  }
  bm_cli_print_table(
      {{"HANDLE", 0}, {"MACHINE", 24}, {"HOST", 0}, {"FOLDER", 40}, {"STATE", 0}, {"LAST SEEN", 0}},
      table);
  return kCliOk;
}

int run_sessions(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kSessionsSyntax, args, &parsed)) return *stop;
  const bool json = parsed.has("json");
  if (parsed.has("team")) return run_team_sessions(json);
  Result<std::vector<SessionRow>> rows = bm_op_list_sessions();
  if (!rows) {
    if (json) bm_cli_print_json(Json{{"ok", false}, {"error", rows.message()}});
    return bm_cli_message(kSessionsSyntax, kCliFailed, rows.message());
  }
  if (json) {
    Json list = Json::array();
    for (const SessionRow& r : *rows) {
      const Session& s = r.session;
      list.push_back(Json{{"handle", s.handle},
                          {"host", s.host},
                          {"session_id", s.session_id},
                          {"cwd", s.cwd},
                          {"state", s.ended ? "ended" : "live"},
                          {"last_seen", bm_iso8601(s.last_seen)},
                          {"unread", r.unread}});
    }
    bm_cli_print_json(Json{{"sessions", std::move(list)}});
    return kCliOk;
  }
  if (rows->empty()) {
    if (bm_cli_terminal_output()) {
      bm_cli_message(kSessionsSyntax, kCliOk,
                     "no sessions seen (the inbox hooks: brindlemar setup --inbox)");
    }
    return kCliOk;
  }
  std::vector<std::vector<std::string>> table;
  for (const SessionRow& r : *rows) {
    const Session& s = r.session;
    table.push_back({s.handle, s.host, s.session_id, s.cwd, s.ended ? "ended" : "live",
                     bm_iso8601(s.last_seen), std::to_string(r.unread)});
  }
  bm_cli_print_table({{"HANDLE", 0},
                      {"HOST", 0},
                      {"SESSION", 20},
                      {"FOLDER", 40},
                      {"STATE", 0},
                      {"LAST SEEN", 0},
                      {"UNREAD", 0}},
                     table);
  return kCliOk;
}

}  // namespace

const CliCommand kCliSessions{kSessionsSyntax, "list the agent sessions the inbox hook has seen",
                              run_sessions};
