// libsimdjson, opened on the first parse.
//
// simdjson's header holds the whole reading side (the DOM, its iterators,
// the parser's buffers); only the parsing kernels, chosen for the processor
// at run time, live in the library, and the header reaches them through one
// function: simdjson::get_active_implementation(), asked by every parser
// when it allocates. That function is defined here. It opens the library
// the first time a document is parsed with simdjson and hands on the
// library's own answer, so that a process that never parses one (a hook
// after a tool call or before an edit, --version, the MCP server until its
// first card operation) maps neither the library nor the shared C++ runtime
// it needs.
//
// Nothing links the library, so any other of its symbols used by our code
// is an undefined reference at link time: the "one function" is checked by
// every build. The library keeps its objects to itself: the kernels it
// makes are created and destroyed by its own code, and only memory (from
// malloc, whichever C++ runtime asks) and plain values cross.
//
// When the library cannot be opened, the kernels answer every parser with
// UNSUPPORTED_ARCHITECTURE, as on a processor simdjson does not support;
// every reader then takes the nlohmann path, as it does for any document
// simdjson does not take, and the reason is logged once.

#include <simdjson.h>

#include <memory>

#include "base/dynlib.h"
#include "base/log.h"

#ifndef BRINDLEMAR_SIMDJSON_LIBRARY
#error "the build names the simdjson library to open (BRINDLEMAR_SIMDJSON_LIBRARY)"
#endif

namespace {

using ActivePointer = simdjson::internal::atomic_ptr<const simdjson::implementation>;

// The kernels when the library is missing: every parser refused.
class Unavailable final : public simdjson::implementation {
 public:
  Unavailable() : implementation("unavailable", BRINDLEMAR_SIMDJSON_LIBRARY " not loaded", 0) {}
  simdjson::error_code create_dom_parser_implementation(
      size_t, size_t,
      std::unique_ptr<simdjson::internal::dom_parser_implementation>&) const noexcept override {
    return simdjson::UNSUPPORTED_ARCHITECTURE;
  }
  simdjson::error_code minify(const uint8_t*, size_t, uint8_t*,
                              size_t& dst_len) const noexcept override {
    dst_len = 0;
    return simdjson::UNSUPPORTED_ARCHITECTURE;
  }
  bool validate_utf8(const char*, size_t) const noexcept override { return false; }
};

ActivePointer& load() {
  Result<void*> opened = bm_dynlib_open(BRINDLEMAR_SIMDJSON_LIBRARY, DynlibBinding::lazy);
  ActivePointer& (*active)() = nullptr;
  if (opened && bm_dynlib_bind(*opened, "_ZN8simdjson25get_active_implementationEv", &active)) {
    return active();
  }
  bm_log(LogLevel::warn, "simdjson: {}; documents are read by the slower parser",
         opened ? "the library has no get_active_implementation()" : opened.message());
  static Unavailable unavailable;
  static ActivePointer none(&unavailable);
  return none;
}

}  // namespace

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  static ActivePointer& active = load();  // thread-safe one-time initialisation
  return active;
}

}  // namespace simdjson
