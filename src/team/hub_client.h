#pragma once
// The NATS client as the team hub uses it: one connection to the hub's
// servers (all URLs given, reconnecting for as long as it lives, every
// change of state logged), the team's card stream and one durable position
// per machine on it, publishing with a message id, fetching, and key-value
// buckets with create-if-absent, update on a revision, the newest of a
// pattern's keys, a purge of old values and a watch.
//
// libnats is opened on the first connection (platform/nats_api.h). Each
// object owns what it wraps and gives it back on destruction.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "team/hub_settings.h"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __jsCtx jsCtx;
typedef struct __kvStore kvStore;
typedef struct __kvWatcher kvWatcher;

// How long the card stream keeps the team's history, whichever limit comes
// first.
inline constexpr int64_t kTeamStreamMaxAgeDays = 30;
inline constexpr int64_t kTeamStreamMaxCards = 100000;

// What the connection tells its owner, from the client's own threads.
struct HubEvents {
  std::function<void(bool connected, const std::string& why)> changed;
};

class HubConnection {
 public:
  // Connects to the hub. With keep_trying, a hub that cannot be reached
  // now is tried again for as long as the connection lives (connected()
  // says when it is reached); without, the error says why it failed
  // (unreachable, refused credentials, TLS) in one line. wait_ms, when
  // above 0, bounds the first connection and every JetStream request (a
  // caller that answers a person waits no longer); else 3 s to connect to
  // each server and 5 s per request.
  static Result<std::unique_ptr<HubConnection>> connect(const HubSettings& settings,
                                                        const std::string& name, bool keep_trying,
                                                        HubEvents events = {}, int64_t wait_ms = 0);
  ~HubConnection();
  HubConnection(const HubConnection&) = delete;
  HubConnection& operator=(const HubConnection&) = delete;

  bool connected() const;
  // The servers the connection knows (those given and those the cluster
  // told of), each once.
  size_t servers() const;
  // The replicas a stream or bucket is made with: min(3, servers).
  int replicas() const;

  // Whether JetStream answers (a cluster answers once it chose a leader).
  Status jetstream_ready();
  // Binds the team's card stream, making it when it does not exist; the
  // replicas it has. A cluster whose servers have not all joined yet is
  // waited for (a few seconds), never given a stream of fewer replicas.
  Result<int> ensure_stream(const std::string& team);
  // Binds this machine's durable position on the stream, made (at the
  // stream's end) when it does not exist.
  Status ensure_consumer(const std::string& team, const std::string& machine);
  // Publishes and waits for the hub's acknowledgement (its sequence). The
  // error's code is EMSGSIZE when the message is larger than the hub takes
  // (its max_payload): sending it again cannot succeed.
  Result<uint64_t> publish(const std::string& subject, const std::string& data,
                           const std::string& message_id);

  natsConnection* raw() const { return nc_; }
  jsCtx* js() const { return js_; }

 private:
  HubConnection() = default;
  struct Callbacks;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  std::unique_ptr<Callbacks> callbacks_;
};

// A message fetched from a durable position: its subject and data, and
// the acknowledgement that moves the position past it.
struct HubMessage {
  std::string subject;
  std::string data;
  void* msg = nullptr;  // the client's message, acknowledged by ack()
};

class HubFetch {
 public:
  // The machine's durable position on the team's stream (ensure_consumer
  // made it).
  static Result<std::unique_ptr<HubFetch>> open(HubConnection& hub, const std::string& team,
                                                const std::string& machine);
  ~HubFetch();
  HubFetch(const HubFetch&) = delete;
  HubFetch& operator=(const HubFetch&) = delete;

  // Up to `batch` messages, waiting at most timeout_ms for the first; an
  // empty list when none came. Each is handed to `each` in order and
  // acknowledged when it returns true.
  Status fetch(
      int batch, int64_t timeout_ms,
      const std::function<bool(const std::string& subject, const std::string& data)>& each);

 private:
  HubFetch() = default;
  natsSubscription* sub_ = nullptr;
};

// A key-value bucket of the team: plain put and get, compare-and-set by
// revision, and a watch.
struct KvRecord {
  std::string key;
  std::string value;
  uint64_t revision = 0;
  bool deleted = false;
};

class KvBucket {
 public:
  // Binds the bucket, making it (history 1, the hub's replicas, ttl_seconds
  // for every key when above 0) when it does not exist.
  static Result<std::unique_ptr<KvBucket>> open(HubConnection& hub, const std::string& name,
                                                int64_t ttl_seconds);
  ~KvBucket();
  KvBucket(const KvBucket&) = delete;
  KvBucket& operator=(const KvBucket&) = delete;

  Result<uint64_t> put(const std::string& key, const std::string& value);
  // Fails when the key exists (its revision taken by another).
  Result<uint64_t> create(const std::string& key, const std::string& value);
  // Fails unless the key's last revision is `revision`.
  Result<uint64_t> update(const std::string& key, const std::string& value, uint64_t revision);
  // nullopt when the key is absent.
  Result<std::optional<KvRecord>> get(const std::string& key);
  // The key written last of those the pattern matches ("abc.*"), from the
  // stream's leader; nullopt when none holds a value.
  Result<std::optional<KvRecord>> last_of(const std::string& pattern);
  // Removes, without a trace, every value of the keys the pattern matches
  // that was written before `revision`.
  Status purge_before(const std::string& pattern, uint64_t revision);

  // Watches keys ("*", or a key) from their current values on.
  Status watch(const std::string& keys);
  // The next change seen by the watch, waiting at most timeout_ms; nullopt
  // when none came.
  Result<std::optional<KvRecord>> next(int64_t timeout_ms);
  // Whether the watch has handed over every value the keys had when it
  // began (the client marks their end).
  bool caught_up() const { return caught_up_; }

 private:
  KvBucket() = default;
  kvStore* kv_ = nullptr;
  kvWatcher* watcher_ = nullptr;
  bool caught_up_ = false;
  jsCtx* js_ = nullptr;  // the connection's, which outlives the bucket
  std::string name_;
};
