/*
 * Runs an X server, a session bus and, on request, a tray host as child processes, and drives an
 * application's menu over D-Bus. The session comes up in a fixed order, because the tray host's
 * environment needs the display number and the bus address that the first two servers print to
 * their output files. The menu side first has to find which bus connection belongs to the
 * application's pid; until that has succeeded, reading the layout or clicking a row yields
 * nothing. Failures are reported through return values and a stored message that quotes the logs.
 */
#include "desktop_support.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>

namespace desktop_support {

namespace {

// Gives "" until the newline has been written, so a poll never takes half a line: "10" on its way
// to "105\n" still counts as no answer.
std::string first_line_of(const std::string& path) {
  std::string text = testing_support::read_file(path);
  size_t nl = text.find('\n');
  return nl == std::string::npos ? std::string() : text.substr(0, nl);
}

}  // namespace

// Looks in these fixed folders in this order and does not consult PATH; the first executable match
// wins.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

std::string first_missing_program(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (find_program(name).empty()) return name;
  }
  return {};
}

namespace {

testing_support::ChildOptions process_options(const std::vector<std::string>& extra_env,
                                              const std::string& out_path,
                                              const std::string& err_path) {
  testing_support::ChildOptions options;
  options.extra_env = extra_env;
  options.stdin_pipe = false;
  options.stdout_path = out_path;
  options.stderr_path = err_path.empty() ? "&1" : err_path;
  options.stop_signal = SIGTERM;
  return options;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 const std::string& out_path, const std::string& err_path)
    : Child(argv, process_options(extra_env, out_path, err_path)) {}

namespace {

// The last lines of a log, for a failure message.
std::string log_tail(const std::string& path) {
  std::string text = testing_support::read_file(path);
  // Keeps the last 600 bytes: a log of 1000 bytes becomes "..." plus bytes 400 to 999, so the
  // first line shown may be cut.
  if (text.size() > 600) text = "..." + text.substr(text.size() - 600);
  return text.empty() ? std::string("(empty)") : text;
}

// Starts a helper process and waits until ready() holds. A process that
// exits first (a display lock lost to a neighbour, a tray host that died
// while starting) or that is not ready within 40 s is stopped and started
// again, three times in all.
bool start_step(std::unique_ptr<Process>& process, const std::function<Process*()>& launch,
                const std::function<bool()>& ready) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Destroys the previous attempt's process before launch() runs; a single reset(launch()) would
    // start the new one while the old one still held its display or files.
    process.reset();
    process.reset(launch());
    bool exited = false;
    // The poll ends on readiness or on exit, so that a dead process does not use up the whole 40
    // s; exited tells the two apart afterwards.
    bool done = eventually(
        [&] {
          if (ready()) return true;
          exited = !process->running();
          return exited;
        },
        40s);
    if (done && !exited) return true;
  }
  // The process of the third attempt stays in the caller's pointer, which goes on owning it.
  return false;
}

}  // namespace

namespace {

// Takes a display number no other test on this machine is using, and
// returns it with its lock held (an fd to keep open while the X server
// runs). Left to choose a display itself (-displayfd alone), Xvfb takes the
// first one whose socket is free, and in a network namespace of its own
// that is always :0; nor does it keep a lock file there. The X servers of
// parallel tests would then share the files named after the display, such
// as the keymap each compiles at start, which one removes while another
// reads it ("Failed to compile keymap"). So each X server gets a number
// from 100 up (below are the displays of the machine's own sessions) whose
// lock file this process holds; the lock goes with the process, however it
// ends.
std::optional<std::pair<std::string, UniqueFd>> take_display_number() {
  for (int number = 100; number < 30000; ++number) {
    std::string path = "/tmp/.brindlemar-test-X" + std::to_string(number) + ".lock";
    // O_CLOEXEC matters because a flock lives as long as any copy of its descriptor: a child that
    // inherited this one would keep the number taken after this process let it go.
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) continue;  // another user's
    // LOCK_NB moves on to the next number instead of waiting. The lock belongs to this open of the
    // file, so a second session in the same process also gets another number, 101 while 100 is
    // held. The file is left in place; the lock, not its existence, marks a number as taken.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      return std::make_pair(std::to_string(number), std::move(fd));
    }
  }
  return std::nullopt;
}

}  // namespace

