// `brindlemar hub join|status|leave|link`: this machine and the team hub.

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "store/config.h"
#include "team/hub_client.h"
#include "team/hub_settings.h"
#include "team/hub_status.h"
#include "team/link.h"

namespace {

const CliSyntax kHubSyntax{
    "hub",
    "hub join|status|leave|link ...",
    "Joins this machine to a team hub (a NATS server or cluster with JetStream), so the\n"
    "cards posted on every machine of the team reach every other machine's list.\n\n"
    "  hub join URL[,URL...] [--team NAME] [--creds FILE | --user NAME --password-file FILE]\n"
    "           [--ca FILE] [--plain]\n"
    "  hub status [--json]\n"
    "  hub leave\n"
    "  hub link\n\n"
    "'brindlemar hub SUBCOMMAND --help' shows the usage of one.\n",
    {},
    0,
    0,
};

const CliOption kJoinOptions[] = {{"team", true},          {"creds", true}, {"user", true},
                                  {"password-file", true}, {"ca", true},    {"plain", false}};
const CliSyntax kJoinSyntax{
    "hub join",
    "hub join URL[,URL...] [--team NAME] [--creds FILE | --user NAME --password-file FILE] "
    "[--ca FILE] [--plain]",
    "Connects to the hub (nats://HOST:PORT or tls://HOST:PORT, several for a cluster), makes\n"
    "or binds the team's card stream and this machine's place on it, then stores the\n"
    "settings (mode 0600) and prints what it joined. Nothing is stored when it fails.\n\n"
    "  --team NAME            the team (default: default)\n"
    "  --creds FILE           a NATS credential file\n"
    "  --user NAME            a user name, with --password-file\n"
    "  --password-file FILE   the file whose first line is the password\n"
    "  --ca FILE              the hub's certificate authority, pinned (TLS)\n"
    "  --plain                allow a nats:// URL to another machine (NOT encrypted)\n",
    kJoinOptions,
    1,
    1,
};

const CliOption kStatusOptions[] = {{"json", false}};
const CliSyntax kHubStatusSyntax{
    "hub status",
    "hub status [--json]",
    "Shows whether this machine joined a hub, the team, the URLs, whether the link runs\n"
    "and reaches the hub, the cards waiting to reach it, the last error and the team's\n"
    "machines seen.\n\n"
    "  --json   print the status object\n",
    kStatusOptions,
    0,
    0,
};

const CliSyntax kLeaveSyntax{
    "hub leave",
    "hub leave",
    "Forgets the hub's settings and the cards waiting for it; the cards here stay.\n",
    {},
    0,
    0,
};

const CliSyntax kLinkSyntax{
    "hub link",
    "hub link",
    "Runs this machine's link to the hub in the foreground until SIGTERM or SIGINT. The\n"
    "desktop application and the headless server run it themselves while joined.\n",
    {},
    0,
    0,
};

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int run_join(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kJoinSyntax, args, &parsed)) return *stop;
  Result<std::vector<std::string>> urls = bm_hub_parse_urls(parsed.positionals[0]);
  if (!urls) return bm_cli_usage_error(kJoinSyntax, urls.message());
  HubSettings settings;
  settings.urls = std::move(*urls);
  settings.team = parsed.value("team").value_or("default");
  if (!bm_hub_team_name_valid(settings.team)) {
    return bm_cli_usage_error(kJoinSyntax,
                              "--team needs a name of 1 to 64 characters, none a control one");
  }
  settings.creds_file = parsed.value("creds").value_or("");
  settings.user = parsed.value("user").value_or("");
  settings.password_file = parsed.value("password-file").value_or("");
  settings.ca_file = parsed.value("ca").value_or("");
  settings.plain = parsed.has("plain");
  if (!settings.creds_file.empty() && (!settings.user.empty() || !settings.password_file.empty())) {
    return bm_cli_usage_error(kJoinSyntax, "--creds and --user are not given together");
  }
  if (settings.user.empty() != settings.password_file.empty()) {
    return bm_cli_usage_error(kJoinSyntax, "--user and --password-file are given together");
  }
  if (std::optional<std::string> plain = bm_hub_plain_remote_url(settings.urls);
      plain && !settings.plain) {
    return bm_cli_message(kJoinSyntax, kCliRefused,
                          fmt::format("refused: {} is not encrypted and not this machine; use "
                                      "tls:// (or --plain to send credentials and cards in clear)",
                                      *plain));
  }
  for (std::string* file : {&settings.creds_file, &settings.password_file, &settings.ca_file}) {
    if (file->empty()) continue;
    Result<std::string> real = bm_platform_real_path(*file);
    if (!real)
      return bm_cli_message(kJoinSyntax, kCliFailed, fmt::format("{}: {}", *file, real.message()));
    *file = *real;
  }
  if (!settings.password_file.empty()) {
    Result<RegularFile> read = bm_read_regular_file(settings.password_file);
    if (!read) {
      return bm_cli_message(
          kJoinSyntax, kCliFailed,
          fmt::format("{} cannot be read: {}", settings.password_file, read.message()));
    }
    settings.password = first_line(read->text);
    if (settings.password.empty()) {
      return bm_cli_message(kJoinSyntax, kCliFailed,
                            fmt::format("{} holds no password", settings.password_file));
    }
  }
  const std::string machine = bm_team_machine_id();
  if (machine.empty()) {
    return bm_cli_message(kJoinSyntax, kCliFailed, "this machine's key cannot be loaded");
  }
  int replicas = 1;
  {
    Result<std::unique_ptr<HubConnection>> hub =
        HubConnection::connect(settings, "brindlemar " + bm_local_mac_name(), false);
    if (!hub) return bm_cli_message(kJoinSyntax, kCliFailed, hub.message());
    Result<int> stream = (*hub)->ensure_stream(settings.team);
    if (!stream) return bm_cli_message(kJoinSyntax, kCliFailed, stream.message());
    replicas = *stream;
    Status bound = (*hub)->ensure_consumer(settings.team, machine);
    for (const std::string& name :
         {bm_team_machines_bucket(settings.team), bm_team_sessions_bucket(settings.team)}) {
      if (!bound) break;
      Result<std::unique_ptr<KvBucket>> bucket = KvBucket::open(**hub, name, 0);
      if (!bucket) bound = std::move(bucket).error();
    }
    if (!bound) return bm_cli_message(kJoinSyntax, kCliFailed, bound.message());
  }
  if (Status stored = bm_hub_settings_write(settings); !stored) {
    return bm_cli_message(kJoinSyntax, kCliFailed,
                          "the hub's settings were not saved: " + stored.message());
  }
  std::string joined_urls;
  for (const std::string& url : settings.urls)
    joined_urls += (joined_urls.empty() ? "" : ",") + url;
  bm_cli_print(fmt::format("joined team {} at {} as machine {} ({}), {} replica{}\n", settings.team,
                           joined_urls, bm_local_mac_name(), machine, replicas,
                           replicas == 1 ? "" : "s"));
  return kCliOk;
}

