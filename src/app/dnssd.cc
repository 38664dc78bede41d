#include "app/dnssd.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-glib/glib-watch.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// One announcement of a service: Avahi reports each interface and protocol
// separately.
struct Instance {
  AvahiIfIndex interface;
  AvahiProtocol protocol;
  std::string domain;
  bool tried = false;  // a resolution was started on this one
};

struct Entry {
  DiscoveredService service;
  std::vector<Instance> instances;
  AvahiServiceResolver* resolver = nullptr;
};

enum class Change { kFound, kRemoved, kResolved };

}  // namespace

struct Dnssd::Impl {
  // Exactly one of the two drives the client.
  AvahiGLibPoll* glib_poll = nullptr;
  AvahiThreadedPoll* threaded_poll = nullptr;
  const AvahiPoll* poll = nullptr;

  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  AvahiTimeout* reconnect_timer = nullptr;
  AvahiTimeout* flush_timer = nullptr;

  std::string name;  // guarded by name_mutex (read from other threads)
  mutable std::mutex name_mutex;
  uint16_t port = 0;
  bool browse = false;
  DnssdEvents events;

  std::vector<Entry> entries;  // in order of discovery
  std::vector<std::pair<Change, std::string>> pending;

  ~Impl() {
    if (threaded_poll != nullptr) avahi_threaded_poll_stop(threaded_poll);
    // Freeing the client frees its entry group, browser and resolvers and
    // withdraws the published service.
    if (client != nullptr) avahi_client_free(client);
    if (reconnect_timer != nullptr) poll->timeout_free(reconnect_timer);
    if (flush_timer != nullptr) poll->timeout_free(flush_timer);
    if (glib_poll != nullptr) avahi_glib_poll_free(glib_poll);
    if (threaded_poll != nullptr) avahi_threaded_poll_free(threaded_poll);
  }

  std::string current_name() const {
    std::lock_guard<std::mutex> hold(name_mutex);
    return name;
  }

  void connect() {
    int error = 0;
    client = avahi_client_new(poll, AVAHI_CLIENT_NO_FAIL, &Impl::on_client, this, &error);
    // Without a system bus even waiting for the daemon is impossible:
    // nothing is published or found, and a later retry tries again.
    if (client == nullptr) schedule_reconnect(30);
  }

  void schedule_reconnect(int seconds) {
    struct timeval when;
    avahi_elapse_time(&when, seconds * 1000, 0);
    if (reconnect_timer == nullptr) {
      reconnect_timer = poll->timeout_new(poll, &when, &Impl::on_reconnect, this);
    } else {
      poll->timeout_update(reconnect_timer, &when);
    }
  }

  static void on_reconnect(AvahiTimeout*, void* userdata) {
    Impl* self = static_cast<Impl*>(userdata);
    self->poll->timeout_update(self->reconnect_timer, nullptr);
    self->drop_client();
    self->connect();
  }

  // Forgets the client and everything that belonged to it.
  void drop_client() {
    if (client != nullptr) avahi_client_free(client);
    client = nullptr;
    group = nullptr;
    browser = nullptr;
    forget_all_services();
  }

  void forget_all_services() {
    for (Entry& entry : entries) queue(Change::kRemoved, entry.service.name);
    entries.clear();  // their resolvers went with the client or the browser
  }

