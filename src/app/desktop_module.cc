#include "app/desktop_module.h"

#include <memory>

#include "app/desktop.h"
#include "app/dnssd.h"
#include "app/dnssd_browse.h"

extern "C" bool brindlemar_module_run_desktop(int* exit_status) {
  return bm_run_desktop_app(exit_status);
}

extern "C" void* brindlemar_module_start_publisher(const char* name, uint16_t port) {
  return Dnssd::StartPublisherThread(name, port).release();
}

extern "C" void brindlemar_module_stop_publisher(void* publisher) {
  delete static_cast<Dnssd*>(publisher);
}

extern "C" bool brindlemar_module_browse(int seconds,
                                         void (*found)(void*, const char*, const char*, uint16_t),
                                         void* context) {
  return bm_dnssd_browse_for(seconds, found, context);
}
