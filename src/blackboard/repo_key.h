#pragma once
// The team key of a file: which repository it belongs to, and where in it.
//
// A team file is a file inside a git work tree whose "origin" remote is
// set. Its key is the repository, named by the remote's URL in a form that
// every spelling of that remote shares ("host/org/app"), and the file's
// path relative to the top of its work tree. Two clones of one repository
// at different places, on different machines, with the remote spelled
// differently, give their files the same keys. Every other file has no
// team key and keeps the machine-only lock.
//
// Finding the key reads a few small files and starts no process:
//
// - The work tree's top is the nearest folder above the file that holds a
//   ".git" (a folder, or a file "gitdir: PATH" as linked work trees and
//   submodules have). The walk starts at the deepest existing folder of the
//   path and stops at the file system's root or where the next folder up
//   is on another device. Files inside ".git" itself are no team files.
// - A linked work tree ("git worktree add") is the same repository as the
//   tree it was made from: its git folder's "commondir" names the shared
//   folder, whose config holds the remote. Its files are keyed relative to
//   the linked tree's own top, so the same file in two work trees has one
//   key.
// - A submodule is a repository of its own: its files are keyed by the
//   submodule's own remote (from its own git folder's config) and their
//   path inside the submodule, so that the same submodule checked out in
//   two different super-projects meets itself.
// - The config is read as git reads it (sections, quoting, escapes,
//   continued lines, comments); "[include]" and "[includeIf]" are ignored,
//   and so are "url.<base>.insteadOf" rewrites and per-worktree configs. A
//   config that does not parse, or is larger than kGitConfigMaxBytes, gives
//   no key.
//
// The path is the lock key as the lock operations make it (tilde expanded,
// standardised, not resolved through symbolic links): a file reached
// through a link to a folder inside a work tree is keyed by where the link
// sits, so a link into a repository from outside it is no team file, and
// a link inside a work tree to a folder elsewhere keys the file by the
// link's place in the tree. Callers that must see through links (the edit
// guard) also ask for the key of the resolved path.
//
// Keys are valid UTF-8: a byte of the path or the URL that is not part of
// a well-formed UTF-8 character becomes U+FFFD, as it would when stored in
// a JSON document anyway.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

inline constexpr size_t kGitConfigMaxBytes = size_t{1} << 20;
inline constexpr size_t kGitPointerMaxBytes = 4096;  // a ".git" file, "commondir"

struct TeamKey {
  std::string repo;  // "host/org/app"
  std::string path;  // relative to the work tree's top, "src/a.c"
  bool operator==(const TeamKey&) const = default;
};

// The repository named by a remote URL: "host/path", the host lower case,
// credentials and port dropped, no leading or trailing "/" and no trailing
// ".git" on the path. The forms "user@host:org/app.git",
// "ssh://user@host[:port]/org/app", "git://host/org/app",
// "https://user:token@host/org/app/" all name "host/org/app"; the path of a
// URL with "://" is percent-decoded. A local remote (a path, or a "file:"
// URL) names a folder on the machine it is read on, which is no repository
// the team shares: nullopt, as for a URL without host or path or with a
// control character.
std::optional<std::string> bm_normalize_remote_url(std::string_view url);

// The first "url" of the section [remote "origin"] of a git config's text
// as git reads the value; nullopt when there is none or the text is not a
// config git would read.
std::optional<std::string> bm_git_config_origin_url(std::string_view config);

// The team key of the file at an absolute, standardised path (a lock
// key); nullopt for a relative path and for a file that is no team file.
std::optional<TeamKey> bm_team_key(const std::string& path);

// The text with each byte that is not part of a well-formed UTF-8
// character replaced by U+FFFD.
std::string bm_utf8_or_replacement(std::string_view text);
