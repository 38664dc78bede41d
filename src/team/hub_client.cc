#include "team/hub_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "platform/nats_api.h"

namespace {

const NatsApi* api() {
  return bm_nats_api();
}

// The client's last error in one line: what failed and why.
Error failure(const char* what, natsStatus s, jsErrCode code = static_cast<jsErrCode>(0)) {
  natsStatus last = NATS_OK;
  const char* detail = api()->nats_GetLastError(&last);
  std::string why = detail != nullptr && *detail != '\0' ? detail : api()->natsStatus_GetText(s);
  // The library puts where in its source the error arose first: "(conn.c:2088): ".
  if (why.size() > 2 && why[0] == '(') {
    size_t end = why.find("): ");
    if (end != std::string::npos) why.erase(0, end + 3);
  }
  if (code != 0) why += fmt::format(" (JetStream error {})", static_cast<int>(code));
  return bm_error("{}: {}", what, why);
}

constexpr int64_t kNanosPerSecond = 1000000000LL;

}  // namespace

// What the client's threads call back. The client may call after
// natsConnection_Close returns (its callbacks run on a thread of its own),
// so the owner waits for the closed callback, the last one, before it frees
// this; once closing, nothing is passed on to the owner.
struct HubConnection::Callbacks {
  HubEvents events;
  std::atomic<bool> closing{false};
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::string logged;  // the last error logged

  static void disconnected(natsConnection*, void* self) {
    auto* c = static_cast<Callbacks*>(self);
    if (c->closing) return;
    bm_log(LogLevel::warn, "team hub: the connection was lost; reconnecting");
    if (c->events.changed) c->events.changed(false, "the connection to the hub was lost");
  }
  static void reconnected(natsConnection* nc, void* self) {
    auto* c = static_cast<Callbacks*>(self);
    if (c->closing) return;
    char url[256] = "";
    api()->natsConnection_GetConnectedUrl(nc, url, sizeof(url));
    bm_log(LogLevel::info, "team hub: connected to {}", url);
    if (c->events.changed) c->events.changed(true, "");
  }
  static void on_closed(natsConnection*, void* self) {
    auto* c = static_cast<Callbacks*>(self);
    std::lock_guard lock(c->mu);
    c->closed = true;
    c->cv.notify_all();
  }
  static void error(natsConnection* nc, natsSubscription*, natsStatus s, void* self) {
    auto* c = static_cast<Callbacks*>(self);
    if (c->closing) return;
    const char* last = nullptr;
    api()->natsConnection_GetLastError(nc, &last);
    std::string why = last != nullptr && *last != '\0' ? last : api()->natsStatus_GetText(s);
    {
      // The same error again and again (a hub that keeps refusing) is
      // logged once until another comes.
      std::lock_guard lock(c->mu);
      if (why != c->logged) bm_log(LogLevel::warn, "team hub: {}", why);
      c->logged = why;
    }
    if (c->events.changed) {
      c->events.changed(api()->natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED, why);
    }
  }
};

