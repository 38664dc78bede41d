// The dashboard in a real headless Chromium against the real headless
// server: load, fill in and submit the form, see the new card.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "cdp_browser.h"
#include "http_support.h"
#include "store/json.h"
#include "test_support.h"

namespace http_browser_test {
namespace {

using http_support::HeadlessServer;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::ScratchHome;

namespace {

[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

class DashboardInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(cdp::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    try {
      server_ = std::make_unique<HeadlessServer>();
    } catch (const http_support::CannotIsolate& e) {
      GTEST_SKIP() << e.what();
    }
    // The page's "rebind.test" name resolves to 127.0.0.1, as a
    // DNS-rebinding attacker's name would.
    browser_ = std::make_unique<cdp::Browser>(
        home_.home() + "/chromium-profile",
        std::vector<std::string>{"--host-resolver-rules=MAP rebind.test 127.0.0.1"});
  }
  void TearDown() override {
    browser_.reset();
    if (server_) {
      EXPECT_EQ(server_->stop(), 0);
    }
  }

  ScratchHome home_;
  // Nothing reaches the user's session bus.
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.home() + "/no-such-bus"};
  std::unique_ptr<HeadlessServer> server_;
  std::unique_ptr<cdp::Browser> browser_;
};

}  // namespace

TEST_F(DashboardInBrowser, FormWithDefaultsPostsACardAndReloads) {
  cdp::Page page(*browser_);
  ASSERT_TRUE(
      page.navigate("http://127.0.0.1:" + std::to_string(http_support::server_port()) + "/"));
  EXPECT_EQ(page.eval("document.title"), "Brindlemar v1.0.0 | Local Multi-LLM Blackboard");
  EXPECT_EQ(page.eval("document.querySelectorAll('h2')[2].textContent"),
            "Shared Handoff Stream (0)");
  EXPECT_EQ(page.eval("document.getElementById('f-from').value"), "human");
  EXPECT_EQ(page.eval("document.getElementById('f-to').value"), "all");

  // The required fields stop an empty submission in the browser.
  ASSERT_TRUE(page.click("button.btn"));
  EXPECT_EQ(page.eval("new Promise(r => setTimeout(() => r(document.querySelectorAll("
                      "'.card').length), 500))"),
            0);

  page.eval("document.getElementById('f-title').focus()");
  page.type("Review <the> parser");
  page.eval("document.getElementById('f-sum').focus()");
  page.type("Please check the chunked reads");
  page.eval("document.getElementById('f-body').focus()");
  page.type("line one\nline two");
  page.forget_events();
  ASSERT_TRUE(page.click("button.btn"));
  ASSERT_TRUE(page.wait_for_load());  // the page reloaded itself

  EXPECT_EQ(page.eval("document.querySelectorAll('h2')[2].textContent"),
            "Shared Handoff Stream (1)");
  EXPECT_EQ(page.eval("document.querySelector('.card h3').textContent"), "Review <the> parser");
  EXPECT_EQ(page.eval("document.querySelector('.card .sum').textContent"),
            "Please check the chunked reads");
  EXPECT_EQ(page.eval("document.querySelector('.card .body-txt').textContent"),
            "line one\nline two");
  std::string meta = page.eval("document.querySelector('.card-meta').textContent");
  EXPECT_NE(meta.find("HO-1001 \xE2\x80\xA2 human \xE2\x86\x92 all"), std::string::npos) << meta;

  Json cards = bm_parse_json_container(read_file(home_.data_dir() + "/handoffs.json")).value();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["from_agent"], "human");
  EXPECT_EQ(cards[0]["to_agent"], "all");
  EXPECT_EQ(cards[0]["content"], "line one\nline two");
}

TEST_F(DashboardInBrowser, RebindingNameGetsNeitherPageNorApi) {
  cdp::Page page(*browser_);
  ASSERT_TRUE(
      page.navigate("http://rebind.test:" + std::to_string(http_support::server_port()) + "/"));
  EXPECT_EQ(page.eval("document.body.textContent"),
            "Local dashboard is restricted to localhost; use authenticated /api/* endpoints "
            "with your Pairing Token.");
  // Same-origin for the page, but the server sees a foreign Host name.
  EXPECT_EQ(page.eval("fetch('/api/ping').then(r => r.status)"), 401);
  EXPECT_EQ(page.eval("fetch('/api/local-post', {method: 'POST', body: '{}'}).then(r => "
                      "r.status)"),
            401);
  EXPECT_EQ(page.eval("fetch('/api/context').then(r => r.status)"), 401);
}

}  // namespace
}  // namespace http_browser_test
