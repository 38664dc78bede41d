#include "app/pairing.h"

#include <fmt/format.h>

#include "blackboard/peer_pairing.h"
#include "store/config.h"
#include "store/state_lock.h"

namespace {

// Length of the white-space or line-break character at the start of text,
// or 0 when it starts with something else.
size_t leading_space_length(std::string_view text) {
  if (text.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kUnicodeSpaces[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view space : kUnicodeSpaces) {
    if (text.substr(0, space.size()) == space) return space.size();
  }
  return 0;
}

size_t trailing_space_length(std::string_view text) {
  // Every space character is at most 3 bytes long; try each ending length.
  for (size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    std::string_view tail = text.substr(text.size() - len);
    if (leading_space_length(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string bm_my_pairing_token() {
  StateLock lock;
  if (!lock.status()) return {};
  Result<Json> config = bm_load_or_init_config_unlocked();
  return config ? bm_json_string(*config, "pairingToken").value_or("") : "";
}

PairingPromptValues bm_pairing_prompt_values() {
  StateLock lock;
  // Empty when unreadable: the dialog starts blank.
  const Json config =
      lock.status() ? bm_load_or_init_config_unlocked().value_or(Json::object()) : Json::object();
  lock.release();
  PairingPromptValues values;
  values.peer_host = bm_json_string(config, "peerHost").value_or("");
  values.peer_token = bm_json_string(config, "peerToken").value_or("");
  values.pairing_token = bm_json_string(config, "pairingToken").value_or("");
  PeerSettings peer = bm_peer_settings(config);
  values.pin_error = peer.pin_error;
  values.peer_pinned = !peer.pin.empty() && peer.pin_error.empty();
  return values;
}

std::string bm_pairing_informative_text(const std::string& pairing_token) {
  return fmt::format(
      "This Mac's Pairing Token: {}\n\nEnter your other Mac's hostname/Tailscale IP and its "
      "Pairing Token:",
      pairing_token);
}

std::string bm_pairing_link_text(const PairingPromptValues& values) {
  if (values.peer_host.empty()) return {};
  if (!values.pin_error.empty()) {
    return fmt::format(
        "The key pinned for {} is damaged, so it is not contacted. Save the pairing again while "
        "both machines are up.",
        values.peer_host);
  }
  if (values.peer_pinned) {
    return fmt::format("The link to {} is encrypted (its key is pinned).", values.peer_host);
  }
  return fmt::format(
      "The link to {} is NOT encrypted. To encrypt it, save the pairing again while both "
      "machines are up.",
      values.peer_host);
}

std::string bm_trim_whitespace(std::string_view text) {
  while (size_t n = leading_space_length(text)) text.remove_prefix(n);
  while (size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return std::string(text);
}

PairingSaveDecision bm_pairing_save_decision(const std::string& host, const PairingResult& probe,
                                             bool allow_plain) {
  PairingSaveDecision decision;
  if (host.empty()) {
    decision.store = true;
    decision.line = "Not paired.";
    return decision;
  }
  if (probe.outcome == PairingOutcome::kPinned) {
    decision.store = true;
    decision.pin = probe.pin;
    decision.line = "The link is encrypted (key pinned).";
    return decision;
  }
  // The check's own words, without the terminal's advice.
  std::string why = probe.message;
  if (probe.outcome == PairingOutcome::kPlainOnly) {
    why = host + " answers only plain HTTP, so its key cannot be pinned";
  } else if (probe.outcome == PairingOutcome::kProofFailed) {
    why = host +
          " did not prove that it holds this Pairing Token: the token is wrong, or another "
          "machine is answering in its place";
  }
  if (allow_plain) {
    decision.store = true;
    decision.line = probe.outcome == PairingOutcome::kPlain
                        ? "The link is NOT encrypted (plain HTTP, as chosen)."
                        : "Saved for plain HTTP, as chosen; the link is NOT encrypted. The check "
                          "said: " +
                              why + ".";
    return decision;
  }
  decision.line = "Pairing was not saved: " + why + ".";
  if (probe.outcome == PairingOutcome::kTokenRefused) {
    decision.line += " Check the other machine's Pairing Token.";
  } else {
    decision.line += fmt::format(
        " Save it while both machines are up, or tick \"{}\" to accept an unencrypted link.",
        kPairingPlainChoice);
  }
  return decision;
}

std::string bm_save_pairing(std::string_view host_text, std::string_view token_text,
                            bool allow_plain) {
  std::string host = bm_trim_whitespace(host_text);
  std::string token = bm_trim_whitespace(token_text);
  // The peer is checked, and its key learnt, without the lock held.
  PairingResult probe;
  if (!host.empty()) probe = bm_probe_peer(host, token, allow_plain);
  PairingSaveDecision decision = bm_pairing_save_decision(host, probe, allow_plain);
  if (!decision.store) return decision.line;
  if (Status stored = bm_store_pairing(host, token, decision.pin); !stored) {
    return "Pairing was not saved: " + stored.message();
  }
  return decision.line;
}

bool bm_store_discovered_peer(const DiscoveredService& service) {
  if (!service.resolved()) return false;
  int port = service.port > 0 ? service.port : kDefaultHttpPort;
  return bm_store_peer_host(fmt::format("{}:{}", service.host_name, port)).ok();
}
