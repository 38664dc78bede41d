#include "blackboard/context.h"

// Context snapshots: clipboard text, the newest screenshot's path, or the
// tail of a file. Keeps no state and takes no lock. Every text that leaves
// passes through redaction; file tails go through the fence (fence.h):
// credential and dotfile paths are refused both as written and after every
// symbolic link is resolved, so a link cannot lead to a protected file, and
// the opened file is judged again by the path its descriptor names, by what
// it begins with, by the folder it sits in and, when it has several names,
// by whether it is a known secret file under another name.

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "blackboard/fence.h"
#include "blackboard/paths.h"
#include "blackboard/peer_client.h"
#include "blackboard/redact.h"
#include "platform/clipboard.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "store/config.h"

namespace {

constexpr int64_t kTailBytes = 131072;
constexpr int64_t kDefaultLines = 80;
constexpr int64_t kMaxLines = 400;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Length of the line separator starting at i (U+000A..U+000D, U+0085,
// U+2028, U+2029 in UTF-8), or 0.
size_t separator_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c >= 0x0A && c <= 0x0D) return 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
       static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
    return 3;
  }
  return 0;
}

// The last n lines of text, joined with line feeds. Every separator
// character splits, so CR LF yields an empty line between, and a trailing
// separator an empty last line.
std::string last_lines(std::string_view text, int64_t n) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t sep = separator_at(text, i);
    if (sep == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += sep;
    start = i;
  }
  lines.push_back(text.substr(start));
  size_t first = lines.size() > static_cast<size_t>(n) ? lines.size() - static_cast<size_t>(n) : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

std::string refused(const char* why) {
  bm_log(LogLevel::info, "file tail refused: {}", why);
  return kBlockedPathText;
}

std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Whether the folder holds a Brindlemar data directory's key or a
// configuration with a Pairing Token: then every document in it is that
// instance's (handoffs.json, locks.json, state.lock, ...).
bool in_data_directory(const std::string& dir) {
  if (bm_file_info(dir + "/" + kFenceDataDirKey)) return true;
  Result<UniqueFd> fd = bm_platform_open_read(dir + "/" + kFenceDataDirConfig);
  if (!fd) return false;
  Result<FileInfo> info = bm_file_info(fd->get());
  if (!info || info->kind != FileKind::regular) return false;
  return bm_fence_is_pairing_config(bm_platform_read_at(fd->get(), 0, kFenceJsonBytes));
}

// Whether the file is one of the known secret files under another name: a
// hard link (only a file with several names can be one).
bool another_name_of_a_secret(const FileInfo& opened) {
  if (opened.links < 2) return false;
  for (const std::string& path : bm_fence_secret_files()) {
    Result<FileInfo> secret = bm_file_info(path);
    if (secret && secret->id == opened.id) return true;
  }
  return false;
}

// Whether the file is one the team hub's settings name as holding its
// credentials, by any of its names.
bool a_hub_credential_file(const FileInfo& opened) {
  for (const std::string& path : bm_fence_hub_credential_files()) {
    Result<FileInfo> info = bm_file_info(path);
    if (info && info->id == opened.id) return true;
  }
  return false;
}

// What the opened file holds that refuses it: a key, a password database
// or a credential store at its start, or a credential JSON document.
const char* content_reason(int fd, const FileInfo& info) {
  if (info.kind != FileKind::regular) return nullptr;  // judged on the bytes read instead
  std::string head = bm_platform_read_at(fd, 0, kFenceHeadBytes);
  if (const char* why = bm_fence_head_reason(head)) return why;
  if (info.size > 0 && static_cast<size_t>(info.size) <= kFenceJsonBytes &&
      bm_fence_head_is_json(head)) {
    return bm_fence_json_reason(bm_platform_read_at(fd, 0, static_cast<size_t>(info.size)));
  }
  return nullptr;
}

