#include "team/lock_bucket.h"

#include "base/text.h"
#include "platform/openssl_api.h"

std::string bm_team_lock_bucket_key(const TeamKey& key) {
  const OpenSslApi* ssl = bm_openssl();
  if (ssl == nullptr) return "";
  const std::string text = key.repo + "\n" + key.path;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ssl->SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return bm_hex(digest, 16);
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
