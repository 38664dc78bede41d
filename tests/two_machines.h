#pragma once
// Two machines for end-to-end tests of the peer path: each is a network
// namespace (the two joined by a veth pair with private addresses) and a
// UTS namespace with a host name of its own, so each instance has its own
// machine name, address, data directory and port 19460. Commands run "on"
// a machine by entering its namespaces with its environment. Needs root
// (to make namespaces); skip_reason() says why when the machines cannot be
// made.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/json.h"
#include "test_support.h"

namespace two_machines {

enum class Side { A = 0, B = 1 };

struct Machine {
  std::string name;     // host name, and so the machine name on its cards
  std::string address;  // its IPv4 address on the link
  std::string dir;      // its HOME; the data directory is dir + "/data"
  std::string token;    // its Pairing Token
  std::string netns;    // its network namespace
  std::string data_dir() const { return dir + "/data"; }
};

class TwoMachines {
 public:
  TwoMachines();
  ~TwoMachines();
  TwoMachines(const TwoMachines&) = delete;
  TwoMachines& operator=(const TwoMachines&) = delete;

  // Empty when both machines are ready; otherwise why they could not be made.
  const std::string& skip_reason() const { return skip_reason_; }

  const Machine& machine(Side side) const { return machines_[index(side)]; }
  static Side other(Side side) { return side == Side::A ? Side::B : Side::A; }

  // argv run on the machine: inside its namespaces, with its HOME, data
  // directory and no display. argv[0] is a path or a program in PATH.
  std::vector<std::string> command_on(Side side, const std::vector<std::string>& argv) const;

  // Starts the headless server (the program without arguments and without a
  // display) and waits until its port 19460 accepts connections.
  bool start_server(Side side);
  // SIGTERM, then its exit status (-1 when it did not exit in time).
  int stop_server(Side side);
  bool server_running(Side side) const { return servers_[index(side)] != nullptr; }

  // The link between the machines, down (both ends) or up again.
  bool set_link(bool up);

  // Pairs `from` with the other machine: its peerHost and peerToken. Pairing
  // is one-way; pair both sides for both directions.
  void pair(Side from);

  // The machine's documents, parsed; Json() when missing or unparsable.
  Json handoffs(Side side) const;
  Json config(Side side) const;

 private:
  static size_t index(Side side) { return static_cast<size_t>(side); }
  bool make(std::string& why);
  void write_config(Side side, const Json& config) const;

  std::string skip_reason_;
  std::string tag_;
  std::unique_ptr<testing_support::TempDir> root_;
  Machine machines_[2];
  // A process that holds each machine's UTS and mount namespaces open.
  std::unique_ptr<testing_support::Child> anchors_[2];
  std::unique_ptr<testing_support::Child> servers_[2];
  bool netns_made_[2] = {false, false};
};

// Absolute path of a program in the usual system folders, "" when missing.
std::string find_program(const std::string& name);

// Polls pred until it holds or timeout passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace two_machines
