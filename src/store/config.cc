#include "store/config.h"

#include <fmt/format.h>

#include "platform/machine.h"
#include "store/documents.h"
#include "store/identity.h"
#include "store/state_lock.h"
#include "store/text.h"

std::string bm_new_pairing_token() {
  unsigned char bytes[12];
  bm_platform_random_bytes(bytes, sizeof bytes);
  return bm_hex(bytes, sizeof bytes, true);
}

DocumentRead bm_load_or_init_config_unlocked() {
  DocumentRead read = bm_read_json_file("config.json", Json::object());
  if (!read.ok()) return read;
  Json& config = read.value;
  if (!config.is_object()) config = Json::object();
  bool changed = false;
  // A token counts by its length in characters, not bytes.
  auto char_count = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  std::optional<std::string> token = bm_json_string(config, "pairingToken");
  if (!token || char_count(*token) <= 15) {
    config["pairingToken"] = bm_new_pairing_token();
    changed = true;
  }
  if (!config.contains("nextSeq")) {
    config["nextSeq"] = 1001;
    changed = true;
  }
  if (changed) bm_write_json_file("config.json", config);  // a failure is logged there
  return read;
}

PeerSettings bm_peer_settings(const Json& config) {
  PeerSettings peer;
  peer.host = bm_json_string(config, "peerHost").value_or("");
  if (bm_json_member(config, "peerToken") != nullptr) {
    peer.token = bm_json_string(config, "peerToken").value_or("");
  } else {
    peer.token = bm_json_string(config, "pairingToken").value_or("");
  }
  if (const Json* pin = bm_json_member(config, "peerKeySha256"); pin != nullptr) {
    std::string text = pin->is_string() ? pin->get<std::string>() : std::string();
    if (bm_is_key_pin(text)) {
      peer.pin = std::move(text);
    } else {
      // Not empty, so that no request takes it for "no pin".
      peer.pin = text.empty() ? std::string(1, '?') : std::move(text);
      std::string host = peer.host.empty() ? "HOST" : peer.host;
      peer.pin_error = fmt::format(
          "peerKeySha256 in config.json is not a key pin, so the peer is not contacted; pair "
          "again with 'brindlemar pair {} TOKEN' (or add --plain to choose an unencrypted "
          "link)",
          host);
    }
  }
  return peer;
}

PeerSettings bm_load_peer_settings() {
  StateLock lock;
  if (!lock.error().empty()) return PeerSettings{{}, {}, lock.error(), {}, {}};
  DocumentRead config = bm_load_or_init_config_unlocked();
  if (!config.ok()) return PeerSettings{{}, {}, config.error, {}, {}};
  return bm_peer_settings(config.value);
}

std::string bm_local_mac_name() {
  std::string name = bm_platform_machine_name();
  return name.empty() ? "Mac" : name;
}
