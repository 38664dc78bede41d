#pragma once
// The configuration document, config.json: pairingToken, peerHost,
// peerToken, peerKeySha256, nextSeq, plus any keys other tools put there (kept unchanged).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/documents.h"
#include "store/json.h"

// The port of the HTTP API on every machine: the one this machine serves
// (unless BRINDLEMAR_HTTP_PORT moves it, http/ports.h) and the one a peer
// is reached at when its host names none.
inline constexpr uint16_t kDefaultHttpPort = 19460;

// Loads config.json (the caller holds the state lock). A document that is
// missing or not an object starts empty; a missing or short (15 characters
// or fewer) pairingToken gets a new 24-hex-digit token; a missing nextSeq
// becomes 1001. Writes the document back only when it changed; a failed
// write of that kind is logged and the loaded values are used all the
// same. A document that exists but cannot be read gives the error and is
// never written.
Result<Json> bm_load_or_init_config_unlocked();

// Where the paired peer is and which token to present to it.
struct PeerSettings {
  std::string host;   // empty: no peer paired
  std::string token;  // peerToken when the key exists, else our own pairingToken
  // peerKeySha256: the pinned key of the peer; empty when the key is
  // absent (paired over plain HTTP, as `pair --plain` stores it). A value
  // that is present but not a key pin (empty, not text, cut short, not
  // base64) never means "no pin": pin then holds a text no key matches, so
  // a request refuses it, and pin_error says why and how to pair again.
  std::string pin;
  std::string pin_error;
};
PeerSettings bm_peer_settings(const Json& config);

// Takes the state lock, loads the configuration and returns the peer
// settings (or the error); the lock is released before returning.
Result<PeerSettings> bm_load_peer_settings();

// This machine's user-visible name, "Mac" when the platform gives none.
std::string bm_local_mac_name();

// The name the last bm_local_mac_name() of this process read, when that
// was at most max_age ago; nullopt otherwise. Reads no file, for answers
// made where files must not be read.
std::optional<std::string> bm_recent_mac_name(std::chrono::milliseconds max_age);

// A fresh Pairing Token: 12 random bytes as 24 upper-case hex digits.
std::string bm_new_pairing_token();

// Whether text is a pin as stored in config.json: the canonical base64 of
// exactly 32 bytes (43 characters and one "="). Needs no OpenSSL.
bool bm_is_key_pin(std::string_view text);
