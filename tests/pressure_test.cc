// The real programs under pressure: documents that cannot be read or
// written, an exhausted card counter, a port that is taken and a process
// out of descriptors. In every case no document changes behind the
// caller's back, the error is given, and the server keeps serving.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_support.h"
#include "mcp_client.h"
#include "store/json.h"
#include "test_support.h"
#include "tls_client.h"

namespace pressure_test {
namespace {

using http_support::Connection;
using http_support::Reply;
using testing_support::McpServer;
using testing_support::read_file;
using testing_support::ScratchHome;
using testing_support::ToolReply;
using testing_support::write_file;

namespace {

[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

const char* const kConfig = R"({
  "nextSeq": 5000,
  "pairingToken": "0123456789ABCDEF01234567",
  "peerHost": "127.0.0.1:9",
  "peerToken": "PEERTOKEN-0123456789ABCDEF"
}
)";
const char* const kCards =
    R"([{"id": "HO-4999", "title": "kept", "created_at": "2026-01-01T00:00:00Z"}])";
const char* const kLocks = R"([{"path": "/held", "agent": "a", "expires_at": 9999999999}])";

void seed(const ScratchHome& home, const std::string& config = kConfig) {
  mkdir(home.data_dir().c_str(), 0700);
  write_file(home.data_dir() + "/config.json", config, 0600);
  write_file(home.data_dir() + "/handoffs.json", kCards, 0600);
  write_file(home.data_dir() + "/locks.json", kLocks, 0600);
}

struct Documents {
  std::string config, cards, locks;
  bool operator==(const Documents&) const = default;
};

Documents documents(const ScratchHome& home) {
  return {read_file(home.data_dir() + "/config.json"),
          read_file(home.data_dir() + "/handoffs.json"),
          read_file(home.data_dir() + "/locks.json")};
}

bool refused(const ToolReply& reply) {
  return reply.is_error && reply.result.value("ok", true) == false &&
         !reply.result.value("error", std::string()).empty();
}

// Every write is refused, reads are not: the data directory is mounted
// read-only in a private mount namespace of the MCP server alone.
std::vector<std::string> mcp_on_read_only_dir(const std::string& dir) {
  std::string script = "mount --bind '" + dir + "' '" + dir + "' && mount -o remount,bind,ro '" +
                       dir + "' '" + dir + "' && exec '" + testing_support::exe_path() +
                       "' --mcp-stdio";
  return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script};
}

}  // namespace

TEST(Pressure, UnwritableDocumentsAreReportedAndNothingChanges) {
  if (geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
  ScratchHome home;
  seed(home);
  Documents before = documents(home);
  McpServer server(mcp_on_read_only_dir(home.data_dir()));

  // Reading still works, so what is stored is listed.
  ToolReply list = server.call("list_handoffs", Json{{"include_peer_mac", false}});
  if (list.result.value("count", -1) != 1)
    GTEST_SKIP() << "could not mount read-only: " << list.text;

  ToolReply first = server.call("post_handoff", Json{{"title", "one"}});
  ToolReply second = server.call("post_handoff", Json{{"title", "two"}});
  EXPECT_TRUE(refused(first)) << first.text;
  EXPECT_TRUE(refused(second)) << second.text;
  EXPECT_NE(first.result.value("error", std::string()).find("config.json"), std::string::npos);
  EXPECT_TRUE(refused(server.call("acquire_file_lock", Json{{"path", "/new"}, {"agent", "a"}})));
  ToolReply release = server.call("release_file_lock", Json{{"path", "/held"}});
  EXPECT_EQ(release.result.value("ok", true), false) << release.text;
  EXPECT_TRUE(server.next_output_answers_ping());  // still serving
  EXPECT_EQ(server.finish(), 0);
  EXPECT_EQ(documents(home), before);
}

TEST(Pressure, UnreadableOrExhaustedDocumentsRefuseEveryOperation) {
  struct Case {
    const char* name;
    std::string config;  // empty: config.json is a directory, which cannot be read
  };
  const Case cases[] = {
      {"unreadable config.json", ""},
      {"nextSeq 1e300", R"({"pairingToken": "0123456789ABCDEF01234567", "nextSeq": 1e300})"},
      {"nextSeq 2^63-1",
       R"({"pairingToken": "0123456789ABCDEF01234567", "nextSeq": 9223372036854775807})"},
      {"nextSeq of 20 digits",
       R"({"pairingToken": "0123456789ABCDEF01234567", "nextSeq": "12345678901234567890"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    seed(home, c.config.empty() ? kConfig : c.config);
    std::string config_path = home.data_dir() + "/config.json";
    if (c.config.empty()) {
      std::remove(config_path.c_str());
      ASSERT_EQ(mkdir(config_path.c_str(), 0700), 0);
    }
    std::string cards = read_file(home.data_dir() + "/handoffs.json");
    std::string config = c.config.empty() ? "" : read_file(config_path);

    McpServer server;
    for (int i = 0; i < 2; ++i) {
      ToolReply post = server.call("post_handoff", Json{{"title", "t"}});
      EXPECT_TRUE(refused(post)) << post.text;
    }
    if (c.config.empty()) {
      EXPECT_TRUE(refused(server.call("list_handoffs", Json::object())));
      EXPECT_TRUE(refused(server.call("get_handoff", Json{{"id", "HO-4999"}})));
      EXPECT_TRUE(refused(
          server.call("pull_peer_context", Json{{"target", "peer_mac"}, {"kind", "clipboard"}})));
      struct stat st {};
      EXPECT_EQ(stat(config_path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));  // never replaced by a fresh document
    } else {
      EXPECT_EQ(read_file(config_path), config);
      // Reading is unaffected by the counter.
      EXPECT_EQ(server.call("list_handoffs", Json{{"include_peer_mac", false}}).result["count"], 1);
    }
    EXPECT_TRUE(server.next_output_answers_ping());
    EXPECT_EQ(server.finish(), 0);
    EXPECT_EQ(read_file(home.data_dir() + "/handoffs.json"), cards);
  }
}

TEST(Pressure, HeadlessWithItsPortTakenSaysSoAndExits) {
  if (!http_support::in_private_network()) GTEST_SKIP() << "needs a private network (root)";
  ScratchHome home;
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(http_support::kServerPort);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 4), 0);

  int status = -1;
  std::string out = testing_support::run_capture(
      {"/bin/sh", "-c", std::string("exec '") + testing_support::exe_path() + "' 2>&1"}, "",
      &status);
  close(holder);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("cannot serve the HTTP API"), std::string::npos) << out;
  EXPECT_NE(out.find("19460"), std::string::npos) << out;
}