std::string file_tail_text(const std::optional<std::string>& path, int64_t lines) {
  if (!path || path->empty()) return kBlockedPathText;
  std::string expanded = bm_expand_tilde(*path);
  if (expanded.find("..") != std::string::npos) return kBlockedPathText;
  std::string standardized = bm_standardize_path(expanded);
  if (const char* why = bm_fence_path_reason(standardized)) return refused(why);
  Result<std::string> resolved = bm_platform_real_path(standardized);
  if (!resolved || resolved->empty()) return kBlockedPathText;
  const std::string& real = *resolved;
  if (const char* why = bm_fence_path_reason(real)) return refused(why);
  Result<FileInfo> found = bm_file_info(real);
  if (!found || found->kind == FileKind::directory) return kBlockedPathText;
  // Open the resolved path, so what is read is what was checked.
  Result<UniqueFd> file = bm_platform_open_read(real);
  if (!file) return kUnableToOpenText;
  const UniqueFd& fd = *file;
  Result<FileInfo> status = bm_file_info(fd.get());
  if (!status || status->kind == FileKind::directory) return kBlockedPathText;
  const FileInfo& info = *status;
  // A folder on the way may have been swapped for a link since it was
  // resolved: judge the path of the file actually opened.
  std::string opened = bm_platform_fd_path(fd.get());
  if (opened.empty()) opened = real;
  if (opened != real) {
    if (const char* why = bm_fence_path_reason(opened)) return refused(why);
  }
  if (a_hub_credential_file(info)) return refused("team hub credentials");
  if (another_name_of_a_secret(info)) return refused("another name of a secret file");
  if (in_data_directory(parent_dir(opened))) return refused("Brindlemar data directory");
  if (const char* why = content_reason(fd.get(), info)) return refused(why);

  // At most the last kTailBytes, and a little more if the file grows.
  off_t from = info.size > kTailBytes ? static_cast<off_t>(info.size - kTailBytes) : 0;
  std::string bytes = bm_platform_read_from(fd.get(), from, static_cast<size_t>(kTailBytes) * 2);
  if (info.kind != FileKind::regular) {
    if (const char* why = bm_fence_head_reason(bytes)) return refused(why);
  }
  std::string text = bm_valid_utf8(bytes) ? std::move(bytes) : latin1_to_utf8(bytes);
  int64_t n = lines <= 0 ? kDefaultLines : std::min(lines, kMaxLines);
  return bm_redact_secrets(last_lines(text, n));
}

std::string latest_screenshot_path() {
  std::string best;
  FileTime best_time;
  bool have_best = false;
  for (const std::string& dir : bm_platform_screenshot_dirs()) {
    Result<std::vector<std::string>> names = bm_list_directory(dir);
    if (!names) continue;
    for (const std::string& name : *names) {
      std::string low = bm_ascii_lower(name);
      if (!ends_with(low, ".png")) continue;
      if (!starts_with(low, "screenshot") && !starts_with(low, "screen shot") &&
          !starts_with(low, "cleanshot")) {
        continue;
      }
      std::string full = dir + "/" + name;
      Result<FileInfo> info = bm_file_info_nofollow(full);
      if (!info) continue;
      if (!have_best || info->modified > best_time) {
        best = full;
        best_time = info->modified;
        have_best = true;
      }
    }
  }
  return best;
}

std::string clipboard_text() {
  std::string raw = bm_platform_clipboard_text();
  if (!bm_valid_utf8(raw)) return {};
  return bm_redact_secrets(raw);
}

}  // namespace

Result<Json> bm_local_context_snapshot(const std::optional<std::string>& kind,
                                       const std::optional<std::string>& path, int64_t lines) {
  if (kind == "clipboard") {
    return Json{{"ok", true},
                {"mac_name", bm_local_mac_name()},
                {"kind", "clipboard"},
                {"text", clipboard_text()}};
  }
  if (kind == "latest_screenshot_path") {
    return Json{{"ok", true},
                {"mac_name", bm_local_mac_name()},
                {"kind", "latest_screenshot_path"},
                {"path", latest_screenshot_path()}};
  }
  if (kind == "file_tail") {
    return Json{{"ok", true},
                {"mac_name", bm_local_mac_name()},
                {"kind", "file_tail"},
                {"path", path.value_or("")},
                {"text", file_tail_text(path, lines)}};
  }
  return bm_error("Unsupported kind (use clipboard, latest_screenshot_path, or file_tail)");
}

Result<PeerContext> bm_peer_context_snapshot(const std::string& kind,
                                             const std::optional<std::string>& path,
                                             int64_t lines) {
  Result<PeerSettings> settings = bm_load_peer_settings();
  if (!settings) return std::move(settings).error();
  const PeerSettings& peer = *settings;
  if (peer.host.empty()) {
    return PeerContext{std::nullopt,
                       "No Peer Mac paired yet. Select a Bonjour Mac or enter a Tailscale IP in "
                       "the Brindlemar menu bar."};
  }
  // Every value is encoded strictly, so the peer decodes exactly the kind
  // and path given, whatever characters they hold ("&", "#", "+", ...).
  std::string query =
      fmt::format("/api/context?kind={}&path={}&lines={}", bm_percent_encode_query_value(kind),
                  bm_percent_encode_query_value(path.value_or("")), lines < 1 ? 80 : lines);
  if (!peer.pin_error.empty()) return PeerContext{std::nullopt, peer.pin_error};
  std::optional<Json> answer = bm_peer_request(peer, "GET", query, nullptr);
  if (!answer) {
    return PeerContext{std::nullopt, fmt::format("Failed to reach Peer Mac on port {} (check "
                                                 "Pairing Token and network)",
                                                 kDefaultHttpPort)};
  }
  return PeerContext{std::move(*answer), {}};
}
