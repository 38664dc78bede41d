#pragma once
// Shared libraries opened at run time, all in one way: a library is opened
// once, stays loaded for the life of the process, and its functions are
// bound by name into a table of pointers. Libraries that cost start-up time
// (libcurl, OpenSSL, libsimdjson, the desktop module) are opened like this
// on first use.

#include <string>

#include "base/result.h"

// When the functions a library calls are bound: all when it is opened, or
// each on its first call, as the loader binds those of the libraries an
// executable names. Lazily suits a library that brings a large one with it
// and calls few of its functions (libsimdjson and the shared C++ runtime:
// a thousand functions, of which a parse calls a handful).
enum class DynlibBinding { now, lazy };

// Opens the library at path (a file name is looked up the usual way).
// The handle is never closed.
Result<void*> bm_dynlib_open(const std::string& path, DynlibBinding binding = DynlibBinding::now);

// The address of the symbol `name` in lib, or nullptr when it has none.
void* bm_dynlib_symbol(void* lib, const char* name);

// Binds the function `name` of lib to *out; false when lib has no such
// symbol (*out is then nullptr).
template <typename Fn>
bool bm_dynlib_bind(void* lib, const char* name, Fn* out) {
  void* symbol = bm_dynlib_symbol(lib, name);
  *out = reinterpret_cast<Fn>(symbol);
  return symbol != nullptr;
}
