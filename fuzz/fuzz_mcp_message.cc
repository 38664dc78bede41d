// The MCP read loop on any byte stream: framing, JSON parsing and method
// handling never crash or hang. Tools that start other programs are left
// out; every other tool runs for real in a scratch data directory.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "mcp/framing.h"
#include "mcp/server.h"
#include "store/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_scratch_dir();
  int fd = memfd_create("mcp-input", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  lseek(fd, 0, SEEK_SET);
  MessageReader reader(fd);
  while (std::optional<FramedMessage> message = reader.next()) {
    std::optional<Json> request = bm_parse_json_container(message->body);
    if (!request) continue;
    const Json* params = bm_json_member(*request, "params");
    std::optional<std::string> tool = params ? bm_json_string(*params, "name") : std::nullopt;
    if (tool == "ask_second_opinion") continue;
    std::optional<Json> reply = bm_mcp_handle_message(*request);
    if (reply) (void)bm_frame_reply(bm_json_compact(*reply), message->framing);
  }
  close(fd);
  return 0;
}
