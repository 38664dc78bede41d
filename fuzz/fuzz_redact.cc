// Redaction on any bytes: never crashes, and running it on its own output
// changes nothing.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "blackboard/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string once = bm_redact_secrets(text);
  if (bm_redact_secrets(once) != once) abort();
  return 0;
}
