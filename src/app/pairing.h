#pragma once
// Pairing with a peer machine: the stored side. The dialog that asks for the
// values lives in pairing_dialog.h; everything here works without a display.

#include <string>
#include <string_view>

#include "app/discovered_service.h"

// The texts and initial values of the pairing dialog.
inline constexpr const char* kPairingMessage = "Pair Remote Mac (Bonjour or Tailscale)";
inline constexpr const char* kPairingSaveButton = "Save Pairing";
inline constexpr const char* kPairingCancelButton = "Cancel";
inline constexpr const char* kPairingHostPlaceholder = "Mac-mini.local:19460 or 100.x.y.z:19460";
inline constexpr const char* kPairingTokenPlaceholder = "Remote Mac's 24-char Pairing Token";

// This machine's Pairing Token, read under the state lock (created on a
// first run, so never empty while the data directory is writable); empty
// when the configuration cannot be read.
std::string bm_my_pairing_token();

struct PairingPromptValues {
  std::string peer_host;
  std::string peer_token;
  std::string pairing_token;  // this machine's own
  bool peer_pinned = false;   // peerKeySha256 is set: the link is encrypted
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

// "Save Pairing": stores both values trimmed (empty values as empty
// strings). When the peer answers now and proves its key, the key is
// pinned (peerKeySha256) and the link is encrypted; otherwise the pairing
// is stored unpinned, and a changed host or token drops an old pin.
// Returns one line for the user: whether the link is encrypted, or why
// nothing was saved (the configuration could not be read or written).
std::string bm_save_pairing(std::string_view host_text, std::string_view token_text);

// Choosing a discovered peer: stores "host:port" (a port of 0 or less
// becomes 19460) as peerHost; a different host drops the pin. Returns
// false, storing nothing, when the service has no host name yet or the
// configuration cannot be read or written.
bool bm_store_discovered_peer(const DiscoveredService& service);
