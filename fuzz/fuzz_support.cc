#include "fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

const std::string& fuzz_scratch_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/brindlemar-fuzz-XXXXXX";
    std::string d = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    setenv("HOME", d.c_str(), 1);
    setenv("BRINDLEMAR_DATA_DIR", (d + "/data").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return d;
  }();
  return dir;
}
