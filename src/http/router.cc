#include "http/router.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/version.h"
#include "blackboard/context.h"
#include "blackboard/handoffs.h"
#include "blackboard/identity.h"
#include "blackboard/listing.h"
#include "http/auth.h"
#include "http/dashboard.h"
#include "http/response.h"
#include "http/tls.h"
#include "http/url.h"
#include "store/card_store.h"
#include "store/config.h"
#include "store/data_dir.h"
#include "store/doc_version.h"
#include "store/state_lock.h"

namespace {

constexpr const char* kDashboardRefusal =
    "Local dashboard is restricted to localhost; use authenticated /api/* endpoints with your "
    "Pairing Token.";

// The posting object of a request body: anything but a JSON object counts
// as an empty object, so the card gets its defaults.
Json posting_from(const std::string& body) {
  std::optional<Json> parsed = bm_parse_json_container(body);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

// The answer of GET /api/handoffs, kept while handoffs.json stays as it
// was. Building it parses the whole document under the state lock, which
// every request would otherwise queue on, and peers and the dashboard ask
// for it far more often than cards arrive. Every write replaces the file,
// so its identity (inode, size, times) changes with its contents; a file
// changed within the last second is never kept, because file times are
// coarser than writes can be.
class HandoffsAnswer {
 public:
  struct Body {
    std::shared_ptr<const std::string> text;
    bool listed;  // false: the error of a document that could not be read
  };
  Body get() {
    std::string path = bm_data_path(kHandoffsDocument);
    Result<DocVersion> version = bm_doc_version(path);
    Key key{path, version.value_or(DocVersion{})};
    bool settled = version && bm_doc_version_settled(*version, bm_unix_now());
    {
      std::lock_guard lock(mu_);
      if (settled && body_ && key == key_) return {body_, true};
    }
    Result<Json> list = bm_op_list_handoffs(30, std::nullopt, false);
    if (!list) {
      // Not kept: the next request tries the document again.
      return {std::make_shared<const std::string>(
                  bm_json_compact(Json{{"ok", false}, {"error", list.message()}})),
              false};
    }
    auto body = std::make_shared<const std::string>(
        bm_json_compact(Json{{"ok", true}, {"handoffs", std::move(*list)}}));
    std::lock_guard lock(mu_);
    if (settled) {
      key_ = key;
      body_ = body;
    } else {
      body_.reset();
    }
    return {body, true};
  }

 private:
  struct Key {
    std::string path;
    DocVersion file;
    bool operator==(const Key&) const = default;
  };
  std::mutex mu_;
  Key key_;
  std::shared_ptr<const std::string> body_;
};

HandoffsAnswer& handoffs_answer() {
  static HandoffsAnswer* answer = new HandoffsAnswer;  // shared by the pool's threads
  return *answer;
}

// The answer to a failed operation: {"ok": false, "error"}.
Json failure(const Error& error) {
  return Json{{"ok", false}, {"error", error.message}};
}

Json post_answer(Result<PostedHandoff> posted) {
  return posted ? bm_posted_handoff_answer(std::move(*posted)) : failure(posted.error());
}

Json context_snapshot(const QueryItems& query) {
  std::string kind = bm_http_query_value(query, "kind").value_or("clipboard");
  std::string path = bm_http_query_value(query, "path").value_or("");
  std::optional<std::string> lines = bm_http_query_value(query, "lines");
  Result<Json> answer = bm_local_context_snapshot(kind, path, lines ? bm_leading_int(*lines) : 80);
  return answer ? std::move(*answer) : failure(answer.error());
}

// The pairing proof for a client's nonce (16 to 64 bytes as hex): asks
// for no token and gives none away (see bm_pairing_proof).
HttpResponse pairing_proof(const HttpRequest& request) {
  std::string nonce = bm_http_query_value(request.query_items, "nonce").value_or("");
  bool hex = nonce.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex || nonce.size() < 32 || nonce.size() > 128) {
    return bm_http_json(400, Json{{"ok", false}, {"error", "nonce must be 32 to 128 hex digits"}});
  }
  std::string token;
  {
    StateLock lock;
    Result<Json> config =
        lock.status() ? bm_load_or_init_config_unlocked() : Result<Json>(lock.status().error());
    if (!config) return bm_http_json(200, failure(config.error()));
    token = bm_json_string(*config, "pairingToken").value_or("");
  }
  std::shared_ptr<const MachineIdentity> identity = bm_tls_server_identity();
  std::optional<std::string> proof =
      identity && !token.empty() ? bm_pairing_proof(token, nonce, identity->digest) : std::nullopt;
  if (!proof) return bm_http_json(404, Json{{"ok", false}, {"error", "Not found"}});
  return bm_http_json(200, Json{{"ok", true}, {"proof", *proof}});
}

// The routes behind the Pairing Token check, for a request that passed it.
HttpResponse authorized_route(const HttpRequest& request) {
  const std::string& method = request.method;
  const std::string& path = request.url_path;
  if (method == "GET" && path == "/api/ping") {
    return bm_http_json(
        200,
        Json{{"ok", true}, {"mac_name", bm_local_mac_name()}, {"version", kBrindlemarVersion}});
  }
  if (method == "GET" && path == "/api/handoffs") {
    HandoffsAnswer::Body body = handoffs_answer().get();
    HttpResponse response =
        bm_http_response(200, "OK", "application/json; charset=utf-8", std::move(body.text));
    response.keepable = body.listed;
    return response;
  }
  if (method == "POST" && path == "/api/handoffs") {
    return bm_http_json(200, post_answer(bm_op_store_peer_handoff(posting_from(request.body))));
  }
  if (method == "GET" && path == "/api/context") {
    return bm_http_json(200, context_snapshot(request.query_items));
  }
  return bm_http_json(404, Json{{"ok", false}, {"error", "Not found"}});
}

}  // namespace

