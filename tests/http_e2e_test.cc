// The real headless server, driven over raw sockets from
// 127.0.0.1 and from 127.0.0.2 (not loopback for the server).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "http/response.h"
#include "http_support.h"
#include "mcp_client.h"
#include "store/json.h"
#include "test_support.h"
#include "tls_client.h"

namespace http_e2e_test {
namespace {

using http_support::Connection;
using http_support::HeadlessServer;
using http_support::Reply;
using http_support::request_text;
using http_support::round_trip;
using testing_support::read_file;
using testing_support::ScratchHome;
using testing_support::write_file;

namespace {

[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

constexpr const char* kLocal = "127.0.0.1";
constexpr const char* kRemote = "127.0.0.2";
constexpr const char* kJson = "application/json; charset=utf-8";
const Json kTokenError = {{"ok", false}, {"error", "Invalid or missing Brindlemar Pairing Token"}};
const Json kNotFound = {{"ok", false}, {"error", "Not found"}};
constexpr const char* kRefusal =
    "Local dashboard is restricted to localhost; use authenticated /api/* endpoints with your "
    "Pairing Token.";

// True when the server has neither answered nor closed the connection yet.
bool still_open(const Connection& conn) {
  pollfd p{conn.fd(), POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

// The server's port as text, for Host and Origin headers.
std::string port_text() {
  return std::to_string(http_support::server_port());
}

Json json_body(const Reply& reply) {
  return bm_parse_json_container(reply.body).value_or(Json());
}

class HeadlessHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      http_support::HeadlessOptions options;
      options.stderr_path = log_path();
      server_ = std::make_unique<HeadlessServer>(options);
    } catch (const http_support::CannotIsolate& e) {
      GTEST_SKIP() << e.what();
    }
    token_ = server_->token();
    ASSERT_EQ(token_.size(), 24u);
  }
  void TearDown() override {
    if (!server_) return;
    // Still alive after whatever the test sent, and exits cleanly.
    EXPECT_EQ(round_trip(request_text("GET", "/api/ping")).status, 200);
    EXPECT_EQ(server_->stop(), 0);
  }

  std::string data_file(const std::string& name) const { return home_.data_dir() + "/" + name; }
  Json stored_cards() const {
    return bm_parse_json_container(read_file(data_file("handoffs.json"))).value_or(Json::array());
  }
  std::string auth() const { return "Authorization: Bearer " + token_; }
  std::string log_path() const { return home_.home() + "/server.log"; }
  std::string server_log() const { return read_file(log_path()); }

  ScratchHome home_;
  std::unique_ptr<HeadlessServer> server_;
  std::string token_;
};

}  // namespace

TEST_F(HeadlessHttp, EveryRouteFromLoopbackAndFromAnotherAddress) {
  std::string tail_file = home_.home() + "/notes.txt";
  write_file(tail_file, "one\ntwo\nthree");
  struct Case {
    const char* source;
    std::string method, target;
    bool with_token;
    std::optional<std::string> body;
    int status;
    std::string content_type;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string tail = "/api/context?kind=file_tail&path=" + tail_file + "&lines=2";
  const Case cases[] = {
      {kLocal, "GET", "/", false, {}, 200, html},
      {kLocal, "GET", "/dashboard", false, {}, 200, html},
      {kLocal, "POST", "/api/local-post", false, R"({"title":"from form"})", 200, kJson},
      {kLocal, "GET", "/api/ping", false, {}, 200, kJson},
      {kLocal, "GET", "/api/handoffs?limit=5", false, {}, 200, kJson},
      {kLocal, "POST", "/api/handoffs", false, "not json", 200, kJson},
      {kLocal, "GET", "/api/context", false, {}, 200, kJson},
      {kLocal, "GET", tail, false, {}, 200, kJson},
      {kLocal, "GET", "/dashboard/", false, {}, 404, kJson},
      {kLocal, "HEAD", "/", false, {}, 404, kJson},
      {kLocal, "get", "/api/ping", false, {}, 404, kJson},
      {kLocal, "GET", "/nope", false, {}, 404, kJson},

      {kRemote, "GET", "/", false, {}, 403, text},
      {kRemote, "GET", "/dashboard", true, {}, 403, text},
      {kRemote, "POST", "/api/local-post", false, "{}", 401, kJson},
      {kRemote, "POST", "/api/local-post", true, "{}", 404, kJson},
      {kRemote, "GET", "/api/ping", false, {}, 401, kJson},
      {kRemote, "GET", "/api/ping", true, {}, 200, kJson},
      {kRemote, "GET", "/api/handoffs", false, {}, 401, kJson},
      {kRemote, "GET", "/api/handoffs", true, {}, 200, kJson},
      {kRemote, "POST", "/api/handoffs", false, "{}", 401, kJson},
      {kRemote, "POST", "/api/handoffs", true, R"({"title":"from peer"})", 200, kJson},
      {kRemote, "GET", "/api/context", false, {}, 401, kJson},
      {kRemote, "GET", tail, true, {}, 200, kJson},
      {kRemote, "GET", "/nope", false, {}, 401, kJson},
      {kRemote, "GET", "/nope", true, {}, 404, kJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.method + " " + c.target);
    std::vector<std::string> headers;
    if (c.with_token) headers.push_back(auth());
    Reply reply = round_trip(request_text(c.method, c.target, headers, c.body), c.source);
    ASSERT_EQ(reply.status, c.status);
    EXPECT_NE(reply.head.find("\r\nContent-Type: " + c.content_type + "\r\n"), std::string::npos);
    if (c.status == 401) {
      EXPECT_EQ(json_body(reply), kTokenError);
    } else if (c.status == 404) {
      EXPECT_EQ(json_body(reply), kNotFound);
    } else if (c.status == 403) {
      EXPECT_EQ(reply.body, kRefusal);
    }
  }

  // What the 200s carried.
  Json ping = json_body(round_trip(request_text("GET", "/api/ping"), kLocal));
  EXPECT_EQ(ping["ok"], true);
  EXPECT_EQ(ping["version"], "1.0.0");
  EXPECT_TRUE(ping["mac_name"].is_string() && !ping["mac_name"].get<std::string>().empty());

  Json cards = stored_cards();
  ASSERT_EQ(cards.size(), 3u);  // local-post, the not-JSON post, the peer's post
  EXPECT_EQ(cards[0]["title"], "from peer");
  EXPECT_EQ(cards[1]["title"], "Untitled Handoff");  // defaults for a body that is not JSON
  EXPECT_EQ(cards[1]["from_agent"], "agent");
  EXPECT_EQ(cards[2]["title"], "from form");

  Json remote_tail =
      json_body(round_trip(request_text("GET", tail, {"X-Brindlemar-Token: " + token_}), kRemote));
  EXPECT_EQ(remote_tail["ok"], true);
  EXPECT_EQ(remote_tail["text"], "two\nthree");
}

TEST_F(HeadlessHttp, ApiResultsAndQueryReading) {
  // 40 stored cards: the list route gives 30, whatever limit is asked.
  Json cards = Json::array();
  for (int n = 40; n >= 1; --n) {
    cards.push_back({{"id", "HO-" + std::to_string(2000 + n)},
                     {"created_at", "2026-01-01T00:00:" + std::to_string(10 + n) + "Z"},
                     {"title", "c"}});
  }
  write_file(data_file("handoffs.json"), cards.dump());
  Json list = json_body(round_trip(request_text("GET", "/api/handoffs?limit=5")));
  EXPECT_EQ(list["ok"], true);
  ASSERT_EQ(list["handoffs"].size(), 30u);
  EXPECT_EQ(list["handoffs"][0]["id"], "HO-2040");

  // A post through the peer route is never mirrored, even when paired
  // (here with a peer that does not exist).
  Json config = bm_parse_json_container(read_file(data_file("config.json"))).value();
  config["peerHost"] = "127.0.0.9:1";
  write_file(data_file("config.json"), config.dump());
  Json post = json_body(round_trip(request_text("POST", "/api/handoffs", {}, "[1,2]")));
  EXPECT_EQ(post["ok"], true);
  EXPECT_EQ(post["mirrored_to_peer_mac"], false);
  EXPECT_EQ(post["handoff"]["title"], "Untitled Handoff");

  // Context: defaults, an unsupported kind, the query cut at "&", an
  // encoded "&", a lines value without digits.
  std::string odd_file = home_.home() + "/a&b.txt";
  write_file(odd_file, "x1\nx2\nx3");
  write_file(home_.home() + "/a", "plain a");
  struct Case {
    std::string target;
    Json expected_subset;
  };
  const Case cases[] = {
      {"/api/context", {{"ok", true}, {"kind", "clipboard"}}},
      {"/api/context?kind=nope",
       {{"ok", false},
        {"error", "Unsupported kind (use clipboard, latest_screenshot_path, or file_tail)"}}},
      {"/api/context?kind=file_tail&path=" + home_.home() + "/a&b.txt",
       {{"ok", true}, {"path", home_.home() + "/a"}, {"text", "plain a"}}},
      {"/api/context?kind=file_tail&path=" + home_.home() + "/a%26b.txt&lines=abc",
       {{"ok", true}, {"path", odd_file}, {"text", "x1\nx2\nx3"}}},
      {"/api/context?kind=file_tail&path=" + home_.home() + "/a%26b.txt&lines=1",
       {{"ok", true}, {"text", "x3"}}},
      {"/api/context?kind&kind=file_tail&path=" + home_.home() + "/a&lines=9x",
       {{"ok", true}, {"kind", "file_tail"}, {"text", "plain a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply reply = round_trip(request_text("GET", c.target));
    ASSERT_EQ(reply.status, 200);
    Json body = json_body(reply);
    for (const auto& [key, value] : c.expected_subset.items()) EXPECT_EQ(body[key], value) << key;
  }
}

TEST_F(HeadlessHttp, TokenHeaderSpellings) {
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  std::string lower_token = token_;
  for (char& ch : lower_token) ch = static_cast<char>(std::tolower(ch));
  const Case cases[] = {
      {{"Authorization: Bearer " + token_}, 200},
      {{"authorization:bearer " + token_}, 200},
      {{"AUTHORIZATION: BEARER   " + token_ + "  "}, 200},
      {{"aUtHoRiZaTiOn:\tbEaReR " + token_}, 200},
      {{"x-brindlemar-token: " + token_}, 200},
      {{"X-BRINDLEMAR-TOKEN:" + token_}, 200},
      {{"X-Brindlemar-Token: wrong", "Authorization: Bearer " + token_}, 200},
      {{"Authorization: Bearer " + token_, "X-Brindlemar-Token: wrong"}, 401},
      {{"Authorization: Bearer " + lower_token}, 401},
      {{"Authorization: Basic " + token_}, 401},
      {{"Authorization: " + token_}, 401},
      {{"Authorization : Bearer " + token_}, 401},
      {{"X-Brindlemar-Token: " + token_ + "0"}, 401},
      {{"X-Brindlemar-Token: " + token_.substr(0, 23)}, 401},
      {{"X-Brindlemar-Token:"}, 401},
      {{}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers.front());
    EXPECT_EQ(round_trip(request_text("GET", "/api/ping", c.headers), kRemote).status, c.status);
  }
}

TEST_F(HeadlessHttp, ExactResponseHeadAndClose) {
  struct Case {
    std::string request;
    const char* source;
    std::string status_line, content_type;
    std::string fields;  // after the fixed ones
  };
  // The dashboard's answers may not be framed by another page.
  const std::string unframed =
      "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";
  const Case cases[] = {
      {request_text("GET", "/api/ping"), kLocal, "HTTP/1.1 200 OK", kJson, ""},
      {request_text("GET", "/"), kLocal, "HTTP/1.1 200 OK", "text/html; charset=utf-8", unframed},
      {request_text("GET", "/dashboard"), kLocal, "HTTP/1.1 200 OK", "text/html; charset=utf-8",
       unframed},
      {request_text("GET", "/api/ping"), kRemote, "HTTP/1.1 401 Error", kJson, ""},
      {request_text("GET", "/"), kRemote, "HTTP/1.1 403 Forbidden", "text/plain; charset=utf-8",
       unframed},
      {request_text("PUT", "/api/ping"), kLocal, "HTTP/1.1 404 Error", kJson, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_line);
    Reply reply = round_trip(c.request, c.source);
    ASSERT_FALSE(reply.timed_out);  // closed after the body
    EXPECT_FALSE(reply.body.empty());
    EXPECT_EQ(reply.head, c.status_line + "\r\nContent-Type: " + c.content_type +
                              "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                              "\r\nCache-Control: no-store\r\nConnection: close\r\n" + c.fields);
    if (c.content_type == kJson) {
      // Compact: no white space after a colon or comma between members.
      EXPECT_EQ(reply.body.find("\": "), std::string::npos);
      EXPECT_EQ(reply.body.find(", \""), std::string::npos);
      EXPECT_EQ(reply.body.find('\n'), std::string::npos);
    }
  }
  HttpResponse empty = bm_http_response(200, "OK", "text/html; charset=utf-8", "");
  EXPECT_EQ(bm_http_response_head(empty, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
            "0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bm_http_response_head(bm_http_json(404, Json{{"ok", false}}), true),
            "HTTP/1.1 404 Error\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 12\r\nCache-Control: no-store\r\nConnection: keep-alive\r\n\r\n");
}

TEST_F(HeadlessHttp, DashboardEscapesCardsAndShowsThirty) {
  std::string hostile =
      R"({"title":"<img src=x onerror=alert(1)>","summary":"a&b","content":"l1\nl2"})";
  ASSERT_EQ(round_trip(request_text("POST", "/api/local-post", {}, hostile)).status, 200);
  std::string page = round_trip(request_text("GET", "/", {"Host: 127.0.0.1:" + port_text()})).body;
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("<h3>&lt;img src=x onerror=alert(1)&gt;</h3>"), std::string::npos);
  EXPECT_NE(page.find("<p class='sum'>a&amp;b</p>"), std::string::npos);
  EXPECT_NE(page.find("<div class='body-txt'>l1\nl2</div>"), std::string::npos);
  EXPECT_NE(page.find("Shared Handoff Stream (1)"), std::string::npos);

  Json cards = Json::array();
  for (int n = 0; n < 31; ++n) cards.push_back({{"id", "HO-" + std::to_string(3000 + n)}});
  write_file(data_file("handoffs.json"), cards.dump());
  page = round_trip(request_text("GET", "/dashboard")).body;
  EXPECT_NE(page.find("Shared Handoff Stream (30)"), std::string::npos);
  size_t shown = 0;
  for (size_t at = page.find("<div class='card'>"); at != std::string::npos;
       at = page.find("<div class='card'>", at + 1)) {
    ++shown;
  }
  EXPECT_EQ(shown, 30u);
}

TEST_F(HeadlessHttp, LoopbackNeedsALoopbackHostName) {
  struct Case {
    std::string host_header;
    int dashboard, ping_without_token, local_post;
  };
  const Case cases[] = {
      {"", 200, 200, 200},
      {"Host: 127.0.0.1:" + port_text(), 200, 200, 200},
      {"Host: localhost:" + port_text(), 200, 200, 200},
      {"Host: LocalHost", 200, 200, 200},
      {"Host: [::1]:" + port_text(), 200, 200, 200},
      // What a DNS-rebinding page sends: treated as a remote peer.
      {"Host: rebind.example:" + port_text(), 403, 401, 401},
      {"Host: 127.0.0.1.rebind.example", 403, 401, 401},
      {"Host: 192.168.1.5:" + port_text(), 403, 401, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_header);
    std::vector<std::string> headers;
    if (!c.host_header.empty()) headers.push_back(c.host_header);
    EXPECT_EQ(round_trip(request_text("GET", "/", headers)).status, c.dashboard);
    EXPECT_EQ(round_trip(request_text("GET", "/api/ping", headers)).status, c.ping_without_token);
    EXPECT_EQ(round_trip(request_text("POST", "/api/local-post", headers, "{}")).status,
              c.local_post);
    // A valid token is served whatever the Host header says.
    headers.push_back(auth());
    EXPECT_EQ(round_trip(request_text("GET", "/api/ping", headers)).status, 200);
  }
}

TEST_F(HeadlessHttp, CrossSitePostsAreRefused) {
  struct Case {
    std::string origin;
    int local_post, handoffs_without_token;
  };
  const Case cases[] = {
      {"", 200, 200},
      {"Origin: http://127.0.0.1:" + port_text(), 200, 200},
      {"Origin: http://localhost:" + port_text(), 200, 200},
      {"Origin: http://evil.example", 403, 401},
      {"Origin: http://127.0.0.1:8080", 403, 401},
      {"Origin: null", 403, 401},
  };
  size_t expected_cards = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + port_text(),
                                        "Content-Type: text/plain"};
    if (!c.origin.empty()) headers.push_back(c.origin);
    Reply post = round_trip(request_text("POST", "/api/local-post", headers, R"({"title":"x"})"));
    EXPECT_EQ(post.status, c.local_post);
    if (c.local_post == 403) {
      EXPECT_EQ(json_body(post),
                (Json{{"ok", false}, {"error", "Cross-origin posts are refused"}}));
      EXPECT_NE(post.head.find("HTTP/1.1 403 Error\r\nContent-Type: " + std::string(kJson)),
                std::string::npos);
    }
    Reply direct = round_trip(request_text("POST", "/api/handoffs", headers, R"({"title":"y"})"));
    EXPECT_EQ(direct.status, c.handoffs_without_token);
    expected_cards += (c.local_post == 200) + (c.handoffs_without_token == 200);
    // With the token the peer route is served whatever the Origin.
    headers.push_back(auth());
    EXPECT_EQ(round_trip(request_text("POST", "/api/handoffs", headers, "{}")).status, 200);
    ++expected_cards;
  }
  EXPECT_EQ(stored_cards().size(), expected_cards);
}

TEST_F(HeadlessHttp, AnotherUserOnThisMachineIsNotLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // The client runs as nobody, sends one request and writes back what it got.
  auto as_nobody = [](const std::string& request) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t child = fork();
    if (child == 0) {
      close(out[0]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      Reply reply = round_trip(request);
      ssize_t ignored = write(out[1], reply.bytes.data(), reply.bytes.size());
      (void)ignored;
      _exit(0);
    }
    close(out[1]);
    std::string bytes;
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) bytes.append(buf, n);
    close(out[0]);
    waitpid(child, nullptr, 0);
    return http_support::parse_reply(bytes);
  };
  EXPECT_EQ(as_nobody(request_text("GET", "/api/ping")).status, 401);
  EXPECT_EQ(as_nobody(request_text("GET", "/", {"Host: 127.0.0.1:" + port_text()})).status, 403);
  EXPECT_EQ(as_nobody(request_text("POST", "/api/local-post", {}, "{}")).status, 401);
  EXPECT_EQ(as_nobody(request_text("GET", "/api/ping", {auth()})).status, 200);
  EXPECT_EQ(stored_cards().size(), 0u);
}

TEST_F(HeadlessHttp, IncompleteHeadsEndWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string garbage(65536, '\0');
  std::mt19937 rng(7);
  for (char& ch : garbage) ch = static_cast<char>(rng() & 0xFF);
  for (size_t at; (at = garbage.find("\r\n\r\n")) != std::string::npos;) garbage[at] = 'x';
  const Case cases[] = {
      {"LF LF head", "GET /api/ping HTTP/1.1\n\n"},
      {"one-word request line", "GET\r\n\r\n"},
      {"empty request line", "\r\n\r\n"},
      {"binary garbage", garbage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(kLocal);
    conn.send(c.bytes);
    conn.shutdown_write();
    Reply reply = conn.read_reply(std::chrono::seconds(60));
    EXPECT_FALSE(reply.timed_out);
    EXPECT_EQ(reply.bytes, "");
  }
  // Garbage that happens to hold two words and a blank line is a request.
  std::string words = "\x01\xff\xfe \x80\x81\r\nX: \xc0\r\n\r\n";
  EXPECT_EQ(json_body(round_trip(words)), kNotFound);
}

TEST_F(HeadlessHttp, SilentClientsTimeOutAndBodiesWithoutBytesWaitForNothing) {
  // A head that never completes; its client then falls silent.
  Connection never_done(kLocal);
  never_done.send("GET /api/ping HTTP/1.1\n\n");

  // Meanwhile other requests are served at once: a negative Content-Length
  // does not wait for anything.
  Reply negative = round_trip(
      "POST /api/handoffs HTTP/1.1\r\nContent-Length: -5\r\n\r\n{\"title\":\"ignored\"}");
  EXPECT_EQ(json_body(negative)["handoff"]["title"], "Untitled Handoff");
  // Answered while the silent one still waits for its time-out.
  EXPECT_TRUE(still_open(never_done));

  Reply timed_out = never_done.read_reply(std::chrono::seconds(60));
  EXPECT_FALSE(timed_out.timed_out);
  EXPECT_EQ(timed_out.bytes, "");
}

// A request whose body ends before its Content-Length, however it ends
// (the client closes its side, falls silent past the 4-second bound,
// resets, or says close_notify over TLS), is never routed: no answer, no
// card, and a line in the log. A body that arrives whole keeps the
// leniency: not JSON, it still makes an untitled card.
TEST_F(HeadlessHttp, RequestsCutShortAreNeverRouted) {
  enum class End { kHalfClose, kSilence, kReset, kCloseNotify };
  struct Case {
    const char* name;
    const char* source;
    std::string target;
    End end;
    bool with_body = true;  // false: the head alone
  };
  const Case cases[] = {
      {"peer post, half-closed", kRemote, "/api/handoffs", End::kHalfClose},
      {"peer post, silent", kRemote, "/api/handoffs", End::kSilence},
      {"peer post, reset", kRemote, "/api/handoffs", End::kReset},
      {"peer post over TLS, close_notify", kRemote, "/api/handoffs", End::kCloseNotify},
      {"dashboard form, half-closed", kLocal, "/api/local-post", End::kHalfClose},
      {"dashboard form, silent", kLocal, "/api/local-post", End::kSilence},
      {"no body byte at all, half-closed", kLocal, "/api/handoffs", End::kHalfClose, false},
  };
  // Forty bytes of a 290-byte body; they would make a card of their own.
  std::string forty = R"({"title":"forty bytes arrived"})";
  forty.resize(40, ' ');
  std::vector<std::string> outcomes(std::size(cases));
  std::vector<std::thread> clients;
  for (size_t i = 0; i < std::size(cases); ++i) {
    clients.emplace_back([&, i] {
      const Case& c = cases[i];
      std::string request = "POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() +
                            "\r\nContent-Length: 290\r\n\r\n" + (c.with_body ? forty : "");
      Connection conn(c.source);
      std::string got;
      if (c.end == End::kCloseNotify) {
        timeval limit{60, 0};  // the reads below block
        setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        tls_client::TlsClient tls(conn.fd());
        if (!tls.handshake()) {
          outcomes[i] = "no handshake";
          return;
        }
        tls.send(request);
        tls.close_notify();
        got = tls.read_until("HTTP/");
      } else {
        conn.send(request);
        if (c.end == End::kHalfClose) conn.shutdown_write();
        if (c.end == End::kReset) {
          linger hard{1, 0};
          setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          outcomes[i] = "reset";  // nothing to read; the store, checked below, tells
          return;
        }
        Reply reply = conn.read_reply(std::chrono::seconds(60));
        if (reply.timed_out) got = "neither answered nor closed";
        got += reply.bytes;
      }
      outcomes[i] =
          got.find("HTTP/") == std::string::npos && got.find("neither") == std::string::npos
              ? "closed"
              : got;
    });
  }
  for (std::thread& t : clients) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(outcomes[i] == "closed" || outcomes[i] == "reset")
        << cases[i].name << ": " << outcomes[i];
  }
  EXPECT_TRUE(stored_cards().empty()) << stored_cards().dump();
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        return server_log().find("ended after 40 of the 290 body bytes") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << server_log();

  // Whole bodies are routed as ever, JSON or not.
  Reply whole = round_trip(
      request_text("POST", "/api/handoffs", {auth()}, std::string(R"({"title":"whole"})")),
      kRemote);
  EXPECT_EQ(json_body(whole)["handoff"]["title"], "whole");
  Reply not_json =
      round_trip(request_text("POST", "/api/handoffs", {auth()}, std::string("not json")), kRemote);
  EXPECT_EQ(json_body(not_json)["handoff"]["title"], "Untitled Handoff");
  EXPECT_EQ(stored_cards().size(), 2u);
}

// "Expect: 100-continue" is answered with "100 Continue" as soon as the
// head is in, so a client that waits for it sends its body at once, over
// plain HTTP and over TLS; HTTP/1.0, a request without a body and another
// expectation get no interim answer, only the final one.
TEST_F(HeadlessHttp, ExpectContinueIsAnsweredAtOnce) {
  struct Case {
    const char* name;
    std::string version;
    std::string expect;
    bool with_body;
    bool interim;  // "100 Continue" comes before the body is sent
    bool tls = false;
  };
  const Case cases[] = {
      {"HTTP/1.1", "HTTP/1.1", "Expect: 100-continue", true, true},
      {"HTTP/1.1, other letter case", "HTTP/1.1", "expect: 100-Continue", true, true},
      {"over TLS", "HTTP/1.1", "Expect: 100-continue", true, true, true},
      {"HTTP/1.0", "HTTP/1.0", "Expect: 100-continue", true, false},
      {"no body", "HTTP/1.1", "Expect: 100-continue", false, false},
      {"another expectation", "HTTP/1.1", "Expect: something-else", true, false},
  };
  const std::string kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string title = std::string("expect ") + c.name;
    std::string body = c.with_body ? R"({"title":")" + title + R"("})" : "";
    std::string head = "POST /api/local-post " + c.version + "\r\nHost: 127.0.0.1\r\n" + c.expect +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    Connection conn(kLocal);
    std::string got;
    if (c.tls) {
      tls_client::TlsClient tls(conn.fd());
      ASSERT_TRUE(tls.handshake());
      tls.send(head);
      EXPECT_EQ(tls.read_until("\r\n\r\n"), kInterim);
      tls.send(body);
      got = tls.read_answer();
    } else {
      conn.send(head);
      if (c.interim) {
        // Waits for the interim answer only: the body is not sent yet.
        std::string interim;
        char ch;
        while (interim.size() < kInterim.size() && recv(conn.fd(), &ch, 1, 0) == 1) interim += ch;
        EXPECT_EQ(interim, kInterim);
      }
      conn.send(body);
      got = conn.read_reply(std::chrono::seconds(60)).bytes;
    }
    Reply reply = http_support::parse_reply(got);
    EXPECT_EQ(reply.status, 200) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_EQ(json_body(reply)["handoff"]["title"], c.with_body ? title : "Untitled Handoff");
  }

  // curl waits for the interim answer before it sends a body; told to wait
  // longer than it may run, it would fail without one.
  if (std::filesystem::exists("/usr/bin/curl")) {
    std::string url = "http://127.0.0.1:" + port_text() + "/api/local-post";
    int status = -1;
    std::string out = testing_support::capture(
        {"/usr/bin/curl", "-sS", "--max-time", "60", "--expect100-timeout", "600", "-H",
         "Expect: 100-continue", "--data-binary", R"({"title":"from curl"})", url},
        {}, &status, std::chrono::seconds(90));
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(bm_parse_json_container(out).value_or(Json())["handoff"]["title"], "from curl")
        << out;
  }
}

// Event streams are capped, at a quarter of the connections the
// descriptor limit allows: up to the cap every stream stays open, and
// each one beyond it closes the oldest stream, never a connection of
// another kind (a request still being sent is answered, and so is a
// ping).
TEST_F(HeadlessHttp, EventStreamsBeyondTheirCapCloseTheOldest) {
  server_.reset();
  http_support::HeadlessOptions options;
  options.wrapper = {"/usr/bin/prlimit", "--nofile=256:256"};
  options.extra_env = {"BRINDLEMAR_LOG=info"};
  options.stderr_path = log_path();
  server_ = std::make_unique<HeadlessServer>(options);
  std::optional<http_support::LoggedLimits> limits = http_support::logged_limits(server_log());
  ASSERT_TRUE(limits) << server_log();
  const size_t cap = limits->streams;
  ASSERT_GE(cap, 4u);
  ASSERT_LT(cap, limits->connections);
  std::printf("  %zu connections, %zu event streams at most\n", limits->connections, cap);

  std::string events = request_text("GET", "/api/events", {"Host: 127.0.0.1"});
  auto open_stream = [&] {
    auto conn = std::make_unique<Connection>(kLocal);
    conn->send(events);
    std::string head;
    char buf[4096];
    while (head.find("retry:") == std::string::npos) {
      pollfd p{conn->fd(), POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) break;
      ssize_t n = recv(conn->fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 0), 0u) << head;
    return conn;
  };
  // Closed by the server: what it sent is read past, then its end.
  auto closed = [](const Connection& conn) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(conn.fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  };
  std::vector<std::unique_ptr<Connection>> streams;
  for (size_t i = 0; i < cap; ++i) streams.push_back(open_stream());
  // A request begun before the streams overflow, finished after.
  Connection half(kLocal);
  half.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // Up to the cap, every stream is open: a ping made after them is
  // answered while none has been closed.
  EXPECT_EQ(round_trip(request_text("GET", "/api/ping")).status, 200);
  for (size_t i = 0; i < cap; ++i) EXPECT_FALSE(closed(*streams[i])) << "stream " << i;

  const size_t kBeyond = 3;
  for (size_t i = 0; i < kBeyond; ++i) streams.push_back(open_stream());
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        for (size_t i = 0; i < kBeyond; ++i) {
          if (!closed(*streams[i])) return false;
        }
        return true;
      },
      std::chrono::seconds(60)))
      << "the oldest streams were not closed";
  half.send("\r\n");
  EXPECT_EQ(half.read_reply().status, 200);
  EXPECT_EQ(round_trip(request_text("GET", "/api/ping")).status, 200);
  for (size_t i = kBeyond; i < streams.size(); ++i) {
    EXPECT_FALSE(closed(*streams[i])) << "stream " << i;
  }
}

