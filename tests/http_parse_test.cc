// Request parsing, target decoding and the access checks, as pure
// functions over bytes.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <limits>
#include <string>
#include <vector>

#include "base/text.h"
#include "http/auth.h"
#include "http/ports.h"
#include "http/request.h"
#include "http/url.h"
#include "platform/socket_owner.h"
#include "test_support.h"

namespace http_parse_test {
namespace {

namespace {

HttpRequest parse(const std::string& bytes) {
  std::optional<HttpRequest> request = bm_http_parse_request(bytes);
  EXPECT_TRUE(request.has_value()) << bytes;
  return request.value_or(HttpRequest{});
}

}  // namespace

TEST(HttpParse, RequestLineAndHeadCompletion) {
  HttpRequest r = parse("POST /api/handoffs HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/handoffs");
  EXPECT_EQ(r.url_path, "/api/handoffs");

  // Extra words are ignored; the method keeps its case.
  r = parse("get /api/ping HTTP/1.1 extra\r\n\r\n");
  EXPECT_EQ(r.method, "get");
  EXPECT_EQ(r.target, "/api/ping");

  // Split at every single space: a double space gives an empty target.
  r = parse("GET  /api/ping\r\n\r\n");
  EXPECT_EQ(r.target, "");

  // One word, or no blank line yet: nothing to route.
  EXPECT_FALSE(bm_http_parse_request("GET\r\n\r\n"));
  EXPECT_FALSE(bm_http_parse_request("\r\n\r\n"));
  EXPECT_FALSE(bm_http_parse_request("GET / HTTP/1.1\n\n"));
  EXPECT_FALSE(bm_http_parse_request("GET / HTTP/1.1\r\nHost: x\r\n"));

  // The head ends at the first blank line, found also when it straddles
  // the point a search resumes from.
  std::string buffer = "GET / HTTP/1.1\r\nA: b\r\n\r\nrest\r\n\r\n";
  EXPECT_EQ(bm_http_find_head_end(buffer), 20u);
  EXPECT_EQ(bm_http_find_head_end(buffer, 19), 20u);
  EXPECT_EQ(bm_http_find_head_end(buffer, 21), 28u);
}

TEST(HttpParse, TokenHeaderSpellings) {
  struct Case {
    const char* headers;
    const char* token;
  };
  const Case cases[] = {
      {"Authorization: Bearer abc\r\n", "abc"},
      {"authorization:bearer abc\r\n", "abc"},
      {"AUTHORIZATION:   BEARER    AbC  \r\n", "AbC"},
      {"Authorization: bEaReR\tabc\r\n", ""},  // the scheme needs its space
      {"Authorization: Basic YWJjOmRlZg==\r\n", ""},
      {"Authorization : Bearer abc\r\n", ""},  // space before the colon
      {" Authorization: Bearer abc\r\n", ""},  // not at the start of the line
      {"x-brindlemar-token: Tok\r\n", "Tok"},
      {"X-BRINDLEMAR-TOKEN:Tok \r\n", "Tok"},
      {"X-Brindlemar-Token:\t\tTok\r\n", "Tok"},
      // The later line wins, whichever header it is.
      {"X-Brindlemar-Token: first\r\nAuthorization: Bearer second\r\n", "second"},
      {"Authorization: Bearer first\r\nX-Brindlemar-Token: second\r\n", "second"},
      // A later non-bearer Authorization leaves the token as it was.
      {"Authorization: Bearer first\r\nAuthorization: Basic x\r\n", "first"},
  };
  for (const Case& c : cases) {
    HttpRequest r = parse(std::string("GET /api/ping HTTP/1.1\r\n") + c.headers + "\r\n");
    EXPECT_EQ(r.token, c.token) << c.headers;
  }
}

TEST(HttpParse, ContentLengthAndBody) {
  struct Case {
    const char* header;
    const char* rest;
    int64_t length;
    const char* body;
  };
  const Case cases[] = {
      {"Content-Length: 5", "hello world", 5, "hello"},
      {"content-length:5", "hel", 5, "hel"},  // short body: what arrived
      {"CONTENT-LENGTH: \t 3 \t", "abc", 3, "abc"},
      {"Content-Length: 12abc", "x", 12, "x"},
      {"Content-Length: abc", "abc", 0, ""},
      {"Content-Length: -5", "abc", -5, ""},
      {"Content-Length: +2", "abc", 2, "ab"},
      {"X-Other: 1", "ignored body", 0, ""},  // no Content-Length: no body
      {"Content-Length: 99999999999999999999999", "abc", std::numeric_limits<int64_t>::max(),
       "abc"},
  };
  for (const Case& c : cases) {
    HttpRequest r =
        parse(std::string("POST /api/handoffs HTTP/1.1\r\n") + c.header + "\r\n\r\n" + c.rest);
    EXPECT_EQ(r.content_length, c.length) << c.header;
    EXPECT_EQ(r.body, c.body) << c.header;
  }
  // How far the connection reads: never past the bound, never backwards.
  EXPECT_EQ(bm_http_wanted_length(10, 5), 19u);
  EXPECT_EQ(bm_http_wanted_length(10, -5), 14u);
  EXPECT_EQ(bm_http_wanted_length(10, std::numeric_limits<int64_t>::max()),
            static_cast<size_t>(std::numeric_limits<int64_t>::max()) + 14u);
}

TEST(HttpParse, HostAndOriginHeaders) {
  HttpRequest r =
      parse("GET / HTTP/1.1\r\nHOST:  localhost:19460 \r\norigin: http://127.0.0.1:19460\r\n\r\n");
  EXPECT_EQ(r.host, "localhost:19460");
  EXPECT_EQ(r.origin, "http://127.0.0.1:19460");
  r = parse("GET / HTTP/1.1\r\nUser-Agent: x\r\n\r\n");
  EXPECT_FALSE(r.host);
  EXPECT_FALSE(r.origin);
}

TEST(HttpTarget, PathAndQueryDecoding) {
  struct Case {
    const char* target;
    const char* path;
    QueryItems items;
  };
  using Items = QueryItems;
  const Case cases[] = {
      {"/api/ping", "/api/ping", {}},
      {"/api%2Fping", "/api/ping", {}},
      {"/api/ping?x=1", "/api/ping", Items{{"x", "1"}}},
      {"/api/context?kind=file_tail&path=/tmp/a&b", "/api/context",
       Items{{"kind", "file_tail"}, {"path", "/tmp/a"}, {"b", std::nullopt}}},
      {"/c?path=/tmp/a%26b&x=a+b&e=", "/c", Items{{"path", "/tmp/a&b"}, {"x", "a+b"}, {"e", ""}}},
      {"/c?k%3D=v%3D1&&=z", "/c", Items{{"k=", "v=1"}, {"", "z"}}},
      {"/c?a=1#frag&b=2", "/c", Items{{"a", "1"}}},
      {"/%E2%80%A2?n=%C3%A9", "/\xE2\x80\xA2", Items{{"n", "\xC3\xA9"}}},
      {"/?", "/", {}},
      // Not a URL reference: the target as sent, no query items.
      {"/bad%zz?x=1", "/bad%zz?x=1", {}},
      {"/bad%2", "/bad%2", {}},
      {"/a\"b?x=1", "/a\"b?x=1", {}},
      {"/caf\xC3\xA9", "/caf\xC3\xA9", {}},
      {"*", "*", {}},
      {"http://evil.example/api/ping", "http://evil.example/api/ping", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    std::string path;
    QueryItems items{{"stale", "item"}};
    bm_http_split_target(c.target, path, items);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(items, c.items) << c.target;
  }
}

TEST(HttpTarget, EncodedQueryValuesComeBackExactly) {
  EXPECT_EQ(bm_percent_encode_query_value("Az09-._~"), "Az09-._~");
  EXPECT_EQ(bm_percent_encode_query_value("/a b&c=d#e%f+g?h\xC3\xA9"),
            "%2Fa%20b%26c%3Dd%23e%25f%2Bg%3Fh%C3%A9");
  // Every byte, alone and in one value, survives the server's split.
  std::vector<std::string> values{std::string()};
  for (int b = 0; b < 256; ++b) {
    values.push_back(std::string(1, static_cast<char>(b)));
    values[0] += static_cast<char>(b);
  }
  for (const std::string& value : values) {
    std::string encoded = bm_percent_encode_query_value(value);
    std::string path;
    QueryItems items;
    bm_http_split_target("/api/context?kind=" + encoded + "&path=" + encoded, path, items);
    EXPECT_EQ(path, "/api/context");
    ASSERT_EQ(items.size(), 2u) << encoded;
    EXPECT_EQ(bm_http_query_value(items, "kind"), value) << encoded;
    EXPECT_EQ(bm_http_query_value(items, "path"), value) << encoded;
  }
}

TEST(HttpTarget, PercentDecodeAndQueryValue) {
  EXPECT_EQ(bm_percent_decode("a%20b%2fc%2F+"), "a b/c/+");
  EXPECT_EQ(bm_percent_decode("%00"), std::string(1, '\0'));
  EXPECT_FALSE(bm_percent_decode("%"));
  EXPECT_FALSE(bm_percent_decode("ab%4"));
  EXPECT_FALSE(bm_percent_decode("%g0"));

  // The last item with a value wins; items without one are ignored;
  // names are case-sensitive.
  QueryItems items{{"lines", "5"}, {"lines", "7"}, {"lines", std::nullopt}, {"Lines", "9"}};
  EXPECT_EQ(bm_http_query_value(items, "lines"), "7");
  EXPECT_FALSE(bm_http_query_value(items, "kind"));
}

TEST(HttpAccess, HostNamesTheLoopbackInterface) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},
      {"", true},
      {"127.0.0.1", true},
      {"127.0.0.1:19460", true},
      {"LOCALHOST:8080", true},
      {"localhost", true},
      {"localhost:", true},
      {"[::1]", true},
      {"[::1]:19460", true},
      {"evil.example", false},
      {"evil.example:19460", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example:19460", false},
      {"127.0.0.2:19460", false},
      {"localhost:19460x", false},
      {"localhost:19460:1", false},
      {"[::1]x", false},
      {"192.168.1.20:19460", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(bm_http_host_is_loopback(host), loopback) << host.value_or("(absent)");
  }
}

TEST(HttpAccess, OriginOfThisServerOnly) {
  EXPECT_TRUE(bm_http_origin_allowed(std::nullopt, 19460));
  EXPECT_TRUE(bm_http_origin_allowed("http://127.0.0.1:19460", 19460));
  EXPECT_TRUE(bm_http_origin_allowed("http://localhost:19460", 19460));
  EXPECT_FALSE(bm_http_origin_allowed("http://127.0.0.1:8080", 19460));
  EXPECT_FALSE(bm_http_origin_allowed("http://evil.example", 19460));
  EXPECT_FALSE(bm_http_origin_allowed("null", 19460));
  EXPECT_FALSE(bm_http_origin_allowed("", 19460));
  EXPECT_FALSE(bm_http_origin_allowed("https://127.0.0.1:19460", 19460));
}

TEST(HttpAccess, ConstantTimeEqualIsPlainEquality) {
  EXPECT_TRUE(bm_constant_time_equal("", ""));
  EXPECT_TRUE(bm_constant_time_equal("0123ABCD", "0123ABCD"));
  EXPECT_FALSE(bm_constant_time_equal("0123ABCD", "0123abcd"));
  EXPECT_FALSE(bm_constant_time_equal("0123ABCD", "0123ABC"));
  EXPECT_FALSE(bm_constant_time_equal("0123ABC", "0123ABCD"));
  EXPECT_FALSE(bm_constant_time_equal("", "x"));
  EXPECT_FALSE(bm_constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
  // A prefix padded with NUL must not pass for the longer string.
  EXPECT_FALSE(bm_constant_time_equal(std::string("ab\0", 3), "ab"));
}

TEST(HttpAccess, ProcNetTcpOwnerLookup) {
  // Client 127.0.0.1:50000 (0xC350) -> server 127.0.0.1:19460 (0x4C04),
  // owned by uid 1000, listed after the server's end of the same
  // connection; a client socket in TIME_WAIT has no inode.
  const char* table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 00000000:4C04 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "1111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:4C04 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        "
      "0 3333 1 0000000000000000 20 4 30 10 -1\n"
      "   1: 0100007F:C350 0100007F:4C04 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 2222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:C351 0100007F:4C04 06 00000000:00000000 03:00001770 00000000     0        "
      "0 0 3 0000000000000000\n";
  uint32_t lo = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bm_proc_net_tcp_uid(table, lo, 50000, lo, 19460), 1000u);
  EXPECT_FALSE(bm_proc_net_tcp_uid(table, lo, 50001, lo, 19460));   // TIME_WAIT
  EXPECT_FALSE(bm_proc_net_tcp_uid(table, lo, 50002, lo, 19460));   // absent
  EXPECT_EQ(bm_proc_net_tcp_uid(table, lo, 19460, lo, 50000), 0u);  // the server's end
  EXPECT_FALSE(bm_proc_net_tcp_uid("garbage\n\n", lo, 50000, lo, 19460));
}

TEST(Ports, TheEnvironmentMovesThemAndBadValuesKeepTheDefaults) {
  struct Case {
    std::optional<std::string> value;
    uint16_t http, selftest;
  };
  const Case cases[] = {
      {std::nullopt, 19460, 29460}, {"", 19460, 29460},
      {"19461", 19461, 19461},      {"1", 1, 1},
      {"65535", 65535, 65535},      {"0", 19460, 29460},
      {"65536", 19460, 29460},      {"-5", 19460, 29460},
      {"80x", 19460, 29460},        {" 80", 19460, 29460},
      {"port", 19460, 29460},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testing_support::ScopedEnv http("BRINDLEMAR_HTTP_PORT", c.value);
    testing_support::ScopedEnv selftest("BRINDLEMAR_SELFTEST_PORT", c.value);
    EXPECT_EQ(bm_http_port(), c.http);
    EXPECT_EQ(bm_selftest_port(), c.selftest);
  }
}

}  // namespace
}  // namespace http_parse_test
