#pragma once
// A one-off DNS-SD browse for the terminal: no main loop, no publishing.

#include <cstdint>

// Browses for the service type for `seconds` and calls found once per
// service name as soon as its host and port are resolved. false when no
// avahi-daemon answers (nothing can be found then).
bool bm_dnssd_browse_for(int seconds,
                         void (*found)(void* context, const char* name, const char* host,
                                       uint16_t port),
                         void* context);
