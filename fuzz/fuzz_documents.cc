// Any bytes as each of the three documents: every reader copes, and the
// next write leaves a document of the expected shape.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "blackboard/handoffs.h"
#include "blackboard/listing.h"
#include "blackboard/locks.h"
#include "fuzz_support.h"
#include "store/config.h"
#include "store/data_dir.h"
#include "store/documents.h"
#include "store/state_lock.h"

namespace {

void put(const std::string& name, const uint8_t* data, size_t size) {
  std::ofstream out(bm_data_path(name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_scratch_dir();
  put("config.json", data, size);
  put("handoffs.json", data, size);
  put("locks.json", data, size);
  {
    StateLock lock;
    DocumentRead config = bm_load_or_init_config_unlocked();
    if (!config.ok() || !config.value.is_object() || !config.value["pairingToken"].is_string()) {
      abort();
    }
    DocumentRead locks = bm_active_locks_unlocked();
    if (!locks.ok() || !locks.value.is_array()) abort();
  }
  HandoffList listed = bm_op_list_handoffs(0, std::string("claude"), false);
  if (!listed.error.empty() || !listed.cards.is_array()) abort();
  Json posted = bm_op_post_handoff(Json::object(), false);
  Json stored = bm_read_json_file("handoffs.json", Json()).value;
  if (posted["ok"] == true) {
    if (!stored.is_array() || stored.empty() || stored[0] != posted["handoff"]) abort();
  } else if (!posted["error"].is_string()) {
    abort();  // a post that stores nothing must say why (an exhausted counter)
  }
  Json lock = bm_op_acquire_lock(std::string("/tmp/fuzz-file"), std::string("fuzz"), 60);
  (void)lock;
  if (!bm_read_json_file("locks.json", Json()).value.is_array()) abort();
  return 0;
}
