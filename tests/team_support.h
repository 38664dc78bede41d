#pragma once
// The team hub's tests: real nats-server processes with JetStream in
// scratch folders on loopback (one server, or a cluster of three), and
// machines made of a data directory, a home and a host name of their own
// (a UTS namespace, where the system allows one), whose commands and links
// run as separate processes.

#include <memory>
#include <string>
#include <vector>

#include "cli_support.h"
#include "store/json.h"
#include "test_support.h"

namespace team_support {

// One nats-server with JetStream, storing in a folder of its own. Extra
// configuration (authorization, a cluster block) goes into its file.
class NatsServer {
 public:
  NatsServer(std::string dir, std::string name, std::string extra_config = "");
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server (on the port it had before, when it ran already) and
  // waits until it listens; false when it did not.
  bool start();
  // Ends it with sig (SIGTERM: a clean stop; SIGKILL: a crash).
  void stop(int sig);
  bool running() const { return child_ != nullptr; }

  uint16_t port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  void set_port(uint16_t port) { port_ = port; }
  void set_extra_config(std::string extra) { extra_ = std::move(extra); }

 private:
  std::string dir_, name_, extra_;
  uint16_t port_ = 0;
  std::unique_ptr<testing_support::Child> child_;
};

// Waits until JetStream answers at the URLs (a cluster: once it chose its
// leader and every server answers); false when it did not within a minute.
bool wait_for_jetstream(const std::vector<std::string>& urls, const std::string& user = "",
                        const std::string& password = "", const std::string& ca_file = "");

// One server with JetStream, ready.
class OneHub {
 public:
  explicit OneHub(const std::string& extra_config = "");
  bool ready() const { return ready_; }
  NatsServer& server() { return *server_; }
  std::string url() const { return server_->url(); }

 private:
  testing_support::TempDir dir_;
  std::unique_ptr<NatsServer> server_;
  bool ready_ = false;
};

// Three servers in one cluster, ready.
class ClusterHub {
 public:
  ClusterHub();
  bool ready() const { return ready_; }
  NatsServer& server(size_t i) { return *servers_[i]; }
  std::string urls() const;  // "nats://…,nats://…,nats://…"

 private:
  testing_support::TempDir dir_;
  std::vector<std::unique_ptr<NatsServer>> servers_;
  bool ready_ = false;
};

// Whether machines can be given host names of their own here.
bool machine_names_available();

// A machine: its home, data directory and host name.
class TeamMachine {
 public:
  explicit TeamMachine(std::string name);
  ~TeamMachine();
  TeamMachine(const TeamMachine&) = delete;
  TeamMachine& operator=(const TeamMachine&) = delete;

  const std::string& name() const { return name_; }
  std::string home() const { return dir_.path(); }
  std::string data_dir() const { return dir_.path() + "/data"; }

  // argv (after the executable) run as this machine.
  std::vector<std::string> command(const std::vector<std::string>& args) const;
  testing_support::CliRun run(const std::vector<std::string>& args,
                              const std::string& input = "") const;

  // "NAME=value" set for every command of the machine from now on.
  void set_env(const std::string& assignment) { env_.push_back(assignment); }

  // `hub link` in the background, its standard error kept in link_log().
  void start_link();
  // The program without arguments (no display: the headless server) in the
  // background, its output kept in link_log().
  void start_server();
  // The headless server on a port the system has just given out, once it
  // says it serves there; another port when one was taken first (by a
  // socket that got it meanwhile). 0 when it never served.
  uint16_t start_server_on_a_free_port();
  // SIGTERM to the link; its exit status.
  int stop_link();
  bool link_running() const { return link_ != nullptr; }
  std::string link_log() const;

  // The stored cards (handoffs.json), newest first; an empty array when
  // there are none.
  Json cards() const;
  // The cards of the team received from other machines.
  Json team_cards() const;
  // Posts a card from the command line; its id ("" when it failed).
  std::string post(const std::string& title, const std::vector<std::string>& more = {}) const;
  Json hub_status() const;

 private:
  std::string name_;
  testing_support::TempDir dir_;
  std::vector<std::string> env_;
  std::unique_ptr<testing_support::Child> link_;
  int links_started_ = 0;
};

}  // namespace team_support
