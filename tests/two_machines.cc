/*
 * Builds two isolated machines on one host and runs programs on them. The constructor checks for
 * root and the needed tools, then make() creates the folders, the network namespaces, the veth
 * link and one anchor process per machine, in that order. Every later command enters a machine
 * through its anchor's pid, so commands work only after make() has succeeded. Servers are children
 * kept per side, and pairing goes through each machine's config.json. The destructor takes things
 * down in reverse: servers, anchors, then network namespaces.
 */
#include "two_machines.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace two_machines {

using testing_support::Child;
using testing_support::read_file;
using testing_support::run_capture;
using testing_support::write_file;
using namespace std::chrono_literals;

namespace {

// Runs inside the machine's new UTS and mount namespaces, within its
// network namespace: the host name, then an empty /run (no system bus, so
// nothing started here can advertise outside), then it waits forever so
// that commands can enter these namespaces.
const char* kAnchorScript = R"(set -e
hostname "$1"
mount -t tmpfs -o mode=0755 tmpfs /run
# The machine name comes from the host name here, not from the real host.
if [ -e /etc/machine-info ]; then mount --bind /dev/null /etc/machine-info; fi
echo ready
exec sleep infinity
)";

// These arrays are indexed by the value of Side: 0 for A, 1 for B.
const char* kNames[2] = {"alder", "birch"};
// Both lie in the /24 given to the interfaces in make(), so each end reaches the other directly,
// without a gateway.
const char* kAddresses[2] = {"10.213.9.1", "10.213.9.2"};
const char* kTokens[2] = {"A1A1A1A1A1A1A1A1A1A1A1A1", "B2B2B2B2B2B2B2B2B2B2B2B2"};

std::string run(const std::vector<std::string>& argv, int* status) {
  return run_capture(argv, "", status, 30s);
}

// The tag has at most 7 digits, so a name such as bmtma2345678 has 12 characters, within the 15
// that Linux allows for an interface.
std::string veth_name(const std::string& tag, int i) {
  return std::string(i == 0 ? "bmtma" : "bmtmb") + tag;
}

}  // namespace

// Looks in fixed folders rather than PATH, which may lack the sbin folders.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// The condition is tried before the deadline is checked, so a zero timeout still tests it once. A
// slow pred is not interrupted and can overrun the timeout.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// A failure is kept in skip_reason_ and not thrown, so the destructor still runs and clears up
// whatever make() had finished.
TwoMachines::TwoMachines() {
  if (geteuid() != 0) {
    skip_reason_ = "making network and UTS namespaces needs root";
    return;
  }
  for (const char* program : {"ip", "unshare", "nsenter", "hostname", "bash", "sleep"}) {
    if (find_program(program).empty()) {
      skip_reason_ = std::string(program) + " is not installed";
      return;
    }
  }
  std::string why;
  if (!make(why)) skip_reason_ = "cannot make the two machines: " + why;
}

bool TwoMachines::make(std::string& why) {
  // The process id keeps test processes running side by side apart. Two objects in one process
  // would share the names, so only one can exist at a time.
  tag_ = std::to_string(getpid() % 10000000);
  root_ = std::make_unique<testing_support::TempDir>();
  std::string ip = find_program("ip");
  for (int i = 0; i < 2; ++i) {
    Machine& m = machines_[i];
    m.name = kNames[i];
    m.address = kAddresses[i];
    m.token = kTokens[i];
    m.dir = root_->path() + "/" + m.name;
    m.netns = std::string("bmtm") + static_cast<char>('a' + i) + tag_;
    std::filesystem::create_directories(m.data_dir());
    chmod(m.data_dir().c_str(), 0700);
    write_config(static_cast<Side>(i), Json{{"pairingToken", m.token}});
    int status = 0;
    std::string out = run({ip, "netns", "add", m.netns}, &status);
    if (status != 0) {
      why = "ip netns add: " + out;
      return false;
    }
    // Set only after success, so the destructor never deletes a namespace of that name that this
    // object did not make.
    netns_made_[i] = true;
  }
  std::string va = veth_name(tag_, 0), vb = veth_name(tag_, 1);
  // The order matters: the pair is created here, each end is moved, and only then gets its
  // address, because an interface loses its addresses when it changes namespace.
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", va, "type", "veth", "peer", "name", vb},
      {"link", "set", va, "netns", machines_[0].netns},
      {"link", "set", vb, "netns", machines_[1].netns},
      {"-n", machines_[0].netns, "addr", "add", std::string(kAddresses[0]) + "/24", "dev", va},
      {"-n", machines_[1].netns, "addr", "add", std::string(kAddresses[1]) + "/24", "dev", vb},
      {"-n", machines_[0].netns, "link", "set", "lo", "up"},
      {"-n", machines_[1].netns, "link", "set", "lo", "up"},
  };
  for (const auto& step : steps) {
    std::vector<std::string> argv{ip};
    argv.insert(argv.end(), step.begin(), step.end());
    int status = 0;
    std::string out = run(argv, &status);
    if (status != 0) {
      why = "ip " + step[0] + " " + step[1] + " " + step[2] + ": " + out;
      return false;
    }
  }
  if (!set_link(true)) {
    why = "the link did not come up";
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    // The sh after the script becomes $0 and the machine name $1. Each program in this chain
    // replaces the one before it by exec, so the child's pid ends up as the sleep inside the new
    // namespaces, which is what nsenter needs. Private propagation keeps the script's mounts off
    // the host.
    anchors_[i] = std::make_unique<Child>(std::vector<std::string>{
        ip, "netns", "exec", machines_[i].netns, find_program("unshare"), "--uts", "--mount",
        "--propagation", "private", "--", "/bin/sh", "-c", kAnchorScript, "sh", machines_[i].name});
    std::optional<std::string> line = anchors_[i]->read_line(30s);
    // Under set -e a failed step ends the script before it prints, so the read yields nullopt,
    // which also differs from "ready".
    if (line != "ready") {
      why = "the namespaces of " + machines_[i].name + " could not be set up";
      return false;
    }
  }
  return true;
}

