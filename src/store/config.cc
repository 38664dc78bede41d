#include "store/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "platform/machine.h"
#include "store/card_store.h"
#include "store/documents.h"
#include "store/state_lock.h"

std::string bm_new_pairing_token() {
  unsigned char bytes[12];
  bm_platform_random_bytes(bytes, sizeof bytes);
  return bm_hex(bytes, sizeof bytes, true);
}

namespace {

constexpr const char* kConfigDocument = "config.json";

// A token counts by its length in characters, not bytes.
bool valid_token(const std::optional<std::string>& token) {
  if (!token) return false;
  size_t n = 0;
  for (unsigned char c : *token) n += (c & 0xC0) != 0x80;
  return n > 15;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the string that starts at text[i] (its closing quote + 1),
// or npos when it is not closed.
size_t string_end(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at text[i]: past the bracket that
// closes a container or the quote that closes a string; for anything else
// (numbers, literals) the first byte that cannot be part of it. npos when
// a string or a container is not closed.
size_t value_end(std::string_view text, size_t i) {
  if (text[i] == '"') return string_end(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') {
        i = string_end(text, i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']' && text[i] != '"') {
    ++i;
  }
  return i;
}

// The top-level "key": value members that can be read back from the text
// of a configuration that does not parse. A member counts only when its
// key and value are whole JSON and the value is followed by a comma or the
// closing brace (a string or a container may also end the text; a number
// must be seen to end, since one cut short reads as a smaller one). Bytes
// that fit nowhere are passed over; of a repeated key the last counts.
Json salvage_members(std::string_view text) {
  Json members = Json::object();
  size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i >= text.size() || text[i] != '{') return members;
  ++i;
  auto skip_space = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  while (i < text.size()) {
    skip_space();
    if (i >= text.size() || text[i] == '}') break;
    if (text[i] != '"') {  // a stray byte or comma
      ++i;
      continue;
    }
    size_t key_end = string_end(text, i);
    if (key_end == std::string_view::npos) break;
    Json key = Json::parse(text.substr(i, key_end - i), nullptr, false);
    i = key_end;
    skip_space();
    if (!key.is_string() || i >= text.size() || text[i] != ':') continue;
    ++i;
    skip_space();
    if (i >= text.size()) break;
    size_t end = value_end(text, i);
    if (end == std::string_view::npos) break;
    std::string_view value_text = text.substr(i, end - i);
    bool delimited = text[i] == '"' || text[i] == '{' || text[i] == '[';
    i = end;
    skip_space();
    bool ended =
        i < text.size() ? text[i] == ',' || text[i] == '}' : delimited || (end < text.size());
    if (!ended || value_text.empty()) continue;
    Json value = delimited && text[end - 1] != '"'
                     ? bm_parse_json_container(value_text).value_or(Json(Json::value_t::discarded))
                     : Json::parse(value_text, nullptr, false);
    if (!value.is_discarded()) members[key.get<std::string>()] = std::move(value);
  }
  return members;
}

// The highest n of a card id "HO-n" in the bytes of handoffs.json, read as
// loosely as the configuration (the list may not parse either); 0 when
// there is none.
int64_t highest_card_number(std::string_view text) {
  constexpr std::string_view kId = "\"id\"";
  int64_t highest = 0;
  for (size_t at = text.find(kId); at != std::string_view::npos; at = text.find(kId, at + 1)) {
    size_t i = at + kId.size();
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (text.substr(i, 4) != "\"HO-") continue;
    size_t digits = i + 4, end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == digits || end >= text.size() || text[end] != '"') continue;
    highest = std::max(highest, bm_leading_int(text.substr(digits, end - digits)));
  }
  return highest;
}

std::string member_names(const Json& members) {
  std::string names;
  for (const auto& [key, value] : members.items()) names += (names.empty() ? "" : ", ") + key;
  return names;
}

// A configuration that does not parse: rebuilt from what can be read back
// from it when that includes a valid Pairing Token, otherwise refused and
// left as it is. A new token is never issued here.
Result<Json> salvage_config(const UnreadableRead& unreadable) {
  const std::string what = unreadable.describe(kConfigDocument);
  Json config = salvage_members(unreadable.text);
  if (!valid_token(bm_json_string(config, "pairingToken"))) {
    std::string kept =
        unreadable.kept ? fmt::format(" (a copy is kept as {})", *unreadable.kept) : "";
    return bm_error(
        "{}; no Pairing Token can be recovered from it, so it is left as it is{}. Mend the "
        "file, or delete it to start with a new Pairing Token and pair the peer again.",
        what, kept);
  }
  if (Status kept = unreadable.kept_aside(kConfigDocument); !kept) return std::move(kept).error();
  // Only a number (or a text starting with one) counts as the counter.
  if (const Json* seq = bm_json_member(config, "nextSeq");
      seq != nullptr && !seq->is_number() && !seq->is_string()) {
    config.erase("nextSeq");
  }
  if (!config.contains("nextSeq")) {
    // Numbering again from 1001 would replace this machine's cards.
    Result<DocumentBytes> cards = bm_read_document_bytes(kHandoffsDocument, 0);
    if (!cards) {
      Error error =
          bm_errno_error(cards.error().code,
                         "{}, and {}, from which the card counter would be recovered, cannot be "
                         "read either; nothing was written",
                         what, kHandoffsDocument);
      bm_log(LogLevel::error, "{}", error.message);
      return error;
    }
    int64_t highest = highest_card_number(cards->text());
    config["nextSeq"] = highest < 1001 ? 1001 : highest == INT64_MAX ? highest : highest + 1;
  }
  bm_log(LogLevel::error, "{}: {} recovered from it and written to a fresh {}", what,
         member_names(config), kConfigDocument);
  // A failed write is logged there; the recovered values serve all the same.
  (void)bm_write_json_file(kConfigDocument, config);
  return config;
}

}  // namespace

Result<Json> bm_load_or_init_config_unlocked() {
  Result<Document> read = bm_read_json_file(kConfigDocument, Json::object());
  if (!read) return std::move(read).error();
  if (read->unreadable) return salvage_config(*read->unreadable);
  Json& config = read->value;
  if (!config.is_object()) config = Json::object();
  bool changed = false;
  std::optional<std::string> token = bm_json_string(config, "pairingToken");
  if (!valid_token(token)) {
    config["pairingToken"] = bm_new_pairing_token();
    changed = true;
  }
  if (!config.contains("nextSeq")) {
    config["nextSeq"] = 1001;
    changed = true;
  }
  if (changed) (void)bm_write_json_file(kConfigDocument, config);  // a failure is logged there
  return std::move(config);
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

Result<PeerSettings> bm_load_peer_settings() {
  StateLock lock;
  if (!lock.status()) return lock.status().error();
  Result<Json> config = bm_load_or_init_config_unlocked();
  if (!config) return std::move(config).error();
  return bm_peer_settings(*config);
}

namespace {

// The name the last bm_local_mac_name() read, and when.
std::mutex g_name_mu;
std::string g_recent_name;                          // guarded by g_name_mu
std::chrono::steady_clock::time_point g_name_read;  // guarded by g_name_mu

}  // namespace

std::string bm_local_mac_name() {
  std::string name = bm_platform_machine_name();
  if (name.empty()) name = "Mac";
  std::lock_guard lock(g_name_mu);
  g_recent_name = name;
  g_name_read = std::chrono::steady_clock::now();
  return name;
}

std::optional<std::string> bm_recent_mac_name(std::chrono::milliseconds max_age) {
  std::lock_guard lock(g_name_mu);
  if (g_recent_name.empty() || std::chrono::steady_clock::now() - g_name_read > max_age) {
    return std::nullopt;
  }
  return g_recent_name;
}

bool bm_is_key_pin(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() != 44 || text[43] != '=') return false;
  for (size_t i = 0; i < 43; ++i) {
    if (kAlphabet.find(text[i]) == std::string_view::npos) return false;
  }
  // The last character carries the last 4 bits; its other 2 are 0.
  return kAlphabet.find(text[42]) % 4 == 0;
}
