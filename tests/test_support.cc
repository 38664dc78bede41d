#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The current environment with NAME=value overrides applied.
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const std::string& x : extra) overridden = overridden || x.substr(0, x.find('=')) == name;
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

sockaddr_in ipv4(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// A TCP socket bound to address:port; -1 (errno set) when it cannot be.
// With reuse, connections of earlier holders in TIME_WAIT do not count.
int bound_socket(const std::string& address, uint16_t port, uint16_t* bound_port,
                 bool reuse = false) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = ipv4(address, port);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  *bound_port = ntohs(a.sin_port);
  return fd;
}

bool write_text(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool g_private = false;
std::string g_private_failure = "enter_private_network() was not called";

bool bring_loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) close(fd);
  return up;
}

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { enter_private_network(); }
};

}  // namespace

TempDir::TempDir() {
  std::string tmpl = "/tmp/brindlemar-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away, then remove. Only the
  // folders themselves: never through a symbolic link, and never into
  // another file system mounted inside, whose folders are not the test's.
  struct stat top {};
  if (lstat(path_.c_str(), &top) != 0) return;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (st.st_dev != top.st_dev) {
      it.disable_recursion_pending();
      continue;
    }
    chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScratchHome::ScratchHome()
    : home_("HOME", dir_.path()),
      data_("BRINDLEMAR_DATA_DIR", dir_.path() + "/data"),
      xdg_data_("XDG_DATA_HOME", dir_.path() + "/.local/share"),
      xdg_config_("XDG_CONFIG_HOME", dir_.path() + "/.config"),
      display_("DISPLAY", std::nullopt),
      wayland_("WAYLAND_DISPLAY", std::nullopt) {}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> kept_copies(const ScratchHome& home, const std::string& doc) {
  std::map<std::string, std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir())) {
    std::string name = entry.path().filename().string();
    if (name.rfind(doc + ".unreadable-", 0) == 0) copies[name] = read_file(entry.path().string());
  }
  return copies;
}

