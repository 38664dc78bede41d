#include "team_support.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "team/hub_client.h"

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::CliRun;

namespace team_support {

namespace {

// Debian installs the server in /usr/sbin, which a user's PATH may lack.
std::string server_program() {
  for (const char* path :
       {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

}  // namespace

NatsServer::NatsServer(std::string dir, std::string name, std::string extra_config)
    : dir_(std::move(dir)), name_(std::move(name)), extra_(std::move(extra_config)) {}

NatsServer::~NatsServer() {
  if (child_) stop(SIGKILL);
}

bool NatsServer::start() {
  const std::string program = server_program();
  if (program.empty()) return false;
  // A port picked by the system may be taken by another before the server
  // binds it: then another one, unless the server ran already on its own.
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool fixed = port_ != 0;
    if (!fixed) port_ = testing_support::candidate_port();
    std::string config = dir_ + "/" + name_ + ".conf";
    {
      std::ofstream out(config);
      out << "server_name: " << name_ << "\n"
          << "listen: 127.0.0.1:" << port_ << "\n"
          << "jetstream { store_dir: \"" << dir_ << "/" << name_ << "-store\" }\n"
          << extra_ << "\n";
    }
    ChildOptions options;
    options.stdin_pipe = false;
    options.stdout_path = dir_ + "/" + name_ + ".log";
    options.stderr_path = "&1";
    options.stop_signal = SIGKILL;
    child_ = std::make_unique<Child>(std::vector<std::string>{program, "-c", config}, options);
    pid_t pid = child_->pid();
    uint16_t port = port_;
    bool listening = testing_support::eventually(
        [&] { return !child_->running() || testing_support::port_listener_is(pid, port) == true; },
        30s);
    if (listening && child_->running()) return true;
    child_.reset();
    if (fixed) return false;
    port_ = 0;
  }
  return false;
}

void NatsServer::stop(int sig) {
  if (!child_) return;
  child_->stop(sig, 30s);
  child_.reset();
}

bool wait_for_jetstream(const std::vector<std::string>& urls, const std::string& user,
                        const std::string& password, const std::string& ca_file) {
  for (const std::string& url : urls) {
    HubSettings settings;
    settings.urls = {url};
    settings.user = user;
    settings.password = password;
    settings.ca_file = ca_file;
    bool ok = testing_support::eventually(
        [&] {
          Result<std::unique_ptr<HubConnection>> hub =
              HubConnection::connect(settings, "readiness", false);
          return hub && (*hub)->jetstream_ready().ok();
        },
        60s);
    if (!ok) return false;
  }
  return true;
}

OneHub::OneHub(const std::string& extra_config) {
  server_ = std::make_unique<NatsServer>(dir_.path(), "hub", extra_config);
  ready_ = server_->start();
  // Readiness with the credentials the configuration asks for is the
  // test's to check: without them JetStream does not answer.
  if (ready_ && extra_config.empty()) ready_ = wait_for_jetstream({url()});
}

ClusterHub::ClusterHub() {
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    servers_.clear();
    std::vector<uint16_t> routes;
    for (int i = 0; i < 3; ++i) routes.push_back(testing_support::candidate_port());
    for (int i = 0; i < 3; ++i) {
      std::string cluster =
          "cluster {\n  name: team\n  listen: 127.0.0.1:" + std::to_string(routes[i]) +
          "\n  routes: [\n";
      for (int j = 0; j < 3; ++j) {
        if (j != i) cluster += "    nats-route://127.0.0.1:" + std::to_string(routes[j]) + "\n";
      }
      cluster += "  ]\n}\n";
      servers_.push_back(
          std::make_unique<NatsServer>(dir_.path(), "n" + std::to_string(i + 1), cluster));
    }
    bool started = true;
    for (auto& server : servers_) started = started && server->start();
    if (!started) continue;
    std::vector<std::string> list;
    for (auto& server : servers_) list.push_back(server->url());
    ready_ = wait_for_jetstream(list);
  }
}

std::string ClusterHub::urls() const {
  std::string out;
  for (const auto& server : servers_) out += (out.empty() ? "" : ",") + server->url();
  return out;
}

bool machine_names_available() {
  static const bool available = [] {
    CliRun r = testing_support::run_cli(
        {"/usr/bin/unshare", "-r", "-u", "sh", "-c", "hostname probe-name && hostname"});
    return r.status == 0 && r.out == "probe-name\n";
  }();
  return available;
}

TeamMachine::TeamMachine(std::string name) : name_(std::move(name)) {}

TeamMachine::~TeamMachine() {
  if (link_) stop_link();
}

std::vector<std::string> TeamMachine::command(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/env",
                                "-u",
                                "DISPLAY",
                                "-u",
                                "WAYLAND_DISPLAY",
                                "HOME=" + home(),
                                "BRINDLEMAR_DATA_DIR=" + data_dir(),
                                "XDG_CONFIG_HOME=" + home() + "/.config",
                                "XDG_DATA_HOME=" + home() + "/.local/share"};
  argv.insert(argv.end(), env_.begin(), env_.end());
  if (machine_names_available()) {
    argv.insert(argv.end(), {"/usr/bin/unshare", "-r", "-u", "sh", "-c",
                             "hostname \"$0\" && exec \"$@\"", name_});
  }
  argv.push_back(testing_support::exe_path());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

CliRun TeamMachine::run(const std::vector<std::string>& args, const std::string& input) const {
  return testing_support::run_cli(command(args), input);
}

void TeamMachine::start_link() {
  ChildOptions options;
  options.stdin_pipe = false;
  options.stdout_path = home() + "/link-" + std::to_string(++links_started_) + ".log";
  options.stderr_path = "&1";
  options.stop_signal = SIGTERM;
  link_ = std::make_unique<Child>(command({"hub", "link"}), options);
}

void TeamMachine::start_server() {
  ChildOptions options;
  options.stdin_pipe = false;
  options.stdout_path = home() + "/link-" + std::to_string(++links_started_) + ".log";
  options.stderr_path = "&1";
  options.stop_signal = SIGTERM;
  link_ = std::make_unique<Child>(command({}), options);
}

uint16_t TeamMachine::start_server_on_a_free_port() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = testing_support::candidate_port();
    set_env("BRINDLEMAR_HTTP_PORT=" + std::to_string(port));  // the last one counts
    start_server();
    const std::string log = home() + "/link-" + std::to_string(links_started_) + ".log";
    const std::string serving = "serving headless on port " + std::to_string(port) + " ";
    bool serves = false, failed = false;
    testing_support::eventually(
        [&] {
          std::string text = testing_support::read_file(log);
          serves = text.find(serving) != std::string::npos;
          failed = text.find("cannot serve the HTTP API") != std::string::npos;
          return serves || failed;
        },
        60s);
    if (serves) return port;
    stop_link();
    if (!failed) return 0;
  }
  return 0;
}