Result<std::unique_ptr<HubConnection>> HubConnection::connect(const HubSettings& settings,
                                                              const std::string& name,
                                                              bool keep_trying, HubEvents events,
                                                              int64_t wait_ms) {
  if (api() == nullptr) return bm_error("the NATS client library (libnats) cannot be loaded");
  if (settings.urls.empty()) return bm_error("no hub URL is given");
  std::unique_ptr<HubConnection> hub(new HubConnection());
  hub->callbacks_ = std::make_unique<Callbacks>();
  hub->callbacks_->events = std::move(events);
  natsOptions* opts = nullptr;
  if (natsStatus s = api()->natsOptions_Create(&opts); s != NATS_OK) {
    return failure("the connection's options", s);
  }
  struct OptionsGone {
    natsOptions* o;
    ~OptionsGone() { api()->natsOptions_Destroy(o); }
  } gone{opts};
  std::vector<const char*> urls;
  for (const std::string& url : settings.urls) urls.push_back(url.c_str());
  void* self = hub->callbacks_.get();
  natsStatus s = api()->natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = api()->natsOptions_SetName(opts, name.c_str());
  // Each server is tried once in turn: a bound on the whole is shared out.
  int64_t per_server =
      wait_ms > 0 ? std::max<int64_t>(250, wait_ms / static_cast<int64_t>(urls.size())) : 3000;
  if (s == NATS_OK) s = api()->natsOptions_SetTimeout(opts, per_server);
  // The library's default gives up after 60 tries: a link tries for as long
  // as it runs.
  if (s == NATS_OK) s = api()->natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = api()->natsOptions_SetReconnectWait(opts, 500);
  if (s == NATS_OK) s = api()->natsOptions_SetPingInterval(opts, 5000);
  if (s == NATS_OK) s = api()->natsOptions_SetMaxPingsOut(opts, 2);
  if (s == NATS_OK) s = api()->natsOptions_SetDisconnectedCB(opts, Callbacks::disconnected, self);
  if (s == NATS_OK) s = api()->natsOptions_SetReconnectedCB(opts, Callbacks::reconnected, self);
  if (s == NATS_OK) s = api()->natsOptions_SetClosedCB(opts, Callbacks::on_closed, self);
  if (s == NATS_OK) s = api()->natsOptions_SetErrorHandler(opts, Callbacks::error, self);
  if (s == NATS_OK && !settings.creds_file.empty()) {
    s = api()->natsOptions_SetUserCredentialsFromFiles(opts, settings.creds_file.c_str(), nullptr);
  }
  if (s == NATS_OK && !settings.user.empty()) {
    s = api()->natsOptions_SetUserInfo(opts, settings.user.c_str(), settings.password.c_str());
  }
  bool tls = !settings.ca_file.empty();
  for (const std::string& url : settings.urls) tls = tls || url.compare(0, 6, "tls://") == 0;
  if (s == NATS_OK && tls) s = api()->natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && !settings.ca_file.empty()) {
    s = api()->natsOptions_LoadCATrustedCertificates(opts, settings.ca_file.c_str());
  }
  if (s == NATS_OK && keep_trying) {
    s = api()->natsOptions_SetRetryOnFailedConnect(opts, true, Callbacks::reconnected, self);
  }
  if (s != NATS_OK) return failure("the connection's options", s);
  s = api()->natsConnection_Connect(&hub->nc_, opts);
  if (s != NATS_OK && !(keep_trying && s == NATS_NOT_YET_CONNECTED)) {
    return failure("the hub cannot be reached", s);
  }
  if (s == NATS_OK) {
    char url[256] = "";
    api()->natsConnection_GetConnectedUrl(hub->nc_, url, sizeof(url));
    bm_log(LogLevel::info, "team hub: connected to {}", url);
  } else {
    bm_log(LogLevel::warn, "team hub: not reached yet; trying again");
  }
  jsOptions jso;
  api()->jsOptions_Init(&jso);
  jso.Wait = wait_ms > 0 ? wait_ms : 5000;
  if (natsStatus js = api()->natsConnection_JetStream(&hub->js_, hub->nc_, &jso); js != NATS_OK) {
    return failure("JetStream", js);
  }
  return hub;
}

HubConnection::~HubConnection() {
  if (js_ != nullptr) api()->jsCtx_Destroy(js_);
  if (nc_ == nullptr) return;
  callbacks_->closing = true;
  api()->natsConnection_Close(nc_);
  bool closed;
  {
    std::unique_lock lock(callbacks_->mu);
    closed = callbacks_->cv.wait_for(lock, std::chrono::seconds(2),
                                     [this] { return callbacks_->closed; });
  }
  api()->natsConnection_Destroy(nc_);
  // A callback that never came may still come: what it would touch stays.
  if (!closed) (void)callbacks_.release();
}

