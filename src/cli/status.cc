// `brindlemar status`: this machine's Blackboard at a glance. The card and
// lock counts come from the same operations as the tools; the peer is asked
// for /api/ping; the local server port is probed and, when something
// listens there, asked whether it is a brindlemar.

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "blackboard/listing.h"
#include "blackboard/locks.h"
#include "blackboard/peer_client.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "http/ports.h"
#include "platform/net_probe.h"
#include "store/config.h"
#include "store/data_dir.h"
#include "store/state_lock.h"
#include "store/unreadable.h"
#include "team/hub_status.h"

namespace {

const CliOption kStatusOptions[] = {{"json", false}};
const CliSyntax kStatusSyntax{
    "status",
    "status [--json]",
    "Shows the data directory, how many cards and live locks it holds, the\n"
    "paired peer and whether it answers (or why it is not asked), the team hub\n"
    "and whether its link reaches it, and whether the desktop application or\n"
    "the headless server holds the local port.\n"
    "Documents of the data directory that could not be read, and where their\n"
    "bytes were kept, come first.\n\n"
    "  --json   print the status object\n",
    kStatusOptions,
    0,
    0,
};

// /api/ping of the brindlemar at host, or nullopt when nothing there
// answers like one.
std::optional<Json> ping(const std::string& host, const std::string& token,
                         const std::string& pin = {}) {
  std::optional<Json> answer = bm_peer_http_json(host, token, "GET", "/api/ping", nullptr, pin);
  if (!answer || !answer->is_object()) return std::nullopt;
  const Json* ok = bm_json_member(*answer, "ok");
  if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  return answer;
}

Json status_of_documents() {
  std::string token;
  PeerSettings peer;
  size_t locks = 0;
  {
    StateLock lock;
    if (!lock.status()) return Json{{"ok", false}, {"error", lock.status().message()}};
    Result<Json> config = bm_load_or_init_config_unlocked();
    if (!config) return Json{{"ok", false}, {"error", config.message()}};
    Result<Json> live = bm_active_locks_unlocked();
    if (!live) return Json{{"ok", false}, {"error", live.message()}};
    token = bm_json_string(*config, "pairingToken").value_or("");
    peer = bm_peer_settings(*config);
    locks = live->size();
  }
  Result<Json> list = bm_op_list_handoffs(0, std::nullopt, false);
  if (!list) return Json{{"ok", false}, {"error", list.message()}};
  size_t cards = list->size();

  Json peer_status{{"paired", !peer.host.empty()}, {"host", peer.host}, {"answers", false}};
  if (!peer.host.empty() && !peer.pin_error.empty()) {
    // A damaged pin is never taken for "no pin": the peer is not asked.
    peer_status["encrypted"] = false;
    peer_status["error"] = peer.pin_error;
  } else if (!peer.host.empty()) {
    // A pinned peer is only ever reached over TLS to that key.
    peer_status["encrypted"] = !peer.pin.empty();
    if (std::optional<Json> answer = ping(peer.host, peer.token, peer.pin)) {
      peer_status["answers"] = true;
      peer_status["mac_name"] = bm_json_string(*answer, "mac_name").value_or("");
      peer_status["version"] = bm_json_string(*answer, "version").value_or("");
    }
  }

  uint16_t port = bm_http_port();
  Json server{{"port", port}, {"listening", false}, {"brindlemar", false}};
  if (bm_platform_loopback_port_open(port, std::chrono::seconds(2))) {
    server["listening"] = true;
    if (std::optional<Json> answer = ping(fmt::format("127.0.0.1:{}", port), token)) {
      server["brindlemar"] = true;
      server["mac_name"] = bm_json_string(*answer, "mac_name").value_or("");
      server["version"] = bm_json_string(*answer, "version").value_or("");
    }
  }
  return Json{{"ok", true},     {"data_dir", bm_data_dir()},      {"cards", cards},
              {"locks", locks}, {"peer", std::move(peer_status)}, {"server", std::move(server)}};
}

// The status, with the documents found unreadable (their copies are
// looked for after the documents were read, which keeps any such copy).
Json status_object() {
  Json status = status_of_documents();
  if (bm_json_bool_value(status["ok"])) status["hub"] = bm_team_hub_status();
  status["unreadable_documents"] = bm_unreadable_documents_json(bm_unreadable_documents());
  return status;
}

// One line per document with kept copies: label and text.
std::vector<std::pair<std::string, std::string>> unreadable_lines(const Json& status) {
  std::vector<std::pair<std::string, std::string>> lines;
  const Json* documents = bm_json_member(status, "unreadable_documents");
  if (documents == nullptr || !documents->is_array()) return lines;
  for (const Json& d : *documents) {
    UnreadableDocument document{bm_cli_text(d, "document"), bm_cli_text(d, "kept_as"),
                                d.value("copies", size_t{1})};
    lines.emplace_back("UNREADABLE", bm_unreadable_sentence(document));
  }
  return lines;
}

std::string peer_text(const Json& peer) {
  if (!bm_json_bool_value(peer["paired"])) return "none paired";
  std::string host = bm_cli_text(peer, "host");
  if (std::string error = bm_cli_text(peer, "error"); !error.empty()) {
    return host + " is refused: " + error;
  }
  std::string link = bm_json_bool_value(peer["encrypted"])
                         ? "; the link is encrypted (key pinned)"
                         : "; the link is NOT encrypted (pair again while both machines are up)";
  if (!bm_json_bool_value(peer["answers"])) return host + " does not answer" + link;
  return fmt::format("{} answers ({}, brindlemar {}){}", host, bm_cli_text(peer, "mac_name"),
                     bm_cli_text(peer, "version"), link);
}

std::string hub_text(const Json& hub) {
  if (!bm_json_bool_value(hub["joined"])) return "not joined";
  std::string link = !bm_json_bool_value(hub["running"])    ? "no link runs"
                     : bm_json_bool_value(hub["connected"]) ? "the hub is reached"
                                                            : "the hub is not reached";
  std::string text =
      fmt::format("team {}: {}, {} card{} waiting", bm_cli_text(hub, "team"), link,
                  hub["outbox"].get<size_t>(), hub["outbox"].get<size_t>() == 1 ? "" : "s");
  if (std::string error = bm_cli_text(hub, "last_error"); !error.empty()) {
    text += " (last error: " + error + ")";
  }
  return text;
}

std::string server_text(const Json& server) {
  if (!bm_json_bool_value(server["listening"])) return "free: no application or server runs";
  if (!bm_json_bool_value(server["brindlemar"])) return "held by another program";
  return fmt::format("brindlemar {} serves here ({})", bm_cli_text(server, "version"),
                     bm_cli_text(server, "mac_name"));
}

int run_status(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kStatusSyntax, args, &parsed)) return *stop;
  Json status = status_object();
  const bool ok = bm_json_bool_value(status["ok"]);
  if (parsed.has("json")) {
    bm_cli_print_json(status);
    return ok ? kCliOk : kCliFailed;
  }
  const bool terminal = bm_cli_terminal_output();
  // Unreadable documents come first, and are shown even when the status
  // could not be made (a configuration that cannot be recovered).
  std::vector<std::pair<std::string, std::string>> lines = unreadable_lines(status);
  if (ok) {
    lines.insert(lines.end(), {{"data directory", bm_cli_text(status, "data_dir")},
                               {"cards", std::to_string(status["cards"].get<size_t>())},
                               {"live locks", std::to_string(status["locks"].get<size_t>())},
                               {"peer", peer_text(status["peer"])},
                               {"hub", hub_text(status["hub"])},
                               {fmt::format("port {}", status["server"]["port"].get<int>()),
                                server_text(status["server"])}});
  }
  std::string out;
  for (const auto& [label, value] : lines) {
    out += terminal ? fmt::format("{:<15} {}\n", label, value)
                    : fmt::format("{}\t{}\n", label, bm_cli_one_line(value));
  }
  bm_cli_print(out);
  if (!ok) return bm_cli_message(kStatusSyntax, kCliFailed, bm_cli_text(status, "error"));
  return kCliOk;
}

}  // namespace

const CliCommand kCliStatus{kStatusSyntax,
                            "cards, locks, the peer and the local server at a glance", run_status};