int TeamMachine::stop_link() {
  if (!link_) return -1;
  int status = link_->stop(SIGTERM, 30s);
  link_.reset();
  return status;
}

std::string TeamMachine::link_log() const {
  std::string all;
  for (int i = 1; i <= links_started_; ++i) {
    all += testing_support::read_file(home() + "/link-" + std::to_string(i) + ".log");
  }
  return all;
}

Json TeamMachine::cards() const {
  Json cards =
      Json::parse(testing_support::read_file(data_dir() + "/handoffs.json"), nullptr, false);
  return cards.is_array() ? cards : Json::array();
}

Json TeamMachine::team_cards() const {
  Json out = Json::array();
  for (const Json& card : cards()) {
    if (card.contains("team_machine")) out.push_back(card);
  }
  return out;
}

std::string TeamMachine::post(const std::string& title,
                              const std::vector<std::string>& more) const {
  std::vector<std::string> args{"post", title, "--json"};
  args.insert(args.end(), more.begin(), more.end());
  CliRun r = run(args);
  if (r.status != 0) return "";
  Json answer = Json::parse(r.out, nullptr, false);
  if (!answer.is_object() || !answer.contains("handoff")) return "";
  return answer["handoff"].value("id", "");
}

Json TeamMachine::hub_status() const {
  CliRun r = run({"hub", "status", "--json"});
  Json status = Json::parse(r.out, nullptr, false);
  return status.is_object() ? status : Json::object();
}

}  // namespace team_support
