// Any bytes as each of the three documents: every reader copes, the next
// write leaves a document of the expected shape, and bytes that do not
// parse are kept beside the document before anything replaces them.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "blackboard/handoffs.h"
#include "blackboard/listing.h"
#include "blackboard/locks.h"
#include "fuzz_support.h"
#include "store/config.h"
#include "store/data_dir.h"
#include "store/documents.h"
#include "store/json.h"
#include "store/state_lock.h"

namespace {

void put(const std::string& name, const std::string& bytes) {
  std::ofstream out(bm_data_path(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_back(const std::string& path) {
  std::ifstream in(path.find('/') == std::string::npos ? bm_data_path(path) : path,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether a copy "<name>.unreadable-..." holding exactly bytes is kept in
// the data directory.
bool kept_beside(const std::string& name, const std::string& bytes) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(bm_data_dir(), ec)) {
    std::string file = entry.path().filename().string();
    if (file.rfind(name + ".unreadable-", 0) == 0 && read_back(entry.path().string()) == bytes) {
      return true;
    }
  }
  return false;
}

// Only white space: an empty document, with nothing to keep.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_scratch_dir();
  const std::string input(reinterpret_cast<const char*>(data), size);
  put("config.json", input);
  put("handoffs.json", input);
  put("locks.json", input);
  bool config_ok;
  {
    StateLock lock;
    Result<Json> config = bm_load_or_init_config_unlocked();
    config_ok = config.ok();
    if (config_ok) {
      if (!config->is_object() || !(*config)["pairingToken"].is_string()) abort();
    } else if (config.message().empty() || read_back("config.json") != input ||
               !kept_beside("config.json", input)) {
      // A configuration that cannot be recovered is refused, left as it
      // was and kept beside it; never replaced by a new one.
      abort();
    }
    Result<Json> locks = bm_active_locks_unlocked();
    if (!locks.ok() || !locks->is_array()) abort();
  }
  Result<Json> listed = bm_op_list_handoffs(0, std::string("claude"), false);
  if (config_ok && (!listed.ok() || !listed->is_array())) abort();
  Result<PostedHandoff> posted = bm_op_post_handoff(Json::object(), false);
  Json stored = bm_read_json_file("handoffs.json", Json())->value;
  if (posted) {
    if (!stored.is_array() || stored.empty() || stored[0] != posted->handoff) abort();
    // Bytes that were not a card list were kept before the fresh list
    // replaced them.
    std::optional<Json> parsed = bm_parse_json_container(input);
    if (!blank(input) && !(parsed && parsed->is_array()) && !kept_beside("handoffs.json", input)) {
      abort();
    }
  } else if (posted.message().empty()) {
    abort();  // a post that stores nothing must say why
  }
  Result<Json> lock = bm_op_acquire_lock(std::string("/tmp/fuzz-file"), std::string("fuzz"), 60);
  (void)lock;
  if (!bm_read_json_file("locks.json", Json())->value.is_array()) abort();
  return 0;
}
