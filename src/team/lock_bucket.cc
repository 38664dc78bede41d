#include "team/lock_bucket.h"

#include "base/text.h"
#include "platform/openssl_api.h"

std::string bm_team_lock_file_key(const TeamKey& key) {
  const OpenSslApi* ssl = bm_openssl();
  if (ssl == nullptr) return "";
  const std::string text = key.repo + "\n" + key.path;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ssl->SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return bm_hex(digest, 16);
}

std::string bm_team_lock_generation_key(const std::string& file, uint64_t generation) {
  return file + "." + std::to_string(generation);
}

std::optional<TeamLockGeneration> bm_team_lock_generation_of(const std::string& key) {
  size_t dot = key.find('.');
  if (dot == 0 || dot == std::string::npos || dot + 1 == key.size() || dot + 21 < key.size()) {
    return std::nullopt;
  }
  uint64_t generation = 0;
  for (size_t i = dot + 1; i < key.size(); ++i) {
    char c = key[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t next = generation * 10 + static_cast<uint64_t>(c - '0');
    if (next < generation) return std::nullopt;
    generation = next;
  }
  if (generation == 0) return std::nullopt;
  return TeamLockGeneration{key.substr(0, dot), generation};
}

std::optional<Json> bm_team_lock_value(const std::string& value) {
  std::optional<Json> record = bm_parse_json_container(value);
  if (!record || !record->is_object()) return std::nullopt;
  return record;
}

Json bm_team_lock_released(const Json& record) {
  Json out = record;
  out["expires_at"] = 0;
  out["released"] = true;
  return out;
}
