#include "platform/curl_api.h"

#include "base/dynlib.h"
#include "base/log.h"

namespace {

bool bind(void* lib, const char* name, auto* out) {
  return bm_dynlib_bind(lib, name, out);
}

const CurlApi* load() {
  // The library stays loaded for the life of the process.
  Result<void*> opened = bm_dynlib_open("libcurl.so.4");
  if (!opened) {
    bm_log(LogLevel::warn, "libcurl: {}; peer requests are unavailable", opened.message());
    return nullptr;
  }
  void* lib = *opened;
  static CurlApi api;
  CURLcode (*global_init)(long) = nullptr;
  bool ok = bind(lib, "curl_global_init", &global_init) &&
            bind(lib, "curl_easy_init", &api.easy_init) &&
            bind(lib, "curl_easy_cleanup", &api.easy_cleanup) &&
            bind(lib, "curl_easy_reset", &api.easy_reset) &&
            bind(lib, "curl_easy_setopt", &api.easy_setopt) &&
            bind(lib, "curl_easy_perform", &api.easy_perform) &&
            bind(lib, "curl_easy_getinfo", &api.easy_getinfo) &&
            bind(lib, "curl_slist_append", &api.slist_append) &&
            bind(lib, "curl_slist_free_all", &api.slist_free_all) &&
            bind(lib, "curl_url", &api.url) && bind(lib, "curl_url_cleanup", &api.url_cleanup) &&
            bind(lib, "curl_url_set", &api.url_set) && bind(lib, "curl_url_get", &api.url_get) &&
            bind(lib, "curl_free", &api.free) && bind(lib, "curl_share_init", &api.share_init) &&
            bind(lib, "curl_share_setopt", &api.share_setopt);
  if (!ok || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &api;
}

}  // namespace

const CurlApi* bm_curl_api() {
  static const CurlApi* api = load();  // thread-safe one-time initialisation
  return api;
}
