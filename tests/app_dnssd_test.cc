// DNS-SD for real: two hosts made of network namespaces joined by a veth
// pair, each with a private /run, its own system bus and avahi-daemon, and
// a host name of its own (UTS namespace). Each runs the desktop
// application on an X server and session bus of its own. Needs root (to
// make namespaces); skipped elsewhere with the reason.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop_support.h"
#include "store/json.h"
#include "test_support.h"

namespace app_dnssd_test {
namespace {

using namespace desktop_support;
using testing_support::read_file;
using testing_support::ScratchHome;
using testing_support::write_file;

namespace {

const char* kPeers = "Pair Second Mac (Bonjour / Tailscale)";

// Runs inside the new mount and UTS namespaces, within the network
// namespace: private /run, host name, system bus, avahi-daemon, then the
// given program.
const char* kHostScript = R"(set -e
dir=$1; name=$2; shift 2
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/dbus
# The machine name comes from the host name here, not from the real host.
if [ -e /etc/machine-info ]; then mount --bind /dev/null /etc/machine-info; fi
hostname "$name"
dbus-daemon --system --fork --print-pid=1 > "$dir/system-bus.pid"
avahi-daemon --no-drop-root --no-chroot --no-rlimits > "$dir/avahi.log" 2>&1 &
echo $! > "$dir/avahi.pid"
exec "$@"
)";

std::string run_ip(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> argv{find_program("ip")};
  argv.insert(argv.end(), args.begin(), args.end());
  return capture(argv, {}, status);
}

std::vector<std::string> bonjour_rows(const MenuItem& root) {
  std::vector<std::string> rows;
  if (const MenuItem* peers = root.find(kPeers)) {
    for (const MenuItem& row : peers->children) {
      if (row.label.rfind("Bonjour Mac: ", 0) == 0) rows.push_back(row.label);
    }
  }
  return rows;
}

bool lists(const MenuItem& root, const std::string& row) {
  std::vector<std::string> rows = bonjour_rows(root);
  return std::find(rows.begin(), rows.end(), row) != rows.end();
}

// One machine: a network namespace, and inside it the application.
struct Host {
  std::string name;   // host name and so the advertised service name
  std::string netns;  // network namespace
  std::string dir;    // its HOME, data directory, logs and pid files
  std::unique_ptr<DesktopSession> session;
  std::unique_ptr<Process> app;
  std::unique_ptr<TrayMenu> menu;

  std::vector<std::string> user_env() const {
    return {"HOME=" + dir,
            "XDG_CONFIG_HOME=" + dir + "/.config",
            "XDG_DATA_HOME=" + dir + "/.local/share",
            "XDG_RUNTIME_DIR=" + dir + "/run",
            "BRINDLEMAR_DATA_DIR=" + dir + "/data",
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket",
            "NO_AT_BRIDGE=1"};
  }

  pid_t pid_from(const std::string& file) const {
    std::string text = read_file(dir + "/" + file);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }

  Json config() const {
    auto parsed = bm_parse_json_container(read_file(dir + "/data/config.json"));
    return parsed ? *parsed : Json::object();
  }
};

class DnssdNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    std::string missing = first_missing_program(
        {"ip", "unshare", "nsenter", "dbus-daemon", "avahi-daemon", "Xvfb", "xdotool"});
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    home_ = std::make_unique<ScratchHome>();
    std::string tag = std::to_string(getpid() % 100000);
    const char* names[] = {"hosta", "hostb"};
    for (int i = 0; i < 2; ++i) {
      auto host = std::make_unique<Host>();
      host->name = names[i];
      host->netns = "bmdns" + std::string(1, static_cast<char>('a' + i)) + tag;
      host->dir = home_->home() + "/" + host->name;
      std::filesystem::create_directories(host->dir + "/run");
      std::filesystem::permissions(host->dir + "/run", std::filesystem::perms::owner_all);
      write_file(host->dir + "/host.sh", kHostScript, 0755);
      int status = 0;
      std::string out = run_ip({"netns", "add", host->netns}, &status);
      if (status != 0) GTEST_SKIP() << "cannot make a network namespace: " << out;
      hosts_.push_back(std::move(host));
    }
    // The veth pair with addresses from a private range, inside the two
    // namespaces only.
    std::string va = "bmva" + tag, vb = "bmvb" + tag;
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", va, "type", "veth", "peer", "name", vb},
        {"link", "set", va, "netns", hosts_[0]->netns},
        {"link", "set", vb, "netns", hosts_[1]->netns},
        {"-n", hosts_[0]->netns, "addr", "add", "10.213.7.1/24", "dev", va},
        {"-n", hosts_[1]->netns, "addr", "add", "10.213.7.2/24", "dev", vb},
        {"-n", hosts_[0]->netns, "link", "set", va, "up"},
        {"-n", hosts_[1]->netns, "link", "set", vb, "up"},
        {"-n", hosts_[0]->netns, "link", "set", "lo", "up"},
        {"-n", hosts_[1]->netns, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      int status = 0;
      std::string out = run_ip(step, &status);
      ASSERT_EQ(status, 0) << "ip " << step[0] << " " << step[1] << ": " << out;
    }
  }