TwoMachines::~TwoMachines() {
  // Processes go first, because a network namespace lives on while a process is still in it, even
  // after its name is deleted.
  for (int i = 0; i < 2; ++i) {
    if (servers_[i]) stop_server(static_cast<Side>(i));
    anchors_[i].reset();  // kills the anchor; the namespaces go with it
  }
  std::string ip = find_program("ip");
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    if (netns_made_[i]) run({ip, "netns", "del", machines_[i].netns}, &status);  // and the veth
  }
}

// nsenter and env both exec what follows, so a Child started with this command has the program's
// own pid and signals reach it directly.
std::vector<std::string> TwoMachines::command_on(Side side,
                                                 const std::vector<std::string>& argv) const {
  const Machine& m = machine(side);
  std::vector<std::string> out{find_program("nsenter"),
                               "--target",
                               std::to_string(anchors_[index(side)]->pid()),
                               "--net",
                               "--uts",
                               "--mount",
                               "--",
                               find_program("env"),
                               "-u",
                               "DISPLAY",
                               "-u",
                               "WAYLAND_DISPLAY",
                               "-u",
                               "DBUS_SESSION_BUS_ADDRESS",
                               "HOME=" + m.dir,
                               "BRINDLEMAR_DATA_DIR=" + m.data_dir(),
                               "XDG_CONFIG_HOME=" + m.dir + "/.config",
                               "XDG_DATA_HOME=" + m.dir + "/.local/share",
                               "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool TwoMachines::start_server(Side side) {
  auto& server = servers_[index(side)];
  // A child that is already held counts as started, without a new probe. After a timeout the child
  // stays held too, so call stop_server before trying again.
  if (server) return true;
  server = std::make_unique<Child>(command_on(side, {testing_support::exe_path()}));
  // Ready when its port accepts a connection, seen from the machine itself.
  return eventually(
      [&] {
        int status = -1;
        // /dev/tcp is a feature of bash, not of plain sh. The exec fails, and the status is not 0,
        // until the connection is accepted.
        run(command_on(
                side, {find_program("bash"), "-c", "exec 2>/dev/null 3<>/dev/tcp/127.0.0.1/19460"}),
            &status);
        return status == 0;
      },
      30s);
}

// Returns 0 when no server is held. One that outlasts the 20 s gives -1 and is then killed as its
// Child is destroyed.
int TwoMachines::stop_server(Side side) {
  auto& server = servers_[index(side)];
  if (!server) return 0;
  kill(server->pid(), SIGTERM);
  int status = server->wait(20s);
  server.reset();
  return status;
}

bool TwoMachines::set_link(bool up) {
  std::string ip = find_program("ip");
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    run({ip, "-n", machines_[i].netns, "link", "set", veth_name(tag_, i), up ? "up" : "down"},
        &status);
    if (status != 0) return false;
  }
  if (!up) return true;
  // Up means the carrier is back on both ends, so packets flow at once.
  return eventually(
      [&] {
        for (int i = 0; i < 2; ++i) {
          int status = 0;
          std::string out = run(
              {ip, "-n", machines_[i].netns, "link", "show", "dev", veth_name(tag_, i)}, &status);
          // A veth end has a carrier only while its peer is up as well, so LOWER_UP cannot show
          // until both ends have been set up.
          if (status != 0 || out.find("LOWER_UP") == std::string::npos) return false;
        }
        return true;
      },
      20s);
}

void TwoMachines::pair(Side from) {
  Json config = this->config(from);
  if (!config.is_object()) config = Json::object();
  const Machine& peer = machine(other(from));
  config["peerHost"] = peer.address;
  config["peerToken"] = peer.token;
  write_config(from, config);
}

void TwoMachines::write_config(Side side, const Json& config) const {
  // Replaced whole, as the program itself does, so no reader sees half a file.
  std::string path = machine(side).data_dir() + "/config.json";
  // The temporary file is in the same folder because rename cannot cross filesystems, and it has
  // mode 0600 before it takes the final name.
  write_file(path + ".tmp", config.dump(2), 0600);
  std::rename((path + ".tmp").c_str(), path.c_str());
}

Json TwoMachines::handoffs(Side side) const {
  return bm_parse_json_container(read_file(machine(side).data_dir() + "/handoffs.json"))
      .value_or(Json());
}

Json TwoMachines::config(Side side) const {
  return bm_parse_json_container(read_file(machine(side).data_dir() + "/config.json"))
      .value_or(Json());
}

}  // namespace two_machines
