#pragma once
// The link's copy of the team's live locks: a thread that watches the
// team's locks bucket (team/lock_bucket.h) and keeps team_locks.json, the
// document the edit guard and the listings read, naming this machine.
//
// The copy is written whole after the watch has handed over every current
// record, then again after each batch of changes. The watch is made again
// after the connection came back and every kTeamLockResyncSeconds, each
// time from the bucket's current records, so a change the watch missed
// cannot stay missed. The copy is never emptied because the hub cannot be
// reached: its records last their leases, no longer and no shorter.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class HubConnection;

inline constexpr int64_t kTeamLockResyncSeconds = 30;

class TeamLockWatch {
 public:
  TeamLockWatch(HubConnection& hub, std::string team, std::string machine);
  // Stops the thread (within about half a second).
  ~TeamLockWatch();
  TeamLockWatch(const TeamLockWatch&) = delete;
  TeamLockWatch& operator=(const TeamLockWatch&) = delete;

 private:
  void run();

  HubConnection& hub_;
  const std::string team_, machine_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
