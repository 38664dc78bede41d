#include "platform/module_loader.h"

#include "base/dynlib.h"
#include "platform/paths.h"

namespace {

bool bind(void* lib, const char* name, auto* out) {
  return bm_dynlib_bind(lib, name, out);
}

const DesktopModule* load() {
  std::string exe = bm_platform_exe_path();
  std::string dir = exe.substr(0, exe.rfind('/') + 1);
  if (dir.empty()) return nullptr;
  for (const std::string& path :
       {dir + "brindlemar-desktop.so", dir + "../lib/brindlemar/brindlemar-desktop.so"}) {
    Result<void*> opened = bm_dynlib_open(path);
    if (!opened) continue;
    void* lib = *opened;
    static DesktopModule module;
    if (bind(lib, "brindlemar_module_run_desktop", &module.run_desktop) &&
        bind(lib, "brindlemar_module_start_publisher", &module.start_publisher) &&
        bind(lib, "brindlemar_module_stop_publisher", &module.stop_publisher)) {
      bind(lib, "brindlemar_module_browse", &module.browse);
      return &module;
    }
  }
  return nullptr;
}

}  // namespace

const DesktopModule* bm_desktop_module() {
  static const DesktopModule* module = load();
  return module;
}

ServicePublication::ServicePublication(const std::string& name, uint16_t port) {
  if (const DesktopModule* m = bm_desktop_module())
    handle_ = m->start_publisher(name.c_str(), port);
}

ServicePublication::~ServicePublication() {
  if (handle_ != nullptr) bm_desktop_module()->stop_publisher(handle_);
}
