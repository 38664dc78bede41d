#include "app/dnssd_browse.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/timeval.h>

#include <chrono>
#include <set>
#include <string>

#include "app/dnssd.h"
#include "store/config.h"

namespace {

struct Browse {
  AvahiSimplePoll* poll = nullptr;
  void (*found)(void*, const char*, const char*, uint16_t) = nullptr;
  void* context = nullptr;
  std::set<std::string> reported;  // service names already printed
  bool failed = false;
};

void on_resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                 AvahiResolverEvent event, const char* name, const char*, const char*,
                 const char* host_name, const AvahiAddress*, uint16_t port, AvahiStringList*,
                 AvahiLookupResultFlags, void* userdata) {
  auto* browse = static_cast<Browse*>(userdata);
  if (event == AVAHI_RESOLVER_FOUND && name != nullptr && host_name != nullptr &&
      browse->reported.insert(name).second) {
    browse->found(browse->context, name, host_name, port > 0 ? port : kDefaultHttpPort);
  }
  avahi_service_resolver_free(resolver);
}

void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* userdata) {
  auto* browse = static_cast<Browse*>(userdata);
  if (event == AVAHI_BROWSER_FAILURE) {
    browse->failed = true;
    avahi_simple_poll_quit(browse->poll);
    return;
  }
  if (event != AVAHI_BROWSER_NEW || browse->reported.count(name) > 0) return;
  avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol, name,
                             type, domain, AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), on_resolved,
                             browse);
}

void on_client(AvahiClient*, AvahiClientState state, void* userdata) {
  auto* browse = static_cast<Browse*>(userdata);
  if (state == AVAHI_CLIENT_FAILURE) {
    browse->failed = true;
    avahi_simple_poll_quit(browse->poll);
  }
}

void on_deadline(AvahiTimeout*, void* userdata) {
  avahi_simple_poll_quit(static_cast<Browse*>(userdata)->poll);
}

}  // namespace

bool bm_dnssd_browse_for(int seconds,
                         void (*found)(void* context, const char* name, const char* host,
                                       uint16_t port),
                         void* context) {
  Browse browse;
  browse.found = found;
  browse.context = context;
  browse.poll = avahi_simple_poll_new();
  if (browse.poll == nullptr) return false;
  const AvahiPoll* api = avahi_simple_poll_get(browse.poll);
  int error = 0;
  // Freeing the client frees its browser and resolvers.
  AvahiClient* client = avahi_client_new(api, AvahiClientFlags(0), on_client, &browse, &error);
  bool ok = client != nullptr;
  if (ok) {
    AvahiServiceBrowser* browser =
        avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kDnssdServiceType,
                                  nullptr, AvahiLookupFlags(0), on_browse, &browse);
    ok = browser != nullptr;
    if (ok) {
      timeval when;
      avahi_elapse_time(&when, static_cast<unsigned>(seconds) * 1000, 0);
      api->timeout_new(api, &when, on_deadline, &browse);
      avahi_simple_poll_loop(browse.poll);
      ok = !browse.failed;
    }
    avahi_client_free(client);
  }
  avahi_simple_poll_free(browse.poll);  // frees the time-out too
  return ok;
}
