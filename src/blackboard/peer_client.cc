#include "blackboard/peer_client.h"

// The peer client: one synchronous libcurl request per call. libcurl gives
// the hard limits directly (3.5 s to connect, 4 s for the whole transfer),
// so no request outlives the call.
//
// Requests to a pinned peer keep their TLS connection for the next request
// of the process: the easy handle, which holds libcurl's connection cache,
// goes back to a small pool after the call. The pool serves one peer (host,
// port and pin) at a time; when the peer or its pin changes, the handles and
// connections of the old one are closed, so a connection is only reused
// under the pin it was checked against when it was made. libcurl does not
// reuse a kept connection the peer has closed, and makes a request again
// on a new connection when the peer closes a kept one as the request goes
// out (both tested with a restarted peer and a dropping relay).

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "blackboard/identity.h"
#include "platform/curl_api.h"
#include "platform/net_probe.h"

namespace {

constexpr long kConnectTimeoutMs = 3500;
constexpr long kTotalTimeoutMs = 4000;
constexpr size_t kMaxBodyBytes = 16 << 20;  // a peer answer is a few hundred KiB at most
// A kept connection idle longer than this is not reused: the peer closes
// idle connections after 4 seconds, and reusing one it is closing would
// cost a retry.
constexpr long kMaxIdleSeconds = 3;
// Idle handles (each with its connection) kept for concurrent requests.
constexpr size_t kMaxIdleHandles = 4;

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

// TLS sessions of pinned peer requests, shared by every request of the
// process, so that a long-lived process (an MCP server mirroring cards, the
// HTTP server) resumes them instead of a full handshake each time. Only
// pinned requests use it: the pin is checked on a resumed connection too
// (against the key its session was made with), and the pairing proof,
// which must see the certificate of its own handshake, never resumes.
// libcurl calls the lock functions from any thread that makes a request.
std::mutex g_share_locks[CURL_LOCK_DATA_LAST];

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void*) {
  g_share_locks[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void*) {
  g_share_locks[data].unlock();
}

// The process's session cache, or nullptr when libcurl cannot make one
// (requests then make a full handshake each, as before).
CURLSH* tls_session_share(const CurlApi& api) {
  static CURLSH* share = [&api]() -> CURLSH* {
    CURLSH* made = api.share_init();  // lives as long as the process
    if (made == nullptr) return nullptr;
    curl_lock_function lock = lock_share;
    curl_unlock_function unlock = unlock_share;
    if (api.share_setopt(made, CURLSHOPT_LOCKFUNC, lock) != CURLSHE_OK ||
        api.share_setopt(made, CURLSHOPT_UNLOCKFUNC, unlock) != CURLSHE_OK ||
        api.share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      bm_log(LogLevel::warn, "peer requests cannot share TLS sessions; each makes a handshake");
      return nullptr;
    }
    return made;
  }();
  return share;
}

// Connections are kept between requests now, so helper programs started
// meanwhile (second opinions) must not inherit their sockets.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  Result<UniqueFd> fd =
      bm_platform_socket_cloexec(address->family, address->socktype, address->protocol);
  if (!fd) return CURL_SOCKET_BAD;  // curl reports the failed connection
  return fd->release();
}

// Idle easy handles of pinned requests to one peer, each with the
// connection it keeps. A request takes one (or makes one) and gives it back
// afterwards, so concurrent requests never wait for each other.
struct HandlePool {
  std::mutex mu;
  std::string key;  // scheme, host, port and pin of the handles below
  std::vector<CURL*> idle;
};

HandlePool& handle_pool() {
  static auto* pool = new HandlePool;  // lives as long as the process
  return *pool;
}

// What a kept connection must match to be reused; empty when the URL
// cannot be taken apart (the request then gets a handle of its own).
std::string connection_key(const CurlApi& api, const std::string& url, const std::string& pin) {
  auto parsed = parse_url(api, url);
  if (!parsed) return {};
  std::string key;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (api.url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
    key.append(text).push_back('\n');
    api.free(text);
  }
  return key + pin;
}

std::unique_ptr<CURL, EasyDeleter> take_handle(const CurlApi& api, const std::string& key) {
  CURL* taken = nullptr;
  std::vector<CURL*> stale;
  {
    HandlePool& pool = handle_pool();
    std::lock_guard lock(pool.mu);
    if (pool.key != key) {
      stale.swap(pool.idle);
      pool.key = key;
    } else if (!pool.idle.empty()) {
      taken = pool.idle.back();
      pool.idle.pop_back();
    }
  }
  for (CURL* old : stale) api.easy_cleanup(old);  // closes their connections
  if (taken == nullptr) return std::unique_ptr<CURL, EasyDeleter>(api.easy_init());
  api.easy_reset(taken);  // options only; the connection stays
  return std::unique_ptr<CURL, EasyDeleter>(taken);
}

void give_back_handle(const std::string& key, std::unique_ptr<CURL, EasyDeleter> handle) {
  HandlePool& pool = handle_pool();
  std::lock_guard lock(pool.mu);
  if (pool.key != key || pool.idle.size() >= kMaxIdleHandles) return;  // closed on return
  pool.idle.push_back(handle.release());
}

}  // namespace

