#pragma once

#include <string>

// The data directory: BRINDLEMAR_DATA_DIR when set and not empty (taken
// verbatim), else the platform default. Created with missing parents (mode
// 0700 for what is created) on every call; failures are not reported and
// the path is returned all the same.
std::string bm_data_dir();

// The same path, without creating anything.
std::string bm_data_dir_location();

// data directory / name.
std::string bm_data_path(const std::string& name);
