// The peer client against a real HTTP server on loopback, and the two
// operations that use it: mirroring a posted card and merging the peer's
// cards into a listing.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "blackboard/handoffs.h"
#include "blackboard/listing.h"
#include "blackboard/peer_client.h"
#include "store/config.h"
#include "store/documents.h"
#include "test_support.h"
#include "tiny_http.h"

namespace peer_client_test {
namespace {

using testing_support::HttpAnswer;
using testing_support::HttpExchange;
using testing_support::ScratchHome;
using testing_support::TinyHttpServer;

namespace {

TinyHttpServer::Handler answer_with(int status, std::string body) {
  return [status, body](const HttpExchange&) { return HttpAnswer{status, body, false}; };
}

// Pairs the scratch data directory with a peer.
void pair_with(const std::string& host, const std::optional<std::string>& peer_token) {
  Json config{{"pairingToken", "OWNTOKEN-0123456789ABCDEF"}, {"nextSeq", 1001}, {"peerHost", host}};
  if (peer_token) config["peerToken"] = *peer_token;
  (void)bm_write_json_file("config.json", config);
}

}  // namespace

TEST(PeerClient, AnswersByStatusAndBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<Json> expected;
  };
  const Case cases[] = {
      {"2xx object", 200, R"({"ok":true,"n":1})", Json{{"ok", true}, {"n", 1}}},
      {"201 object", 201, R"({"ok":false,"error":"x"})", Json{{"ok", false}, {"error", "x"}}},
      {"empty array", 200, "[]", Json::array()},
      {"401 with JSON body", 401, R"({"ok":true})", std::nullopt},
      {"404", 404, R"({"error":"Not found"})", std::nullopt},
      {"302", 302, R"({"ok":true})", std::nullopt},
      {"empty 200 body", 200, "", std::nullopt},
      {"not JSON", 200, "<html>hello</html>", std::nullopt},
      {"scalar JSON", 200, "42", std::nullopt},
      {"string JSON", 200, "\"text\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyHttpServer server(answer_with(c.status, c.body));
    std::optional<Json> got = bm_peer_http_json(server.host(), "tok", "GET", "/api/ping", nullptr);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(PeerClient, RequestCarriesMethodTargetHeadersAndBody) {
  TinyHttpServer server(answer_with(200, R"({"ok":true})"));
  Json card{{"id", "HO-1"}, {"title", "t\u00e9"}};
  ASSERT_TRUE(bm_peer_http_json(server.host(), "SECRET-TOKEN", "POST", "/api/handoffs", &card));
  ASSERT_TRUE(
      bm_peer_http_json(server.host(), "SECRET-TOKEN", "GET", "/api/handoffs?limit=30", nullptr));
  std::vector<HttpExchange> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);

  const HttpExchange& post = seen[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/handoffs");
  EXPECT_EQ(post.headers.at("authorization"), "Bearer SECRET-TOKEN");
  EXPECT_EQ(post.headers.at("content-type"), "application/json");
  EXPECT_EQ(Json::parse(post.body), card);
  EXPECT_EQ(post.body.find('\n'), std::string::npos);  // compact

  const HttpExchange& get = seen[1];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/api/handoffs?limit=30");
  EXPECT_EQ(get.headers.at("authorization"), "Bearer SECRET-TOKEN");
  EXPECT_FALSE(get.has_header("content-type"));
  EXPECT_TRUE(get.body.empty());
}

TEST(PeerClient, EmptyHostOrTokenMakesNoConnection) {
  TinyHttpServer server(answer_with(200, "{}"));
  EXPECT_FALSE(bm_peer_http_json(server.host(), "", "GET", "/api/ping", nullptr));
  EXPECT_FALSE(bm_peer_http_json("", "tok", "GET", "/api/ping", nullptr));
  // A request that does connect, answered after any earlier connection
  // would have been accepted: it is the only one.
  EXPECT_TRUE(bm_peer_http_json(server.host(), "tok", "GET", "/api/ping", nullptr));
  EXPECT_EQ(server.connections(), 1);
}

TEST(PeerClient, SilentPeerIsGivenUp) {
  // The server never answers nor closes while the call runs, so the call
  // returning at all is the client's own time-out.
  TinyHttpServer server([](const HttpExchange&) { return HttpAnswer{200, "", true}; });
  std::optional<Json> got = bm_peer_http_json(server.host(), "tok", "GET", "/api/ping", nullptr);
  EXPECT_FALSE(got);
  EXPECT_EQ(server.connections(), 1);  // it did connect and was left waiting
}

TEST(PeerClient, ClosedPortGivesNothing) {
  testing_support::ClosedPort closed;
  EXPECT_FALSE(bm_peer_http_json(closed.host(), "tok", "GET", "/api/ping", nullptr));
}

TEST(PeerClient, RequestUrlTable) {
  struct Case {
    const char* host;
    const char* path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Mac-mini.local:19460", "/api/ping", "http://Mac-mini.local:19460/api/ping"},
      {"100.64.0.7", "/api/ping", "http://100.64.0.7:19460/api/ping"},
      {"http://192.168.1.5", "/api/ping", "http://192.168.1.5:19460/api/ping"},
      {"127.0.0.1:29460", "/api/handoffs", "http://127.0.0.1:29460/api/handoffs"},
      {"https://10.0.0.2:8443", "/api/ping", "https://10.0.0.2:8443/api/ping"},
      {"https://10.0.0.2", "/api/ping", "https://10.0.0.2:19460/api/ping"},
      {"[::1]:8080", "/api/ping", "http://[::1]:8080/api/ping"},
      {"bad host", "/api/ping", std::nullopt},
      {"mac.local", "/api/context?path=/a b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(bm_peer_request_url(c.host, c.path), c.expected);
  }
}

TEST(PeerClient, PortInHostIsUsed) {
  // Without a scheme the port of the host text is kept: the request really
  // reaches the server on its ephemeral port.
  TinyHttpServer server(answer_with(200, R"({"pong":true})"));
  EXPECT_EQ(bm_peer_http_json("http://" + server.host(), "t", "GET", "/api/ping", nullptr),
            (Json{{"pong", true}}));
}

// ---- Mirroring a posted card -------------------------------------------

TEST(PeerMirror, AcceptedCardIsMirroredWithPeerToken) {
  ScratchHome home;
  TinyHttpServer server(answer_with(200, R"({"ok":true})"));
  pair_with(server.host(), "PEERTOKEN");
  Result<PostedHandoff> result = bm_op_post_handoff(Json{{"title", "hello"}}, true);
  ASSERT_TRUE(result) << result.message();
  EXPECT_TRUE(result->mirrored_to_peer_mac);
  std::vector<HttpExchange> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/handoffs");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer PEERTOKEN");
  EXPECT_EQ(Json::parse(seen[0].body), result->handoff);
}

TEST(PeerMirror, OutcomeByAnswer) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool mirrored;
  };
  const Case cases[] = {
      {"ok true", 200, R"({"ok":true})", true},    {"401", 401, R"({"ok":true})", false},
      {"ok false", 200, R"({"ok":false})", false}, {"ok missing", 200, R"({"stored":1})", false},
      {"array", 200, R"([true])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    TinyHttpServer server(answer_with(c.status, c.body));
    pair_with(server.host(), "PEERTOKEN");
    Result<PostedHandoff> result = bm_op_post_handoff(Json{{"title", "x"}}, true);
    ASSERT_TRUE(result) << result.message();
    EXPECT_EQ(result->mirrored_to_peer_mac, c.mirrored);
    // The local card is stored whatever the peer said.
    EXPECT_EQ(bm_read_json_file("handoffs.json", Json())->value[0], result->handoff);
  }
}

TEST(PeerMirror, WhenNoRequestIsMade) {
  struct Case {
    const char* name;
    Json posting;
    bool allow;
    std::optional<std::string> peer_token;
    int requests;
  };
  const Case cases[] = {
      {"sync false", Json{{"sync_to_peer_mac", false}}, true, "P", 0},
      {"sync 0", Json{{"sync_to_peer_mac", 0}}, true, "P", 0},
      {"sync text no", Json{{"sync_to_peer_mac", "no"}}, true, "P", 0},
      {"sync text yes", Json{{"sync_to_peer_mac", "yes"}}, true, "P", 1},
      {"sync null counts as absent", Json{{"sync_to_peer_mac", nullptr}}, true, "P", 1},
      {"mirroring not allowed", Json{{"sync_to_peer_mac", true}}, false, "P", 0},
      {"empty peerToken", Json::object(), true, "", 0},
      {"own token when no peerToken key", Json::object(), true, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    TinyHttpServer server(answer_with(200, R"({"ok":true})"));
    pair_with(server.host(), c.peer_token);
    Result<PostedHandoff> result = bm_op_post_handoff(c.posting, c.allow);
    ASSERT_TRUE(result) << result.message();
    EXPECT_EQ(result->mirrored_to_peer_mac, c.requests == 1);
    EXPECT_FALSE(result->handoff.contains("sync_to_peer_mac"));
    // The mirror request is made before the post returns, and recorded
    // before it is answered.
    std::vector<HttpExchange> seen = server.requests();
    ASSERT_EQ(static_cast<int>(seen.size()), c.requests);
    if (!c.peer_token && !seen.empty()) {
      EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer OWNTOKEN-0123456789ABCDEF");
    }
  }
}

// ---- Merging the peer's cards into a listing ----------------------------

namespace {

Json card(const std::string& id, const std::string& created_at, const std::string& title) {
  return Json{{"id", id},          {"created_at", created_at}, {"title", title},
              {"to_agent", "all"}, {"from_agent", "a"},        {"mac_name", "m"}};
}

std::vector<std::string> ids_of(const Json& cards) {
  std::vector<std::string> ids;
  for (const Json& c : cards) ids.push_back(c.value("id", std::string("?")));
  return ids;
}

}  // namespace

TEST(PeerListing, MergesPeerCardsLocalWins) {
  ScratchHome home;
  Json other_machine = card("HO-1001", "2030-01-01T00:00:04Z", "the peer's own HO-1001");
  other_machine["mac_name"] = "peer";
  Json peer_cards = Json::array({
      card("HO-1001", "2030-01-01T00:00:09Z", "peer copy"),  // a local card: same id and machine
      other_machine,                                         // same id, another machine
      card("P-1", "2030-01-01T00:00:05Z", "peer first"),
      card("P-1", "2030-01-01T00:00:06Z", "peer duplicate"),
      "not a card",
      Json{{"title", "no id"}, {"created_at", "2030-01-01T00:00:07Z"}},
      card("P-2", "2029-01-01T00:00:00Z", "peer old"),
  });
  Json peer_answer{{"ok", true}, {"handoffs", peer_cards}};
  TinyHttpServer server(answer_with(200, peer_answer.dump()));
  pair_with(server.host(), "PEERTOKEN");
  (void)bm_write_json_file("handoffs.json",
                           Json::array({card("HO-1001", "2030-01-01T00:00:01Z", "local"),
                                        card("L-2", "2030-01-01T00:00:08Z", "local newer")}));

  Json merged = bm_op_list_handoffs(0, std::nullopt, true).value();
  EXPECT_EQ(ids_of(merged), (std::vector<std::string>{"L-2", "P-1", "HO-1001", "HO-1001", "P-2"}));
  EXPECT_EQ(merged[1]["title"], "peer first");
  EXPECT_EQ(merged[2]["title"], "the peer's own HO-1001");
  EXPECT_EQ(merged[3]["title"], "local");
  std::vector<HttpExchange> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/handoffs?limit=30");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer PEERTOKEN");

  // Without the peer: no request, local cards only.
  EXPECT_EQ(ids_of(bm_op_list_handoffs(0, std::nullopt, false).value()),
            (std::vector<std::string>{"L-2", "HO-1001"}));
  EXPECT_EQ(server.requests().size(), 1u);

  // A card only the peer has can be fetched by id; an empty id asks nobody.
  std::optional<Json> fetched = bm_op_get_handoff("P-2").value();
  ASSERT_TRUE(fetched);
  EXPECT_EQ((*fetched)["title"], "peer old");
  EXPECT_FALSE(bm_op_get_handoff("").value());
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(PeerListing, GetHandoffPrefersOwnCardThenStoredThenPeer) {
  ScratchHome home;
  const std::string me = bm_local_mac_name();
  auto from = [](std::string machine, const char* created_at, const char* title) {
    Json c = card("HO-1001", created_at, title);
    c["mac_name"] = std::move(machine);
    return c;
  };
  TinyHttpServer server(answer_with(
      200, Json{{"ok", true},
                {"handoffs", Json::array({from("peer", "2030-01-01T00:00:09Z", "peer's"),
                                          from("third", "2030-01-01T00:00:08Z", "third's")})}}
               .dump()));
  pair_with(server.host(), "PEERTOKEN");
  struct Case {
    const char* name;
    Json stored;
    const char* expected;
  };
  const Case cases[] = {
      {"own card, though older",
       Json::array({from("mirrored", "2030-01-01T00:00:05Z", "mirrored here"),
                    from(me, "2030-01-01T00:00:01Z", "own")}),
       "own"},
      {"a card stored here",
       Json::array({from("mirrored", "2030-01-01T00:00:05Z", "mirrored here")}), "mirrored here"},
      {"the peer's newest", Json::array(), "peer's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)bm_write_json_file("handoffs.json", c.stored);
    std::optional<Json> found = bm_op_get_handoff("HO-1001").value();
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["title"], c.expected);
  }
}

TEST(PeerListing, UnusableAnswersGiveLocalCardsOnly) {
  const char* bodies[] = {R"({"handoffs":{"id":"P-1"}})", R"([{"id":"P-1"}])", R"({"ok":true})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    ScratchHome home;
    TinyHttpServer server(answer_with(200, body));
    pair_with(server.host(), "PEERTOKEN");
    ASSERT_TRUE(bm_op_post_handoff(Json{{"title", "local"}}, false));
    EXPECT_EQ(ids_of(bm_op_list_handoffs(0, std::nullopt, true).value()),
              (std::vector<std::string>{"HO-1001"}));
  }
}

TEST(PeerListing, UnreachableOrSilentPeerGivesLocalCards) {
  ScratchHome home;
  testing_support::ClosedPort closed;
  pair_with(closed.host(), "PEERTOKEN");
  ASSERT_TRUE(bm_op_post_handoff(Json{{"title", "local"}}, false));
  EXPECT_EQ(ids_of(bm_op_list_handoffs(15, std::nullopt, true).value()),
            (std::vector<std::string>{"HO-1001"}));

  TinyHttpServer silent([](const HttpExchange&) { return HttpAnswer{200, "", true}; });
  pair_with(silent.host(), "PEERTOKEN");
  EXPECT_EQ(ids_of(bm_op_list_handoffs(15, std::nullopt, true).value()),
            (std::vector<std::string>{"HO-1001"}));
  EXPECT_EQ(silent.connections(), 1);
}

}  // namespace
}  // namespace peer_client_test