std::optional<HttpResponse> bm_http_route_from_memory(const HttpRequest& request) {
  const std::string& method = request.method;
  const std::string& path = request.url_path;
  if (method != "GET") return std::nullopt;
  if (path == "/api/events" || ((path == "/" || path == "/dashboard") && !request.is_loopback)) {
    return bm_http_route(request);  // a refusal or the stream's head: nothing is read
  }
  // This machine's browser and processes need no token; the name is the
  // one read at most a second ago (a request on the pool reads it again).
  if (path == "/api/ping" && request.is_loopback &&
      bm_http_origin_allowed(request.origin, request.server_port)) {
    if (std::optional<std::string> name = bm_recent_mac_name(std::chrono::seconds(1))) {
      // The answer's text is made again only when the name changes.
      thread_local std::string answered_name;
      thread_local std::shared_ptr<const std::string> body;
      if (!body || *name != answered_name) {
        body = std::make_shared<const std::string>(bm_json_compact(
            Json{{"ok", true}, {"mac_name", *name}, {"version", kBrindlemarVersion}}));
        answered_name = *name;
      }
      return bm_http_response(200, "OK", "application/json; charset=utf-8", body);
    }
  }
  return std::nullopt;
}

namespace {

// The dashboard's answers may not be shown inside another site's page,
// where its form could be clicked for the user (old browsers read the
// first field, current ones the policy).
HttpResponse unframeable(HttpResponse response) {
  response.fields.emplace_back("X-Frame-Options", "DENY");
  response.fields.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  return response;
}

}  // namespace

bool bm_http_route_is_shared_list(const HttpRequest& request) {
  return request.method == "GET" && request.url_path == "/api/handoffs" && request.is_loopback &&
         bm_http_origin_allowed(request.origin, request.server_port);
}

HttpResponse bm_http_route(const HttpRequest& request) {
  const std::string& method = request.method;
  const std::string& path = request.url_path;

  if (method == "GET" && (path == "/" || path == "/dashboard")) {
    if (!request.is_loopback) {
      return unframeable(
          bm_http_response(403, "Forbidden", "text/plain; charset=utf-8", kDashboardRefusal));
    }
    Result<std::string> page = bm_render_dashboard();
    if (!page) {
      return unframeable(bm_http_response(503, "Service Unavailable", "text/plain; charset=utf-8",
                                          page.message()));
    }
    return unframeable(bm_http_response(200, "OK", "text/html; charset=utf-8", std::move(*page)));
  }

  // The live changes, for the dashboard in this machine's browser only.
  if (method == "GET" && path == "/api/events") {
    if (!request.is_loopback) {
      return bm_http_response(403, "Forbidden", "text/plain; charset=utf-8", kDashboardRefusal);
    }
    return bm_http_event_stream();
  }

  if (method == "POST" && request.is_loopback && path == "/api/local-post") {
    // A page of another site may make the user's browser post here; only
    // the dashboard itself (or a client that sends no Origin) may.
    if (!bm_http_origin_allowed(request.origin, request.server_port)) {
      return bm_http_json(403, Json{{"ok", false}, {"error", "Cross-origin posts are refused"}});
    }
    return bm_http_json(200, post_answer(bm_op_post_handoff(posting_from(request.body), true)));
  }

  if (method == "GET" && path == "/api/pair-proof") return pairing_proof(request);

  Result<bool> authorized = bm_http_authorized(request);
  if (!authorized) return bm_http_json(200, failure(authorized.error()));
  if (!*authorized) {
    return bm_http_json(
        401, Json{{"ok", false}, {"error", "Invalid or missing Brindlemar Pairing Token"}});
  }

  HttpResponse response = authorized_route(request);
  response.authorized = true;
  return response;
}
