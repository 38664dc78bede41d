#include "platform/nats_api.h"

#include "base/dynlib.h"
#include "base/log.h"

namespace {

// Debian's libnats3.4 names its library so; a build against another
// version finds the name without the version.
constexpr const char* kNatsLibraries[] = {"libnats.so.3.4", "libnats.so"};

const NatsApi* load() {
  Result<void*> lib = bm_error("no libnats library was tried");
  for (const char* name : kNatsLibraries) {
    lib = bm_dynlib_open(name);
    if (lib) break;
  }
  if (!lib) {
    bm_log(LogLevel::warn, "libnats: {}; the team hub is unavailable", lib.message());
    return nullptr;
  }
  static NatsApi api;
  bool ok = true;
#define BM_NATS_BIND(name) ok = bm_dynlib_bind(*lib, #name, &api.name) && ok;
  BM_NATS_FUNCTIONS(BM_NATS_BIND)
#undef BM_NATS_BIND
  if (!ok) {
    bm_log(LogLevel::warn,
           "libnats lacks a function this program needs; the team hub is "
           "unavailable");
    return nullptr;
  }
  return &api;
}

}  // namespace

const NatsApi* bm_nats_api() {
  static const NatsApi* api = load();
  return api;
}
