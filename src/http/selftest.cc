#include "http/selftest.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "blackboard/peer_client.h"
#include "blackboard/redact.h"
#include "http/listener.h"
#include "http/ports.h"
#include "platform/process.h"
#include "store/config.h"
#include "store/state_lock.h"

namespace {

// Shaped like a live secret key so that redaction must catch it; put
// together at run time so the source holds no key-shaped text.
std::string fake_live_key() {
  return std::string("sk_") + "live_" + "BRINDLEMARSELFTEST1";
}

bool ok_is_true(const std::optional<Json>& answer) {
  const Json* ok = answer ? bm_json_member(*answer, "ok") : nullptr;
  return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

int bm_http_loopback_selftest() {
  bm_platform_ignore_sigpipe();
  std::string token;
  {
    StateLock lock;
    if (lock.status()) {
      Result<Json> config = bm_load_or_init_config_unlocked();
      if (config) token = bm_json_string(*config, "pairingToken").value_or("");  // else ""
    }
  }

  const uint16_t port = bm_selftest_port();
  // Bound before the first request, and to the loopback interface only:
  // the check has no business on the network.
  HttpServer server;
  if (!server.start(port, true)) {
    std::fprintf(stderr, "BRINDLEMAR_HTTP_SELFTEST_FAIL\n");
    return 2;
  }

  std::string host = fmt::format("127.0.0.1:{}", port);
  Json posting = {{"title", "HTTP Loopback Test"},
                  {"from_agent", "claude-code"},
                  {"to_agent", "gemini"},
                  {"summary", "Testing " + fake_live_key() + " secret scrub"}};
  std::optional<Json> ping = bm_peer_http_json(host, token, "GET", "/api/ping", nullptr);
  std::optional<Json> post = bm_peer_http_json(host, token, "POST", "/api/handoffs", &posting);
  std::optional<Json> list = bm_peer_http_json(host, token, "GET", "/api/handoffs", nullptr);

  server.stop();
  // Connections close just after their answer; let them finish, then end
  // the engine before the process exits.
  bm_http_wait_for_connections(std::chrono::seconds(1));
  bm_http_shutdown();

  std::string summary;
  if (post) {
    if (const Json* card = bm_json_member(*post, "handoff")) {
      summary = bm_json_string(*card, "summary").value_or("");
    }
  }
  bool scrubbed = summary.find(kRedactedMarker) != std::string::npos &&
                  summary.find("sk_live_") == std::string::npos;
  const Json* cards = list ? bm_json_member(*list, "handoffs") : nullptr;
  bool listed = cards != nullptr && cards->is_array() && !cards->empty();

  if (ok_is_true(ping) && ok_is_true(post) && scrubbed && listed) {
    std::printf("BRINDLEMAR_HTTP_SELFTEST_OK scrubbed=%d cards=%lu\n", 1,
                static_cast<unsigned long>(cards->size()));
    return 0;
  }
  std::fprintf(stderr, "BRINDLEMAR_HTTP_SELFTEST_FAIL\n");
  return 2;
}
