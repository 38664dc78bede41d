#include "blackboard/peer_client.h"

// The peer client: one synchronous libcurl request per call. libcurl gives
// the hard limits directly (3.5 s to connect, 4 s for the whole transfer),
// so no request outlives the call and nothing is shared between calls.

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace {

constexpr long kConnectTimeoutMs = 3500;
constexpr long kTotalTimeoutMs = 4000;
constexpr size_t kMaxBodyBytes = 16 << 20;  // a peer answer is a few hundred KiB at most

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Parses a URL text; nullptr when libcurl refuses it.
std::unique_ptr<CURLU, UrlDeleter> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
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
  std::string base = host.rfind("http", 0) == 0 ? host : "http://" + host;
  bool ends_with_default_port =
      base.size() >= 6 && base.compare(base.size() - 6, 6, ":19460") == 0;
  if (!ends_with_default_port) {
    auto url = parse_url(base);
    char* port = nullptr;
    if (!url || curl_url_get(url.get(), CURLUPART_PORT, &port, 0) != CURLUE_OK) {
      base += ":19460";
    }
    curl_free(port);
  }
  std::string full = base + path;
  if (!parse_url(full)) return std::nullopt;
  return full;
}

std::optional<Json> bm_peer_http_json(const std::string& host, const std::string& token,
                                      const std::string& method, const std::string& path,
                                      const Json* body) {
  if (host.empty() || token.empty()) return std::nullopt;
  std::optional<std::string> url = bm_peer_request_url(host, path);
  if (!url) return std::nullopt;
  global_init_once();

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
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
  curl_easy_setopt(c, CURLOPT_URL, url->c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // the peer is reached directly
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);

  if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299 || response.empty()) return std::nullopt;
  return bm_parse_json_container(response);
}
