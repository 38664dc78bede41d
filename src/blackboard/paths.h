#pragma once
// Path standardisation shared by lock keys and file tails.

#include <string>

// A leading "~" or "~/..." becomes the home directory; "~user/..." that
// user's home directory (unchanged when the user is unknown).
std::string bm_expand_tilde(const std::string& path);

// Removes empty and "." components and a trailing slash; in an absolute
// path each ".." is resolved against the real (symlink-resolved) parent
// directory; in a relative path ".." components stay. Relative paths stay
// relative; nothing else is looked up.
std::string bm_standardize_path(const std::string& path);

// Tilde expansion followed by standardisation: the key of an advisory lock.
std::string bm_lock_key(const std::string& path);
