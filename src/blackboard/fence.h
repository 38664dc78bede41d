#pragma once
// What a file tail refuses to read: credential stores of the agent hosts
// and of developer tools, keys, shell and REPL histories, what the system
// keeps secret, and the documents of any Brindlemar data directory. Paths
// are judged as written and with every link resolved, letters in any case;
// files are also judged by what they begin with, so a copy or a link under
// an innocent name is refused too. Each function returns why (for the
// log), or nullptr when the rule lets the file through.

#include <string>
#include <string_view>
#include <vector>

// A standardised or resolved absolute path.
const char* bm_fence_path_reason(const std::string& path);

// How much of a file's beginning bm_fence_head_reason looks at: a key, a
// password database or a credential store shows what it is in its first
// lines, after any leading blank lines.
inline constexpr size_t kFenceHeadBytes = 4096;

// The first bytes of a file (up to kFenceHeadBytes).
const char* bm_fence_head_reason(std::string_view head);

// JSON documents are judged whole when they are at most this large.
inline constexpr size_t kFenceJsonBytes = 1 << 20;

// Whether the head is that of a JSON document (an object or an array), to
// be judged whole.
bool bm_fence_head_is_json(std::string_view head);

// A whole JSON document: refused when it holds sign-in tokens or keys
// (refresh_token, access_token, client_secret, private_key and the like,
// at any depth) or a Pairing Token. Judged on the text, so a document cut
// short or followed by other text is judged the same.
const char* bm_fence_json_reason(std::string_view text);

// Whether text is the configuration of a Brindlemar data directory: it
// holds a "pairingToken" string.
bool bm_fence_is_pairing_config(std::string_view text);

// The files in a Brindlemar data directory's folder that mark it as one.
inline constexpr const char* kFenceDataDirKey = "identity.key";
inline constexpr const char* kFenceDataDirConfig = "config.json";

// Files known to hold secrets on this machine, for recognising another
// name (a hard link) of one of them.
std::vector<std::string> bm_fence_secret_files();

// The files the team hub's settings name as holding its credentials (the
// credential file and the password file given when joining).
std::vector<std::string> bm_fence_hub_credential_files();
