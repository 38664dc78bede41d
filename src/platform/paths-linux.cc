#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// An XDG base directory variable counts only when it holds an absolute path.
std::string xdg_dir(const char* var, const std::string& fallback) {
  std::string v = env_or_empty(var);
  return (!v.empty() && v[0] == '/') ? v : fallback;
}

// Reads one entry of ~/.config/user-dirs.dirs (lines such as
// XDG_DESKTOP_DIR="$HOME/Desktop"); empty when absent.
std::string user_dir(const std::string& key) {
  std::string home = bm_platform_home_dir();
  std::string config = xdg_dir("XDG_CONFIG_HOME", home + "/.config");
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  std::string prefix = key + "=";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.rfind("$HOME", 0) == 0) {
      value = home + value.substr(5);
    }
    if (!value.empty() && value[0] == '/') return value;
  }
  return {};
}

}  // namespace

std::string bm_platform_home_dir() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

std::string bm_platform_user_home(const std::string& user) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

std::string bm_platform_default_data_dir() {
  std::string home = bm_platform_home_dir();
  return xdg_dir("XDG_DATA_HOME", home + "/.local/share") + "/Brindlemar";
}

std::vector<std::string> bm_platform_screenshot_dirs() {
  std::string home = bm_platform_home_dir();
  std::string desktop = user_dir("XDG_DESKTOP_DIR");
  if (desktop.empty()) desktop = home + "/Desktop";
  std::string pictures = user_dir("XDG_PICTURES_DIR");
  if (pictures.empty()) pictures = home + "/Pictures";
  return {desktop, pictures + "/Screenshots"};
}

std::vector<std::string> bm_platform_cli_dirs() {
  return {bm_platform_home_dir() + "/.local/bin", "/home/linuxbrew/.linuxbrew/bin",
          "/usr/local/bin", "/usr/bin"};
}

std::string bm_platform_exe_path() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string bm_platform_resolve_path(const std::string& absolute) {
  if (absolute.empty() || absolute[0] != '/') return {};
  char real[PATH_MAX];
  if (realpath(absolute.c_str(), real) != nullptr) return real;
  // Walk up to the deepest folder that resolves; the components below it
  // do not exist, so no link among them can be followed.
  std::string rest;
  std::string prefix = absolute;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  for (;;) {
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) return absolute;
    rest = prefix.substr(slash) + rest;
    prefix.resize(slash);
    if (realpath(prefix.empty() ? "/" : prefix.c_str(), real) != nullptr) {
      std::string out = real;
      if (out == "/") out.clear();
      return out + rest;
    }
    if (prefix.empty()) return absolute;
  }
}
