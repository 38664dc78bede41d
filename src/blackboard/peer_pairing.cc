#include "blackboard/peer_pairing.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"
#include "blackboard/identity.h"
#include "blackboard/peer_client.h"
#include "platform/machine.h"
#include "store/config.h"
#include "store/documents.h"
#include "store/state_lock.h"

namespace {

std::string new_nonce() {
  unsigned char bytes[32];
  bm_platform_random_bytes(bytes, sizeof bytes);
  return bm_hex(bytes, sizeof bytes);
}

std::string answer_text(const PeerExchange& exchange, const char* key) {
  std::optional<Json> json = bm_parse_json_container(exchange.body);
  return json ? bm_json_string(*json, key).value_or("") : "";
}

PairingResult fail(PairingOutcome outcome, std::string message) {
  PairingResult result;
  result.outcome = outcome;
  result.message = std::move(message);
  return result;
}

// Why a ping with the token did not succeed; nullopt when it was accepted.
std::optional<PairingResult> ping_refused(const PeerExchange& ping, const std::string& host) {
  if (!ping.transferred) return fail(PairingOutcome::kUnreachable, "cannot reach " + host);
  if (ping.status == 401) {
    return fail(PairingOutcome::kTokenRefused, host + " refused the Pairing Token");
  }
  if (ping.status != 200) {
    return fail(PairingOutcome::kUnreachable,
                fmt::format("{} answered HTTP {} to a ping", host, ping.status));
  }
  return std::nullopt;
}

// The peer did not answer over TLS: tell a peer that speaks only plain
// HTTP from one that does not answer, and pair it plainly when allowed.
PairingResult without_tls(const std::string& host, const std::string& token, bool allow_plain) {
  PeerExchange probe = bm_peer_exchange(host, "", "GET", "/api/ping", nullptr, {});
  if (!probe.transferred) {
    return fail(
        PairingOutcome::kUnreachable,
        fmt::format("cannot reach {} (is brindlemar running there, and the port open?)", host));
  }
  if (!allow_plain) {
    return fail(PairingOutcome::kPlainOnly,
                fmt::format("{} answers only plain HTTP, so its key cannot be pinned; nothing "
                            "changed (pair with --plain to accept an unencrypted link)",
                            host));
  }
  PeerExchange ping = bm_peer_exchange(host, token, "GET", "/api/ping", nullptr, {});
  if (std::optional<PairingResult> refused = ping_refused(ping, host)) return *refused;
  PairingResult result;
  result.outcome = PairingOutcome::kPlain;
  result.mac_name = answer_text(ping, "mac_name");
  result.message =
      fmt::format("paired with {} ({}); the link is NOT encrypted", result.mac_name, host);
  return result;
}

}  // namespace

PairingResult bm_probe_peer(const std::string& host, const std::string& token, bool allow_plain) {
  if (host.empty() || token.empty()) {
    return fail(PairingOutcome::kUnreachable, "a host and a Pairing Token are needed");
  }
  if (!bm_peer_request_url(host, "/api/ping", true)) {
    return fail(PairingOutcome::kUnreachable, "not a valid host: " + host);
  }
  // 1. The proof, over TLS, with no secret sent: the peer's answer must be
  //    the HMAC of our nonce and of the key this connection showed.
  std::string nonce = new_nonce();
  PeerRequestOptions learn;
  learn.tls = true;
  learn.capture_certificate = true;
  PeerExchange proof =
      bm_peer_exchange(host, "", "GET", "/api/pair-proof?nonce=" + nonce, nullptr, learn);
  if (!proof.transferred) return without_tls(host, token, allow_plain);
  std::optional<KeyDigest> seen = bm_certificate_key_digest(proof.certificate_pem);
  std::optional<std::string> expected = seen ? bm_pairing_proof(token, nonce, *seen) : std::nullopt;
  if (proof.status != 200 || !expected || !bm_same_secret(answer_text(proof, "proof"), *expected)) {
    return fail(PairingOutcome::kProofFailed,
                fmt::format("{} did not prove that it holds this Pairing Token: the token is "
                            "wrong, or another machine is answering in its place; the token was "
                            "not sent and nothing changed",
                            host));
  }
  std::string pin = bm_base64(seen->data(), seen->size());

  // 2. The token, over a link pinned to that key.
  PeerRequestOptions pinned;
  pinned.tls = true;
  pinned.pin = pin;
  PeerExchange ping = bm_peer_exchange(host, token, "GET", "/api/ping", nullptr, pinned);
  if (ping.key_mismatch) {
    return fail(
        PairingOutcome::kProofFailed,
        fmt::format("{} showed another key on the second connection; nothing changed", host));
  }
  if (std::optional<PairingResult> refused = ping_refused(ping, host)) return *refused;
  PairingResult result;
  result.outcome = PairingOutcome::kPinned;
  result.pin = pin;
  result.mac_name = answer_text(ping, "mac_name");
  result.message = fmt::format("paired with {} ({}); the link is encrypted (TLS 1.3, key pinned)",
                               result.mac_name, host);
  return result;
}

Status bm_store_pairing(const std::string& host, const std::string& token, const std::string& pin) {
  StateLock lock;
  if (!lock.status()) return lock.status();
  Result<Json> read = bm_load_or_init_config_unlocked();
  if (!read) return std::move(read).error();
  Json& config = *read;
  config["peerHost"] = host;
  config["peerToken"] = token;
  if (pin.empty()) {
    config.erase("peerKeySha256");
  } else {
    config["peerKeySha256"] = pin;
  }
  return bm_write_json_file("config.json", config);
}

Status bm_store_peer_host(const std::string& host) {
  StateLock lock;
  if (!lock.status()) return lock.status();
  Result<Json> read = bm_load_or_init_config_unlocked();
  if (!read) return std::move(read).error();
  Json& config = *read;
  if (bm_json_string(config, "peerHost").value_or("") != host) config.erase("peerKeySha256");
  config["peerHost"] = host;
  return bm_write_json_file("config.json", config);
}

Result<bool> bm_remove_pairing() {
  StateLock lock;
  if (!lock.status()) return lock.status().error();
  Result<Json> read = bm_load_or_init_config_unlocked();
  if (!read) return std::move(read).error();
  bool had = false;
  for (const char* key : {"peerHost", "peerToken", "peerKeySha256"}) {
    had = read->erase(key) > 0 || had;
  }
  if (!had) return false;
  Status written = bm_write_json_file("config.json", *read);
  if (!written) return std::move(written).error();
  return true;
}
