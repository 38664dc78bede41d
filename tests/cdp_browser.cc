#include "cdp_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace cdp {

namespace {

// A pipe end moved above the low descriptors, so that placing it at 3 or 4
// in the child can never collide with the other end.
int high_fd(int fd) {
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 64);
  close(fd);
  return moved;
}

}  // namespace

Browser::Browser(const std::string& profile_dir, const std::vector<std::string>& extra_switches) {
  std::error_code ignored;
  std::filesystem::create_directories(profile_dir, ignored);
  int commands[2], answers[2];
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  int child_reads = high_fd(commands[0]);
  to_browser_ = high_fd(commands[1]);
  from_browser_ = high_fd(answers[0]);
  int child_writes = high_fd(answers[1]);

  std::vector<std::string> args = {kChromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--no-proxy-server",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile_dir};
  args.insert(args.end(), extra_switches.begin(), extra_switches.end());
  args.push_back("about:blank");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string log = profile_dir + "/chromium.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, child_reads, 3);
  posix_spawn_file_actions_adddup2(&actions, child_writes, 4);
  // Its own process group, so the whole browser can be stopped at once.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&pid_, kChromium, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(child_reads);
  close(child_writes);
  signal(SIGPIPE, SIG_IGN);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + std::string(kChromium));
  }
}

Browser::~Browser() {
  if (to_browser_ >= 0) close(to_browser_);
  if (from_browser_ >= 0) close(from_browser_);
  if (pid_ <= 0) return;
  // Closing the pipe asks the browser to quit; make sure it does.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      kill(-pid_, SIGKILL);  // helpers left in the group
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::optional<Json> Browser::read_message(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      std::string text = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return bm_parse_json_container(text);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{from_browser_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = read(from_browser_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<Json> Browser::call(const std::string& method, const Json& params,
                                  const std::string& session, std::chrono::milliseconds timeout) {
  int id = next_id_++;
  Json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = message.dump();
  text.push_back('\0');
  if (write(to_browser_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::nullopt;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<Json> got = read_message(left);
    if (!got) return std::nullopt;
    if (got->contains("id")) {
      if ((*got)["id"] != id) continue;
      if (!got->contains("result")) return std::nullopt;
      return (*got)["result"];
    }
    events_.push_back(std::move(*got));
  }
}

std::optional<Json> Browser::wait_event(const std::string& method, const std::string& session,
                                        std::chrono::milliseconds timeout) {
  auto matches = [&](const Json& e) {
    return e.value("method", "") == method && e.value("sessionId", "") == session;
  };
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (matches(*it)) {
      Json e = std::move(*it);
      events_.erase(it);
      return e;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<Json> got = read_message(left);
    if (!got) return std::nullopt;
    if (matches(*got)) return got;
    if (!got->contains("id")) events_.push_back(std::move(*got));
  }
}

Page::Page(Browser& browser) : browser_(browser) {
  std::optional<Json> target = browser_.call("Target.createTarget", {{"url", "about:blank"}});
  if (!target) throw std::runtime_error("Target.createTarget failed");
  std::optional<Json> attached = browser_.call(
      "Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached) throw std::runtime_error("Target.attachToTarget failed");
  session_ = (*attached)["sessionId"].get<std::string>();
  browser_.call("Page.enable", Json::object(), session_);
}

bool Page::navigate(const std::string& url) {
  browser_.forget_events();
  if (!browser_.call("Page.navigate", {{"url", url}}, session_)) return false;
  return wait_for_load();
}

bool Page::wait_for_load() {
  return browser_.wait_event("Page.loadEventFired", session_).has_value();
}

Json Page::eval(const std::string& expression) {
  std::optional<Json> result = browser_.call(
      "Runtime.evaluate",
      {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session_);
  if (!result || !result->contains("result")) return Json();
  return (*result)["result"].value("value", Json());
}

void Page::type(const std::string& text) {
  browser_.call("Input.insertText", {{"text", text}}, session_);
}

bool Page::click(const std::string& selector) {
  Json box = eval("(() => { const r = document.querySelector(" + Json(selector).dump() +
                  ").getBoundingClientRect(); return {x: r.x + r.width / 2, y: r.y + r.height / "
                  "2}; })()");
  if (!box.is_object()) return false;
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    Json params = {
        {"type", type}, {"x", box["x"]}, {"y", box["y"]}, {"button", "left"}, {"clickCount", 1}};
    if (!browser_.call("Input.dispatchMouseEvent", params, session_)) return false;
  }
  return true;
}

}  // namespace cdp
