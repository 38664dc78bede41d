#include "http/ports.h"

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "http/selftest.h"
#include "store/config.h"

namespace {

uint16_t port_from_env(const char* name, uint16_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  // Digits only: strtol alone would also take leading blanks and a sign.
  char* end = nullptr;
  long value = *text >= '0' && *text <= '9' ? std::strtol(text, &end, 10) : -1;
  if (end == nullptr || *end != '\0' || value < 1 || value > 65535) {
    bm_log(LogLevel::warn, "{} is not a port number; using {}", name, fallback);
    return fallback;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

uint16_t bm_http_port() {
  return port_from_env("BRINDLEMAR_HTTP_PORT", kDefaultHttpPort);
}

uint16_t bm_selftest_port() {
  return port_from_env("BRINDLEMAR_SELFTEST_PORT", kSelftestPort);
}
