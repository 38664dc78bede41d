#pragma once
// A peer machine found over DNS-SD, as the menu and pairing see it: one per
// service name, however many interfaces and protocols announce it.

#include <cstdint>
#include <string>

struct DiscoveredService {
  std::string name;       // the advertised service name
  std::string host_name;  // empty until resolution succeeded
  int port = 0;           // the resolved port; 0 until resolved
  bool own = false;       // announced by this machine itself

  bool resolved() const { return !host_name.empty(); }
  bool operator==(const DiscoveredService&) const = default;
};
