#include "store/openssl_api.h"

#include <dlfcn.h>

#include "store/log.h"

namespace {

const OpenSslApi* load() {
  // libssl brings libcrypto with it; symbols of both are found through the
  // one handle. The library stays loaded for the life of the process.
  void* lib = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    bm_log(LogLevel::warn, "OpenSSL 3 (libssl.so.3) cannot be loaded; TLS is unavailable");
    return nullptr;
  }
  static OpenSslApi api;
  bool ok = true;
#define BM_OPENSSL_BIND(name)                                         \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name)); \
  ok = ok && api.name != nullptr;
  BM_OPENSSL_FUNCTIONS(BM_OPENSSL_BIND)
#undef BM_OPENSSL_BIND
  if (!ok) {
    bm_log(LogLevel::warn, "libssl.so.3 lacks a function this program needs; TLS is unavailable");
    return nullptr;
  }
  return &api;
}

}  // namespace

const OpenSslApi* bm_openssl() {
  static const OpenSslApi* api = load();
  return api;
}
