#include "cli/commands.h"

#include <fmt/format.h>

#include <optional>

#include "base/log.h"
#include "blackboard/peer_pairing.h"
#include "cli/options.h"
#include "cli/output.h"
#include "platform/module_loader.h"
#include "store/config.h"
#include "store/state_lock.h"

namespace {

const CliSyntax kTokenSyntax{
    "token", "token", "Prints this machine's Pairing Token (made on the first run).\n", {}, 0, 0,
};

const CliOption kPairOptions[] = {{"plain", false}};
const CliSyntax kPairSyntax{
    "pair",
    "pair HOST[:PORT] TOKEN [--plain]",
    "Pairs with the brindlemar at HOST (port 19460 unless given), whose Pairing Token is\n"
    "TOKEN. The peer must prove over TLS that it holds TOKEN before the token is sent; its\n"
    "key is then pinned, so the link is encrypted and no other machine can stand in for it.\n\n"
    "  --plain   accept a peer that answers only plain HTTP (the link is then NOT encrypted)\n",
    kPairOptions,
    2,
    2,
};

const CliSyntax kUnpairSyntax{
    "unpair", "unpair", "Forgets the paired machine: its host, its token and its pinned key.\n",
    {},       0,        0,
};

const CliOption kPeersOptions[] = {{"seconds", true}};
const CliSyntax kPeersSyntax{
    "peers",
    "peers [--seconds N]",
    "Lists the machines running brindlemar found over DNS-SD within N seconds, one per\n"
    "line: name, a tab, host:port.\n\n"
    "  --seconds N   how long to look, 1 to 600 (default 3)\n",
    kPeersOptions,
    0,
    0,
};

int run_token(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kTokenSyntax, args, &parsed)) return *stop;
  std::string token;
  {
    StateLock lock;
    if (!lock.status()) {
      return bm_cli_message(kTokenSyntax, kCliFailed, lock.status().message());
    }
    Result<Json> config = bm_load_or_init_config_unlocked();
    if (!config) return bm_cli_message(kTokenSyntax, kCliFailed, config.message());
    token = bm_json_string(*config, "pairingToken").value_or("");
  }
  if (token.empty()) {
    return bm_cli_message(kTokenSyntax, kCliFailed,
                          "the configuration cannot be written; no Pairing Token");
  }
  bm_cli_print(token + "\n");
  return kCliOk;
}

int run_pair(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kPairSyntax, args, &parsed)) return *stop;
  const std::string& host = parsed.positionals[0];
  const std::string& token = parsed.positionals[1];
  if (host.empty() || token.empty()) {
    return bm_cli_usage_error(kPairSyntax, "pair needs a host and a token");
  }
  PairingResult result = bm_probe_peer(host, token, parsed.has("plain"));
  if (result.outcome != PairingOutcome::kPinned && result.outcome != PairingOutcome::kPlain) {
    return bm_cli_message(kPairSyntax, kCliFailed, "pairing failed: " + result.message);
  }
  if (Status stored = bm_store_pairing(host, token, result.pin); !stored) {
    return bm_cli_message(kPairSyntax, kCliFailed,
                          "the pairing was not saved: " + stored.message());
  }
  if (result.outcome == PairingOutcome::kPlain) {
    bm_cli_message(kPairSyntax, kCliOk,
                   fmt::format("warning: the link to {} is not encrypted; anyone on the network "
                               "can read the token and the cards. Pair again without --plain "
                               "once it speaks TLS.",
                               host));
  }
  bm_cli_print(result.message + "\n");
  return kCliOk;
}

int run_unpair(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kUnpairSyntax, args, &parsed)) return *stop;
  Result<bool> had = bm_remove_pairing();
  if (!had) return bm_cli_message(kUnpairSyntax, kCliFailed, had.message());
  if (!*had) bm_cli_message(kUnpairSyntax, kCliOk, "no machine was paired");
  return kCliOk;
}

int run_peers(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kPeersSyntax, args, &parsed)) return *stop;
  long long seconds = 3;
  if (std::optional<std::string> text = parsed.value("seconds")) {
    std::optional<long long> n = bm_cli_parse_count(*text, 1, 600);
    if (!n) return bm_cli_usage_error(kPeersSyntax, "--seconds needs a whole number from 1 to 600");
    seconds = *n;
  }
  // DNS-SD lives in the desktop module, opened only for this.
  const DesktopModule* module = bm_desktop_module();
  if (module == nullptr || module->browse == nullptr) {
    return bm_cli_message(kPeersSyntax, kCliOk,
                          "DNS-SD is unavailable (the desktop module is missing)");
  }
  auto print = [](void*, const char* name, const char* host, uint16_t port) {
    bm_cli_print(fmt::format("{}\t{}:{}\n", name, host, port));  // each as it is found
  };
  if (!module->browse(static_cast<int>(seconds), print, nullptr)) {
    bm_cli_message(kPeersSyntax, kCliOk, "avahi-daemon is not running; no machines can be found");
  }
  return kCliOk;
}

}  // namespace

const CliCommand kCliToken{kTokenSyntax, "print this machine's Pairing Token", run_token};
const CliCommand kCliPair{kPairSyntax, "pair with another machine and pin its key", run_pair};
const CliCommand kCliUnpair{kUnpairSyntax, "forget the paired machine and its pinned key",
                            run_unpair};
const CliCommand kCliPeers{kPeersSyntax,
                           "list the machines running brindlemar on the local network", run_peers};
