#include "cli/hook_input.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/terminal.h"

namespace {

// "1 MiB", "64 MiB", or bytes for a limit that is not whole MiB.
std::string size_text(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

Result<std::string> bm_cli_read_hook_input(size_t limit) {
  Result<BoundedInput> in = bm_platform_read_stdin_within(limit, kHookInputQuiet, kHookInputTotal);
  if (!in) {
    int code = in.error().code;
    return bm_errno_error(code, "cannot read the hook input ({})",
                          code != 0 ? std::strerror(code) : in.message());
  }
  switch (in->end) {
    case BoundedInput::End::whole:
      return std::move(in->text);
    case BoundedInput::End::too_large:
      return bm_error("the hook input is larger than {}", size_text(limit));
    case BoundedInput::End::silent:
      return bm_error("the hook input stalled: nothing arrived for {} s and it did not end",
                      kHookInputQuiet.count());
    case BoundedInput::End::too_slow:
      break;
  }
  return bm_error("the hook input did not end within {} s", kHookInputTotal.count());
}
