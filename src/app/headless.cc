#include "app/headless.h"

// The program on a machine without a display: the HTTP listener of the
// desktop application without its menu. SIGINT and SIGTERM are blocked in
// every thread and taken synchronously here, so no handler runs in the
// middle of a connection.

#include <signal.h>

#include <chrono>
#include <memory>

#include "app/module_loader.h"
#include "http/listener.h"
#include "http/ports.h"
#include "store/config.h"
#include "store/state_lock.h"

int bm_run_headless() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  {
    StateLock lock;
    bm_load_or_init_config_unlocked();  // creates the data directory and token
  }
  uint16_t port = bm_http_port();
  g_http_running = true;
  g_http_tid = std::thread(bm_http_server_thread, port);
  // Advertised over DNS-SD so desktop machines can find this one; the
  // publisher's thread inherits the blocked stop signals.
  auto publication = std::make_unique<ServicePublication>(bm_local_mac_name(), port);

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }

  publication.reset();  // withdraws the service
  g_http_running = false;
  g_http_tid.join();
  // Let answers in progress finish before the process tears down.
  bm_http_wait_for_connections(std::chrono::seconds(5));
  return 0;
}
