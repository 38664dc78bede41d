#include "blackboard/peer_client.h"

// The peer client: one synchronous libcurl request per call. libcurl gives
// the hard limits directly (3.5 s to connect, 4 s for the whole transfer),
// so no request outlives the call and nothing is shared between calls.

#include <memory>

#include "blackboard/curl_api.h"
#include "store/log.h"

namespace {

constexpr long kConnectTimeoutMs = 3500;
constexpr long kTotalTimeoutMs = 4000;
constexpr size_t kMaxBodyBytes = 16 << 20;  // a peer answer is a few hundred KiB at most

struct UrlDeleter {
  void operator()(CURLU* u) const { bm_curl_api()->url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { bm_curl_api()->easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { bm_curl_api()->slist_free_all(l); }
};

// Parses a URL text; nullptr when libcurl refuses it (or is missing).
std::unique_ptr<CURLU, UrlDeleter> parse_url(const CurlApi& api, const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(api.url());
  if (!url || api.url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return url;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  if (body->size() + n > kMaxBodyBytes) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

}  // namespace

std::optional<std::string> bm_peer_request_url(const std::string& host, const std::string& path) {
  const CurlApi* api = bm_curl_api();
  if (api == nullptr) return std::nullopt;
  std::string base = host.rfind("http", 0) == 0 ? host : "http://" + host;
  bool ends_with_default_port = base.size() >= 6 && base.compare(base.size() - 6, 6, ":19460") == 0;
  if (!ends_with_default_port) {
    auto url = parse_url(*api, base);
    char* port = nullptr;
    if (!url || api->url_get(url.get(), CURLUPART_PORT, &port, 0) != CURLUE_OK) {
      base += ":19460";
    }
    api->free(port);
  }
  std::string full = base + path;
  if (!parse_url(*api, full)) return std::nullopt;
  return full;
}

std::optional<Json> bm_peer_http_json(const std::string& host, const std::string& token,
                                      const std::string& method, const std::string& path,
                                      const Json* body) {
  if (host.empty() || token.empty()) return std::nullopt;
  std::optional<std::string> url = bm_peer_request_url(host, path);
  if (!url) return std::nullopt;
  const CurlApi& api = *bm_curl_api();  // loaded by bm_peer_request_url

  std::unique_ptr<CURL, EasyDeleter> curl(api.easy_init());
  if (!curl) return std::nullopt;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&api, &headers](const std::string& line) {
    curl_slist* next = api.slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  add_header("Authorization: Bearer " + token);
  // No "Expect: 100-continue" round trip before a body.
  add_header("Expect:");
  std::string payload;
  if (body != nullptr) {
    payload = bm_json_compact(*body);
    add_header("Content-Type: application/json");
  }

  std::string response;
  CURL* c = curl.get();
  api.easy_setopt(c, CURLOPT_URL, url->c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_NOPROXY, "*");  // the peer is reached directly
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body != nullptr) {
    api.easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else if (method == "GET") {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &response);

  // Logged with the host and the method only: the path may name a file,
  // and neither token nor body ever goes into a log line.
  if (CURLcode code = api.easy_perform(c); code != CURLE_OK) {
    bm_log(LogLevel::warn, "peer {}: {} request failed (libcurl error {})", host, method,
           static_cast<int>(code));
    return std::nullopt;
  }
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 401) {
    bm_log(LogLevel::warn, "peer {}: the Pairing Token was refused", host);
    return std::nullopt;
  }
  if (status < 200 || status > 299 || response.empty()) {
    bm_log(LogLevel::warn, "peer {}: {} answered HTTP {}", host, method, status);
    return std::nullopt;
  }
  std::optional<Json> answer = bm_parse_json_container(response);
  if (!answer) bm_log(LogLevel::warn, "peer {}: the answer is not JSON", host);
  return answer;
}