  static void on_client(AvahiClient* c, AvahiClientState state, void* userdata) {
    Impl* self = static_cast<Impl*>(userdata);
    self->client = c;  // also reached while avahi_client_new is still running
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->publish();
        if (self->browse) self->start_browsing();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)registered; the service is added
        // again once the daemon is running.
        if (self->group != nullptr) avahi_entry_group_reset(self->group);
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
      case AVAHI_CLIENT_FAILURE:
        // The daemon went away: a new client waits for it to come back. It
        // cannot be freed from inside its own callback.
        self->schedule_reconnect(0);
        break;
    }
  }

  void publish() {
    if (port == 0) return;  // browsing only
    if (group == nullptr) {
      group = avahi_entry_group_new(client, &Impl::on_group, this);
      if (group == nullptr) return;
    }
    if (!avahi_entry_group_is_empty(group)) return;
    for (int attempt = 0; attempt < 32; ++attempt) {
      std::string service_name = current_name();
      int ret = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                              AvahiPublishFlags(0), service_name.c_str(),
                                              kDnssdServiceType, nullptr, nullptr, port, nullptr);
      if (ret == AVAHI_ERR_COLLISION) {
        take_alternative_name();
        avahi_entry_group_reset(group);
        continue;
      }
      if (ret == AVAHI_OK) avahi_entry_group_commit(group);
      return;
    }
  }

  void take_alternative_name() {
    std::lock_guard<std::mutex> hold(name_mutex);
    char* alternative = avahi_alternative_service_name(name.c_str());
    if (alternative != nullptr) {
      name = alternative;
      avahi_free(alternative);
    }
  }

  static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    Impl* self = static_cast<Impl*>(userdata);
    self->group = g;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Another machine holds the name: publish under Avahi's alternative.
      self->take_alternative_name();
      avahi_entry_group_reset(g);
      self->publish();
    }
  }

  void start_browsing() {
    if (browser != nullptr) return;
    browser =
        avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kDnssdServiceType,
                                  nullptr, AvahiLookupFlags(0), &Impl::on_browse, this);
  }

  Entry* find(const std::string& service_name) {
    for (Entry& entry : entries) {
      if (entry.service.name == service_name) return &entry;
    }
    return nullptr;
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char*, const char* domain,
                        AvahiLookupResultFlags flags, void* userdata) {
    Impl* self = static_cast<Impl*>(userdata);
    if (event == AVAHI_BROWSER_NEW) {
      self->add_instance(name, interface, protocol, domain, flags);
    } else if (event == AVAHI_BROWSER_REMOVE) {
      self->remove_instance(name, interface, protocol);
    }
  }

  void add_instance(const std::string& service_name, AvahiIfIndex interface, AvahiProtocol protocol,
                    const char* domain, AvahiLookupResultFlags flags) {
    bool own = (flags & (AVAHI_LOOKUP_RESULT_LOCAL | AVAHI_LOOKUP_RESULT_OUR_OWN)) != 0;
    Entry* entry = find(service_name);
    if (entry == nullptr) {
      entries.push_back(Entry{});
      entry = &entries.back();
      entry->service.name = service_name;
      queue(Change::kFound, service_name);
    }
    entry->service.own = entry->service.own || own;
    auto same = [&](const Instance& i) {
      return i.interface == interface && i.protocol == protocol;
    };
    if (std::none_of(entry->instances.begin(), entry->instances.end(), same)) {
      entry->instances.push_back(Instance{interface, protocol, domain ? domain : "local", false});
    }
    resolve(*entry);
  }

  void remove_instance(const std::string& service_name, AvahiIfIndex interface,
                       AvahiProtocol protocol) {
    Entry* entry = find(service_name);
    if (entry == nullptr) return;
    std::erase_if(entry->instances, [&](const Instance& i) {
      return i.interface == interface && i.protocol == protocol;
    });
    if (!entry->instances.empty()) return;
    if (entry->resolver != nullptr) avahi_service_resolver_free(entry->resolver);
    std::erase_if(entries, [&](const Entry& e) { return e.service.name == service_name; });
    queue(Change::kRemoved, service_name);
  }

  // Starts a resolution on an announcement not tried yet, unless the host
  // name is known or a resolution is under way.
  void resolve(Entry& entry) {
    if (entry.service.resolved() || entry.resolver != nullptr) return;
    for (Instance& instance : entry.instances) {
      if (instance.tried) continue;
      instance.tried = true;
      entry.resolver = avahi_service_resolver_new(client, instance.interface, instance.protocol,
                                                  entry.service.name.c_str(), kDnssdServiceType,
                                                  instance.domain.c_str(), AVAHI_PROTO_UNSPEC,
                                                  AvahiLookupFlags(0), &Impl::on_resolve, this);
      if (entry.resolver != nullptr) return;
    }
  }

  static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char* host_name, const AvahiAddress*, uint16_t port,
                         AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    Impl* self = static_cast<Impl*>(userdata);
    auto it = std::find_if(self->entries.begin(), self->entries.end(),
                           [&](const Entry& e) { return e.resolver == resolver; });
    avahi_service_resolver_free(resolver);
    if (it == self->entries.end()) return;
    it->resolver = nullptr;
    if (event == AVAHI_RESOLVER_FOUND && host_name != nullptr && host_name[0] != '\0') {
      it->service.host_name = host_name;
      it->service.port = port;
      self->queue(Change::kResolved, it->service.name);
    } else {
      self->resolve(*it);  // try another announcement, if any
    }
  }

  // Changes are delivered from a zero-delay timer, so that everything the
  // daemon reported in one pass arrives as one batch.
  void queue(Change change, const std::string& service_name) {
    pending.emplace_back(change, service_name);
    struct timeval now;
    avahi_elapse_time(&now, 0, 0);
    if (flush_timer == nullptr) {
      flush_timer = poll->timeout_new(poll, &now, &Impl::on_flush, this);
    } else {
      poll->timeout_update(flush_timer, &now);
    }
  }

  static void on_flush(AvahiTimeout*, void* userdata) {
    Impl* self = static_cast<Impl*>(userdata);
    self->poll->timeout_update(self->flush_timer, nullptr);
    std::vector<std::pair<Change, std::string>> batch;
    batch.swap(self->pending);
    for (size_t i = 0; i < batch.size(); ++i) {
      bool more_coming = i + 1 < batch.size();
      const auto& [change, service_name] = batch[i];
      Entry* entry = self->find(service_name);
      DiscoveredService service = entry != nullptr ? entry->service : DiscoveredService{};
      service.name = service_name;
      const DnssdEvents& events = self->events;
      if (change == Change::kFound && events.found) events.found(service, more_coming);
      if (change == Change::kRemoved && events.removed) events.removed(service_name, more_coming);
      if (change == Change::kResolved && events.resolved && entry != nullptr) {
        events.resolved(service);
      }
    }
  }
};

