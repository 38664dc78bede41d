#include "blackboard/fence.h"

#include <array>
#include <cstdlib>

#include "base/text.h"
#include "blackboard/agent_hosts.h"
#include "blackboard/paths.h"
#include "blackboard/team_cards.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "store/data_dir.h"
#include "store/documents.h"

namespace {

// The fragments a lower-cased path must not contain, in their designed
// order, then the further credential stores of this platform.
constexpr std::array<std::string_view, 18> kDesignedFragments = {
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

constexpr std::string_view kMoreFragments[] = {
    // Cloud command-line tools and other developer credential stores.
    "/.azure/",
    "/.oci/",
    "/.config/doctl/",
    "/.config/hcloud/",
    "/.config/rclone/",
    "/.config/glab-cli/",
    "/.config/hub",
    "/.config/op/",
    "/.cargo/credentials",
    "/.config/git/credentials",
    "/.gem/credentials",
    "/.terraform.d/credentials",
    // What the system keeps secret: password hashes, sudo rules, service
    // keys, network passwords.
    "/etc/shadow",
    "/etc/gshadow",
    "/etc/sudoers",
    "/etc/security/opasswd",
    "/etc/ssl/private/",
    "/etc/ppp/chap-secrets",
    "/etc/ppp/pap-secrets",
    "/etc/networkmanager/system-connections/",
    "/etc/wpa_supplicant/",
    "/var/lib/iwd/",
    "/var/lib/sss/",
};

// File names refused in any folder (lower case).
constexpr std::string_view kSecretNames[] = {
    // Sign-ins of the agent hosts: Claude Code and Codex
    // (.credentials.json, auth.json; ~/.claude.json holds an API key when
    // one is used), Gemini CLI, Cursor (the editor keeps its session in
    // state.vscdb, its command-line agent in auth.json).
    ".credentials.json",
    ".claude.json",
    "auth.json",
    "oauth_creds.json",
    "google_accounts.json",
    "mcp-oauth-tokens.json",
    "mcp-oauth-tokens-v2.json",
    "a2a-oauth-tokens.json",
    "gemini-credentials.json",
    "state.vscdb",
    "state.vscdb.backup",
    // Developer tools.
    ".pgpass",
    ".my.cnf",
    ".mylogin.cnf",
    "_netrc",
    ".vault-token",
    ".databrickscfg",
    ".boto",
    ".s3cfg",
    ".dockercfg",
    "credentials.tfrc.json",
    "application_default_credentials.json",
    "access_tokens.db",
    "credentials.db",
    "msal_token_cache.json",
    "msal_token_cache.bin",
    "accesstokens.json",
    // Browsers' cookies and saved logins.
    "cookies",
    "cookies-journal",
    "login data",
    "login data-journal",
    "cookies.sqlite",
    "logins.json",
    "key3.db",
    "key4.db",
    // Histories whose names say less than "history".
    ".histfile",
    ".lesshst",
    ".viminfo",
    ".dbshell",
    "history.sqlite",
    "repl_history.jl",
    // The key of any Brindlemar data directory.
    kFenceDataDirKey,
};

// Endings of refused file names: histories of shells and REPLs
// (fish_history, ghci_history, mongosh_repl_history), key stores.
// NATS credential files (.creds: a user's key and its signed token).
constexpr std::string_view kSecretEndings[] = {
    "_history", "-history", ".pfx", ".ppk", ".kdbx", ".keytab", ".jks", ".keystore", ".creds"};

// Keys of JSON credential documents, at any depth: OAuth token responses
// and caches (Gemini CLI, gcloud, many others), Claude Code's and Codex's
// sign-ins, service account keys, Brindlemar configurations.
constexpr std::string_view kJsonSecretKeys[] = {
    "refresh_token", "refreshToken",   "access_token", "accessToken",
    "id_token",      "client_secret",  "private_key",  "apiKey",
    "primaryApiKey", "OPENAI_API_KEY", "pairingToken", "peerToken",
};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Whole folders and single files a file tail never reads: this program's
// own data (config.json holds both Pairing Tokens), the kernel's
// pseudo-files (the environment, command lines and memory maps of
// processes), and credential stores that their own variables may have
// moved out of the home directory. Each as written and with its links
// resolved, lower-cased; a path is refused when it is one of them or lies
// inside one.
std::vector<std::string> protected_places() {
  std::vector<std::string> places = {bm_data_dir_location(), bm_platform_default_data_dir(),
                                     "/proc", "/sys"};
  for (const char* var : {"GNUPGHOME", "PASSWORD_STORE_DIR", "DOCKER_CONFIG", "CLOUDSDK_CONFIG",
                          "AZURE_CONFIG_DIR", "GH_CONFIG_DIR", "AWS_SHARED_CREDENTIALS_FILE",
                          "AWS_CONFIG_FILE", "GOOGLE_APPLICATION_CREDENTIALS", "PGPASSFILE",
                          "NPM_CONFIG_USERCONFIG", "RCLONE_CONFIG", "NETRC", "HISTFILE"}) {
    places.push_back(env(var));
  }
  // KUBECONFIG is a list.
  std::string kube = env("KUBECONFIG");
  for (size_t start = 0; start <= kube.size();) {
    size_t end = kube.find(':', start);
    if (end == std::string::npos) end = kube.size();
    places.push_back(kube.substr(start, end - start));
    start = end + 1;
  }
  std::string cargo = env("CARGO_HOME");
  if (!cargo.empty()) {
    places.push_back(cargo + "/credentials");
    places.push_back(cargo + "/credentials.toml");
  }
  std::string config_home = env("XDG_CONFIG_HOME");
  if (!config_home.empty()) places.push_back(config_home + "/gh");
  std::string data_home = env("XDG_DATA_HOME");
  if (!data_home.empty()) places.push_back(data_home + "/keyrings");

  std::vector<std::string> out;
  for (const std::string& place : places) {
    if (place.empty() || place[0] != '/') continue;
    std::string written = bm_standardize_path(bm_expand_tilde(place));
    if (written.empty() || written == "/") continue;
    out.push_back(bm_ascii_lower(written));
    std::string real = bm_platform_real_path(written).value_or({});
    if (!real.empty() && real != "/") out.push_back(bm_ascii_lower(real));
  }
  return out;
}

const char* name_reason(std::string_view name) {
  if (name == ".env" || starts_with(name, ".env.")) return ".env file";
  for (std::string_view secret : kSecretNames) {
    if (name == secret) return "credential file name";
  }
  for (std::string_view ending : kSecretEndings) {
    if (ends_with(name, ending)) return "credential file name";
  }
  if (name.size() > 1 && name[0] == '.' && ends_with(name, "history")) return "history file";
  // Host keys of the SSH server (their .pub halves are public).
  if (starts_with(name, "ssh_host_") && ends_with(name, "_key")) return "credential file name";
  return nullptr;
}

// A PEM BEGIN line of a private key (any kind, PGP blocks too) at text[i].
bool private_key_begin_at(std::string_view text, size_t i) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t end = text.find("-----", i + kBegin.size());
  if (text.compare(i, kBegin.size(), kBegin) != 0 || end == std::string_view::npos) return false;
  std::string_view label = text.substr(i + kBegin.size(), end - i - kBegin.size());
  for (char ch : label) {
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == ' ')) return false;
  }
  return label.find("PRIVATE KEY") != std::string_view::npos;
}

