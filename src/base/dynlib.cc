#include "base/dynlib.h"

#include <dlfcn.h>

Result<void*> bm_dynlib_open(const std::string& path, DynlibBinding binding) {
  int mode = binding == DynlibBinding::lazy ? RTLD_LAZY : RTLD_NOW;
  void* lib = dlopen(path.c_str(), mode | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return bm_error("{} cannot be loaded: {}", path, why != nullptr ? why : "unknown reason");
  }
  return lib;
}

void* bm_dynlib_symbol(void* lib, const char* name) {
  return dlsym(lib, name);
}
