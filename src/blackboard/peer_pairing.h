#pragma once
// Pairing with a peer so that the link is encrypted: the peer proves that
// it holds the Pairing Token we were given, bound to the key it shows in
// the TLS handshake, before any secret is sent; that key is then pinned
// (peerKeySha256) and the token is checked over the pinned link.

#include <string>

#include "base/result.h"

enum class PairingOutcome {
  kPinned,        // proof passed, token accepted over the pinned link
  kPlain,         // only plain HTTP, accepted because the caller allowed it
  kUnreachable,   // no answer at all
  kPlainOnly,     // answers, but only plain HTTP (and plain was not allowed)
  kProofFailed,   // TLS answers, but not with a proof for this token and key
  kTokenRefused,  // the peer answered 401 to the token
};

struct PairingResult {
  PairingOutcome outcome = PairingOutcome::kUnreachable;
  std::string pin;       // kPinned: the key pin to store
  std::string mac_name;  // kPinned, kPlain: the peer's name
  std::string message;   // one line for the user
};

// Reaches host (port 19460 unless it names one), learns and proves its key,
// and checks the token. Sends the token only over the pinned link (or, with
// allow_plain, over plain HTTP to a peer without TLS). Stores nothing.
// Blocks for at most about 4 seconds per request (three at most).
PairingResult bm_probe_peer(const std::string& host, const std::string& token, bool allow_plain);

// Stores peerHost, peerToken and peerKeySha256 under the state lock; an
// empty pin removes peerKeySha256. Nothing is written when the
// configuration cannot be read.
Status bm_store_pairing(const std::string& host, const std::string& token, const std::string& pin);

// Stores host as peerHost (a peer chosen from those found on the network),
// keeping the token; a host other than the stored one drops the pin.
Status bm_store_peer_host(const std::string& host);

// Removes peerHost, peerToken and peerKeySha256: whether any was set.
Result<bool> bm_remove_pairing();
