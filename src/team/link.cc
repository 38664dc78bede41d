#include "team/link.h"

// Invariants: only the process holding hub-link.lock talks to the hub for
// this data directory. A card leaves the outbox only after the hub
// acknowledged it, and the outbox is sent oldest first, stopping at the
// first card the hub did not take, so cards reach the hub in the order
// they were posted; a card larger than the hub takes leaves the outbox
// unsent (it could never be taken), so it holds back no other. A card of the team is acknowledged
// to the hub only once it is stored here (or known to be held), so none is lost; the store ignores
// one it holds, so none is kept twice.

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/log.h"
#include "blackboard/identity.h"
#include "blackboard/sessions.h"
#include "blackboard/team_cards.h"
#include "platform/dir_watch.h"
#include "platform/file_io.h"
#include "platform/machine.h"
#include "store/config.h"
#include "store/data_dir.h"
#include "store/documents.h"
#include "store/state_lock.h"
#include "team/hub_client.h"
#include "team/hub_settings.h"
#include "team/lock_watch.h"
#include "team/team_sessions.h"

namespace {

constexpr const char* kLinkLock = "hub-link.lock";
// How often the link tells the team it is there, and reads the outbox
// again when nothing told it to.
constexpr int64_t kHeartbeatSeconds = 10;
constexpr auto kOutboxAgain = std::chrono::seconds(2);
constexpr auto kWaitStep = std::chrono::milliseconds(200);
constexpr auto kSeenWriteEvery = std::chrono::seconds(15);

std::string hex(const unsigned char* data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

std::string text_of(const Json& object, const char* key) {
  return bm_json_string(object, key).value_or("");
}

// What the link knows, shared by its two threads.
struct Shared {
  std::mutex mu;
  bool connected = false;
  std::string last_error;
  std::map<std::string, TeamMachineSeen> machines;
  bool changed = true;      // what the status shows changed
  bool seen_later = false;  // only when machines were last seen changed
  std::chrono::steady_clock::time_point written_at{};
  std::atomic<bool> reconnected{false};

  void connection(bool up, const std::string& why) {
    std::lock_guard lock(mu);
    if (up && !connected) reconnected = true;
    connected = up;
    if (!why.empty()) last_error = why;
    changed = true;
  }
  bool is_connected() {
    std::lock_guard lock(mu);
    return connected;
  }
  void error(const std::string& why) {
    std::lock_guard lock(mu);
    if (why != last_error) changed = true;
    last_error = why;
  }
  void seen(const std::string& id, const std::string& name, int64_t when) {
    std::lock_guard lock(mu);
    TeamMachineSeen& m = machines[id];
    if (m.name != name) changed = true;
    if (when > m.last_seen) seen_later = true;
    m.id = id;
    m.name = name;
    m.last_seen = std::max(m.last_seen, when);
  }
};

Json state_json(const TeamLinkState& state) {
  Json machines = Json::array();
  for (const TeamMachineSeen& m : state.machines) {
    machines.push_back({{"id", m.id}, {"name", m.name}, {"last_seen", m.last_seen}});
  }
  return Json{{"connected", state.connected},
              {"last_error", state.last_error},
              {"machines", std::move(machines)},
              {"updated_at", bm_iso8601_now()}};
}

void write_state(Shared& shared, bool force) {
  TeamLinkState state;
  {
    std::lock_guard lock(shared.mu);
    // Times of machines seen are written at most every kSeenWriteEvery: a
    // team of many machines would otherwise write the document at every
    // heartbeat of every one.
    auto now = std::chrono::steady_clock::now();
    bool seen_due = shared.seen_later && now - shared.written_at >= kSeenWriteEvery;
    if (!shared.changed && !seen_due && !force) return;
    shared.changed = false;
    shared.seen_later = false;
    shared.written_at = now;
    state.connected = shared.connected;
    state.last_error = shared.last_error;
    for (const auto& [id, m] : shared.machines) state.machines.push_back(m);
  }
  StateLock lock;
  if (!lock.status()) return;
  if (!bm_hub_joined_unlocked()) return;  // left: nothing is written any more
  if (Status written = bm_write_json_file(kHubStateDocument, state_json(state)); !written) {
    bm_log(LogLevel::warn, "team hub: {} cannot be written: {}", kHubStateDocument,
           written.message());
  }
}

// Whether the settings are still there: one stat, no lock needed (they are
// replaced by a rename, never written in place).
bool still_joined() {
  return bm_hub_joined_unlocked();
}

struct Identity {
  std::string machine, name, team;
};

// Sends the outbox, oldest first, until it is empty or the hub does not
// take a card, then removes the cards the hub took in one write. False
// when a card was not taken (or the outbox could not be written).
bool send_outbox(HubConnection& hub, const Identity& me, Shared& shared) {
  Json outbox;
  {
    StateLock lock;
    if (!lock.status()) return false;
    Result<Json> read = bm_hub_outbox_read_unlocked();
    if (!read) {
      shared.error(read.message());
      return false;
    }
    outbox = std::move(*read);
  }
  if (outbox.empty()) return true;
  const std::string subject = bm_team_subject(me.team, me.machine);
  std::vector<Json> taken;
  bool all = true;
  for (const Json& card : outbox) {
    std::string id = text_of(card, "id");
    Json message{
        {"machine", me.machine}, {"machine_name", me.name}, {"team", me.team}, {"card", card}};
    Result<uint64_t> sent = hub.publish(subject, bm_json_compact(message), me.machine + "/" + id);
    if (!sent && sent.error().code == EMSGSIZE) {
      // Sending it again cannot succeed, and waiting for it would hold back
      // every card posted after it: it stays on this machine only.
      bm_log(LogLevel::error, "team hub: card {} stays on this machine only: {}", id,
             sent.message());
      shared.error(fmt::format("card {} stays on this machine only: {}", id, sent.message()));
      taken.push_back(card);
      continue;
    }
    if (!sent) {
      bm_log(LogLevel::warn, "team hub: card {} waits in the outbox: {}", id, sent.message());
      shared.error(sent.message());
      all = false;
      break;
    }
    taken.push_back(card);
  }
  // A card taken but not removed (the process ends first) is sent again:
  // the hub's duplicate window and the readers' check drop it.
  StateLock lock;
  if (!lock.status()) return false;
  if (Status removed = bm_hub_outbox_remove_unlocked(taken); !removed) {
    shared.error(removed.message());
    return false;
  }
  return all;
}

// Stores one message of the team's stream; true when it may be
// acknowledged (stored, held already, or this machine's own).
bool take_message(const std::string& data, const Identity& me, Shared& shared) {
  std::optional<Json> message = bm_parse_json_container(data);
  if (!message || !message->is_object()) {
    bm_log(LogLevel::warn, "team hub: a message that is not a card was passed over");
    return true;
  }
  std::string machine = text_of(*message, "machine");
  const Json* card = bm_json_member(*message, "card");
  if (machine.empty() || card == nullptr || !card->is_object()) {
    bm_log(LogLevel::warn, "team hub: a message that is not a card was passed over");
    return true;
  }
  if (machine == me.machine) return true;
  shared.seen(machine, text_of(*message, "machine_name"), bm_unix_now());
  Result<bool> stored = bm_op_store_team_card(TeamCard{*card, me.team, machine});
  if (!stored) {
    bm_log(LogLevel::warn, "team hub: a card of {} is not stored yet: {}", machine,
           stored.message());
    shared.error(stored.message());
    return false;
  }
  return true;
}

// The second thread: fetches the team's cards from this machine's durable
// position and stores them.
void fetch_loop(HubFetch& fetch, HubConnection& hub, const Identity& me, Shared& shared,
                const std::atomic<bool>& stop) {
  while (!stop) {
    if (!hub.connected()) {
      std::this_thread::sleep_for(kWaitStep);
      continue;
    }
    Status got = fetch.fetch(64, 500, [&](const std::string&, const std::string& data) {
      return take_message(data, me, shared);
    });
    if (!got) {
      bm_log(LogLevel::debug, "team hub: {}", got.message());
      std::this_thread::sleep_for(kWaitStep);
    }
  }
}

// Publishes this machine's live sessions when they changed, and at every
// heartbeat (readers drop a machine whose record grows old).
void publish_sessions(KvBucket& bucket, const Identity& me, bool* due, int64_t* at) {
  int64_t now = bm_unix_now();
  if (!*due && now - *at < kHeartbeatSeconds) return;
  Result<Json> record = bm_team_sessions_record(me.name);
  if (!record) {
    bm_log(LogLevel::warn, "team hub: this machine's sessions cannot be read: {}",
           record.message());
    return;
  }
  if (bucket.put(me.machine, bm_json_compact(*record))) {
    *due = false;
    *at = now;
  }
}

// The other machines' session records as this link last heard them, and
// when (by this machine's clock).
struct KeptSessions {
  std::map<std::string, Json> records;
  std::map<std::string, int64_t> heard;
};

// Takes the changes of the sessions bucket, forgets machines not heard from
// within kTeamSessionsStaleSeconds, and writes hub-sessions.json when what
// it holds changed (a refresh that changes nothing writes nothing).
void keep_sessions(KvBucket& bucket, const Identity& me, KeptSessions& kept) {
  bool changed = false;
  int64_t now = bm_unix_now();
  for (int i = 0; i < 256; ++i) {
    Result<std::optional<KvRecord>> change = bucket.next(1);
    if (!change || !*change) break;
    const std::string& machine = (*change)->key;
    if (machine == me.machine) continue;
    std::optional<Json> value = bm_parse_json_container((*change)->value);
    if ((*change)->deleted || !value || !value->is_object()) {
      changed = kept.records.erase(machine) > 0 || changed;
      kept.heard.erase(machine);
      continue;
    }
    value->erase("updated");
    kept.heard[machine] = now;
    Json& record = kept.records[machine];
    if (record != *value) {
      record = std::move(*value);
      changed = true;
    }
  }
  for (auto it = kept.heard.begin(); it != kept.heard.end();) {
    if (now - it->second > kTeamSessionsStaleSeconds) {
      kept.records.erase(it->first);
      it = kept.heard.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (!changed) return;
  Json all = Json::object();
  for (const auto& [machine, record] : kept.records) all[machine] = record;
  if (Status written = bm_team_sessions_store(all); !written) {
    bm_log(LogLevel::warn, "team hub: {} cannot be written: {}", kHubSessionsDocument,
           written.message());
  }
}

Status take_link_lock(UniqueFd* out) {
  const std::string holder = fmt::format("process {}", bm_platform_process_id());
  std::string held_by;
  // A status that looks at the lock holds it for an instant: a few tries.
  for (int attempt = 0; attempt < 20; ++attempt) {
    Result<UniqueFd> fd = bm_platform_try_lock_file(bm_data_path(kLinkLock), holder, &held_by);
    if (!fd) return bm_error("{} cannot be opened: {}", kLinkLock, fd.message());
    if (fd->get() >= 0) {
      *out = std::move(*fd);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return bm_error("a link already runs for this data directory ({})",
                  held_by.empty() ? "its process is unknown" : held_by);
}

}  // namespace

std::string bm_team_machine_id() {
  std::shared_ptr<const MachineIdentity> identity = bm_load_or_create_identity();
  if (!identity) return "";
  return hex(identity->digest.data(), 8);
}

bool bm_team_link_running(std::string* holder) {
  return bm_platform_lock_file_held(bm_data_path(kLinkLock), holder);
}

TeamLinkState bm_team_link_state() {
  TeamLinkState state;
  StateLock lock;
  if (!lock.status()) return state;
  Result<Document> read = bm_read_json_file(kHubStateDocument, Json::object());
  if (!read || !read->value.is_object()) return state;
  const Json& v = read->value;
  const Json* connected = bm_json_member(v, "connected");
  state.connected = connected != nullptr && bm_json_bool_value(*connected);
  state.last_error = text_of(v, "last_error");
  if (const Json* list = bm_json_member(v, "machines"); list != nullptr && list->is_array()) {
    for (const Json& m : *list) {
      state.machines.push_back({text_of(m, "id"), text_of(m, "name"),
                                bm_json_int_value(bm_json_member(m, "last_seen"))});
    }
  }
  return state;
}

namespace {

// One run of the link with the settings it starts with; *again is set
// when it ended because the settings changed (joined again).
Status run_with_settings(const std::atomic<bool>& stop, bool* again) {
  *again = false;
  Result<std::optional<HubSettings>> read = bm_hub_settings_read();
  if (!read) return std::move(read).error();
  if (!*read) return bm_error("this machine has not joined a team hub (brindlemar hub join)");
  const HubSettings settings = std::move(**read);
  Identity me{bm_team_machine_id(), bm_local_mac_name(), settings.team};
  if (me.machine.empty()) return bm_error("this machine's key cannot be loaded");

  Shared shared;
  shared.seen(me.machine, me.name, bm_unix_now());
  HubEvents events;
  events.changed = [&shared](bool up, const std::string& why) { shared.connection(up, why); };
  Result<std::unique_ptr<HubConnection>> connected =
      HubConnection::connect(settings, "brindlemar " + me.name, true, events);
  if (!connected) {
    shared.error(connected.message());
    write_state(shared, true);
    return std::move(connected).error();
  }
  std::unique_ptr<HubConnection> hub = std::move(*connected);
  Result<DirWatch> watch = DirWatch::open(bm_data_dir());
  if (!watch) bm_log(LogLevel::warn, "team hub: the data directory is not watched; polling");

  std::unique_ptr<HubFetch> fetch;
  std::unique_ptr<KvBucket> machines;
  std::unique_ptr<KvBucket> sessions;
  std::unique_ptr<TeamLockWatch> locks;
  bool sessions_due = true;
  int64_t sessions_at = 0;
  KeptSessions kept_sessions;
  std::atomic<bool> fetch_stop{false};
  std::thread fetcher;
  bool outbox_due = true;
  auto outbox_read_at = std::chrono::steady_clock::now();
  int64_t heartbeat_at = 0;
  auto buckets_again = std::chrono::steady_clock::now();
  bm_log(LogLevel::info, "team hub: the link runs for team {} as machine {} ({})", settings.team,
         me.machine, me.name);

  while (!stop) {
    if (bool up = hub->connected(); up != shared.is_connected()) shared.connection(up, "");
    if (!fetch && hub->connected()) {
      Result<int> stream = hub->ensure_stream(me.team);
      Status bound = stream ? hub->ensure_consumer(me.team, me.machine) : stream.error();
      if (bound) {
        Result<std::unique_ptr<HubFetch>> opened = HubFetch::open(*hub, me.team, me.machine);
        if (opened) {
          fetch = std::move(*opened);
          fetcher =
              std::thread([&, f = fetch.get()] { fetch_loop(*f, *hub, me, shared, fetch_stop); });
        } else {
          bound = std::move(opened).error();
        }
      }
      if (bound) {
        shared.error("");
      } else {
        bm_log(LogLevel::warn, "team hub: {}", bound.message());
        shared.error(bound.message());
      }
    }
    auto now = std::chrono::steady_clock::now();
    // The copy of the team's locks, kept from the hub by a thread of its
    // own, once the cards flow.
    if (fetch && !locks) locks = std::make_unique<TeamLockWatch>(*hub, me.team, me.machine);
    // The buckets (machines seen, sessions) once the cards flow; one that
    // could not be opened is tried again a few seconds later.
    if (fetch && (!machines || !sessions) && hub->connected() && now >= buckets_again) {
      buckets_again = now + std::chrono::seconds(5);
      for (auto [bucket, name] : {std::pair{&machines, bm_team_machines_bucket(me.team)},
                                  std::pair{&sessions, bm_team_sessions_bucket(me.team)}}) {
        if (*bucket) continue;
        Result<std::unique_ptr<KvBucket>> opened = KvBucket::open(*hub, name, 0);
        Status watched = opened ? (*opened)->watch("*") : opened.error();
        if (watched) {
          *bucket = std::move(*opened);
        } else {
          bm_log(LogLevel::warn, "team hub: {}", watched.message());
        }
      }
    }
    if (shared.reconnected.exchange(false)) outbox_due = true;
    if (now - outbox_read_at >= kOutboxAgain) outbox_due = true;
    if (fetch && outbox_due && hub->connected()) {
      outbox_read_at = now;
      outbox_due = !send_outbox(*hub, me, shared);
    }
    if (machines && hub->connected()) {
      int64_t unix_now = bm_unix_now();
      if (unix_now - heartbeat_at >= kHeartbeatSeconds) {
        Json record{{"name", me.name}, {"last_seen", unix_now}};
        if (machines->put(me.machine, bm_json_compact(record))) heartbeat_at = unix_now;
      }
      for (int i = 0; i < 64; ++i) {
        Result<std::optional<KvRecord>> change = machines->next(1);
        if (!change || !*change) break;
        std::optional<Json> value = bm_parse_json_container((*change)->value);
        if (value && value->is_object()) {
          shared.seen((*change)->key, text_of(*value, "name"),
                      bm_json_int_value(bm_json_member(*value, "last_seen")));
        }
      }
    }
    if (sessions && hub->connected()) {
      publish_sessions(*sessions, me, &sessions_due, &sessions_at);
      keep_sessions(*sessions, me, kept_sessions);
    }
    write_state(shared, false);
    if (!still_joined()) {
      bm_log(LogLevel::info, "team hub: this machine left the hub; the link ends");
      *again = false;
      break;
    }
    if (*again) {
      bm_log(LogLevel::info, "team hub: the hub's settings changed; the link starts again");
      break;
    }
    if (watch) {
      // Only the documents the link acts on (the outbox, the sessions, the
      // settings) end the wait early: every state lock taken here (this
      // loop's own too) closes state.lock after writing, and the link's
      // own writes change the directory as well.
      const auto until = std::chrono::steady_clock::now() + kWaitStep;
      bool wake = false;
      while (!wake && !stop) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        Result<std::vector<std::string>> changed = watch->wait(left);
        if (!changed || changed->empty()) break;
        for (const std::string& name : *changed) {
          if (name.empty() || name == kHubOutboxDocument) outbox_due = wake = true;
          if (name.empty() || name == kSessionsDocument) sessions_due = wake = true;
          if (name == kHubSettingsDocument) *again = wake = true;
        }
      }
    } else {
      std::this_thread::sleep_for(kWaitStep);
    }
  }
  fetch_stop = true;
  if (fetcher.joinable()) fetcher.join();
  fetch.reset();
  machines.reset();
  locks.reset();
  sessions.reset();
  hub.reset();
  shared.connection(false, "");
  write_state(shared, true);
  return {};
}

}  // namespace

Status bm_team_link_run(const std::atomic<bool>& stop) {
  UniqueFd lock_fd;
  if (Status locked = take_link_lock(&lock_fd); !locked) return locked;
  for (bool again = true; again && !stop;) {
    if (Status ran = run_with_settings(stop, &again); !ran) return ran;
  }
  return {};
}

TeamLinkThread::TeamLinkThread() {
  thread_ = std::thread([this] {
    std::string said;  // the last reason the link did not run, said once
    while (!stop_) {
      bool joined;
      {
        StateLock lock;
        joined = lock.status() && bm_hub_joined_unlocked();
      }
      if (joined) {
        Status ran = bm_team_link_run(stop_);
        if (!ran && ran.message() != said) {
          bm_log(LogLevel::warn, "team hub: {}", ran.message());
        }
        said = ran ? "" : ran.message();
      }
      for (int i = 0; i < 5 && !stop_; ++i) std::this_thread::sleep_for(kWaitStep);
    }
  });
}

TeamLinkThread::~TeamLinkThread() {
  stop();
}

void TeamLinkThread::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}
