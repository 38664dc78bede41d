#pragma once
// Pairing with a peer machine: the stored side. The dialog that asks for the
// values lives in pairing_dialog.h; everything here works without a display.

#include <string>
#include <string_view>

#include "app/discovered_service.h"
#include "blackboard/peer_pairing.h"

// The texts and initial values of the pairing dialog.
inline constexpr const char* kPairingMessage = "Pair Remote Mac (Bonjour or Tailscale)";
inline constexpr const char* kPairingSaveButton = "Save Pairing";
inline constexpr const char* kPairingCancelButton = "Cancel";
inline constexpr const char* kPairingHostPlaceholder = "Mac-mini.local:19460 or 100.x.y.z:19460";
inline constexpr const char* kPairingTokenPlaceholder = "Remote Mac's 24-char Pairing Token";
inline constexpr const char* kPairingPlainChoice =
    "Use plain HTTP (unencrypted) if the key cannot be pinned";

// This machine's Pairing Token, read under the state lock (created on a
// first run, so never empty while the data directory is writable); empty
// when the configuration cannot be read.
std::string bm_my_pairing_token();

struct PairingPromptValues {
  std::string peer_host;
  std::string peer_token;
  std::string pairing_token;  // this machine's own
  bool peer_pinned = false;   // peerKeySha256 is set: the link is encrypted
  std::string pin_error;      // peerKeySha256 is set but not a key pin
};

// peerHost, peerToken and pairingToken, each "" when absent.
PairingPromptValues bm_pairing_prompt_values();

// "This Mac's Pairing Token: …\n\nEnter your other Mac's …" for the dialog.
std::string bm_pairing_informative_text(const std::string& pairing_token);

// One line on the link to the stored peer for the dialog: encrypted
// (its key pinned) or not and how to make it so; "" when none is paired.
std::string bm_pairing_link_text(const PairingPromptValues& values);

// Removes leading and trailing white space and line breaks (ASCII and the
// Unicode space and line separator characters).
std::string bm_trim_whitespace(std::string_view text);

// What "Save Pairing" does with the outcome of checking the peer at host
// (bm_probe_peer). An empty host unpairs. A peer that proved its key is
// stored with that key pinned. Any other outcome (the peer is down, answers
// only plain HTTP, fails the proof or refuses the token) stores the pairing
// unpinned only when the user chose plain HTTP (allow_plain), as
// `brindlemar pair --plain` does for a plain peer; otherwise nothing is
// stored and the line says why and how to go on.
struct PairingSaveDecision {
  bool store = false;
  std::string pin;   // with store: the key to pin; "" stores no pin
  std::string line;  // one line for the user
};
PairingSaveDecision bm_pairing_save_decision(const std::string& host, const PairingResult& probe,
                                             bool allow_plain);

// "Save Pairing": trims both values, checks the peer (without holding the
// state lock) and stores host, token and pin as bm_pairing_save_decision
// says (empty values as empty strings). Returns the decision's line, or
// why nothing was saved (the configuration could not be read or written).
std::string bm_save_pairing(std::string_view host_text, std::string_view token_text,
                            bool allow_plain);

// Choosing a discovered peer: stores "host:port" (a port of 0 or less
// becomes 19460) as peerHost; a different host drops the pin. Returns
// false, storing nothing, when the service has no host name yet or the
// configuration cannot be read or written.
bool bm_store_discovered_peer(const DiscoveredService& service);
