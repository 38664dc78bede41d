#pragma once
// DNS-SD through the Avahi daemon: publishes this machine's service and,
// in the desktop application, browses for the same service type on the
// network. One row per service name: Avahi announces a service once per
// interface and protocol, and those announcements are merged here.
//
// Nothing here fails loudly. Without a reachable avahi-daemon (or without a
// system bus) nothing is published and nothing is found; when the daemon
// appears or restarts later, publishing and browsing start then.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/discovered_service.h"

inline constexpr const char* kDnssdServiceType = "_brindlemar._tcp";

// Callbacks of the browser. Changes seen in one pass of the main loop are
// delivered together, in order, with more_coming true on all but the last.
struct DnssdEvents {
  std::function<void(const DiscoveredService&, bool more_coming)> found;
  std::function<void(const std::string& name, bool more_coming)> removed;
  // A service's host name and port became known.
  std::function<void(const DiscoveredService&)> resolved;
};

class Dnssd {
 public:
  // Publishes name on port and browses, on the GLib default main context;
  // every callback runs on the thread that runs that context. Port 0
  // publishes nothing: there is no server to advertise.
  static std::unique_ptr<Dnssd> StartOnMainLoop(const std::string& name, uint16_t port,
                                                DnssdEvents events);
  // Publishes only, driven by a thread of its own (for the program without
  // a display, which has no GLib main loop).
  static std::unique_ptr<Dnssd> StartPublisherThread(const std::string& name, uint16_t port);

  // Withdraws the service and stops browsing.
  ~Dnssd();
  Dnssd(const Dnssd&) = delete;
  Dnssd& operator=(const Dnssd&) = delete;

  // The name the service is published under: the requested one, or the
  // alternative Avahi chose after a name collision.
  std::string published_name() const;

  struct Impl;

 private:
  explicit Dnssd(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A service name as Avahi accepts it: at most 63 bytes, cut at a character
// boundary; "Mac" when empty.
std::string bm_dnssd_service_name(const std::string& machine_name);
