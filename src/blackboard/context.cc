#include "blackboard/context.h"

// Context snapshots: clipboard text, the newest screenshot's path, or the
// tail of a file. Keeps no state and takes no lock. Every text that leaves
// passes through redaction; file tails refuse credential and dotfile paths,
// both as written and after every symbolic link is resolved, so a link
// cannot lead to a protected file.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "blackboard/paths.h"
#include "platform/clipboard.h"
#include "platform/paths.h"
#include "store/config.h"
#include "store/data_dir.h"
#include "store/redact.h"
#include "store/text.h"

namespace {

constexpr int64_t kTailBytes = 131072;
constexpr int64_t kDefaultLines = 80;
constexpr int64_t kMaxLines = 400;

constexpr std::array<std::string_view, 18> kProtectedFragments = {
    "/.ssh/",
    "/.aws/",
    "/.gnupg/",
    "/keychains/",
    "/.config/gcloud",
    "/.netrc",
    "/.npmrc",
    "/.pypirc",
    ".pem",
    ".p12",
    "id_rsa",
    "id_ed25519",
    // Further credential stores of this platform, in any user's home.
    "/.git-credentials",
    "/.config/gh/",
    "/.docker/config.json",
    "/.kube/",
    "/.password-store/",
    "/.local/share/keyrings/",
};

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

// Whole directories a file tail never reads from: this program's own data
// (config.json holds both Pairing Tokens), the kernel's pseudo-files (the
// environment, command lines and memory maps of processes), and credential
// stores that their own variables may have moved out of the home directory.
// Each as written and with its symbolic links resolved, lower-cased.
std::vector<std::string> protected_places() {
  std::vector<std::string> dirs = {bm_data_dir_location(), bm_platform_default_data_dir(), "/proc",
                                   "/sys"};
  for (const char* var : {"GNUPGHOME", "PASSWORD_STORE_DIR", "DOCKER_CONFIG"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && value[0] == '/') dirs.emplace_back(value);
  }
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && config_home[0] == '/')
    dirs.push_back(std::string(config_home) + "/gh");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    dirs.push_back(std::string(data_home) + "/keyrings");
  }
  std::vector<std::string> places;
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    std::string written = bm_standardize_path(bm_expand_tilde(dir));
    if (!written.empty() && written[0] == '/') places.push_back(bm_ascii_lower(written));
    char real[PATH_MAX];
    if (realpath(written.c_str(), real) != nullptr) places.push_back(bm_ascii_lower(real));
  }
  return places;
}

// The protected-fragment, protected-place and .env rules, applied to a
// standardised path.
bool is_protected(const std::string& standardized) {
  std::string low = bm_ascii_lower(standardized);
  for (std::string_view fragment : kProtectedFragments) {
    if (low.find(fragment) != std::string::npos) return true;
  }
  for (const std::string& place : protected_places()) {
    if (place == "/") continue;
    if (low == place || (starts_with(low, place) && low[place.size()] == '/')) return true;
  }
  size_t slash = low.rfind('/');
  std::string_view name =
      slash == std::string::npos ? std::string_view(low) : std::string_view(low).substr(slash + 1);
  return name == ".env" || starts_with(name, ".env.");
}

std::string read_tail(const std::string& path, int64_t lines) {
  // Non-blocking, so a FIFO without a writer cannot stall the caller.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kUnableToOpenText;
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return kBlockedPathText;
  }
  if (st.st_size > kTailBytes) lseek(fd, st.st_size - kTailBytes, SEEK_SET);
  // Reads at most a little past the tail window, in case the file grows.
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
      if (bytes.size() >= static_cast<size_t>(kTailBytes) * 2) break;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  std::string text = bm_valid_utf8(bytes) ? std::move(bytes) : latin1_to_utf8(bytes);
  int64_t n = lines <= 0 ? kDefaultLines : std::min(lines, kMaxLines);
  return bm_redact_secrets(last_lines(text, n));
}

std::string file_tail_text(const std::optional<std::string>& path, int64_t lines) {
  if (!path || path->empty()) return kBlockedPathText;
  std::string expanded = bm_expand_tilde(*path);
  if (expanded.find("..") != std::string::npos) return kBlockedPathText;
  std::string standardized = bm_standardize_path(expanded);
  if (is_protected(standardized)) return kBlockedPathText;
  char real[PATH_MAX];
  if (realpath(standardized.c_str(), real) == nullptr) return kBlockedPathText;
  if (is_protected(real)) return kBlockedPathText;
  struct stat st {};
  if (stat(real, &st) != 0 || S_ISDIR(st.st_mode)) return kBlockedPathText;
  // Open the resolved path, so what is read is what was checked.
  return read_tail(real, lines);
}

std::string latest_screenshot_path() {
  std::string best;
  struct timespec best_time {};
  bool have_best = false;
  for (const std::string& dir : bm_platform_screenshot_dirs()) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      std::string low = bm_ascii_lower(name);
      if (!ends_with(low, ".png")) continue;
      if (!starts_with(low, "screenshot") && !starts_with(low, "screen shot") &&
          !starts_with(low, "cleanshot")) {
        continue;
      }
      std::string full = dir + "/" + name;
      struct stat st {};
      if (lstat(full.c_str(), &st) != 0) continue;
      const timespec& t = st.st_mtim;
      if (!have_best || t.tv_sec > best_time.tv_sec ||
          (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec)) {
        best = full;
        best_time = t;
        have_best = true;
      }
    }
    closedir(d);
  }
  return best;
}

std::string clipboard_text() {
  std::string raw = bm_platform_clipboard_text();
  if (!bm_valid_utf8(raw)) return {};
  return bm_redact_secrets(raw);
}

}  // namespace

Json bm_local_context_snapshot(const std::optional<std::string>& kind,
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
  return Json{{"error", "Unsupported kind (use clipboard, latest_screenshot_path, or file_tail)"},
              {"ok", false}};
}
