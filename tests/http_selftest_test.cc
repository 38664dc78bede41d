// --test-http-loopback, run as the real executable in a scratch data
// directory.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "blackboard/handoffs.h"
#include "http_support.h"
#include "mcp/selftest.h"
#include "store/documents.h"
#include "test_support.h"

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

// Runs the self-test with standard error captured through a file.
Outcome run_selftest(const ScratchHome& home) {
  std::string err_path = home.home() + "/stderr.txt";
  Child child({"/bin/sh", "-c", std::string("exec \"$0\" --test-http-loopback 2>") + err_path,
               testing_support::exe_path()});
  child.close_stdin();
  Outcome outcome;
  outcome.out = child.read_all(std::chrono::seconds(30));
  outcome.status = child.wait(std::chrono::seconds(30));
  outcome.err = read_file(err_path);
  return outcome;
}

Json stored_cards() {
  return bm_read_json_file("handoffs.json", Json::array()).value;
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
    bm_op_post_handoff(Json{{"title", "card " + std::to_string(i)}}, false);
  }
  Outcome outcome = run_selftest(home);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "BRINDLEMAR_HTTP_SELFTEST_OK scrubbed=1 cards=30\n");
  EXPECT_EQ(stored_cards().size(), 41u);
}

TEST(HttpSelftest, PortTakenFails) {
  ScratchHome home;
  // Another process's server on 29460 that hangs up on every connection.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;  // earlier runs may have left connections in TIME_WAIT
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kSelftestPort);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "port 29460 is taken by something else";
  ASSERT_EQ(listen(holder, 16), 0);
  std::atomic<bool> serving{true};
  std::thread hang_up([&] {
    while (serving) {
      int conn = accept4(holder, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) close(conn);
    }
  });

  Outcome outcome = run_selftest(home);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "BRINDLEMAR_HTTP_SELFTEST_FAIL\n");

  serving = false;
  shutdown(holder, SHUT_RDWR);
  hang_up.join();
  close(holder);
}
