#include "http/auth.h"

#include <string>

#include "base/text.h"
#include "store/config.h"
#include "store/state_lock.h"

namespace {

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<bool> bm_http_authorized(const HttpRequest& request) {
  // The exemption does not depend on the configuration, so the state lock,
  // which every concurrent request would queue on, is not taken for it.
  if (request.is_loopback && bm_http_origin_allowed(request.origin, request.server_port)) {
    return true;
  }
  std::string configured;
  {
    StateLock lock;
    if (!lock.status()) return lock.status().error();
    Result<Json> config = bm_load_or_init_config_unlocked();
    if (!config) return std::move(config).error();
    configured = bm_json_string(*config, "pairingToken").value_or("");
  }
  return !configured.empty() && bm_constant_time_equal(request.token, configured);
}

bool bm_http_host_is_loopback(const std::optional<std::string>& host) {
  if (!host || host->empty()) return true;
  std::string value = bm_ascii_lower(*host);
  std::string_view name = value;
  std::string_view port;
  size_t colon = name[0] == '[' ? name.find("]:") : name.find(':');
  if (colon != std::string_view::npos) {
    if (name[0] == '[') ++colon;  // keep the closing bracket in the name
    port = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  if (!all_digits(port)) return false;
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool bm_http_origin_allowed(const std::optional<std::string>& origin, uint16_t port) {
  if (!origin) return true;
  std::string suffix = ":" + std::to_string(port);
  return *origin == "http://127.0.0.1" + suffix || *origin == "http://localhost" + suffix;
}

bool bm_constant_time_equal(std::string_view a, std::string_view b) {
  // Every byte of the longer string is visited whatever the contents, and
  // the result is accumulated without early exit.
  size_t n = a.size() > b.size() ? a.size() : b.size();
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}