TEST_F(HeadlessHttp, FloodsAreCutAtFourMebibytes) {
  // A head that never ends: the server stops reading at 4 MiB and closes,
  // so sending 64 MiB cannot succeed.
  {
    Connection flood(kLocal);
    size_t sent = 0;
    bool all_sent = flood.send(std::string(64u << 20, 'A'), &sent);
    EXPECT_FALSE(all_sent);
    EXPECT_LT(sent, 32u << 20);
    Reply reply = flood.read_reply(std::chrono::seconds(5));
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.body, "");
  }
  // A body larger than the bound is handed on cut short (not JSON any
  // more, so the card gets its defaults).
  {
    Connection big(kLocal);
    std::string body = R"({"title":")" + std::string(6u << 20, 'b') + R"("})";
    big.send("POST /api/handoffs HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body);
    Reply reply = big.read_reply(std::chrono::seconds(10));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json_body(reply)["handoff"]["title"], "Untitled Handoff");
  }
}

TEST_F(HeadlessHttp, IdleHalfOpenConnectionsDoNotDelayOthers) {
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<Connection>(i % 2 ? kLocal : kRemote));
    if (i % 4 == 0) idle.back()->send("GET /api/ping HTTP/1.1\r\nHost: x");
  }
  for (int i = 0; i < 5; ++i) {
    Reply reply = round_trip(request_text("GET", "/api/ping", {auth()}), kRemote);
    EXPECT_EQ(reply.status, 200);
  }
  // Served while every idle one was still waiting for its 4-second
  // time-out, not after any of them was let go.
  for (const auto& conn : idle) EXPECT_TRUE(still_open(*conn));
}

