// --test-http-loopback, run as the real executable in a scratch data
// directory.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "blackboard/handoffs.h"
#include "http/selftest.h"
#include "http_support.h"
#include "store/documents.h"
#include "test_support.h"

namespace http_selftest_test {
namespace {

using testing_support::Child;
using testing_support::read_file;
using testing_support::ScratchHome;

namespace {

[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the self-test with standard error captured through a file, on the
// given port (0: its default, free in this test's own network).
Outcome run_selftest_on(const ScratchHome& home, uint16_t port) {
  std::string err_path = home.home() + "/stderr.txt";
  testing_support::ChildOptions options;
  if (port != 0) options.extra_env = {"BRINDLEMAR_SELFTEST_PORT=" + std::to_string(port)};
  options.stderr_path = err_path;
  Child child({testing_support::exe_path(), "--test-http-loopback"}, options);
  child.close_stdin();
  Outcome outcome;
  outcome.out = child.read_all(std::chrono::seconds(60));
  outcome.status = child.wait(std::chrono::seconds(60));
  outcome.err = read_file(err_path);
  return outcome;
}

// Runs the self-test where it cannot collide: on its default port in this
// test's own network; else on a port the system has just given out, and
// again on another when something else took that one meanwhile.
Outcome run_selftest(const ScratchHome& home) {
  if (http_support::in_private_network()) return run_selftest_on(home, 0);
  Outcome outcome{};
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t port = testing_support::candidate_port();
    outcome = run_selftest_on(home, port);
    if (outcome.status == 0 || http_support::port_is_free(port)) break;
  }
  return outcome;
}

Json stored_cards() {
  return bm_read_json_file("handoffs.json", Json::array())->value;
}

}  // namespace

TEST(HttpSelftest, FreshDirectoryPassesAndLeavesTheScrubbedCard) {
  ScratchHome home;
  Outcome first = run_selftest(home);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "BRINDLEMAR_HTTP_SELFTEST_OK scrubbed=1 cards=1\n");
  EXPECT_EQ(first.err, "");
  Json cards = stored_cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["id"], "HO-1001");
  EXPECT_EQ(cards[0]["summary"], "Testing [REDACTED_SECRET] secret scrub");
  EXPECT_EQ(cards[0]["title"], "HTTP Loopback Test");
  EXPECT_EQ(cards[0]["from_agent"], "claude-code");
  EXPECT_EQ(cards[0]["to_agent"], "gemini");

  // A second run passes too and adds the next id.
  Outcome second = run_selftest(home);
  EXPECT_EQ(second.out, "BRINDLEMAR_HTTP_SELFTEST_OK scrubbed=1 cards=2\n");
  EXPECT_EQ(stored_cards()[0]["id"], "HO-1002");
}

TEST(HttpSelftest, FortyStoredCardsListThirty) {
  ScratchHome home;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(bm_op_post_handoff(Json{{"title", "card " + std::to_string(i)}}, false));
  }
  Outcome outcome = run_selftest(home);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "BRINDLEMAR_HTTP_SELFTEST_OK scrubbed=1 cards=30\n");
  EXPECT_EQ(stored_cards().size(), 41u);
}

TEST(HttpSelftest, PortTakenFails) {
  ScratchHome home;
  // Another process's server on the self-test's port that hangs up on every
  // connection: port 29460 in this test's own network, else one the system
  // picks, handed to the self-test.
  bool own_network = http_support::in_private_network();
  testing_support::ListeningSocket holder("0.0.0.0", own_network ? kSelftestPort : 0);
  std::atomic<bool> serving{true};
  std::thread hang_up([&] {
    while (serving) {
      int conn = holder.accept_one();
      if (conn >= 0) close(conn);
    }
  });

  Outcome outcome = run_selftest_on(home, own_network ? 0 : holder.port());
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "BRINDLEMAR_HTTP_SELFTEST_FAIL\n");

  serving = false;
  shutdown(holder.fd(), SHUT_RDWR);
  hang_up.join();
}

}  // namespace
}  // namespace http_selftest_test