// How a stranger (another address, no token) holds a connection open.
struct Hold {
  const char* name;
  std::string bytes;  // sent once connected; then nothing more
};

std::vector<Hold> holds() {
  return {
      {"silent", ""},
      {"half a head", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad"},
      {"the head and half a body",
       "POST /api/handoffs HTTP/1.1\r\nContent-Length: 290\r\n\r\n{\"title\": \"half"},
      {"a TLS hello, then nothing", tls_client::client_hello()},
  };
}

// Lines of text that hold needle.
size_t lines_with(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// The headless server under a small descriptor limit, while strangers hold
// four times as many connections as it may open descriptors (and, in the
// last case, with its limit lowered under it while it runs, so that
// accepting itself runs out): this user's ping is still answered, nothing
// spins, and once the strangers have gone the server holds no more than
// before, answers at once and obeys the stop signal.
TEST(Pressure, DescriptorExhaustionByStrangersIsSurvived) {
  if (!http_support::in_private_network()) GTEST_SKIP() << "needs a private network";
  struct Limit {
    int start;    // the limit the server starts with
    int lowered;  // 0, or the limit it is given while it runs
  };
  const Limit limits[] = {{64, 0}, {128, 0}, {256, 48}};
  const std::vector<Hold> kinds = holds();
  int round = 0;
  for (const Limit& limit : limits) {
    for (const Hold& hold : kinds) {
      std::string name = std::string(hold.name) + ", limit " + std::to_string(limit.start) +
                         (limit.lowered ? " lowered to " + std::to_string(limit.lowered) : "");
      SCOPED_TRACE(name);
      ScratchHome home;
      http_support::HeadlessOptions options;
      std::string nofile =
          "--nofile=" + std::to_string(limit.start) + ":" + std::to_string(limit.start);
      options.wrapper = {"/usr/bin/prlimit", nofile};
      options.stderr_path = home.home() + "/server.log";
      http_support::HeadlessServer server(options);
      pid_t pid = server.pid();
      if (limit.lowered) {
        std::string lowered =
            "--nofile=" + std::to_string(limit.lowered) + ":" + std::to_string(limit.lowered);
        int status = -1;
        testing_support::capture({"/usr/bin/prlimit", "--pid", std::to_string(pid), lowered}, {},
                                 &status);
        ASSERT_EQ(status, 0);
      }
      auto ping = [] {
        try {
          Connection conn("127.0.0.1");
          conn.send(http_support::request_text("GET", "/api/ping", {"Host: 127.0.0.1"}));
          return conn.read_reply(std::chrono::seconds(2)).status == 200;
        } catch (const std::runtime_error&) {
          return false;
        }
      };
      ASSERT_TRUE(testing_support::eventually(ping, std::chrono::seconds(60)));

      std::vector<int> strangers;
      for (int i = 0; i < 4 * limit.start; ++i) {
        int fd = http_support::connect_nonblocking("127.0.0.2");
        if (fd >= 0) strangers.push_back(fd);
      }
      if (!hold.bytes.empty()) {
        // Once connected (a connection still waiting in the backlog
        // takes the bytes too; one whose handshake waits takes none).
        for (int fd : strangers) send(fd, hold.bytes.data(), hold.bytes.size(), MSG_NOSIGNAL);
      }
      long ticks_before = testing_support::process_cpu_ticks(pid);
      auto pressed = std::chrono::steady_clock::now();
      EXPECT_TRUE(testing_support::eventually(ping, std::chrono::seconds(60)))
          << "this user's ping was not answered under the pressure";
      std::printf("  %s: ping answered under pressure after %.2f s\n", name.c_str(),
                  testing_support::seconds_since(pressed));

      for (int fd : strangers) ::close(fd);
      auto released = std::chrono::steady_clock::now();
      EXPECT_TRUE(testing_support::eventually(ping, std::chrono::seconds(60)));
      double recovered = testing_support::seconds_since(released);
      // Every stranger's socket is closed (none left in CLOSE-WAIT).
      uint16_t port = http_support::server_port();
      EXPECT_TRUE(testing_support::eventually(
          [&] { return testing_support::process_connections(pid, port) == 0; },
          std::chrono::seconds(60)))
          << testing_support::process_connections(pid, port) << " connections still held";
      long ticks = testing_support::process_cpu_ticks(pid) - ticks_before;
      double wall = testing_support::seconds_since(pressed);

      auto stop_sent = std::chrono::steady_clock::now();
      int sig = round++ % 2 == 0 ? SIGTERM : SIGINT;
      EXPECT_EQ(server.stop(sig), 0) << "signal " << sig;
      std::printf(
          "  %s: recovered %.2f s after the strangers left; processor %.2f s over %.1f s; "
          "ended %.2f s after signal %d\n",
          name.c_str(), recovered, static_cast<double>(ticks) / sysconf(_SC_CLK_TCK), wall,
          testing_support::seconds_since(stop_sent), sig);

      std::string log = read_file(options.stderr_path);
      // Running out is logged, a line per loop at most every 10 seconds,
      // not on every failed accept.
      size_t starved = lines_with(log, "cannot accept connections");
      if (limit.lowered) {
        EXPECT_GE(starved, 1u) << log;
      }
      EXPECT_LE(starved, 16u) << log;
    }
  }
}

TEST(Pressure, DescriptorExhaustionNeverRewritesTheConfiguration) {
  if (!http_support::in_private_network()) GTEST_SKIP() << "needs a private network (root)";
  // This test holds about 1,300 sockets of its own.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = std::min<rlim_t>(own.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 2048) GTEST_SKIP() << "cannot open enough descriptors here";

  ScratchHome home;
  seed(home);
  std::string config_before = read_file(home.data_dir() + "/config.json");
  const std::string token = "0123456789ABCDEF01234567";

  // The server under a hard limit of 1024 descriptors.
  testing_support::Child server(
      {"/usr/bin/prlimit", "--nofile=1024:1024", testing_support::exe_path()});
  ASSERT_TRUE(http_support::wait_for_port(http_support::kServerPort, std::chrono::seconds(10)));

  // About 1,200 clients that send half a head and fall silent.
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 1200; ++i) {
    try {
      auto c = std::make_unique<Connection>("127.0.0.1");
      c->send("GET /api/ping HTTP/1.1\r\n");
      slow.push_back(std::move(c));
    } catch (const std::runtime_error&) {
      break;  // the backlog is full: enough pressure
    }
  }
  EXPECT_GT(slow.size(), 1000u);

  // Meanwhile tokenless pings and posts with the token.
  std::set<std::string> ids;
  int posted = 0;
  for (int i = 0; i < 40; ++i) {
    http_support::round_trip(http_support::request_text("GET", "/api/ping", {"Host: 127.0.0.1"}));
    Reply post = http_support::round_trip(http_support::request_text(
        "POST", "/api/handoffs", {"Host: 127.0.0.1", "x-brindlemar-token: " + token},
        Json{{"title", "under load"}}.dump()));
    std::optional<Json> answer = bm_parse_json_container(post.body);
    if (answer && answer->value("ok", false)) {
      ++posted;
      EXPECT_TRUE(ids.insert((*answer)["handoff"].value("id", "")).second);
    } else if (answer) {
      EXPECT_FALSE(answer->value("error", std::string()).empty()) << post.body;
    }
  }
  slow.clear();

  // The pairing survives: same token, same peer, the counter only grew.
  std::optional<Json> config = bm_parse_json_container(read_file(home.data_dir() + "/config.json"));
  ASSERT_TRUE(config);
  std::optional<Json> original = bm_parse_json_container(config_before);
  for (const char* key : {"pairingToken", "peerHost", "peerToken"}) {
    EXPECT_EQ((*config)[key], (*original)[key]) << key;
  }
  // A post whose card could not be written may have used a number too.
  EXPECT_GE((*config)["nextSeq"].get<int64_t>(), 5000 + posted);

  // Still serving once the load is gone.
  bool answered = false;
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    Reply ping = http_support::round_trip(
        http_support::request_text("GET", "/api/ping", {"x-brindlemar-token: " + token}));
    answered = ping.status == 200 && ping.body.find("\"ok\":true") != std::string::npos;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answered);
  kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait(std::chrono::seconds(15)), 0);
}

}  // namespace
}  // namespace pressure_test