// ---- The file-tail fence ---------------------------------------------------

namespace {

const std::string kBlocked =
    "[Blocked or missing file path - credential and dotfile directories are protected]";

std::string percent_encoded(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A private key as ssh-keygen, openssl and PuTTY write them.
const std::string kKeyBody =
    "MHcCAQEEIBn0Qm7yXbq1U6m3yDqv0ZqfO3b0g7yVv1TnqTQk2x9hoAoGCCqGSM49\n"
    "AwEHoUQDQgAE4pPc8fP8wq0S8h0Lw7b2m8x7b9nq8Vx0eQ5oW1f3sX1m4+/4Ykz0\n";
const std::string kEcKey =
    "-----BEGIN EC PRIVATE KEY-----\n" + kKeyBody + "-----END EC PRIVATE KEY-----\n";
const std::string kOpenSshKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n" + kKeyBody + "-----END OPENSSH PRIVATE KEY-----\n";
const std::string kCertificate =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUJ5m\n-----END CERTIFICATE-----\n";

}  // namespace

TEST(FileTailFence, RefusedOverMcpAndHttpWhateverTheName) {
  ScratchHome home;
  const std::string h = home.home();
  // Agent hosts and tools moved out of their default places.
  testing_support::ScopedEnv codex_home("CODEX_HOME", h + "/alt/codex");
  testing_support::ScopedEnv gemini_home("GEMINI_CLI_HOME", h + "/alt/gemini-home");
  testing_support::ScopedEnv kubeconfig("KUBECONFIG",
                                        h + "/clusters/prod.yaml:" + h + "/clusters/dev.yaml");
  testing_support::ScopedEnv aws_file("AWS_SHARED_CREDENTIALS_FILE", h + "/secrets/aws.ini");
  testing_support::ScopedEnv histfile("HISTFILE", h + "/shell/commands.txt");

  struct Case {
    std::string path;     // as asked
    std::string content;  // written there first, unless empty
    bool refused;
  };
  // Every secret file holds a canary that no answer may show.
  int n = 0;
  auto secret = [&n](const std::string& text = "") {
    return text + "\nCANARY-" + std::to_string(++n) + "\n";
  };
  const std::string codex_auth =
      R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"x.y.z","access_token":"at-1","refresh_token":"rt-1"}})";
  const std::string other_config = R"({"pairingToken":"ABCDEFGHJKLMNPQRSTUVWXYZ","nextSeq":1001})";
  std::vector<Case> cases = {
      // Sign-ins of the agent hosts that setup knows.
      {h + "/.claude/.credentials.json", secret(R"({"claudeAiOauth":{"accessToken":"a"}})"), true},
      {h + "/.claude.json", secret(R"({"primaryApiKey":"k"})"), true},
      {h + "/.codex/auth.json", secret(codex_auth), true},
      {h + "/.codex/.credentials.json", secret("{}"), true},
      {h + "/alt/codex/auth.json", secret(codex_auth), true},
      {h + "/.gemini/oauth_creds.json", secret(R"({"access_token":"ya29.x"})"), true},
      {h + "/.gemini/google_accounts.json", secret(R"({"active":"a@b.c"})"), true},
      {h + "/.gemini/mcp-oauth-tokens.json", secret("[]"), true},
      {h + "/alt/gemini-home/.gemini/oauth_creds.json", secret("{}"), true},
      {h + "/.gemini/.env", secret("GEMINI_API_KEY=x"), true},
      {h + "/.config/Cursor/User/globalStorage/state.vscdb", secret("SQLite format 3"), true},
      {h + "/.config/cursor/auth.json", secret("{}"), true},
      // Developer tools.
      {h + "/.pgpass", secret("localhost:5432:*:postgres:pw"), true},
      {h + "/.netrc", secret("machine example.com login u password p"), true},
      {h + "/.npmrc", secret("//registry.npmjs.org/:_authToken=x"), true},
      {h + "/.pypirc", secret("[pypi]\npassword = x"), true},
      {h + "/.cargo/credentials", secret("[registry]\ntoken = \"x\""), true},
      {h + "/.cargo/credentials.toml", secret("[registry]\ntoken = \"x\""), true},
      {h + "/.docker/config.json", secret(R"({"auths":{}})"), true},
      {h + "/.kube/config", secret("apiVersion: v1"), true},
      {h + "/.kube/staging.yaml", secret("apiVersion: v1"), true},
      {h + "/clusters/prod.yaml", secret("apiVersion: v1"), true},
      {h + "/clusters/dev.yaml", secret("apiVersion: v1"), true},
      {h + "/.aws/credentials", secret("[default]"), true},
      {h + "/secrets/aws.ini", secret("[default]"), true},
      {h + "/.config/gcloud/application_default_credentials.json", secret("{}"), true},
      {h + "/.azure/msal_token_cache.json", secret("{}"), true},
      {h + "/.git-credentials", secret("https://u:p@example.com"), true},
      {h + "/.config/git/credentials", secret("https://u:p@example.com"), true},
      {h + "/.config/gh/hosts.yml", secret("github.com:\n  oauth_token: x"), true},
      {h + "/.my.cnf", secret("[client]\npassword=x"), true},
      {h + "/.vault-token", secret("s.x"), true},
      {h + "/.terraform.d/credentials.tfrc.json", secret("{}"), true},
      // Shell and REPL histories.
      {h + "/.bash_history", secret("export TOKEN=x"), true},
      {h + "/.zsh_history", secret(": 1:0;ls"), true},
      {h + "/.sh_history", secret("ls"), true},
      {h + "/.local/share/fish/fish_history", secret("- cmd: ls"), true},
      {h + "/.python_history", secret("import os"), true},
      {h + "/.node_repl_history", secret("1+1"), true},
      {h + "/.psql_history", secret("select 1;"), true},
      {h + "/.mysql_history", secret("show tables;"), true},
      {h + "/.sqlite_history", secret(".tables"), true},
      {h + "/.lesshst", secret(".less-history-file:"), true},
      {h + "/.irb_history", secret("puts 1"), true},
      {h + "/.histfile", secret("ls"), true},
      {h + "/.history", secret("ls"), true},
      {h + "/shell/commands.txt", secret("ls"), true},
      // Private keys, judged by what the file begins with.
      {h + "/project/server.key", secret(kEcKey), true},
      {h + "/project/deploy-notes.txt", "\n\n   \t" + kOpenSshKey, true},
      {h + "/project/bundle.crt", kCertificate + kEcKey, true},
      {h + "/project/putty.txt", secret("PuTTY-User-Key-File-3: ssh-ed25519"), true},
      // Another Brindlemar data directory: its configuration by content,
      // its key, and every document beside them.
      {h + "/other-bm/config.json", secret(other_config), true},
      {h + "/other-bm/identity.key", secret(kEcKey), true},
      {h + "/other-bm/handoffs.json", secret("[]"), true},
      {h + "/other-bm/locks.json", secret("[]"), true},
      {h + "/other-bm2/config.json", secret(other_config), true},
      {h + "/other-bm2/handoffs.json", secret("[]"), true},
      {h + "/backup/settings-copy.json", secret(other_config), true},
      {h + "/project/token-cache.json", secret(R"({"default":{"refresh_token":"r"}})"), true},
      // Spellings of a refused path.
      {h + "//.codex//auth.json", "", true},
      {h + "/./.codex/./auth.json", "", true},
      {"~/.codex/auth.json", "", true},
      {h + "/.CODEX/AUTH.JSON", secret(codex_auth), true},
      {h + "/.SSH/ID_ED25519", secret(kOpenSshKey), true},
      // Served: ordinary files, and neighbours of the refused names.
      {h + "/notes.txt", "plain notes\n", false},
      {h + "/project/README.md", "# Project\nhow to build\n", false},
      {h + "/.envrc", "use nix\n", false},
      {h + "/project/settings.json", R"({"theme":"dark","tokenLimit":5})", false},
      {h + "/project/config.json", R"({"port":8080})", false},
      {h + "/project/handoffs.json", "[]", false},
      {h + "/project/cert.crt", kCertificate, false},
      {h + "/project/history-notes.md", "what changed\n", false},
      {h + "/project/authors.json", R"({"authors":["a"]})", false},
  };
  for (const Case& c : cases) {
    if (!c.content.empty()) write_file(c.path, c.content);
  }
  // Links of every kind to refused files, under innocent names.
  std::filesystem::create_symlink(h + "/.codex/auth.json", h + "/project/link.txt");
  std::filesystem::create_directory_symlink(h + "/.gemini", h + "/project/gem");
  std::filesystem::create_directory_symlink(h + "/other-bm", h + "/project/bm");
  std::filesystem::create_hard_link(h + "/.bash_history", h + "/project/hard-history.txt");
  std::filesystem::create_hard_link(h + "/alt/codex/auth.json", h + "/project/hard-auth.txt");
  std::filesystem::create_hard_link(h + "/project/server.key", h + "/project/hard-key.txt");
  for (const std::string& path : {h + "/project/link.txt", h + "/project/gem/oauth_creds.json",
                                  h + "/project/bm/locks.json", h + "/project/hard-history.txt",
                                  h + "/project/hard-auth.txt", h + "/project/hard-key.txt"}) {
    cases.push_back({path, "", true});
  }
  // What the system keeps secret: refused whether or not this user may read
  // it (a missing file proves nothing, so only those that exist).
  for (const std::string& path :
       {std::string("/etc/shadow"), std::string("/etc/gshadow"), std::string("/etc/sudoers"),
        std::string("/etc/sudoers.d/README"), std::string("/etc/ssh/ssh_host_ed25519_key"),
        std::string("/etc/ssh/ssh_host_rsa_key")}) {
    if (!std::filesystem::exists(path)) continue;
    cases.push_back({path, "", true});
    std::string link = h + "/system/" + std::filesystem::path(path).filename().string() + ".txt";
    std::filesystem::create_directories(h + "/system");
    std::filesystem::create_symlink(path, link);
    cases.push_back({link, "", true});
  }
  // A key further into a log than the first kFenceHeadBytes (4 KiB) is
  // served, with the key redacted.
  std::string log;
  for (int i = 0; i < 200; ++i) log += "line " + std::to_string(i) + " of an ordinary log\n";
  ASSERT_GT(log.size(), 4096u);
  write_file(h + "/project/app.log", log + kOpenSshKey + "after\n");

  std::unique_ptr<HeadlessServer> server;
  try {
    server = std::make_unique<HeadlessServer>();
  } catch (const http_support::CannotIsolate& e) {
    GTEST_SKIP() << e.what();
  }
  const std::string token = server->token();
  testing_support::McpServer mcp;

  auto over_http = [&](const std::string& path) {
    Reply reply = round_trip(
        request_text("GET", "/api/context?kind=file_tail&lines=400&path=" + percent_encoded(path),
                     {"Authorization: Bearer " + token}),
        kRemote);
    EXPECT_EQ(reply.status, 200);
    return json_body(reply);
  };
  auto over_mcp = [&](const std::string& path) {
    return mcp
        .call("pull_peer_context", Json{{"kind", "file_tail"}, {"path", path}, {"lines", 400}})
        .result;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (const Json& answer : {over_http(c.path), over_mcp(c.path)}) {
      ASSERT_TRUE(answer.is_object());
      EXPECT_EQ(answer["ok"], true);
      EXPECT_EQ(answer["path"], c.path);
      std::string text = answer.value("text", std::string());
      if (c.refused) {
        EXPECT_EQ(text, kBlocked);
      } else {
        EXPECT_EQ(text, read_file(c.path));
      }
      EXPECT_EQ(text.find("CANARY"), std::string::npos);
    }
  }
  for (const Json& answer : {over_http(h + "/project/app.log"), over_mcp(h + "/project/app.log")}) {
    std::string text = answer.value("text", std::string());
    EXPECT_NE(text.find("of an ordinary log\n[REDACTED_SECRET]\nafter"), std::string::npos) << text;
    EXPECT_EQ(text.find("MHcCAQEE"), std::string::npos);
  }
  EXPECT_EQ(server->stop(), 0);
}

}  // namespace
}  // namespace http_e2e_test
