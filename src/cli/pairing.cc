#include "cli/pairing.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/module_loader.h"
#include "blackboard/peer_pairing.h"
#include "store/config.h"
#include "store/log.h"
#include "store/state_lock.h"

namespace {

constexpr const char* kTokenUsage =
    "usage: brindlemar token\n"
    "Prints this machine's Pairing Token (made on the first run).\n";
constexpr const char* kPairUsage =
    "usage: brindlemar pair HOST[:PORT] TOKEN [--plain]\n"
    "Pairs with the brindlemar at HOST (port 19460 unless given), whose Pairing Token is\n"
    "TOKEN. The peer must prove over TLS that it holds TOKEN before the token is sent; its\n"
    "key is then pinned, so the link is encrypted and no other machine can stand in for it.\n"
    "  --plain   accept a peer that answers only plain HTTP (the link is then NOT encrypted)\n";
constexpr const char* kUnpairUsage =
    "usage: brindlemar unpair\n"
    "Forgets the paired machine: its host, its token and its pinned key.\n";
constexpr const char* kPeersUsage =
    "usage: brindlemar peers [--seconds N]\n"
    "Lists the machines running brindlemar found over DNS-SD within N seconds (default 3),\n"
    "one per line: name, a tab, host:port.\n";

bool wants_help(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

int usage_error(const char* usage, std::string_view problem) {
  std::fprintf(stderr, "brindlemar: %.*s\n%s", static_cast<int>(problem.size()), problem.data(),
               usage);
  return 2;
}

}  // namespace

int bm_cli_token(const std::vector<std::string>& args) {
  if (wants_help(args)) return std::fputs(kTokenUsage, stdout), 0;
  if (!args.empty()) return usage_error(kTokenUsage, "token takes no arguments");
  std::string token;
  {
    StateLock lock;
    if (!lock.error().empty()) {
      std::fprintf(stderr, "brindlemar: %s\n", lock.error().c_str());
      return 1;
    }
    DocumentRead config = bm_load_or_init_config_unlocked();
    if (!config.ok()) {
      std::fprintf(stderr, "brindlemar: %s\n", config.error.c_str());
      return 1;
    }
    token = bm_json_string(config.value, "pairingToken").value_or("");
  }
  if (token.empty()) {
    std::fputs("brindlemar: the configuration cannot be written; no Pairing Token\n", stderr);
    return 1;
  }
  std::printf("%s\n", token.c_str());
  return 0;
}

int bm_cli_pair(const std::vector<std::string>& args) {
  if (wants_help(args)) return std::fputs(kPairUsage, stdout), 0;
  std::vector<std::string> positional;
  bool plain = false;
  for (const std::string& a : args) {
    if (a == "--plain") {
      plain = true;
    } else if (a.rfind("-", 0) == 0) {
      return usage_error(kPairUsage, "unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2 || positional[0].empty() || positional[1].empty()) {
    return usage_error(kPairUsage, "pair needs a host and a token");
  }
  const std::string& host = positional[0];
  const std::string& token = positional[1];
  PairingResult result = bm_probe_peer(host, token, plain);
  if (result.outcome != PairingOutcome::kPinned && result.outcome != PairingOutcome::kPlain) {
    std::fprintf(stderr, "brindlemar: pairing failed: %s\n", result.message.c_str());
    return 1;
  }
  if (std::string error = bm_store_pairing(host, token, result.pin); !error.empty()) {
    std::fprintf(stderr, "brindlemar: the pairing was not saved: %s\n", error.c_str());
    return 1;
  }
  if (result.outcome == PairingOutcome::kPlain) {
    std::fprintf(stderr,
                 "brindlemar: warning: the link to %s is not encrypted; anyone on the network "
                 "can read the token and the cards. Pair again without --plain once it speaks "
                 "TLS.\n",
                 host.c_str());
  }
  std::printf("%s\n", result.message.c_str());
  return 0;
}

int bm_cli_unpair(const std::vector<std::string>& args) {
  if (wants_help(args)) return std::fputs(kUnpairUsage, stdout), 0;
  if (!args.empty()) return usage_error(kUnpairUsage, "unpair takes no arguments");
  bool had = false;
  if (std::string error = bm_remove_pairing(&had); !error.empty()) {
    std::fprintf(stderr, "brindlemar: %s\n", error.c_str());
    return 1;
  }
  if (!had) std::fputs("brindlemar: no machine was paired\n", stderr);
  return 0;
}

int bm_cli_peers(const std::vector<std::string>& args) {
  if (wants_help(args)) return std::fputs(kPeersUsage, stdout), 0;
  int seconds = 3;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--seconds" && i + 1 < args.size()) {
      const std::string& value = args[++i];
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 600) {
        return usage_error(kPeersUsage, "--seconds needs a whole number from 1 to 600");
      }
      seconds = static_cast<int>(n);
    } else {
      return usage_error(kPeersUsage, "unknown argument " + args[i]);
    }
  }
  // DNS-SD lives in the desktop module, opened only for this.
  const DesktopModule* module = bm_desktop_module();
  if (module == nullptr || module->browse == nullptr) {
    std::fputs("brindlemar: DNS-SD is unavailable (the desktop module is missing)\n", stderr);
    return 0;
  }
  auto print = [](void*, const char* name, const char* host, uint16_t port) {
    std::printf("%s\t%s:%u\n", name, host, static_cast<unsigned>(port));
    std::fflush(stdout);
  };
  if (!module->browse(seconds, print, nullptr)) {
    std::fputs("brindlemar: avahi-daemon is not running; no machines can be found\n", stderr);
  }
  return 0;
}