std::string_view first_line(std::string_view text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The first line of a password database: name:hash:... with nine fields,
// the hash starting with "$" (crypt), or "*" or "!" for a locked account.
bool shadow_line(std::string_view line) {
  size_t fields = 1;
  for (char ch : line) fields += ch == ':';
  if (fields != 9) return false;
  size_t colon = line.find(':');
  if (colon == 0) return false;
  std::string_view hash = line.substr(colon + 1, 1);
  return hash == "$" || hash == "*" || hash == "!";
}

// A line of a git credential store: scheme://user:password@host.
bool credential_url_line(std::string_view line) {
  size_t scheme = line.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  for (char ch : line.substr(0, scheme)) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' ||
          ch == '.')) {
      return false;
    }
  }
  std::string_view rest = line.substr(scheme + 3);
  size_t at = rest.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view userinfo = rest.substr(0, at);
  size_t colon = userinfo.find(':');
  return colon != std::string_view::npos && colon + 1 < userinfo.size() &&
         userinfo.find_first_of("/ \t") == std::string_view::npos;
}

std::string_view skip_bom_and_blanks(std::string_view text) {
  if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t start = text.find_first_not_of(" \t\r\n\f\v");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// Whether text holds "key" followed by a colon and a non-empty string, as
// in a JSON document (also one cut short or followed by other text).
bool holds_string_member(std::string_view text, std::string_view key) {
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted.append(1, '"').append(key).append(1, '"');
  for (size_t at = text.find(quoted); at != std::string_view::npos;
       at = text.find(quoted, at + 1)) {
    size_t i = text.find_first_not_of(" \t\r\n", at + quoted.size());
    if (i == std::string_view::npos || text[i] != ':') continue;
    i = text.find_first_not_of(" \t\r\n", i + 1);
    if (i != std::string_view::npos && text[i] == '"' && i + 1 < text.size() &&
        text[i + 1] != '"') {
      return true;
    }
  }
  return false;
}

}  // namespace

