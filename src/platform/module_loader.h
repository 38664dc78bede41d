#pragma once
// Finds and opens the desktop module (see desktop_module.h) on first use.

#include <cstdint>
#include <memory>
#include <string>

struct DesktopModule {
  bool (*run_desktop)(int* exit_status);
  void* (*start_publisher)(const char* name, uint16_t port);
  void (*stop_publisher)(void* publisher);
  // nullptr when the module predates it.
  bool (*browse)(int seconds, void (*found)(void*, const char*, const char*, uint16_t),
                 void* context);
};

// The module next to the executable (a build tree) or in
// ../lib/brindlemar/ (an installation); nullptr when it is missing or
// cannot be loaded, in which case the program runs headless without DNS-SD.
const DesktopModule* bm_desktop_module();

// A DNS-SD publication that is withdrawn on destruction; does nothing when
// the module is unavailable.
class ServicePublication {
 public:
  ServicePublication(const std::string& name, uint16_t port);
  ~ServicePublication();
  ServicePublication(const ServicePublication&) = delete;
  ServicePublication& operator=(const ServicePublication&) = delete;

 private:
  void* handle_ = nullptr;
};
