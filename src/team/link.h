#pragma once
// The link between this machine's documents and the team hub.
//
// One link per data directory (a lock file names the process that holds
// it). While it runs it keeps a connection to the hub (reconnecting for as
// long as it runs), sends the outbox's cards in order as soon as they are
// appended, removing each once the hub acknowledged it, and stores the
// cards of the team's other machines in this machine's card list from its
// durable position on the team's stream, so a machine that was away
// catches up; and it keeps the copy of the team's live locks that the
// guard reads (team/lock_watch.h). What it knows (connected, the last
// error, the machines seen) is written to hub-state.json for `hub status`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

// This machine's id on the hub: the first 8 bytes of its key's digest in
// hexadecimal (blackboard/identity.h). "" when the key cannot be loaded.
std::string bm_team_machine_id();

// Runs the link until `stop` is set or this machine leaves the hub. The
// error when it cannot start: another link holds this data directory (it
// names the process), the machine has not joined, or the client library
// cannot be loaded.
Status bm_team_link_run(const std::atomic<bool>& stop);

// Whether a link runs for this data directory, and the process it names.
bool bm_team_link_running(std::string* holder);

// A machine of the team as the link last saw it.
struct TeamMachineSeen {
  std::string id, name;
  int64_t last_seen = 0;  // Unix seconds
};

struct TeamLinkState {
  bool connected = false;
  std::string last_error;
  std::vector<TeamMachineSeen> machines;
};

// What the link last wrote (empty when it never ran). Takes the state lock.
TeamLinkState bm_team_link_state();

// The link on a thread of its own, for the desktop application and the
// headless server: it runs while this machine is joined (looking again
// every second), and stop() ends it within about a second.
class TeamLinkThread {
 public:
  TeamLinkThread();
  ~TeamLinkThread();
  TeamLinkThread(const TeamLinkThread&) = delete;
  TeamLinkThread& operator=(const TeamLinkThread&) = delete;
  void stop();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
