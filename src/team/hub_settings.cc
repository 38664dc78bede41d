#include "team/hub_settings.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/text.h"
#include "blackboard/team_cards.h"
#include "blackboard/team_locks.h"
#include "platform/file_io.h"
#include "store/data_dir.h"
#include "store/documents.h"
#include "store/state_lock.h"

namespace {

// FNV-1a over the name's bytes: the same on every machine and build.
uint64_t name_digest(const std::string& text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

struct UrlParts {
  std::string scheme, host;
  int port = 0;
};

std::optional<UrlParts> split_url(const std::string& url) {
  UrlParts parts;
  size_t colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  parts.scheme = url.substr(0, colon);
  if (parts.scheme != "nats" && parts.scheme != "tls") return std::nullopt;
  std::string rest = url.substr(colon + 3);
  if (rest.find_first_of("/@?# ") != std::string::npos) return std::nullopt;
  size_t port_at;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return std::nullopt;
    }
    parts.host = rest.substr(1, close - 1);
    port_at = close + 2;
  } else {
    size_t last = rest.rfind(':');
    if (last == std::string::npos) return std::nullopt;
    parts.host = rest.substr(0, last);
    port_at = last + 1;
  }
  std::string port = rest.substr(port_at);
  if (parts.host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  parts.port = std::stoi(port);
  if (parts.port < 1 || parts.port > 65535) return std::nullopt;
  return parts;
}

std::string text_of(const Json& object, const char* key) {
  return bm_json_string(object, key).value_or("");
}

}  // namespace

Result<std::vector<std::string>> bm_hub_parse_urls(const std::string& text) {
  std::vector<std::string> urls;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string url =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!split_url(url)) {
      return bm_error("'{}' is not nats://HOST:PORT or tls://HOST:PORT", url);
    }
    urls.push_back(url);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return urls;
}

bool bm_hub_url_is_loopback(const std::string& url) {
  std::optional<UrlParts> parts = split_url(url);
  if (!parts) return false;
  const std::string host = bm_ascii_lower(parts->host);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal numbers.
  if (host.compare(0, 4, "127.") != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::optional<std::string> bm_hub_plain_remote_url(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    if (url.compare(0, 7, "nats://") == 0 && !bm_hub_url_is_loopback(url)) return url;
  }
  return std::nullopt;
}

bool bm_hub_team_name_valid(const std::string& team) {
  if (team.empty() || team.size() > 64) return false;
  for (unsigned char c : team) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string bm_team_token(const std::string& team) {
  std::string token;
  for (char c : bm_ascii_lower(team)) {
    if (token.size() == 24) break;
    token += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
  }
  return fmt::format("{}-{:08x}", token, static_cast<uint32_t>(name_digest(team)));
}

std::string bm_team_stream(const std::string& team) {
  return "bm-cards-" + bm_team_token(team);
}

std::string bm_team_subject(const std::string& team, const std::string& machine) {
  return fmt::format("bm.{}.cards.{}", bm_team_token(team), machine);
}

std::string bm_team_subjects(const std::string& team) {
  return fmt::format("bm.{}.cards.*", bm_team_token(team));
}

std::string bm_team_machines_bucket(const std::string& team) {
  return "bm-machines-" + bm_team_token(team);
}

std::string bm_team_sessions_bucket(const std::string& team) {
  return "bm-sessions-" + bm_team_token(team);
}

std::string bm_team_locks_bucket(const std::string& team) {
  return "bm-locks-" + bm_team_token(team);
}

std::string bm_team_consumer(const std::string& machine) {
  return "bm-machine-" + machine;
}

Json bm_hub_settings_to_json(const HubSettings& s) {
  Json value{{"urls", s.urls}, {"team", s.team}, {"plain", s.plain}};
  if (!s.creds_file.empty()) value["creds_file"] = s.creds_file;
  if (!s.user.empty()) value["user"] = s.user;
  if (!s.password.empty()) value["password"] = s.password;
  if (!s.password_file.empty()) value["password_file"] = s.password_file;
  if (!s.ca_file.empty()) value["ca_file"] = s.ca_file;
  return value;
}

HubSettings bm_hub_settings_from_json(const Json& value) {
  HubSettings s;
  if (const Json* urls = bm_json_member(value, "urls"); urls != nullptr && urls->is_array()) {
    for (const Json& url : *urls) {
      if (url.is_string()) s.urls.push_back(url.get<std::string>());
    }
  }
  s.team = text_of(value, "team");
  if (s.team.empty()) s.team = "default";
  s.creds_file = text_of(value, "creds_file");
  s.user = text_of(value, "user");
  s.password = text_of(value, "password");
  s.password_file = text_of(value, "password_file");
  s.ca_file = text_of(value, "ca_file");
  const Json* plain = bm_json_member(value, "plain");
  s.plain = plain != nullptr && bm_json_bool_value(*plain);
  return s;
}

Result<std::optional<HubSettings>> bm_hub_settings_read() {
  StateLock lock;
  if (!lock.status()) return lock.status().error();
  if (!bm_hub_joined_unlocked()) return std::optional<HubSettings>();
  Result<Document> read = bm_read_json_file(kHubSettingsDocument, Json::object());
  if (!read) return std::move(read).error();
  HubSettings settings = bm_hub_settings_from_json(read->value);
  if (settings.urls.empty()) {
    return bm_error("{} names no hub; join again", kHubSettingsDocument);
  }
  return std::optional<HubSettings>(std::move(settings));
}

Status bm_hub_settings_write(const HubSettings& settings) {
  StateLock lock;
  if (!lock.status()) return lock.status().error();
  return bm_write_json_file(kHubSettingsDocument, bm_hub_settings_to_json(settings));
}

Result<bool> bm_hub_settings_remove() {
  StateLock lock;
  if (!lock.status()) return lock.status().error();
  bool had = bm_hub_joined_unlocked();
  for (const char* name : {kHubSettingsDocument, kHubOutboxDocument, kHubStateDocument,
                           kHubSessionsDocument, kTeamLocksDocument}) {
    Status removed = bm_remove_file(bm_data_path(name));
    if (!removed && removed.error().code != ENOENT) return std::move(removed).error();
  }
  return had;
}
