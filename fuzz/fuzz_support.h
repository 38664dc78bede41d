#pragma once
// Gives every fuzz target a scratch HOME and data directory, created once
// per process, so nothing touches the real user's files.

#include <string>

const std::string& fuzz_scratch_dir();