std::optional<std::string> bm_peer_request_url(const std::string& host, const std::string& path,
                                               bool tls) {
  const CurlApi* api = bm_curl_api();
  if (api == nullptr) return std::nullopt;
  std::string base;
  if (tls) {
    std::string bare = host;
    for (const char* scheme : {"http://", "https://"}) {
      if (bare.rfind(scheme, 0) == 0) bare.erase(0, std::string_view(scheme).size());
    }
    base = "https://" + bare;
  } else {
    base = host.rfind("http", 0) == 0 ? host : "http://" + host;
  }
  const std::string default_port = fmt::format(":{}", kDefaultHttpPort);
  bool ends_with_default_port =
      base.size() >= default_port.size() &&
      base.compare(base.size() - default_port.size(), default_port.size(), default_port) == 0;
  if (!ends_with_default_port) {
    auto url = parse_url(*api, base);
    char* port = nullptr;
    if (!url || api->url_get(url.get(), CURLUPART_PORT, &port, 0) != CURLUE_OK) {
      base += default_port;
    }
    api->free(port);
  }
  std::string full = base + path;
  if (!parse_url(*api, full)) return std::nullopt;
  return full;
}

namespace {

// Sets up handle c for the request and performs it.
CURLcode perform(const CurlApi& api, CURL* c, const std::string& url, curl_slist* headers,
                 const std::string& method, const Json* body, const std::string& payload,
                 const PeerRequestOptions& options, bool pooled, PeerExchange& result) {
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.tls ? "https" : "http,https");
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_NOPROXY, "*");  // the peer is reached directly
  curl_opensocket_callback opener = open_socket;
  api.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, opener);
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  std::string pinned = "sha256//" + options.pin;
  if (options.tls) {
    // The peer's certificate is self-signed: its key is what identifies it,
    // checked against the pin (or, while pairing, against the proof).
    api.easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    // No certificate authority is consulted, so none is loaded: reading
    // the system bundle would cost milliseconds on every connection.
    api.easy_setopt(c, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    api.easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    if (!options.pin.empty()) {
      api.easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pinned.c_str());
      if (!options.capture_certificate) {
        if (CURLSH* share = tls_session_share(api)) api.easy_setopt(c, CURLOPT_SHARE, share);
      }
    }
    if (options.capture_certificate) api.easy_setopt(c, CURLOPT_CERTINFO, 1L);
  }
  if (pooled) api.easy_setopt(c, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  if (body != nullptr) {
    api.easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else if (method == "GET") {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &result.body);
  return api.easy_perform(c);
}

}  // namespace

PeerExchange bm_peer_exchange(const std::string& host, const std::string& token,
                              const std::string& method, const std::string& path, const Json* body,
                              const PeerRequestOptions& options) {
  PeerExchange result;
  std::optional<std::string> url = bm_peer_request_url(host, path, options.tls);
  if (!url) return result;
  const CurlApi& api = *bm_curl_api();  // loaded by bm_peer_request_url

  // Only pinned requests keep their connection: the pairing proof must see
  // the certificate of a handshake of its own, and plain peers are served
  // one request per connection.
  std::string key;
  if (options.tls && !options.pin.empty() && !options.capture_certificate) {
    key = connection_key(api, *url, options.pin);
  }
  bool pooled = !key.empty();
  std::unique_ptr<CURL, EasyDeleter> curl =
      pooled ? take_handle(api, key) : std::unique_ptr<CURL, EasyDeleter>(api.easy_init());
  if (!curl) return result;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&api, &headers](const std::string& line) {
    curl_slist* next = api.slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  if (!token.empty()) add_header("Authorization: Bearer " + token);
  // No "Expect: 100-continue" round trip before a body.
  add_header("Expect:");
  if (pooled) add_header("Connection: keep-alive");
  std::string payload;
  if (body != nullptr) {
    payload = bm_json_compact(*body);
    add_header("Content-Type: application/json");
  }

  CURLcode code =
      perform(api, curl.get(), *url, headers.get(), method, body, payload, options, pooled, result);
  result.key_mismatch = code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
  result.curl_code = static_cast<int>(code);
  if (options.capture_certificate) {
    curl_certinfo* info = nullptr;
    if (api.easy_getinfo(curl.get(), CURLINFO_CERTINFO, &info) == CURLE_OK && info != nullptr &&
        info->num_of_certs > 0) {
      for (curl_slist* field = info->certinfo[0]; field != nullptr; field = field->next) {
        std::string_view text = field->data;
        if (text.rfind("Cert:", 0) == 0) result.certificate_pem = text.substr(5);
      }
    }
  }
  if (code != CURLE_OK) return result;  // the handle and its connection go
  result.transferred = true;
  api.easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
  if (pooled) give_back_handle(key, std::move(curl));
  return result;
}

std::optional<Json> bm_peer_http_json(const std::string& host, const std::string& token,
                                      const std::string& method, const std::string& path,
                                      const Json* body, const std::string& pin) {
  if (host.empty() || token.empty()) return std::nullopt;
  PeerRequestOptions options;
  if (!pin.empty()) {
    if (!bm_is_key_pin(pin)) {
      bm_log(LogLevel::warn,
             "peerKeySha256 in config.json is not a key pin; the peer stays unreachable until "
             "paired again");
      return std::nullopt;
    }
    options.tls = true;
    options.pin = pin;
  }
  PeerExchange exchange = bm_peer_exchange(host, token, method, path, body, options);
  if (exchange.key_mismatch) {
    bm_log(LogLevel::warn,
           "the peer at {} no longer holds the pinned key; nothing was sent (pair again if its "
           "key was replaced)",
           host);
  }
  if (!exchange.transferred || exchange.status < 200 || exchange.status > 299 ||
      exchange.body.empty()) {
    return std::nullopt;
  }
  return bm_parse_json_container(exchange.body);
}

std::optional<Json> bm_peer_request(const PeerSettings& peer, const std::string& method,
                                    const std::string& path, const Json* body) {
  if (!peer.pin_error.empty()) {
    bm_log(LogLevel::warn, "{}", peer.pin_error);
    return std::nullopt;
  }
  return bm_peer_http_json(peer.host, peer.token, method, path, body, peer.pin);
}