bool HubConnection::connected() const {
  return nc_ != nullptr && api()->natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

size_t HubConnection::servers() const {
  char** list = nullptr;
  int count = 0;
  std::set<std::string> seen;
  if (api()->natsConnection_GetServers(nc_, &list, &count) == NATS_OK) {
    for (int i = 0; i < count; ++i) {
      std::string url = list[i];
      // One server named by host or by 127.0.0.1 is still one.
      size_t at = url.find("://");
      if (at != std::string::npos) url = url.substr(at + 3);
      if (url.compare(0, 10, "localhost:") == 0) url = "127.0.0.1:" + url.substr(10);
      seen.insert(url);
      std::free(list[i]);
    }
    std::free(list);
  }
  return seen.size();
}

int HubConnection::replicas() const {
  size_t n = servers();
  return n >= 3 ? 3 : n == 0 ? 1 : static_cast<int>(n);
}

Status HubConnection::jetstream_ready() {
  jsAccountInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = api()->js_GetAccountInfo(&info, js_, nullptr, &code);
  if (s != NATS_OK) return failure("JetStream does not answer", s, code);
  api()->jsAccountInfo_Destroy(info);
  return {};
}

Result<int> HubConnection::ensure_stream(const std::string& team) {
  const std::string stream = bm_team_stream(team);
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = api()->js_GetStreamInfo(&info, js_, stream.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    int replicas = info->Config != nullptr ? static_cast<int>(info->Config->Replicas) : 1;
    api()->jsStreamInfo_Destroy(info);
    return replicas;
  }
  if (code != JSStreamNotFoundErr && s != NATS_NOT_FOUND) {
    return failure("the team's card stream", s, code);
  }
  const std::string subjects = bm_team_subjects(team);
  const char* subject_list[] = {subjects.c_str()};
  jsStreamConfig cfg;
  api()->jsStreamConfig_Init(&cfg);
  cfg.Name = stream.c_str();
  cfg.Subjects = subject_list;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Retention = js_LimitsPolicy;
  cfg.Discard = js_DiscardOld;
  cfg.MaxAge = kTeamStreamMaxAgeDays * 24 * 3600 * kNanosPerSecond;
  cfg.MaxMsgs = kTeamStreamMaxCards;
  cfg.Duplicates = 120 * kNanosPerSecond;
  cfg.Replicas = replicas();
  // A server outside a cluster takes one replica only. In a cluster, the
  // servers may still be joining the group that places streams: tried
  // again for a while, never made with fewer replicas than the servers
  // allow, since a stream on one server of a cluster dies with it.
  for (int attempt = 0;; ++attempt) {
    code = static_cast<jsErrCode>(0);
    s = api()->js_AddStream(&info, js_, &cfg, nullptr, &code);
    if (s == NATS_OK) break;
    if (code == JSStreamReplicasNotSupportedErr && cfg.Replicas > 1) {
      cfg.Replicas = 1;
      continue;
    }
    bool placing = code == JSInsufficientResourcesErr || code == JSClusterNoPeersErr;
    if (!placing || attempt >= 30) return failure("the team's card stream cannot be made", s, code);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  int replicas = info->Config != nullptr ? static_cast<int>(info->Config->Replicas) : 1;
  api()->jsStreamInfo_Destroy(info);
  return replicas;
}

Status HubConnection::ensure_consumer(const std::string& team, const std::string& machine) {
  const std::string stream = bm_team_stream(team), durable = bm_team_consumer(machine);
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s =
      api()->js_GetConsumerInfo(&info, js_, stream.c_str(), durable.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    api()->jsConsumerInfo_Destroy(info);
    return {};
  }
  if (code != JSConsumerNotFoundErr && s != NATS_NOT_FOUND) {
    return failure("this machine's position on the stream", s, code);
  }
  jsConsumerConfig cfg;
  api()->jsConsumerConfig_Init(&cfg);
  cfg.Durable = durable.c_str();
  cfg.DeliverPolicy = js_DeliverNew;
  cfg.AckPolicy = js_AckExplicit;
  cfg.AckWait = 30 * kNanosPerSecond;
  cfg.MaxAckPending = 1000;
  s = api()->js_AddConsumer(&info, js_, stream.c_str(), &cfg, nullptr, &code);
  if (s != NATS_OK) return failure("this machine's position on the stream cannot be made", s, code);
  api()->jsConsumerInfo_Destroy(info);
  return {};
}

Result<uint64_t> HubConnection::publish(const std::string& subject, const std::string& data,
                                        const std::string& message_id) {
  jsPubOptions po;
  api()->jsPubOptions_Init(&po);
  po.MsgId = message_id.c_str();
  po.MaxWait = 5000;
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = api()->js_Publish(&ack, js_, subject.c_str(), data.data(),
                                   static_cast<int>(data.size()), &po, &code);
  if (s != NATS_OK) {
    Error error = failure("the hub did not take the card", s, code);
    if (s == NATS_MAX_PAYLOAD) error.code = EMSGSIZE;
    return error;
  }
  uint64_t seq = ack->Sequence;
  api()->jsPubAck_Destroy(ack);
  return seq;
}

Result<std::unique_ptr<HubFetch>> HubFetch::open(HubConnection& hub, const std::string& team,
                                                 const std::string& machine) {
  std::unique_ptr<HubFetch> fetch(new HubFetch());
  const std::string stream = bm_team_stream(team), durable = bm_team_consumer(machine);
  const std::string subjects = bm_team_subjects(team);
  jsSubOptions so;
  api()->jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Consumer = durable.c_str();
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = api()->js_PullSubscribe(&fetch->sub_, hub.js(), subjects.c_str(), durable.c_str(),
                                         nullptr, &so, &code);
  if (s != NATS_OK) return failure("this machine's position on the stream", s, code);
  return fetch;
}

HubFetch::~HubFetch() {
  if (sub_ != nullptr) api()->natsSubscription_Destroy(sub_);
}

Status HubFetch::fetch(
    int batch, int64_t timeout_ms,
    const std::function<bool(const std::string& subject, const std::string& data)>& each) {
  natsMsgList list{};
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = api()->natsSubscription_Fetch(&list, sub_, batch, timeout_ms, &code);
  if (s == NATS_TIMEOUT) return {};
  if (s != NATS_OK) return failure("fetching the team's cards", s, code);
  for (int i = 0; i < list.Count; ++i) {
    natsMsg* msg = list.Msgs[i];
    const char* data = api()->natsMsg_GetData(msg);
    std::string text(data != nullptr ? data : "", api()->natsMsg_GetDataLength(msg));
    if (each(api()->natsMsg_GetSubject(msg), text)) {
      if (natsStatus acked = api()->natsMsg_Ack(msg, nullptr); acked != NATS_OK) {
        bm_log(LogLevel::warn, "team hub: a card's acknowledgement was not sent; it comes again");
      }
    }
  }
  api()->natsMsgList_Destroy(&list);
  return {};
}

Result<std::unique_ptr<KvBucket>> KvBucket::open(HubConnection& hub, const std::string& name,
                                                 int64_t ttl_seconds) {
  std::unique_ptr<KvBucket> bucket(new KvBucket());
  bucket->js_ = hub.js();
  bucket->name_ = name;
  natsStatus s = api()->js_KeyValue(&bucket->kv_, hub.js(), name.c_str());
  if (s == NATS_OK) return bucket;
  kvConfig cfg;
  api()->kvConfig_Init(&cfg);
  cfg.Bucket = name.c_str();
  cfg.History = 1;
  cfg.Replicas = hub.replicas();
  if (ttl_seconds > 0) cfg.TTL = ttl_seconds * kNanosPerSecond;
  // As for the stream: the cluster's servers may still be joining.
  for (int attempt = 0; attempt < 30; ++attempt) {
    s = api()->js_CreateKeyValue(&bucket->kv_, hub.js(), &cfg);
    if (s == NATS_OK || hub.replicas() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (s != NATS_OK) return failure("the team's bucket cannot be made", s);
  return bucket;
}

KvBucket::~KvBucket() {
  if (watcher_ != nullptr) {
    api()->kvWatcher_Stop(watcher_);
    api()->kvWatcher_Destroy(watcher_);
  }
  if (kv_ != nullptr) api()->kvStore_Destroy(kv_);
}

Result<uint64_t> KvBucket::put(const std::string& key, const std::string& value) {
  uint64_t rev = 0;
  natsStatus s =
      api()->kvStore_Put(&rev, kv_, key.c_str(), value.data(), static_cast<int>(value.size()));
  if (s != NATS_OK) return failure("the bucket did not take the value", s);
  return rev;
}

Result<uint64_t> KvBucket::create(const std::string& key, const std::string& value) {
  uint64_t rev = 0;
  natsStatus s =
      api()->kvStore_Create(&rev, kv_, key.c_str(), value.data(), static_cast<int>(value.size()));
  if (s != NATS_OK) return failure("the key is taken", s);
  return rev;
}

Result<uint64_t> KvBucket::update(const std::string& key, const std::string& value,
                                  uint64_t revision) {
  uint64_t rev = 0;
  natsStatus s = api()->kvStore_Update(&rev, kv_, key.c_str(), value.data(),
                                       static_cast<int>(value.size()), revision);
  if (s != NATS_OK) return failure("the key changed since it was read", s);
  return rev;
}

namespace {

KvRecord record_of(kvEntry* e) {
  KvRecord r;
  r.key = api()->kvEntry_Key(e);
  const void* value = api()->kvEntry_Value(e);
  r.value.assign(static_cast<const char*>(value), api()->kvEntry_ValueLen(e));
  r.revision = api()->kvEntry_Revision(e);
  r.deleted = api()->kvEntry_Operation(e) != kvOp_Put;
  return r;
}

}  // namespace

Result<std::optional<KvRecord>> KvBucket::get(const std::string& key) {
  kvEntry* e = nullptr;
  natsStatus s = api()->kvStore_Get(&e, kv_, key.c_str());
  if (s == NATS_NOT_FOUND) return std::optional<KvRecord>();
  if (s != NATS_OK) return failure("the bucket cannot be read", s);
  KvRecord r = record_of(e);
  api()->kvEntry_Destroy(e);
  return std::optional<KvRecord>(std::move(r));
}

Result<std::optional<KvRecord>> KvBucket::last_of(const std::string& pattern) {
  // A bucket is the stream KV_<name>, a key the subject $KV.<name>.<key>.
  const std::string stream = "KV_" + name_, prefix = "$KV." + name_ + ".";
  const std::string subject = prefix + pattern;
  natsMsg* msg = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = api()->js_GetLastMsg(&msg, js_, stream.c_str(), subject.c_str(), nullptr, &code);
  if (s == NATS_NOT_FOUND || code == JSNoMessageFoundErr) return std::optional<KvRecord>();
  if (s != NATS_OK) return failure("the bucket cannot be read", s, code);
  KvRecord r;
  std::string got = api()->natsMsg_GetSubject(msg);
  r.key = got.compare(0, prefix.size(), prefix) == 0 ? got.substr(prefix.size()) : got;
  const char* data = api()->natsMsg_GetData(msg);
  r.value.assign(data != nullptr ? data : "", api()->natsMsg_GetDataLength(msg));
  r.revision = api()->natsMsg_GetSequence(msg);
  const char* op = nullptr;
  r.deleted = api()->natsMsgHeader_Get(msg, "KV-Operation", &op) == NATS_OK;
  api()->natsMsg_Destroy(msg);
  return std::optional<KvRecord>(std::move(r));
}

Status KvBucket::purge_before(const std::string& pattern, uint64_t revision) {
  const std::string stream = "KV_" + name_, subject = "$KV." + name_ + "." + pattern;
  jsOptions o;
  api()->jsOptions_Init(&o);
  o.Stream.Purge.Subject = subject.c_str();
  o.Stream.Purge.Sequence = revision;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = api()->js_PurgeStream(js_, stream.c_str(), &o, &code);
  if (s != NATS_OK) return failure("the bucket's old values cannot be removed", s, code);
  return {};
}

Status KvBucket::watch(const std::string& keys) {
  kvWatchOptions wo;
  api()->kvWatchOptions_Init(&wo);
  natsStatus s = api()->kvStore_Watch(&watcher_, kv_, keys.c_str(), &wo);
  if (s != NATS_OK) return failure("the bucket cannot be watched", s);
  return {};
}

Result<std::optional<KvRecord>> KvBucket::next(int64_t timeout_ms) {
  if (watcher_ == nullptr) return bm_error("the bucket is not watched");
  kvEntry* e = nullptr;
  natsStatus s = api()->kvWatcher_Next(&e, watcher_, timeout_ms);
  if (s == NATS_TIMEOUT) return std::optional<KvRecord>();
  if (s != NATS_OK) return failure("the bucket's watch", s);
  // The end of the current values is marked by an empty entry.
  if (e == nullptr) {
    caught_up_ = true;
    return std::optional<KvRecord>();
  }
  KvRecord r = record_of(e);
  api()->kvEntry_Destroy(e);
  return std::optional<KvRecord>(std::move(r));
}