DesktopSession::DesktopSession(const std::string& dir, bool tray_host) : dir_(dir) {
  // Filled in by the ready check below as a side effect: it is the line Xvfb writes for -displayfd
  // 1, such as "105", without the colon.
  std::string number;
  bool x_up = start_step(
      xvfb_,
      [&] {
        // A file left by an earlier attempt would satisfy the ready check at once, with the number
        // of a server that is gone.
        std::filesystem::remove(dir + "/xvfb.out");
        // A number of its own for each attempt: the one before may be what
        // kept the server from starting.
        std::string wanted;
        // The failed attempt's lock is still held during this call, so the search cannot return
        // the same number: after 100 comes 101 or higher. Only the assignment below releases the
        // old lock, and by then start_step has stopped the old server. If no number is free, Xvfb
        // gets none and chooses for itself.
        if (auto taken = take_display_number()) {
          wanted = ":" + taken->first;
          display_lock_ = std::move(taken->second);
        }
        std::vector<std::string> argv{find_program("Xvfb")};
        if (!wanted.empty()) argv.push_back(wanted);
        for (const char* arg :
             {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}) {
          argv.push_back(arg);
        }
        return new Process(argv, {}, dir + "/xvfb.out", dir + "/xvfb.log");
      },
      [&] { return !(number = first_line_of(dir + "/xvfb.out")).empty(); });
  if (!x_up) {
    failure_ = "Xvfb did not report a display; its log: " + log_tail(dir + "/xvfb.log");
    return;
  }

  std::string address;
  bool bus_up = start_step(
      bus_,
      [&] {
        std::filesystem::remove(dir + "/bus.out");
        // With --nofork the daemon stays the direct child, so running() and the stop signal apply
        // to it and not to a parent that has already exited. --print-address=1 sends the address
        // to standard output, which is bus.out, where the ready check reads it.
        return new Process({find_program("dbus-daemon"), "--session", "--nofork",
                            "--address=unix:dir=" + dir, "--print-address=1"},
                           {}, dir + "/bus.out", dir + "/bus.log");
      },
      [&] { return !(address = first_line_of(dir + "/bus.out")).empty(); });
  if (!bus_up) {
    failure_ = "the session bus did not start; its log: " + log_tail(dir + "/bus.log");
    return;
  }
  // Both are set only once both servers are up, and before the tray host starts, since env()
  // builds its environment from them. After an earlier failure they stay empty.
  display_ = ":" + number;
  bus_address_ = address;

  if (tray_host) {
    // The tray host is judged by its window, not by its output: each poll runs xdotool, which
    // prints a window id once a visible window of that class exists.
    bool tray_up = start_step(
        trayer_,
        [&] {
          return new Process({find_program("trayer"), "--edge", "top", "--align", "right",
                              "--widthtype", "request", "--height", "32", "--SetDockType", "true",
                              "--transparent", "false", "--tint", "0xdddddd"},
                             env(), dir + "/trayer.log");
        },
        [&] {
          return !x_run({find_program("xdotool"), "search", "--onlyvisible", "--class", "trayer"})
                      .empty();
        });
    if (!tray_up) {
      failure_ = "the tray host did not show on display " + display_ +
                 "; its log: " + log_tail(dir + "/trayer.log") +
                 "; the X server's log: " + log_tail(dir + "/xvfb.log");
    }
  }
}

// Stops the clients before the X server they are connected to. The display lock is a member, so it
// is released after this body, when the server no longer uses the number.
DesktopSession::~DesktopSession() {
  trayer_.reset();
  bus_.reset();
  xvfb_.reset();
}

std::vector<std::string> DesktopSession::env() const {
  return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_};
}

std::string DesktopSession::x_run(const std::vector<std::string>& argv, int* status) const {
  return capture(argv, env(), status);
}

// Tests this row first, then each child's whole subtree in order, so the first of several equal
// labels wins. The result points into this tree and is valid only as long as the tree is. An empty
// string matches the first row without a label, which may be the root or a separator.
const MenuItem* MenuItem::find(const std::string& wanted) const {
  if (label == wanted) return this;
  for (const MenuItem& child : children) {
    if (const MenuItem* hit = child.find(wanted)) return hit;
  }
  return nullptr;
}

std::vector<std::string> MenuItem::child_labels() const {
  std::vector<std::string> labels;
  for (const MenuItem& child : children) labels.push_back(child.separator ? "-" : child.label);
  return labels;
}

struct TrayMenu::Impl {
  // Null when the connection failed; otherwise owned here and closed by ~TrayMenu.
  GDBusConnection* bus = nullptr;
  pid_t pid = -1;
  std::string owner;  // the unique name that exports the menu

  static constexpr const char* kPath = "/org/ayatana/NotificationItem/brindlemar/Menu";
  static constexpr const char* kInterface = "com.canonical.dbusmenu";