Dnssd::Dnssd(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Dnssd::~Dnssd() = default;

std::string Dnssd::published_name() const {
  return impl_->current_name();
}

std::unique_ptr<Dnssd> Dnssd::StartOnMainLoop(const std::string& name, uint16_t port,
                                              DnssdEvents events) {
  auto impl = std::make_unique<Impl>();
  impl->name = bm_dnssd_service_name(name);
  impl->port = port;
  impl->browse = true;
  impl->events = std::move(events);
  impl->glib_poll = avahi_glib_poll_new(nullptr, G_PRIORITY_DEFAULT);
  if (impl->glib_poll == nullptr) return nullptr;
  impl->poll = avahi_glib_poll_get(impl->glib_poll);
  impl->connect();
  return std::unique_ptr<Dnssd>(new Dnssd(std::move(impl)));
}

std::unique_ptr<Dnssd> Dnssd::StartPublisherThread(const std::string& name, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->name = bm_dnssd_service_name(name);
  impl->port = port;
  impl->threaded_poll = avahi_threaded_poll_new();
  if (impl->threaded_poll == nullptr) return nullptr;
  impl->poll = avahi_threaded_poll_get(impl->threaded_poll);
  impl->connect();  // before the thread starts, so no lock is needed yet
  if (avahi_threaded_poll_start(impl->threaded_poll) < 0) return nullptr;
  return std::unique_ptr<Dnssd>(new Dnssd(std::move(impl)));
}

std::string bm_dnssd_service_name(const std::string& machine_name) {
  constexpr size_t kMaxLabel = 63;
  std::string name = machine_name.empty() ? "Mac" : machine_name;
  if (name.size() <= kMaxLabel) return name;
  size_t cut = kMaxLabel;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}
