// Path standardisation on any text: never crashes, and standardising a
// standardised path changes nothing.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "blackboard/paths.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_scratch_dir();
  std::string path(reinterpret_cast<const char*>(data), size);
  if (path.find('\0') != std::string::npos) return 0;
  std::string key = bm_lock_key(path);
  if (bm_standardize_path(key) != key) abort();
  return 0;
}