  void TearDown() override {
    for (auto& host : hosts_) {
      host->menu.reset();
      host->app.reset();
      for (const char* file : {"avahi.pid", "system-bus.pid"}) {
        pid_t pid = host->pid_from(file);
        if (pid > 0) kill(pid, SIGTERM);
      }
      host->session.reset();
      int status = 0;
      run_ip({"netns", "del", host->netns}, &status);
    }
  }

  // The desktop application on host, started with its namespaces' daemons.
  void start_desktop(Host& host) {
    host.session = std::make_unique<DesktopSession>(host.dir, false);
    ASSERT_TRUE(host.session->ok()) << host.session->failure();
    std::vector<std::string> env = host.user_env();
    for (const std::string& e : host.session->env()) env.push_back(e);
    host.app = std::make_unique<Process>(
        std::vector<std::string>{find_program("ip"), "netns", "exec", host.netns,
                                 find_program("unshare"), "--mount", "--uts", "--propagation",
                                 "private", "--", "/bin/sh", host.dir + "/host.sh", host.dir,
                                 host.name, testing_support::exe_path()},
        env, host.dir + "/app.log");
    host.menu = std::make_unique<TrayMenu>(host.session->bus_address(), host.app->pid());
    // An instrumented build on a busy machine can take minutes to start.
    ASSERT_TRUE(host.menu->wait_ready(180s))
        << "no menu exported; the application " << (host.app->running() ? "still runs" : "ended")
        << "; log:\n"
        << read_file(host.dir + "/app.log");
  }

  // argv on host without a display, after its namespaces' daemons start.
  void start_headless(Host& host, const std::vector<std::string>& argv, const std::string& log) {
    std::vector<std::string> command{find_program("ip"),
                                     "netns",
                                     "exec",
                                     host.netns,
                                     find_program("unshare"),
                                     "--mount",
                                     "--uts",
                                     "--propagation",
                                     "private",
                                     "--",
                                     "/bin/sh",
                                     host.dir + "/host.sh",
                                     host.dir,
                                     host.name};
    command.insert(command.end(), argv.begin(), argv.end());
    host.app = std::make_unique<Process>(command, host.user_env(), host.dir + "/" + log);
  }

  // `brindlemar peers --seconds N` run in host's namespaces (entered through
  // a process inside them); its standard output, standard error in *err.
  std::string peers_on(const Host& host, pid_t inside, int seconds, int* status, std::string* err) {
    std::string err_path = host.dir + "/peers.err";
    std::string out =
        capture({find_program("nsenter"), "--target", std::to_string(inside), "--mount", "--uts",
                 "--net", "--", "/bin/sh", "-c",
                 "exec \"$0\" peers --seconds " + std::to_string(seconds) + " 2>'" + err_path + "'",
                 testing_support::exe_path()},
                host.user_env(), status);
    *err = read_file(err_path);
    return out;
  }

  std::unique_ptr<ScratchHome> home_;
  std::vector<std::unique_ptr<Host>> hosts_;
};

TEST_F(DnssdNetnsTest, PeersCommandListsAPublishedMachineAndNotesAMissingDaemon) {
  Host& a = *hosts_[0];
  Host& b = *hosts_[1];
  start_headless(b, {testing_support::exe_path()}, "headless.log");
  // A only holds its namespaces and daemons; the command runs inside them.
  start_headless(a, {"/bin/sleep", "600"}, "sleep.log");
  pid_t a_avahi = -1;
  ASSERT_TRUE(eventually([&] { return (a_avahi = a.pid_from("avahi.pid")) > 0; }, 60s));

  int status = -1;
  std::string out, err;
  EXPECT_TRUE(eventually(
      [&] {
        out = peers_on(a, a.app->pid(), 2, &status, &err);
        return status == 0 && out == "hostb\thostb.local:19460\n";
      },
      90s))
      << "status " << status << "\nout:\n"
      << out << "\nerr:\n"
      << err << "\navahi A:\n"
      << read_file(a.dir + "/avahi.log") << "\nB:\n"
      << read_file(b.dir + "/headless.log");

  // Without avahi-daemon: nothing found, a note, and still success.
  kill(a_avahi, SIGTERM);
  EXPECT_TRUE(eventually(
      [&] {
        out = peers_on(a, a.app->pid(), 1, &status, &err);
        return err.find("avahi-daemon is not running") != std::string::npos;
      },
      60s))
      << err;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "");
}