const char* bm_fence_path_reason(const std::string& path) {
  std::string low = bm_ascii_lower(path);
  for (std::string_view fragment : kDesignedFragments) {
    if (low.find(fragment) != std::string::npos) return "credential path";
  }
  for (std::string_view fragment : kMoreFragments) {
    if (low.find(fragment) != std::string::npos) return "credential path";
  }
  for (const std::string& place : protected_places()) {
    if (low == place || (starts_with(low, place) && low[place.size()] == '/')) {
      return "protected folder";
    }
  }
  size_t slash = low.rfind('/');
  return name_reason(slash == std::string::npos ? std::string_view(low)
                                                : std::string_view(low).substr(slash + 1));
}

const char* bm_fence_head_reason(std::string_view head) {
  head = head.substr(0, kFenceHeadBytes);
  for (size_t at = head.find("-----BEGIN "); at != std::string_view::npos;
       at = head.find("-----BEGIN ", at + 1)) {
    if (private_key_begin_at(head, at)) return "private key";
  }
  std::string_view text = skip_bom_and_blanks(head);
  if (starts_with(text, "PuTTY-User-Key-File-")) return "private key";
  std::string_view line = first_line(text);
  if (shadow_line(line)) return "password database";
  if (credential_url_line(line)) return "stored credentials";
  return nullptr;
}

bool bm_fence_head_is_json(std::string_view head) {
  std::string_view text = skip_bom_and_blanks(head);
  return starts_with(text, "{") || starts_with(text, "[");
}

const char* bm_fence_json_reason(std::string_view text) {
  for (std::string_view key : kJsonSecretKeys) {
    if (holds_string_member(text, key)) return "credentials in JSON";
  }
  return nullptr;
}

bool bm_fence_is_pairing_config(std::string_view text) {
  return holds_string_member(text, "pairingToken");
}

std::vector<std::string> bm_fence_hub_credential_files() {
  std::vector<std::string> files;
  Result<Document> read = bm_read_json_file(kHubSettingsDocument, Json::object());
  if (!read || !read->value.is_object()) return files;
  for (const char* key : {"creds_file", "password_file"}) {
    std::string file = bm_json_string(read->value, key).value_or("");
    if (!file.empty()) files.push_back(std::move(file));
  }
  return files;
}

std::vector<std::string> bm_fence_secret_files() {
  std::string home = bm_platform_home_dir();
  if (home == "/") home.clear();
  auto dir_or = [](const char* var, const std::string& fallback) {
    std::string value = env(var);
    return value.empty() ? fallback : value;
  };
  std::string config = dir_or("XDG_CONFIG_HOME", home + "/.config");
  std::vector<std::string> files;
  // The agent hosts' own sign-in stores, where their settings put them.
  for (const AgentHost& host : bm_agent_hosts()) {
    for (const HostPath& path : host.sign_in_files) {
      std::string file = bm_host_path(path);
      // A home folder of "/" gives "//name".
      if (file.compare(0, 2, "//") == 0) file.erase(0, 1);
      files.push_back(std::move(file));
    }
  }
  files.insert(files.end(), {
                                home + "/.pgpass",
                                home + "/.netrc",
                                home + "/.npmrc",
                                home + "/.pypirc",
                                home + "/.git-credentials",
                                config + "/git/credentials",
                                home + "/.cargo/credentials",
                                home + "/.cargo/credentials.toml",
                                home + "/.docker/config.json",
                                home + "/.kube/config",
                                home + "/.aws/credentials",
                                home + "/.aws/config",
                                config + "/gcloud/credentials.db",
                                config + "/gcloud/access_tokens.db",
                                config + "/gcloud/application_default_credentials.json",
                                home + "/.azure/msal_token_cache.json",
                                config + "/gh/hosts.yml",
                                home + "/.ssh/id_rsa",
                                home + "/.ssh/id_ecdsa",
                                home + "/.ssh/id_ed25519",
                                home + "/.ssh/id_dsa",
                                home + "/.bash_history",
                                home + "/.zsh_history",
                                home + "/.python_history",
                                home + "/.psql_history",
                                home + "/.mysql_history",
                                home + "/.node_repl_history",
                                home + "/.local/share/fish/fish_history",
                                "/etc/shadow",
                                "/etc/gshadow",
                                "/etc/sudoers",
                                bm_data_dir_location() + "/" + kFenceDataDirConfig,
                                bm_data_dir_location() + "/" + kFenceDataDirKey,
                                bm_data_dir_location() + "/" + kHubSettingsDocument,
                            });
  std::vector<std::string> hub = bm_fence_hub_credential_files();
  files.insert(files.end(), hub.begin(), hub.end());
  for (const char* var : {"AWS_SHARED_CREDENTIALS_FILE", "GOOGLE_APPLICATION_CREDENTIALS",
                          "PGPASSFILE", "NPM_CONFIG_USERCONFIG", "HISTFILE"}) {
    std::string value = env(var);
    if (!value.empty()) files.push_back(value);
  }
  return files;
}
