#include "app/headless.h"

// The program on a machine without a display: the HTTP listener of the
// desktop application without its menu. SIGINT and SIGTERM are blocked in
// every thread and taken synchronously here, so no handler runs in the
// middle of a connection.
//
// After the signal the program ends within about two seconds, whatever it
// is doing: answers in progress get a second to be written, and when one
// of them is still waiting then (on a peer that does not answer, or on the
// state lock) the process ends without it; anything else that does not
// come back in time (withdrawing the DNS-SD service, closing the team
// hub's connection) is cut short by the ExitDeadline. When nothing is stuck, every thread is joined
// as usual.

#include <chrono>
#include <cstdio>
#include <memory>

#include "http/listener.h"
#include "http/ports.h"
#include "platform/machine.h"
#include "platform/module_loader.h"
#include "platform/process.h"
#include "store/config.h"
#include "store/state_lock.h"
#include "team/link.h"

int bm_run_headless() {
  bm_platform_ignore_sigpipe();
  bm_platform_block_stop_signals();

  {
    // Creates the data directory and token; a document that cannot be read
    // is logged, and every operation then answers its error.
    StateLock lock;
    if (lock.status()) (void)bm_load_or_init_config_unlocked();
  }
  // Serving is this program's only job: without its port it ends, saying
  // why, and advertises nothing.
  const uint16_t port = bm_http_port();
  HttpServer server;
  if (Status started = server.start(port); !started) {
    std::fprintf(stderr, "brindlemar: error: cannot serve the HTTP API: %s\n",
                 started.message().c_str());
    return 1;
  }
  // Said once, because nothing else shows that the program now serves and
  // waits: someone who started it from a terminal learns where and how to
  // end it.
  std::fprintf(stderr,
               "brindlemar: no display; serving headless on port %u of every interface "
               "(dashboard: http://127.0.0.1:%u/ on this machine)\n"
               "brindlemar: stop it with Ctrl-C, or: kill %ld\n",
               static_cast<unsigned>(port), static_cast<unsigned>(port), bm_platform_process_id());
  // Advertised over DNS-SD so desktop machines can find this one; the
  // publisher's thread inherits the blocked stop signals.
  auto publication = std::make_unique<ServicePublication>(bm_local_mac_name(), port);
  // The team hub's link, while this machine is joined (its threads inherit
  // the blocked stop signals too).
  auto team_link = std::make_unique<TeamLinkThread>();

  bm_platform_wait_stop_signal();

  ExitDeadline deadline(kProcessStopDeadline, 0);
  team_link.reset();    // ends within about a second
  publication.reset();  // withdraws the service
  server.stop();
  if (!bm_http_end_at_exit()) bm_platform_exit_now(0);
  return 0;
}
