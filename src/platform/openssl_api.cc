#include "platform/openssl_api.h"

#include "base/dynlib.h"
#include "base/log.h"

namespace {

const OpenSslApi* load() {
  // libssl brings libcrypto with it; symbols of both are found through the
  // one handle. The library stays loaded for the life of the process.
  Result<void*> lib = bm_dynlib_open("libssl.so.3");
  if (!lib) {
    bm_log(LogLevel::warn, "OpenSSL 3: {}; TLS is unavailable", lib.message());
    return nullptr;
  }
  static OpenSslApi api;
  bool ok = true;
#define BM_OPENSSL_BIND(name) ok = bm_dynlib_bind(*lib, #name, &api.name) && ok;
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
