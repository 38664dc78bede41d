#pragma once
// Finding a program by name on PATH, as a shell would.

#include <string>

// The first executable regular file named `name` in the folders of PATH;
// empty when there is none (or PATH is unset).
std::string bm_platform_find_in_path(const std::string& name);