void write_file(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

int mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Child::Child(const std::vector<std::string>& argv) : Child(argv, ChildOptions{}) {}

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options)
    : stop_signal_(options.stop_signal) {
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if ((options.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (options.stdout_path.empty() && pipe2(out_pipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdout_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (options.stderr_path == "&1") {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (!options.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, options.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = merged_env(options.extra_env);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  int rc = posix_spawn(&pid_, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  if (rc != 0) {
    pid_ = -1;
    reaped_ = true;
    throw std::runtime_error("posix_spawn failed for " + argv[0]);
  }
}

Child::~Child() {
  close_stdin();
  if (!reaped_ && pid_ > 0) {
    if (stop_signal_ != SIGKILL) stop(stop_signal_, 5s);
    if (!reaped_) stop(SIGKILL, 30s);
  }
  if (out_ >= 0) close(out_);
}

bool Child::write(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void Child::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool Child::fill(std::chrono::milliseconds timeout) {
  if (out_ < 0) return false;
  pollfd p{out_, POLLIN, 0};
  int ready = 0;
  while ((ready = poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return false;
  char buf[65536];
  ssize_t n = read(out_, buf, sizeof buf);
  if (n <= 0) return false;
  buf_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = left_until(deadline);
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
}

std::optional<std::string> Child::read_bytes(size_t n, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (buf_.size() < n) {
    auto left = left_until(deadline);
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::string Child::read_all(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = left_until(deadline);
    if (left.count() <= 0 || !fill(left)) break;
  }
  std::string out;
  out.swap(buf_);
  return out;
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  // A pidfd turns readable when the process ends, so the wait ends at that
  // moment; where there is none, the status is polled.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      status_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    auto left = left_until(deadline);
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return reaped_ ? status_ : -1;
}

bool Child::running() {
  if (reaped_) return false;
  wait(0ms);
  return !reaped_;
}

int Child::stop(int sig, std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  kill(pid_, sig);
  return wait(timeout);
}

std::string run_capture(const std::vector<std::string>& argv, const std::string& input,
                        int* exit_status, std::chrono::milliseconds timeout) {
  Child child(argv);
  child.write(input);
  child.close_stdin();
  std::string out = child.read_all(timeout);
  int status = child.wait(std::chrono::seconds(10));
  if (exit_status != nullptr) *exit_status = status;
  return out;
}

std::string capture(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                    int* status, std::chrono::milliseconds timeout) {
  ChildOptions options;
  options.extra_env = extra_env;
  options.stdin_pipe = false;
  Child child(argv, options);
  std::string out = child.read_all(timeout);
  int code = child.stop(SIGKILL, 10s);  // no effect when it has finished already
  if (status != nullptr) *status = code;
  return out;
}

ListeningSocket::ListeningSocket(const std::string& address, uint16_t port) {
  // Address reuse lets a fixed port be taken again while connections of an
  // earlier test linger in TIME_WAIT; a listening socket still keeps every
  // other socket off the port.
  fd_ = bound_socket(address, port, &port_, true);
  if (fd_ < 0 || listen(fd_, 64) != 0) {
    std::string why = std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                             why);
  }
}

ListeningSocket::~ListeningSocket() {
  if (fd_ >= 0) close(fd_);
}

int ListeningSocket::accept_one() {
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

ClosedPort::ClosedPort() {
  // Bound without address reuse and never listened on: no one else can
  // bind the port, and a connection to it is refused.
  fd_ = bound_socket("127.0.0.1", 0, &port_);
  if (fd_ < 0) throw std::runtime_error("cannot bind a loopback port");
}

ClosedPort::~ClosedPort() {
  close(fd_);
}

bool enter_private_network() {
  if (g_private) return true;
  if (unshare(CLONE_NEWNET) != 0) {
    // Not root: a user namespace in which this user is itself, and in it a
    // network namespace.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      g_private_failure = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return false;
    }
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      g_private_failure = "cannot map this user into a user namespace";
      return false;
    }
  }
  g_private = bring_loopback_up();
  g_private_failure = g_private ? "" : "cannot bring up the loopback interface";
  return g_private;
}

bool in_private_network() {
  return g_private;
}

std::string private_network_failure() {
  return g_private_failure;
}

void register_private_network_environment() {
  ::testing::AddGlobalTestEnvironment(new PrivateNetwork);
}

long process_status_field(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (in >> word) {
    if (word == key) {
      long value = -1;
      in >> value;
      return value;
    }
  }
  return -1;
}

long process_descriptors(pid_t pid, const std::string& kind) {
  std::error_code ec;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.rfind(kind, 0) == 0) ++count;
  }
  return ec ? -1 : count;
}

long process_cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the name: state, then fields 4 to 13; utime and stime are the
  // 14th and 15th fields of the line.
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  long utime = -1, stime = -1;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

namespace {

// The "socket:[inode]" names of the TCP sockets on local port `port`: the
// listening ones, or the others (connections, but not those that have
// already lost their inode).
std::set<std::string> port_sockets(uint16_t port, bool listening) {
  char hex_port[8];
  std::snprintf(hex_port, sizeof hex_port, ":%04X", port);
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      bool wanted = listening ? state == "0A" : state != "0A" && inode != "0";
      if (wanted && local.size() > 5 && local.substr(local.size() - 5) == hex_port) {
        inodes.insert("socket:[" + inode + "]");
      }
    }
  }
  return inodes;
}

// How many of the descriptors of pid name one of `sockets`.
long descriptors_naming(pid_t pid, const std::set<std::string>& sockets) {
  long count = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (sockets.count(std::filesystem::read_symlink(entry.path(), link_ec).string()) > 0) ++count;
  }
  return count;
}

}  // namespace

long process_connections(pid_t pid, uint16_t port) {
  return descriptors_naming(pid, port_sockets(port, false));
}

std::optional<bool> port_listener_is(pid_t pid, uint16_t port) {
  std::set<std::string> listening = port_sockets(port, true);
  if (listening.empty()) return std::nullopt;
  return descriptors_naming(pid, listening) > 0;
}

uint16_t candidate_port() {
  uint16_t port = 0;
  int fd = bound_socket("0.0.0.0", 0, &port);
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace testing_support