int run_status(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kHubStatusSyntax, args, &parsed)) return *stop;
  Json status = bm_team_hub_status();
  if (parsed.has("json")) {
    bm_cli_print_json(status);
    return kCliOk;
  }
  std::vector<std::pair<std::string, std::string>> lines;
  if (!bm_json_bool_value(status["joined"])) {
    lines.emplace_back("joined", "no");
  } else {
    std::string urls;
    for (const Json& url : status["urls"])
      urls += (urls.empty() ? "" : ",") + url.get<std::string>();
    lines.emplace_back("joined", "yes");
    lines.emplace_back("team", bm_cli_text(status, "team"));
    lines.emplace_back("urls", urls);
    lines.emplace_back("link", bm_json_bool_value(status["running"])
                                   ? "runs (" + bm_cli_text(status, "link_process") + ")"
                                   : "does not run");
    lines.emplace_back("connected", bm_json_bool_value(status["connected"]) ? "yes" : "no");
  }
  lines.emplace_back("outbox", std::to_string(status["outbox"].get<size_t>()));
  if (std::string error = bm_cli_text(status, "last_error"); !error.empty()) {
    lines.emplace_back("last error", error);
  }
  for (const Json& m : status["machines"]) {
    lines.emplace_back("machine", fmt::format("{} ({}) last seen {}", bm_cli_text(m, "name"),
                                              bm_cli_text(m, "id"), bm_cli_text(m, "last_seen")));
  }
  const bool terminal = bm_cli_terminal_output();
  std::string out;
  for (const auto& [label, value] : lines) {
    out += terminal ? fmt::format("{:<11} {}\n", label, value)
                    : fmt::format("{}\t{}\n", label, bm_cli_one_line(value));
  }
  bm_cli_print(out);
  return kCliOk;
}

int run_leave(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kLeaveSyntax, args, &parsed)) return *stop;
  Result<bool> had = bm_hub_settings_remove();
  if (!had) return bm_cli_message(kLeaveSyntax, kCliFailed, had.message());
  if (!*had) bm_cli_message(kLeaveSyntax, kCliOk, "this machine had not joined a hub");
  return kCliOk;
}

int run_link(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kLinkSyntax, args, &parsed)) return *stop;
  bm_log_init(LogLevel::info);
  bm_platform_ignore_sigpipe();
  bm_platform_block_stop_signals();
  static std::atomic<bool> stop{false};
  // Waits for the stop signal for the life of the process; the link ends
  // within its wait step once it is set.
  std::thread([] {
    bm_platform_wait_stop_signal();
    stop = true;
  }).detach();
  if (Status ran = bm_team_link_run(stop); !ran) {
    return bm_cli_message(kLinkSyntax, kCliFailed, ran.message());
  }
  return kCliOk;
}

struct HubCommand {
  const char* name;
  CliHandler run;
};
const HubCommand kHubCommands[] = {
    {"join", run_join}, {"status", run_status}, {"leave", run_leave}, {"link", run_link}};

int run_hub(const std::vector<std::string>& args) {
  if (args.empty()) return bm_cli_usage_error(kHubSyntax, "hub needs a subcommand");
  if (args[0] == "--help" || args[0] == "-h") {
    CliArgs parsed;
    return bm_cli_parse(kHubSyntax, args, &parsed).value_or(kCliOk);
  }
  for (const HubCommand& command : kHubCommands) {
    if (args[0] == command.name) return command.run({args.begin() + 1, args.end()});
  }
  return bm_cli_usage_error(kHubSyntax,
                            fmt::format("no subcommand '{}'", bm_cli_one_line(args[0])));
}

}  // namespace

const CliCommand kCliHub{kHubSyntax, "join a team hub, show it, leave it, or run the link",
                         run_hub};
