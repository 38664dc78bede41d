#pragma once
// Fixtures for end-to-end tests of the desktop application: an X server
// (Xvfb) with a session bus of its own and, when asked, a tray host
// (trayer); the application's menu read and clicked over D-Bus (the
// exported com.canonical.dbusmenu interface); and small X helpers
// (xdotool, xclip, import).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "test_support.h"

namespace desktop_support {

using namespace std::chrono_literals;

// Absolute path of a program in the usual system folders, or "" when it is
// not installed.
std::string find_program(const std::string& name);

// The first of names that is not installed, or "" when all are.
std::string first_missing_program(const std::vector<std::string>& names);

// The child-process wrapper and helpers of test_support.h.
using testing_support::capture;
using testing_support::eventually;

// A process started with the current environment plus extra_env, with its
// standard output in out_path and its standard error in err_path (or both
// in out_path). Stopped with SIGTERM (then SIGKILL) and reaped on
// destruction.
class Process : public testing_support::Child {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
          const std::string& out_path, const std::string& err_path = "");
};

// Xvfb on a display no other test uses, a private session bus, optionally trayer.
class DesktopSession {
 public:
  // dir holds the bus socket and the logs.
  DesktopSession(const std::string& dir, bool tray_host);
  ~DesktopSession();
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  // The X server and the bus run, and the tray host shows when asked for.
  bool ok() const { return failure_.empty(); }
  // What did not start, with the tail of its log; empty when ok().
  const std::string& failure() const { return failure_; }
  // "DISPLAY=…" and "DBUS_SESSION_BUS_ADDRESS=…".
  std::vector<std::string> env() const;
  // Runs an X client (xdotool, xclip, import, …) against this display;
  // returns its standard output.
  std::string x_run(const std::vector<std::string>& argv, int* status = nullptr) const;

 private:
  std::string dir_;
  std::string display_;
  std::string bus_address_;
  UniqueFd display_lock_;  // held while the X server runs
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> bus_;
  std::unique_ptr<Process> trayer_;
  std::string failure_;
};

// One row of the exported menu.
struct MenuItem {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
  int toggle_state = -1;  // -1: not a check item
  std::vector<MenuItem> children;

  // Depth-first search by label.
  const MenuItem* find(const std::string& wanted) const;
  // The labels of the children, separators as "-".
  std::vector<std::string> child_labels() const;
};

// The application's menu on a session bus, found by the application's pid.
class TrayMenu {
 public:
  TrayMenu(const std::string& bus_address, pid_t app_pid);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // Waits until the application has exported its menu.
  bool wait_ready(std::chrono::milliseconds timeout);
  std::optional<MenuItem> layout();
  // Sends a "clicked" event to the row with this label.
  bool click(const std::string& label);
  // Polls the layout until pred holds on it.
  bool wait_for(const std::function<bool(const MenuItem&)>& pred,
                std::chrono::milliseconds timeout);
  // The layout wait_for saw last, as indented text (for failure messages).
  std::string describe_last() const;
  const std::optional<MenuItem>& last() const { return last_; }

 private:
  std::optional<MenuItem> last_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop_support