TEST_F(DnssdNetnsTest, EachHostListsTheOtherNeverItselfAndPairsByChoosingIt) {
  Host& a = *hosts_[0];
  Host& b = *hosts_[1];
  start_desktop(a);
  start_desktop(b);

  // Both lists fill within a few seconds; neither ever shows its own host.
  auto started = testing_support::Clock::now();
  bool a_listed_itself = false, b_listed_itself = false;
  bool both = eventually(
      [&] {
        auto la = a.menu->layout();
        auto lb = b.menu->layout();
        if (!la || !lb) return false;
        a_listed_itself = a_listed_itself || lists(*la, "Bonjour Mac: hosta");
        b_listed_itself = b_listed_itself || lists(*lb, "Bonjour Mac: hostb");
        return lists(*la, "Bonjour Mac: hostb") && lists(*lb, "Bonjour Mac: hosta");
      },
      60s);
  double seconds = testing_support::seconds_since(started);
  ASSERT_TRUE(both) << "avahi A:\n"
                    << read_file(a.dir + "/avahi.log") << "\napp A:\n"
                    << read_file(a.dir + "/app.log");
  std::printf("both hosts listed each other after %.1f s\n", seconds);
  EXPECT_FALSE(a_listed_itself);
  EXPECT_FALSE(b_listed_itself);
  // One row per service, though Avahi announces it per protocol too.
  EXPECT_EQ(bonjour_rows(*a.menu->layout()), std::vector<std::string>{"Bonjour Mac: hostb"});
  EXPECT_EQ(bonjour_rows(*b.menu->layout()), std::vector<std::string>{"Bonjour Mac: hosta"});

  // Choosing the other's row stores its resolved name and port, then asks
  // for its token.
  ASSERT_TRUE(eventually(
      [&] {
        a.menu->click("Bonjour Mac: hostb");
        return a.config().value("peerHost", "") == "hostb.local:19460";
      },
      60s))
      << read_file(a.dir + "/data/config.json");
  std::string dialog;
  EXPECT_TRUE(eventually(
      [&] {
        dialog = a.session->x_run(
            {find_program("xdotool"), "search", "--onlyvisible", "--name", "^Brindlemar$"});
        return !dialog.empty();
      },
      60s))
      << "no token dialog; the application " << (a.app->running() ? "still runs" : "ended")
      << "; log:\n"
      << read_file(a.dir + "/app.log");
  EXPECT_TRUE(a.menu->wait_for(
      [](const MenuItem& root) {
        const MenuItem* peers = root.find(kPeers);
        return peers != nullptr && !peers->children.empty() &&
               peers->children[0].label == "Paired Peer: hostb.local:19460";
      },
      60s))
      << a.menu->describe_last();

  // B's application quits: its row goes from A's menu.
  ASSERT_EQ(b.app->stop(SIGTERM, 60s), 0) << read_file(b.dir + "/app.log");
  EXPECT_TRUE(a.menu->wait_for(
      [](const MenuItem& root) { return !lists(root, "Bonjour Mac: hostb"); }, 60s))
      << a.menu->describe_last();

  // B runs without a display (in the same namespaces): it is still found.
  pid_t b_avahi = b.pid_from("avahi.pid");
  ASSERT_GT(b_avahi, 0);
  b.app = std::make_unique<Process>(
      std::vector<std::string>{find_program("nsenter"), "--target", std::to_string(b_avahi),
                               "--mount", "--uts", "--net", "--", testing_support::exe_path()},
      b.user_env(), b.dir + "/headless.log");
  EXPECT_TRUE(
      a.menu->wait_for([](const MenuItem& root) { return lists(root, "Bonjour Mac: hostb"); }, 60s))
      << a.menu->describe_last() << read_file(b.dir + "/headless.log");

  // A's avahi-daemon goes away and comes back (an upgrade, say): the list
  // empties, then the application finds B again without a restart.
  pid_t a_avahi = a.pid_from("avahi.pid");
  ASSERT_GT(a_avahi, 0);
  kill(a_avahi, SIGTERM);
  EXPECT_TRUE(a.menu->wait_for(
      [](const MenuItem& root) { return !lists(root, "Bonjour Mac: hostb"); }, 60s))
      << a.menu->describe_last();
  int status = 0;
  capture({find_program("nsenter"), "--target", std::to_string(a.app->pid()), "--mount", "--uts",
           "--net", "--", "/bin/sh", "-c",
           "avahi-daemon --no-drop-root --no-chroot --no-rlimits > '" + a.dir +
               "/avahi2.log' 2>&1 & echo $! > '" + a.dir + "/avahi.pid'"},
          {}, &status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(
      a.menu->wait_for([](const MenuItem& root) { return lists(root, "Bonjour Mac: hostb"); }, 60s))
      << a.menu->describe_last() << read_file(a.dir + "/avahi2.log");

  EXPECT_EQ(b.app->stop(SIGTERM, 60s), 0);
  EXPECT_EQ(a.app->stop(SIGTERM, 60s), 0);
}

}  // namespace

}  // namespace
}  // namespace app_dnssd_test
