#include "blackboard/repo_key.h"

#include <cerrno>

#include "base/text.h"
#include "platform/file_io.h"

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool has_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int hi = 0, lo = 0;
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_digit(text[i + 1])) >= 0 &&
        (lo = hex_digit(text[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The host of an authority without credentials and port, lower case; ""
// when there is none. "[::1]:22" keeps its brackets.
std::string host_of(std::string_view authority) {
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    authority = authority.substr(0, close + 1);
  } else {
    authority = authority.substr(0, authority.find(':'));
  }
  return bm_ascii_lower(authority);
}

// The repository's path: no leading or trailing slashes, repeated slashes
// as one, no trailing ".git".
std::string repo_path_of(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && (out.empty() || out.back() == '/')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out.size() >= 4 && out.compare(out.size() - 4, 4, ".git") == 0) {
    out.resize(out.size() - 4);
    while (!out.empty() && out.back() == '/') out.pop_back();
  }
  return out;
}

// --- git config ---------------------------------------------------------

// A scanner over a config's text, after git's own reading rules: a
// malformed line makes the whole file unreadable, as it does for git.
class ConfigScanner {
 public:
  explicit ConfigScanner(std::string_view text) : text_(text) {}

  std::optional<std::string> origin_url() {
    bool in_origin = false;
    for (;;) {
      skip_blank();
      if (at_end()) return std::nullopt;
      char c = text_[pos_];
      if (c == '#' || c == ';') {
        skip_line();
      } else if (c == '[') {
        std::optional<bool> origin = section_header();
        if (!origin) return std::nullopt;
        in_origin = *origin;
      } else if (is_key_start(c)) {
        std::string key;
        while (!at_end() && is_key_char(text_[pos_])) key += text_[pos_++];
        while (!at_end() && text_[pos_] != '\n' && is_space(text_[pos_])) ++pos_;
        if (at_end() || text_[pos_] == '\n') continue;  // a boolean key
        if (text_[pos_] == '#' || text_[pos_] == ';') {
          skip_line();
          continue;
        }
        if (text_[pos_] != '=') return std::nullopt;
        ++pos_;
        std::optional<std::string> value = this->value();
        if (!value) return std::nullopt;
        if (in_origin && bm_ascii_lower(key) == "url") return value;
      } else {
        return std::nullopt;
      }
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  static bool is_key_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '-'; }

  void skip_blank() {
    while (!at_end() && is_space(text_[pos_])) ++pos_;
  }
  void skip_line() {
    while (!at_end() && text_[pos_] != '\n') ++pos_;
  }

  // "[name]", "[name "sub"]" or the old "[name.sub]"; whether it is the
  // origin remote's section, nullopt when malformed. What follows the
  // closing bracket on its line is read as a key line would be.
  std::optional<bool> section_header() {
    ++pos_;  // '['
    std::string name;
    while (!at_end() && (is_key_char(text_[pos_]) || text_[pos_] == '.')) name += text_[pos_++];
    if (at_end()) return std::nullopt;
    std::string sub;
    bool quoted_sub = false;
    if (text_[pos_] == ' ' || text_[pos_] == '\t') {
      while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
      if (at_end() || text_[pos_] != '"') return std::nullopt;
      ++pos_;
      for (;;) {
        if (at_end() || text_[pos_] == '\n') return std::nullopt;
        char c = text_[pos_++];
        if (c == '"') break;
        if (c == '\\') {
          if (at_end() || text_[pos_] == '\n') return std::nullopt;
          c = text_[pos_++];  // any escaped character stands for itself
        }
        sub += c;
      }
      quoted_sub = true;
    }
    if (at_end() || text_[pos_] != ']') return std::nullopt;
    ++pos_;
    if (name.empty()) return std::nullopt;
    if (!quoted_sub) {
      // The old form: the part after the first dot, compared in lower case.
      size_t dot = name.find('.');
      if (dot == std::string::npos) return false;
      sub = bm_ascii_lower(name.substr(dot + 1));
      name.resize(dot);
    } else if (name.find('.') != std::string::npos) {
      return std::nullopt;
    }
    return bm_ascii_lower(name) == "remote" && sub == "origin";
  }

  // A value after "=": to the end of its line, continued over escaped line
  // breaks; quotes group, escapes \n \t \b \" \\; unquoted runs of white
  // space become single spaces and are dropped at either end; an unquoted
  // '#' or ';' starts a comment.
  std::optional<std::string> value() {
    std::string out;
    bool quoted = false;
    size_t pending_space = 0;
    for (;;) {
      if (at_end()) break;
      char c = text_[pos_++];
      if (c == '\n') {
        if (quoted) return std::nullopt;
        break;
      }
      if (!quoted && is_space(c)) {
        if (!out.empty()) ++pending_space;
        continue;
      }
      if (!quoted && (c == '#' || c == ';')) {
        skip_line();
        break;
      }
      out.append(pending_space, ' ');
      pending_space = 0;
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return std::nullopt;
      char e = text_[pos_++];
      switch (e) {
        case '\n':
          break;  // a continued line
        case '\r':
          if (!at_end() && text_[pos_] == '\n') ++pos_;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case '"':
        case '\\':
          out += e;
          break;
        default:
          return std::nullopt;
      }
    }
    return out;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// --- the work tree ------------------------------------------------------

// A small file's text, or nullopt when it is missing, not a regular file,
// unreadable, or larger than max.
std::optional<std::string> read_small_file(const std::string& path, size_t max) {
  Result<UniqueFd> fd = bm_open_regular_file(path);
  if (!fd) return std::nullopt;
  Result<FileInfo> st = bm_file_info(fd->get());
  if (!st || st->size < 0 || static_cast<size_t>(st->size) > max) return std::nullopt;
  // One byte beyond the size, to see a file that grew meanwhile.
  std::string text = bm_platform_read_at(fd->get(), 0, static_cast<size_t>(st->size) + 1);
  if (text.size() > max) return std::nullopt;
  return text;
}

std::string parent_of(const std::string& dir) {
  size_t slash = dir.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return dir.substr(0, slash);
}

std::string joined(const std::string& dir, std::string_view rest) {
  if (!rest.empty() && rest.front() == '/') return std::string(rest);
  return (dir == "/" ? "" : dir) + "/" + std::string(rest);
}

struct WorkTree {
  std::string top;
  std::string git_dir;
};

// The nearest work tree above the folder `start` (the folder itself
// first), not crossing to another device.
std::optional<WorkTree> find_work_tree(std::string dir) {
  // The deepest folder that exists: a file about to be written has the
  // key it will have.
  Result<FileInfo> st = bm_file_info(dir);
  while (!st && st.error().code == ENOENT && dir != "/") {
    dir = parent_of(dir);
    st = bm_file_info(dir);
  }
  if (!st || st->kind != FileKind::directory) return std::nullopt;
  uint64_t device = st->id.device;
  for (;;) {
    std::string dot_git = joined(dir, ".git");
    if (Result<FileInfo> g = bm_file_info(dot_git)) {
      if (g->kind == FileKind::directory) return WorkTree{dir, dot_git};
      if (g->kind != FileKind::regular) return std::nullopt;
      std::optional<std::string> pointer = read_small_file(dot_git, kGitPointerMaxBytes);
      if (!pointer) return std::nullopt;
      std::string_view line = trimmed(*pointer);
      constexpr std::string_view kPrefix = "gitdir:";
      if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
      std::string_view target = trimmed(line.substr(kPrefix.size()));
      if (target.empty()) return std::nullopt;
      return WorkTree{dir, joined(dir, target)};
    } else if (g.error().code != ENOENT && g.error().code != ENOTDIR) {
      return std::nullopt;
    }
    if (dir == "/") return std::nullopt;
    std::string up = parent_of(dir);
    Result<FileInfo> above = bm_file_info(up);
    if (!above || above->id.device != device) return std::nullopt;
    dir = std::move(up);
  }
}

// The origin URL of a git folder: its own config, or for a linked work
// tree the config of the folder its "commondir" names.
std::optional<std::string> origin_url_of(const std::string& git_dir) {
  std::string config_dir = git_dir;
  if (std::optional<std::string> common =
          read_small_file(joined(git_dir, "commondir"), kGitPointerMaxBytes)) {
    std::string_view named = trimmed(*common);
    if (!named.empty()) config_dir = joined(git_dir, named);
  }
  std::optional<std::string> config =
      read_small_file(joined(config_dir, "config"), kGitConfigMaxBytes);
  if (!config) return std::nullopt;
  return ConfigScanner(*config).origin_url();
}

}  // namespace

std::optional<std::string> bm_normalize_remote_url(std::string_view url) {
  url = trimmed(url);
  if (url.empty() || has_control(url)) return std::nullopt;
  std::string host;
  std::string path;
  size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string scheme = bm_ascii_lower(url.substr(0, scheme_end));
    if (scheme.empty() || scheme == "file") return std::nullopt;
    std::string_view rest = url.substr(scheme_end + 3);
    size_t slash = rest.find('/');
    host = host_of(rest.substr(0, slash));
    if (slash != std::string_view::npos) path = percent_decoded(rest.substr(slash));
  } else {
    // The scp-like form "[user@]host:path": a colon before any slash. A
    // path with no colon, or with a slash first, is a local folder.
    size_t colon = std::string_view::npos;
    bool bracket = false;
    for (size_t i = 0; i < url.size() && colon == std::string_view::npos; ++i) {
      if (url[i] == '[') bracket = true;
      if (url[i] == ']') bracket = false;
      if (url[i] == ':' && !bracket) colon = i;
    }
    size_t slash = url.find('/');
    if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) {
      return std::nullopt;
    }
    std::string_view authority = url.substr(0, colon);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.size() >= 2 && authority.front() == '[' && authority.back() == ']') {
      host = bm_ascii_lower(authority);
    } else if (authority.find(':') == std::string_view::npos) {
      host = bm_ascii_lower(authority);
    }
    path = std::string(url.substr(colon + 1));
  }
  std::string repo = repo_path_of(path);
  if (host.empty() || repo.empty() || has_control(repo)) return std::nullopt;
  return bm_utf8_or_replacement(host + "/" + repo);
}

std::optional<std::string> bm_git_config_origin_url(std::string_view config) {
  return ConfigScanner(config).origin_url();
}

std::optional<TeamKey> bm_team_key(const std::string& path) {
  if (path.size() < 2 || path[0] != '/') return std::nullopt;
  std::optional<WorkTree> tree = find_work_tree(parent_of(path));
  if (!tree) return std::nullopt;
  const std::string& top = tree->top;
  size_t skip = top == "/" ? 1 : top.size() + 1;
  if (path.size() <= skip) return std::nullopt;
  std::string inside = path.substr(skip);
  if (inside == ".git" || inside.compare(0, 5, ".git/") == 0) return std::nullopt;
  std::optional<std::string> url = origin_url_of(tree->git_dir);
  if (!url) return std::nullopt;
  std::optional<std::string> repo = bm_normalize_remote_url(*url);
  if (!repo) return std::nullopt;
  return TeamKey{std::move(*repo), bm_utf8_or_replacement(inside)};
}

std::string bm_utf8_or_replacement(std::string_view text) {
  if (bm_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t len = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xe  ? 3
                 : (lead >> 3) == 0x1e ? 4
                                       : 0;
    if (len != 0 && i + len <= text.size() && bm_valid_utf8(text.substr(i, len))) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}