  // Blocks for up to 5 s. Returns a reference the caller must release, or null on any error,
  // including a reply whose type differs from reply_type; a null reply_type accepts any reply. A
  // floating args is consumed by the call.
  GVariant* call(const std::string& dest, const char* path, const char* interface,
                 const char* method, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), path, interface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    return reply;
  }

  // The application's connections, found by their process id; the one
  // whose menu answers GetLayout wins.
  bool find_owner() {
    GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr, "(as)");
    if (names == nullptr) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const char* name = nullptr;
    std::vector<std::string> candidates;
    while (g_variant_iter_loop(iter, "&s", &name)) {
      // Well-known names are further names for connections that are also listed under a unique ":"
      // name, so they would only repeat candidates.
      if (name[0] != ':') continue;
      GVariant* pid_reply =
          call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
               "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
      // The connection may have closed since ListNames; the others are still worth asking.
      if (pid_reply == nullptr) continue;
      guint32 owner_pid = 0;
      g_variant_get(pid_reply, "(u)", &owner_pid);
      g_variant_unref(pid_reply);
      if (static_cast<pid_t>(owner_pid) == pid) candidates.push_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    for (const std::string& candidate : candidates) {
      // layout() sends its request to owner, so the candidate must be stored before it can be
      // tried. One process may hold several connections, and not all need export a menu.
      owner = candidate;
      if (auto root = layout()) return true;
    }
    owner.clear();
    return false;
  }

  // Turns one (ia{sv}av) node into a row and recurses into its children. A property missing from
  // the dictionary leaves the MenuItem default, so a node without "enabled" is enabled.
  static MenuItem parse(GVariant* node) {
    MenuItem item;
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The "@" formats hand out new references, released at the end. The "&s" strings below are
    // borrowed from props and so are copied or compared before that.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    item.id = id;
    const char* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) item.enabled = enabled;
    const char* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type))
      item.separator = std::strcmp(type, "separator") == 0;
    gint32 toggle = -1;
    const char* toggle_type = nullptr;
    // Both properties are needed: a "toggle-state" without a "toggle-type" leaves toggle_state at
    // -1, so the row does not pass for a check item.
    if (g_variant_lookup(props, "toggle-type", "&s", &toggle_type) &&
        g_variant_lookup(props, "toggle-state", "i", &toggle)) {
      item.toggle_state = toggle;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while ((child = g_variant_iter_next_value(&iter)) != nullptr) {
      // Each child comes boxed in a variant; unwrapping gives the inner node that parse() expects.
      // Both are references of their own.
      GVariant* inner = g_variant_get_variant(child);
      item.children.push_back(parse(inner));
      g_variant_unref(inner);
      g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return item;
  }

  std::optional<MenuItem> layout() {
    if (owner.empty()) return std::nullopt;
    const char* props[] = {"label", "enabled", "type", "toggle-type", "toggle-state", nullptr};
    // Asks from the root (id 0) with no depth limit (-1) for just these properties. Child 0 of the
    // reply is the layout's revision, child 1 the root node.
    GVariant* reply = call(owner, kPath, kInterface, "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, props), "(u(ia{sv}av))");
    if (reply == nullptr) return std::nullopt;
    GVariant* root = g_variant_get_child_value(reply, 1);
    MenuItem item = parse(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return item;
  }
};

TrayMenu::TrayMenu(const std::string& bus_address, pid_t app_pid) : impl_(new Impl) {
  impl_->pid = app_pid;
  GError* error = nullptr;
  // A private connection to the given address, not the process's shared session bus. The message
  // bus flag makes GIO send the Hello call that a bus requires before it serves a client.
  impl_->bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
}

TrayMenu::~TrayMenu() {
  if (impl_->bus != nullptr) {
    g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
    g_object_unref(impl_->bus);
  }
}

bool TrayMenu::wait_ready(std::chrono::milliseconds timeout) {
  if (impl_->bus == nullptr) return false;
  // Searches again on each poll, as the application may connect or export its menu late. Call this
  // before layout() or click(), which need the owner it finds.
  return eventually([&] { return impl_->find_owner(); }, timeout);
}

std::optional<MenuItem> TrayMenu::layout() {
  return impl_->layout();
}

bool TrayMenu::click(const std::string& label) {
  // Reads the menu afresh so that the id is current. The local root must outlive item, which
  // points into it.
  std::optional<MenuItem> root = layout();
  if (!root) return false;
  const MenuItem* item = root->find(label);
  if (item == nullptr) return false;
  GVariant* reply = impl_->call(
      impl_->owner, Impl::kPath, Impl::kInterface, "Event",
      g_variant_new("(isvu)", item->id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  // A reply shows that the event was received, not that its effect is visible yet; wait_for() can
  // poll for that.
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

bool TrayMenu::wait_for(const std::function<bool(const MenuItem&)>& pred,
                        std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        // Overwritten on every poll, even by a failed read, so describe_last() then says "(no
        // menu)" instead of showing an older layout. pred is not called without a menu.
        last_ = layout();
        return last_ && pred(*last_);
      },
      timeout);
}

std::string TrayMenu::describe_last() const {
  if (!last_) return "(no menu)";
  std::string text;
  // A std::function, because the lambda has to call itself by name. A disabled "Quit" directly
  // under the root becomes "  Quit (disabled)", and a check item in state 1 ends in "[check 1]".
  std::function<void(const MenuItem&, int)> walk = [&](const MenuItem& item, int depth) {
    text += std::string(static_cast<size_t>(depth) * 2, ' ') + (item.separator ? "-" : item.label);
    if (!item.enabled) text += " (disabled)";
    if (item.toggle_state >= 0) text += " [check " + std::to_string(item.toggle_state) + "]";
    text += "\n";
    for (const MenuItem& child : item.children) walk(child, depth + 1);
  };
  walk(*last_, 0);
  return text;
}

}  // namespace desktop_support
