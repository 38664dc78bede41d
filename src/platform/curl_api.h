#pragma once
// libcurl, loaded on first use.
//
// libcurl and its TLS, Kerberos and LDAP dependencies cost several
// milliseconds of start-up (their constructors run at load) and megabytes of
// resident memory. Most processes (an MCP server answering a local agent)
// never talk to a peer, so the library is opened with dlopen only when the
// first peer request is made.

#include <curl/curl.h>

struct CurlApi {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
};

// The loaded and globally initialised library, or nullptr when it cannot be
// loaded (peer requests then fail like an unreachable peer). Thread-safe.
const CurlApi* bm_curl_api();
