// The terminal subcommands end to end: the real executable in a scratch
// data directory, its standard output, standard error and exit status, with
// standard output on a pipe or on a pseudo-terminal. The peer test runs a
// real second instance (a headless server in a private network namespace
// when run as root, else a small fake peer on a loopback port).

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "http_support.h"
#include "mcp_client.h"
#include "store/json.h"
#include "test_support.h"
#include "tiny_http.h"

extern char** environ;

namespace cli_test {
namespace {

using testing_support::exe_path;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::ScratchHome;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

struct CliRun {
  int status = -1;  // exit status; -1 when killed or not reaped in time
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;
  bool terminal = false;                   // standard output on a pseudo-terminal
  std::map<std::string, std::string> env;  // overrides of this process's environment
  std::string cwd;                         // empty: this process's
  std::vector<std::string> prefix;         // a program (a path) that runs the command
};

RunOptions with_input(std::string input) {
  RunOptions o;
  o.input = std::move(input);
  return o;
}
RunOptions on_terminal() {
  RunOptions o;
  o.terminal = true;
  return o;
}
RunOptions with_env(const std::string& name, const std::string& value) {
  RunOptions o;
  o.env[name] = value;
  return o;
}
RunOptions in_dir(const std::string& dir) {
  RunOptions o;
  o.cwd = dir;
  return o;
}

// Appends what fd has to offer; false at its end (or a pty's EIO).
bool drain(int fd, std::string* into) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    into->append(buf, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && errno == EINTR;
}

// Runs `brindlemar ARGS...` to completion.
CliRun cli(const std::vector<std::string>& args, const RunOptions& options = {}) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  int out_read = out[0];
  int out_write = out[1];
  if (options.terminal) {
    close(out[0]);
    close(out[1]);
    out_read = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (out_read < 0 || grantpt(out_read) != 0 || unlockpt(out_read) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return {};
    }
    out_write = open(ptsname(out_read), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_write, 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (options.env.count(name) == 0) env_text.push_back(entry);
  }
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text = options.prefix;
  argv_text.push_back(exe_path());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out_write);
  close(err[1]);
  CliRun run;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn failed";
    close(in[1]);
    close(out_read);
    close(err[0]);
    return run;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!options.input.empty()) {
    EXPECT_EQ(write(in[1], options.input.data(), options.input.size()),
              static_cast<ssize_t>(options.input.size()));
  }
  close(in[1]);

  bool out_open = true, err_open = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{out_open ? out_read : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, 1000) <= 0) continue;
    if (fds[0].revents != 0) out_open = drain(out_read, &run.out);
    if (fds[1].revents != 0) err_open = drain(err[0], &run.err);
  }
  close(out_read);
  close(err[0]);
  if (out_open || err_open) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (options.terminal) {
    // The terminal turns each line feed into CR LF.
    std::erase(run.out, '\r');
  }
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

Json parse(const std::string& text) {
  std::optional<Json> value = bm_parse_json_container(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

// A stored document of the scratch data directory.
Json document(const ScratchHome& home, const std::string& name) {
  return bm_parse_json_container(read_file(home.data_dir() + "/" + name)).value_or(Json());
}

// A key-shaped text, put together at run time so the source holds none.
std::string fake_key() {
  return std::string("sk_") + "live_" + "CLITESTKEY0123456789";
}

const char* const kSubcommands[] = {"cards",   "show",   "post",     "locks", "lock",
                                    "release", "status", "token",    "pair",  "unpair",
                                    "peers",   "inbox",  "sessions", "help"};

TEST(CliHelp, EverySubcommandAnswersHelpOnStandardOutput) {
  ScratchHome home;
  CliRun list = cli({"help"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "");
  for (const char* name : kSubcommands) {
    SCOPED_TRACE(name);
    CliRun run = cli({name, "--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind(std::string("usage: brindlemar ") + name, 0), 0u) << run.out;
    // `help NAME` shows the same usage, and `help` lists every subcommand.
    EXPECT_EQ(cli({"help", name}).out, run.out);
    EXPECT_NE(list.out.find(std::string("\n  ") + name + " "), std::string::npos);
  }
  // --help wins over a missing argument; it changes nothing.
  EXPECT_EQ(cli({"lock", "--help"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() + "/locks.json"));
}

TEST(CliHelp, UsageErrorsExitWithTwoAndWriteNothing) {
  ScratchHome home;
  const std::vector<std::vector<std::string>> cases = {
      {"cards", "--bogus"},
      {"cards", "--limit"},
      {"cards", "--limit", "0"},
      {"cards", "--limit", "ten"},
      {"cards", "extra"},
      {"cards", "--json=yes"},
      {"show"},
      {"show", "HO-1001", "HO-1002"},
      {"post"},
      {"post", "title", "stray"},
      {"post", "title", "--content"},
      {"post", "title", "-x"},
      {"locks", "extra"},
      {"lock"},
      {"lock", "/tmp/a"},
      {"lock", "/tmp/a", "--agent", ""},
      {"lock", "", "--agent", "a"},
      {"lock", "/tmp/a", "--agent", "a", "--ttl", "0"},
      {"lock", "/tmp/a", "--agent", "a", "--ttl", "3601"},
      {"lock", "/tmp/a", "--agent", "a", "--ttl", "5s"},
      {"release"},
      {"release", "/tmp/a"},
      {"release", "--all", "/tmp/a"},
      {"release", "--all", "--agent", "a"},
      {"status", "--bogus"},
      {"token", "extra"},
      {"pair"},
      {"pair", "host.local"},
      {"pair", "host.local", "TOKEN", "extra"},
      {"pair", "host.local", "TOKEN", "--bogus"},
      {"pair", "host.local", "TOKEN", "--plain=yes"},
      {"pair", "", "TOKEN"},
      {"pair", "host.local", ""},
      {"unpair", "extra"},
      {"peers", "extra"},
      {"peers", "--seconds"},
      {"peers", "--seconds", "0"},
      {"peers", "--seconds", "601"},
      {"peers", "--seconds", "2s"},
      {"help", "nosuch"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += "'" + a + "' ";
    SCOPED_TRACE(shown);
    CliRun run = cli(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage: brindlemar " + args[0]), std::string::npos) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() + "/handoffs.json"));
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() + "/locks.json"));
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() + "/config.json"));
}

TEST(CliHelp, ModesKeepTheirMeaning) {
  ScratchHome home;
  // A mode as the first argument is no subcommand, and a subcommand does
  // not take a mode as an option.
  CliRun version = cli({"--version", "cards"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Brindlemar v1.0.0\n");
  EXPECT_EQ(cli({"cards", "--version"}).status, 2);
  CliRun mcp = cli({"--mcp-stdio"}, with_input(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                               "\n"));
  EXPECT_EQ(mcp.status, 0);
  EXPECT_EQ(parse(mcp.out)["result"], Json::object());
}

// Only no argument at all starts a server. Help and every mistake end at
// once with the usage and an exit status, and nothing listens meanwhile.
TEST(CliHelp, HelpAndMistakesNeverServe) {
  ScratchHome home;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* usage;  // how the usage starts; on standard output when status is 0
    const char* hint;   // the "did you mean", or nullptr for none
  };
  const char* kTopUsage = "usage: brindlemar SUBCOMMAND";
  const Case cases[] = {
      {{"--help"}, 0, kTopUsage, nullptr},
      {{"-h"}, 0, kTopUsage, nullptr},
      {{"help"}, 0, kTopUsage, nullptr},
      {{"status", "-h"}, 0, "usage: brindlemar status", nullptr},
      {{"stauts"}, 2, kTopUsage, "did you mean 'status'?"},
      {{"Status"}, 2, kTopUsage, "did you mean 'status'?"},
      {{"stat", "--json"}, 2, kTopUsage, "did you mean 'status'?"},
      {{"lcok", "/tmp/a"}, 2, kTopUsage, "did you mean 'lock'?"},
      {{"--verison"}, 2, kTopUsage, "did you mean '--version'?"},
      {{"--status"}, 2, kTopUsage, "did you mean 'status'?"},
      {{"--bogus"}, 2, kTopUsage, nullptr},
      {{"-x"}, 2, kTopUsage, nullptr},
      {{""}, 2, kTopUsage, nullptr},
      {{"status", "--bogus"}, 2, "usage: brindlemar status", nullptr},
      {{"status", "--jsno"}, 2, "usage: brindlemar status", "did you mean '--json'?"},
  };

  // Watches the server port of this test's own network for the whole table.
  std::atomic<bool> done{false}, listened{false};
  std::thread watcher([&] {
    while (!done) {
      if (testing_support::port_listener_is(getpid(), http_support::kServerPort)) listened = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "'" + a + "' ";
    SCOPED_TRACE(shown);
    CliRun run = cli(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string& usage_stream = c.status == 0 ? run.out : run.err;
    EXPECT_NE(usage_stream.find(c.usage), std::string::npos) << usage_stream;
    EXPECT_EQ(c.status == 0 ? run.err : run.out, "");
    if (c.status != 0) {
      EXPECT_NE(run.err.find("unknown"), std::string::npos) << run.err;
    }
    if (c.hint != nullptr) {
      EXPECT_NE(run.err.find(c.hint), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err.find("did you mean"), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.err.find("serving"), std::string::npos) << run.err;
  }
  done = true;
  watcher.join();
  if (http_support::in_private_network()) {
    EXPECT_FALSE(listened) << "something listened on 19460";
  }
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() + "/config.json"));
}

// Started without a display, the server says once, on standard error,
// where it serves and how to stop it, and stops on SIGTERM.
TEST(CliHelp, HeadlessServerSaysOnceWhereItServes) {
  ScratchHome home;
  testing_support::ChildOptions options;
  options.stderr_path = home.home() + "/stderr.txt";
  options.stop_signal = SIGTERM;
  uint16_t port = http_support::kServerPort;
  if (!http_support::in_private_network()) {
    port = testing_support::candidate_port();
    options.extra_env = {"BRINDLEMAR_HTTP_PORT=" + std::to_string(port)};
  }
  testing_support::Child server({exe_path()}, options);
  ASSERT_TRUE(testing_support::eventually(
      [&] { return testing_support::port_listener_is(server.pid(), port).value_or(false); },
      std::chrono::seconds(60)))
      << read_file(options.stderr_path);
  EXPECT_EQ(server.stop(SIGTERM, std::chrono::seconds(30)), 0);
  std::string err = read_file(options.stderr_path);
  const std::string where = "serving headless on port " + std::to_string(port);
  size_t first = err.find(where);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(where, first + 1), std::string::npos) << err;
  EXPECT_NE(err.find("http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos) << err;
  EXPECT_NE(err.find("Ctrl-C, or: kill " + std::to_string(server.pid())), std::string::npos) << err;
  EXPECT_EQ(lines_of(err).size(), 2u) << err;
}

TEST(CliCards, PostShowAndListRoundTrip) {
  ScratchHome home;
  CliRun first = cli({"post", "Refactor the parser", "--summary", "uses key " + fake_key(), "--to",
                      "gemini", "--file", "src/a.cc", "--file", "src/b.cc"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "HO-1001\n");
  EXPECT_EQ(first.err, "");  // no peer paired: nothing to say
  CliRun second = cli({"post", "Title\twith\ncontrol", "--from", "codex", "--json"});
  ASSERT_EQ(second.status, 0);
  Json posted = parse(second.out);
  EXPECT_EQ(posted["ok"], true);
  EXPECT_EQ(posted["mirrored_to_peer_mac"], false);
  EXPECT_EQ(posted["handoff"]["id"], "HO-1002");
  EXPECT_EQ(posted["handoff"]["to_agent"], "all");

  // Stored as the tools store it: redacted, sender "human" by default.
  Json stored = document(home, "handoffs.json");
  ASSERT_EQ(stored.size(), 2u);
  const Json& card = stored[1];
  EXPECT_EQ(card["from_agent"], "human");
  EXPECT_EQ(card["to_agent"], "gemini");
  EXPECT_EQ(card["files"], Json::array({"src/a.cc", "src/b.cc"}));
  EXPECT_EQ(card["summary"], "uses key [REDACTED_SECRET]");
  EXPECT_EQ(stored[0], posted["handoff"]);

  // show --json is the stored card; piped text is one field per line.
  CliRun show_json = cli({"show", "HO-1001", "--json"});
  EXPECT_EQ(show_json.status, 0);
  EXPECT_EQ(parse(show_json.out), card);
  CliRun show = cli({"show", "HO-1001"});
  EXPECT_EQ(show.status, 0);
  std::string mac = card["mac_name"];
  std::string created = card["created_at"];
  EXPECT_EQ(show.out,
            "id\tHO-1001\ntitle\tRefactor the parser\nfrom\thuman\nto\tgemini\nmachine\t" + mac +
                "\ncreated\t" + created +
                "\nfiles\tsrc/a.cc\tsrc/b.cc\nsummary\tuses key [REDACTED_SECRET]\n");

  // Piped listing: no header, one tab-separated line per card, newest
  // first, control characters flattened, nothing shortened.
  CliRun cards = cli({"cards"});
  EXPECT_EQ(cards.status, 0);
  std::vector<std::string> lines = lines_of(cards.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(split_tabs(lines[0]),
            (std::vector<std::string>{"HO-1002", stored[0]["created_at"], "codex", "all", mac,
                                      "Title with control"}));
  EXPECT_EQ(split_tabs(lines[1]), (std::vector<std::string>{"HO-1001", created, "human", "gemini",
                                                            mac, "Refactor the parser"}));

  // Filter and limit behave as list_handoffs: a card for all passes any
  // filter.
  EXPECT_EQ(lines_of(cli({"cards", "--to", "codex"}).out).size(), 1u);
  EXPECT_EQ(lines_of(cli({"cards", "--to", "GEMINI"}).out).size(), 2u);
  EXPECT_EQ(lines_of(cli({"cards", "--limit", "1"}).out), std::vector<std::string>{lines[0]});
  Json listed = parse(cli({"cards", "--json"}).out);
  EXPECT_EQ(listed["count"], 2);
  EXPECT_EQ(listed["handoffs"][1], card);

  // An unknown id fails with a message, and with --json the tool's error.
  CliRun missing = cli({"show", "HO-9999"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("HO-9999"), std::string::npos);
  CliRun missing_json = cli({"show", "HO-9999", "--json"});
  EXPECT_EQ(missing_json.status, 1);
  EXPECT_EQ(parse(missing_json.out), Json({{"error", "Handoff ID not found"}}));
}

TEST(CliCards, ContentFromStandardInput) {
  ScratchHome home;
  std::string input = "first line\n\tindented " + fake_key() + "\nlast line without break";
  CliRun run = cli({"post", "Notes", "--content", "-"}, with_input(input));
  ASSERT_EQ(run.status, 0);
  Json card = document(home, "handoffs.json")[0];
  EXPECT_EQ(card["content"], "first line\n\tindented [REDACTED_SECRET]\nlast line without break");
  // show prints the content as it is after the fields.
  std::string shown = cli({"show", run.out.substr(0, run.out.size() - 1)}).out;
  EXPECT_NE(shown.find("\n\nfirst line\n\tindented [REDACTED_SECRET]\nlast line without break\n"),
            std::string::npos)
      << shown;
  // A literal content is taken as given; "-" is read only for --content.
  ASSERT_EQ(cli({"post", "-", "--content", "plain"}, with_input("ignored")).status, 0);
  card = document(home, "handoffs.json")[0];
  EXPECT_EQ(card["title"], "-");
  EXPECT_EQ(card["content"], "plain");
}

// The file the dynamic loader opens for libsimdjson; "" when it cannot be
// opened here.
std::string simdjson_library_file() {
  void* lib = dlopen(BRINDLEMAR_SIMDJSON_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) return "";
  link_map* map = nullptr;
  std::string path;
  if (dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    std::error_code ec;
    path = std::filesystem::canonical(map->l_name, ec).string();
  }
  dlclose(lib);
  return path;
}

// The executable opens libsimdjson on its first parse; without it every
// document is read by nlohmann. Here the library is an empty file, in a
// mount namespace of the commands' own (in a user namespace too when not
// root): posting, listing and the guard's refusal still work, give what
// they give with the library, and say once why they are slower.
TEST(CliCards, WorkWithoutTheSimdjsonLibrary) {
  std::string library = simdjson_library_file();
  ASSERT_FALSE(library.empty()) << BRINDLEMAR_SIMDJSON_LIBRARY << " cannot be opened";
  ScratchHome home;
  RunOptions hidden;
  hidden.prefix = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
  if (geteuid() != 0) hidden.prefix.push_back("--map-root-user");
  hidden.prefix.insert(hidden.prefix.end(),
                       {"/bin/sh", "-c", "mount --bind /dev/null \"$0\" && exec \"$@\"", library});
  CliRun probe = cli({"--version"}, hidden);
  if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
  const std::string kSlower = "simdjson: " BRINDLEMAR_SIMDJSON_LIBRARY " cannot be loaded";

  EXPECT_EQ(cli({"post", "First", "--summary", "one"}, hidden).out, "HO-1001\n");
  CliRun second = cli({"post", "Second", "--summary", "two", "--to", "codex"}, hidden);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "HO-1002\n");
  EXPECT_NE(second.err.find(kSlower), std::string::npos) << second.err;
  CliRun listed = cli({"cards", "--json"}, hidden);
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.err.find(kSlower), std::string::npos) << listed.err;
  CliRun with_library = cli({"cards", "--json"});
  EXPECT_EQ(with_library.err, "");
  EXPECT_EQ(listed.out, with_library.out);
  EXPECT_EQ(parse(listed.out)["count"], 2);

  std::string file = home.home() + "/project/a.cc";
  write_file(file, "int a;\n");
  ASSERT_EQ(cli({"lock", file, "--agent", "codex"}).status, 0);
  std::string edit = Json{{"session_id", "s"},
                          {"hook_event_name", "PreToolUse"},
                          {"cwd", home.home()},
                          {"tool_name", "Edit"},
                          {"tool_input", {{"file_path", file}}}}
                         .dump();
  RunOptions hidden_edit = hidden;
  hidden_edit.input = edit;
  CliRun refused = cli({"guard", "claude-code"}, hidden_edit);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("is locked by codex"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(kSlower), std::string::npos) << refused.err;
}

TEST(CliLocks, LockConflictRenewAndRelease) {
  ScratchHome home;
  std::string dir = home.home() + "/project";
  std::filesystem::create_directories(dir + "/src");
  std::string key = dir + "/src/main.cc";
  RunOptions in_project = in_dir(dir);

  // A relative path is taken from the current directory.
  CliRun taken =
      cli({"lock", "src/./main.cc", "--agent", "claude-code", "--ttl", "120"}, in_project);
  EXPECT_EQ(taken.status, 0);
  EXPECT_EQ(taken.out, "");
  EXPECT_NE(taken.err.find("locked " + key), std::string::npos) << taken.err;

  // Another agent is refused with 3, by the same rule as the tool.
  CliRun refused = cli({"lock", key, "--agent", "codex", "--json"});
  EXPECT_EQ(refused.status, 3);
  Json conflict = parse(refused.out);
  EXPECT_EQ(conflict["conflict"], true);
  EXPECT_EQ(conflict["held_by"], "claude-code");
  EXPECT_NE(refused.err.find("held by claude-code"), std::string::npos) << refused.err;

  // The holder renews.
  CliRun renewed = cli({"lock", key, "--agent", "claude-code", "--json"});
  EXPECT_EQ(renewed.status, 0);
  EXPECT_EQ(parse(renewed.out)["renewed"], true);

  // Piped listing: path, agent, machine, acquired, expiry in epoch seconds.
  Json record = document(home, "locks.json")[0];
  std::vector<std::string> lines = lines_of(cli({"locks"}).out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(split_tabs(lines[0]),
            (std::vector<std::string>{key, "claude-code", record["mac_name"], record["acquired_at"],
                                      std::to_string(record["expires_at"].get<int64_t>())}));
  EXPECT_EQ(parse(cli({"locks", "--json"}).out), Json({{"count", 1}, {"locks", {record}}}));

  // Release by another agent is refused and leaves the lock; by the holder
  // it succeeds; a path nobody holds is no error.
  CliRun wrong = cli({"release", key, "--agent", "codex"});
  EXPECT_EQ(wrong.status, 3);
  EXPECT_NE(wrong.err.find("held by claude-code"), std::string::npos) << wrong.err;
  EXPECT_EQ(document(home, "locks.json").size(), 1u);
  CliRun released = cli({"release", "src/main.cc", "--agent", "claude-code", "--json"}, in_project);
  EXPECT_EQ(released.status, 0);
  EXPECT_EQ(parse(released.out), Json({{"ok", true}, {"released", true}, {"path", key}}));
  EXPECT_EQ(document(home, "locks.json"), Json::array());
  CliRun unheld = cli({"release", key, "--agent", "claude-code"});
  EXPECT_EQ(unheld.status, 0);
  EXPECT_NE(unheld.err.find("was not locked"), std::string::npos);
  EXPECT_EQ(cli({"locks"}).out, "");
}

TEST(CliLocks, SharesLocksWithTheMcpToolsAndReleasesAll) {
  ScratchHome home;
  // An agent takes a lock through the MCP server ...
  {
    testing_support::McpServer agent;
    testing_support::ToolReply reply =
        agent.call("acquire_file_lock", {{"path", "~/notes.md"}, {"agent", "gemini"}});
    EXPECT_FALSE(reply.is_error);
    EXPECT_EQ(agent.finish(), 0);
  }
  // ... and the terminal sees it under the same key ("~" expanded).
  CliRun refused = cli({"lock", "~/notes.md", "--agent", "human"});
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.err.find(home.home() + "/notes.md is held by gemini"), std::string::npos)
      << refused.err;
  ASSERT_EQ(cli({"lock", "/tmp/other", "--agent", "human"}).status, 0);

  CliRun all = cli({"release", "--all", "--json"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(parse(all.out), Json({{"ok", true}, {"released_count", 2}}));
  EXPECT_EQ(document(home, "locks.json"), Json::array());
  // The agent can now take it, as a new lock.
  testing_support::McpServer agent;
  EXPECT_EQ(agent.call("acquire_file_lock", {{"path", "~/notes.md"}, {"agent", "human"}})
                .result.value("renewed", false),
            false);
  EXPECT_EQ(document(home, "locks.json").size(), 1u);
}

TEST(CliLocks, TheTeamsLocksFollowThisMachinesOwn) {
  ScratchHome home;
  ASSERT_EQ(cli({"lock", "/tmp/cli-own", "--agent", "human"}).status, 0);
  const std::string piped = cli({"locks"}).out;
  const std::string json = cli({"locks", "--json"}).out;
  const std::string terminal = cli({"locks"}, on_terminal()).out;

  // The copy of the team's locks the link keeps: one live lock held on
  // another machine, one whose lease has ended.
  int64_t later = static_cast<int64_t>(time(nullptr)) + 600;
  Json team = {{"path", "/Users/dev/code/app/src/a.c"},
               {"agent", "codex@0a1b2c"},
               {"mac_name", "box-b"},
               {"acquired_at", "2026-03-01T14:05:09Z"},
               {"expires_at", later},
               {"machine", "m-b"},
               {"repo", "git.example.com/org/app"},
               {"repo_path", "src/a.c"},
               {"session", "codex@0a1b2c"}};
  Json ended = team;
  ended["repo_path"] = "src/old.c";
  ended["expires_at"] = later - 601;
  write_file(home.data_dir() + "/team_locks.json",
             Json{{"machine", "m-a"}, {"locks", {team, ended}}}.dump(2), 0600);

  std::vector<std::string> lines = lines_of(cli({"locks"}).out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0] + "\n", piped);  // this machine's own lock as before
  EXPECT_EQ(split_tabs(lines[1]),
            (std::vector<std::string>{"git.example.com/org/app:src/a.c", "codex@0a1b2c", "box-b",
                                      "2026-03-01T14:05:09Z", std::to_string(later)}));
  Json listed = parse(cli({"locks", "--json"}).out);
  EXPECT_EQ(listed["count"], 2);
  ASSERT_EQ(listed["locks"].size(), 2u);
  EXPECT_EQ(listed["locks"][0], parse(json)["locks"][0]);
  EXPECT_EQ(listed["locks"][1], team);
  std::string on_tty = cli({"locks"}, on_terminal()).out;
  EXPECT_NE(on_tty.find("git.example.com/org/app:src/a.c"), std::string::npos) << on_tty;
  EXPECT_NE(on_tty.find("box-b"), std::string::npos) << on_tty;

  // A copy that cannot be read lists nothing of the team's, and this
  // machine's own locks exactly as without one.
  write_file(home.data_dir() + "/team_locks.json", "{\"locks\": [", 0600);
  CliRun damaged = cli({"locks"});
  EXPECT_EQ(damaged.status, 0);
  EXPECT_EQ(damaged.out, piped);
  EXPECT_EQ(cli({"locks", "--json"}).out, json);
  // The terminal shows the time left, which may have moved by a second.
  auto without_time_left = [](std::string text) {
    return std::regex_replace(text, std::regex("in [0-9]+m [0-9]+s"), "in ...");
  };
  EXPECT_EQ(without_time_left(cli({"locks"}, on_terminal()).out), without_time_left(terminal));
}

TEST(CliOutput, TerminalGetsAlignedColumnsWithShortenedTitles) {
  ScratchHome home;
  std::string long_title(100, 'x');
  ASSERT_EQ(cli({"post", long_title, "--from", "a-long-agent-name"}).status, 0);
  ASSERT_EQ(cli({"post", "short", "--to", "codex"}).status, 0);
  ASSERT_EQ(cli({"lock", "/tmp/cli-test-file", "--agent", "claude-code"}).status, 0);

  CliRun cards = cli({"cards"}, on_terminal());
  EXPECT_EQ(cards.status, 0);
  // Offsets in characters: the ellipsis counts as one.
  std::string flat = cards.out;
  for (size_t at; (at = flat.find("\u2026")) != std::string::npos;) flat.replace(at, 3, "~");
  std::vector<std::string> lines = lines_of(flat);
  ASSERT_EQ(lines.size(), 3u) << cards.out;
  EXPECT_EQ(lines[0].rfind("ID ", 0), 0u);
  // Every column starts at the same offset on every line.
  for (const char* header : {"CREATED", "FROM", "TO", "MACHINE", "TITLE"}) {
    size_t at = lines[0].find(std::string("  ") + header) + 2;
    ASSERT_NE(at, std::string::npos + 2) << header;
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_NE(lines[i][at], ' ') << header << " in " << lines[i];
      EXPECT_EQ(lines[i].substr(at - 2, 2), "  ") << header << " in " << lines[i];
    }
  }
  // The long title is shortened on the terminal, whole when piped.
  EXPECT_EQ(cards.out.find(long_title), std::string::npos);
  EXPECT_NE(cards.out.find(std::string(59, 'x') + "\u2026"), std::string::npos);
  EXPECT_NE(cli({"cards"}).out.find(long_title), std::string::npos);

  // Locks show the time left on a terminal.
  CliRun locks = cli({"locks"}, on_terminal());
  lines = lines_of(locks.out);
  ASSERT_EQ(lines.size(), 2u) << locks.out;
  EXPECT_EQ(lines[0].rfind("PATH ", 0), 0u);
  // A five-minute lease, shown as time left (5m 0s, or 4m and seconds).
  EXPECT_TRUE(lines[1].find(" in 5m 0s") != std::string::npos ||
              lines[1].find(" in 4m ") != std::string::npos)
      << lines[1];
}

TEST(CliStatus, CountsAndWhatHoldsTheServerPort) {
  ScratchHome home;
  ASSERT_EQ(cli({"post", "one"}).status, 0);
  ASSERT_EQ(cli({"lock", "/tmp/a", "--agent", "x"}).status, 0);
  ASSERT_EQ(cli({"lock", "/tmp/b", "--agent", "x", "--ttl", "1"}).status, 0);
  // The one-second lock runs out.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (document(home, "locks.json").size() > 1 && std::chrono::steady_clock::now() < deadline) {
    cli({"locks"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // Something that is not a brindlemar holds the port.
  testing_support::TinyHttpServer other([](const testing_support::HttpExchange&) {
    return testing_support::HttpAnswer{404, "<html>not here</html>"};
  });
  std::string port = std::to_string(other.port());
  CliRun held = cli({"status", "--json"}, with_env("BRINDLEMAR_HTTP_PORT", port));
  EXPECT_EQ(held.status, 0);
  Json status = parse(held.out);
  EXPECT_EQ(status["cards"], 1);
  EXPECT_EQ(status["locks"], 1);
  EXPECT_EQ(status["data_dir"], home.data_dir());
  EXPECT_EQ(status["peer"], Json({{"paired", false}, {"host", ""}, {"answers", false}}));
  EXPECT_EQ(status["server"],
            Json({{"port", other.port()}, {"listening", true}, {"brindlemar", false}}));
  EXPECT_GE(other.requests().size(), 1u);

  // Nothing on the port; a paired peer that does not answer.
  testing_support::ClosedPort closed;
  const uint16_t unused = closed.port();
  write_file(home.data_dir() + "/config.json",
             Json({{"pairingToken", "0123456789ABCDEF01234567"},
                   {"peerHost", "127.0.0.1:" + std::to_string(unused)},
                   {"nextSeq", 1002}})
                 .dump(),
             0600);
  CliRun free = cli({"status"}, with_env("BRINDLEMAR_HTTP_PORT", std::to_string(unused)));
  EXPECT_EQ(free.status, 0);
  std::vector<std::string> lines = lines_of(free.out);
  ASSERT_EQ(lines.size(), 6u) << free.out;
  EXPECT_EQ(lines[1], "cards\t1");
  EXPECT_EQ(lines[2], "live locks\t1");
  EXPECT_EQ(lines[3], "peer\t127.0.0.1:" + std::to_string(unused) +
                          " does not answer; the link is NOT encrypted (pair again while both "
                          "machines are up)");
  EXPECT_EQ(lines[4], "hub\tnot joined");
  EXPECT_EQ(
      parse(cli({"status", "--json"}, with_env("BRINDLEMAR_HTTP_PORT", std::to_string(unused)))
                .out)["peer"]["encrypted"],
      false);
  // With a pin, the same peer is reached over TLS only.
  write_file(home.data_dir() + "/config.json",
             Json({{"pairingToken", "0123456789ABCDEF01234567"},
                   {"peerHost", "127.0.0.1:" + std::to_string(unused)},
                   {"peerKeySha256", "F1dXrn9k9qDtcTsevJ2QlZNiy/JGbyCBP7Lyy0ghee8="},
                   {"nextSeq", 1002}})
                 .dump(),
             0600);
  CliRun pinned = cli({"status"}, with_env("BRINDLEMAR_HTTP_PORT", std::to_string(unused)));
  lines = lines_of(pinned.out);
  ASSERT_EQ(lines.size(), 6u) << pinned.out;
  EXPECT_EQ(lines[3], "peer\t127.0.0.1:" + std::to_string(unused) +
                          " does not answer; the link is encrypted (key pinned)");
  EXPECT_EQ(lines[5].rfind("port " + std::to_string(unused) + "\tfree", 0), 0u) << lines[5];
}

// A card posted from the terminal reaches the paired peer, and the peer's
// cards show up in the terminal's listing.
TEST(CliPeer, PostedCardArrivesOnThePairedPeer) {
  ScratchHome home;
  TempDir peer_dir;
  std::string peer_data = peer_dir.path() + "/data";
  std::string peer_host;
  std::string peer_token;
  std::unique_ptr<http_support::HeadlessServer> real_peer;
  std::unique_ptr<testing_support::TinyHttpServer> fake_peer;
  if (http_support::in_private_network()) {
    // A real second instance with a data directory of its own.
    ScopedEnv data("BRINDLEMAR_DATA_DIR", peer_data);
    real_peer = std::make_unique<http_support::HeadlessServer>();
    peer_token = real_peer->token();
    peer_host = "127.0.0.1:19460";
  } else {
    fake_peer = std::make_unique<testing_support::TinyHttpServer>(
        [](const testing_support::HttpExchange& request) {
          if (request.method == "POST") return testing_support::HttpAnswer{200, R"({"ok":true})"};
          if (request.target == "/api/ping") {
            return testing_support::HttpAnswer{
                200, R"({"ok":true,"mac_name":"fake-peer","version":"1.0.0"})"};
          }
          return testing_support::HttpAnswer{200, "[]"};
        });
    peer_token = "FEEDFACE0123456789ABCDEF";
    peer_host = fake_peer->host();
  }
  ASSERT_FALSE(peer_token.empty());
  write_file(home.data_dir() + "/config.json",
             Json({{"pairingToken", "0123456789ABCDEF01234567"},
                   {"peerHost", peer_host},
                   {"peerToken", peer_token},
                   {"nextSeq", 1001}})
                 .dump(),
             0600);

  CliRun posted =
      cli({"post", "Deploy notes", "--summary", "token " + fake_key(), "--to", "codex"});
  ASSERT_EQ(posted.status, 0);
  EXPECT_EQ(posted.out, "HO-1001\n");
  EXPECT_NE(posted.err.find("mirrored to the paired peer " + peer_host), std::string::npos)
      << posted.err;

  Json status = parse(cli({"status", "--json"}).out);
  EXPECT_EQ(status["peer"]["answers"], true);

  if (fake_peer) {
    std::vector<testing_support::HttpExchange> requests = fake_peer->requests();
    auto post = std::find_if(requests.begin(), requests.end(),
                             [](const auto& r) { return r.method == "POST"; });
    ASSERT_NE(post, requests.end());
    EXPECT_EQ(post->target, "/api/handoffs");
    EXPECT_EQ(post->headers["authorization"], "Bearer " + peer_token);
    Json card = parse(post->body);
    EXPECT_EQ(card["id"], "HO-1001");
    EXPECT_EQ(card["from_agent"], "human");
    EXPECT_EQ(card["summary"], "token [REDACTED_SECRET]");
    return;
  }

  // The peer stored the card, and the peer's own card (posted there
  // from its terminal) is listed here beside ours.
  RunOptions on_peer = with_env("BRINDLEMAR_DATA_DIR", peer_data);
  Json there = parse(cli({"show", "HO-1001", "--json"}, on_peer).out);
  EXPECT_EQ(there["from_agent"], "human");
  EXPECT_EQ(there["to_agent"], "codex");
  EXPECT_EQ(there["summary"], "token [REDACTED_SECRET]");
  // The peer stamps its own arrival time; everything else is as sent.
  Json here = document(home, "handoffs.json")[0];
  there.erase("created_at");
  here.erase("created_at");
  EXPECT_EQ(there, here);
  CliRun peer_post = cli({"post", "From the peer", "--from", "gemini"}, on_peer);
  ASSERT_EQ(peer_post.status, 0);
  EXPECT_EQ(peer_post.out, "HO-1002\n");       // the mirrored card advanced the peer's counter
  std::map<std::string, std::string> senders;  // id -> from, as listed here
  for (const std::string& line : lines_of(cli({"cards"}).out)) {
    std::vector<std::string> fields = split_tabs(line);
    ASSERT_EQ(fields.size(), 6u) << line;
    senders[fields[0]] = fields[2];
  }
  EXPECT_EQ(senders,
            (std::map<std::string, std::string>{{"HO-1001", "human"}, {"HO-1002", "gemini"}}));
  // The real peer holds the port here, and answers as a brindlemar.
  EXPECT_EQ(status["server"]["brindlemar"], true);
  EXPECT_EQ(real_peer->stop(), 0);
}

// ---- Documents that do not parse ---------------------------------------------

const std::string kPairedToken = "0123456789ABCDEF01234567";

// A good document, with `tag` in it so that every writer's damage is its
// own. The configuration has nextSeq last, so that a cut end loses it.
std::string good_document(const std::string& doc, const std::string& tag,
                          const std::string& peer_host, int64_t next_seq) {
  if (doc == "config.json") {
    return "{\n  \"pairingToken\": \"" + kPairedToken + "\",\n  \"peerHost\": \"" + peer_host +
           "\",\n  \"peerToken\": \"PEERTOKEN0123456789AB\",\n  \"note\": \"" + tag +
           "\",\n  \"nextSeq\": " + std::to_string(next_seq) + "\n}\n";
  }
  if (doc == "handoffs.json") {
    return "[\n  {\"id\": \"HO-1201\", \"title\": \"" + tag +
           "\", \"mac_name\": \"box\", \"created_at\": \"2026-01-02T00:00:00Z\"},\n"
           "  {\"id\": \"HO-1200\", \"title\": \"older\", \"mac_name\": \"box\", "
           "\"created_at\": \"2026-01-01T00:00:00Z\"}\n]\n";
  }
  return "[\n  {\"path\": \"/held\", \"agent\": \"other\", \"mac_name\": \"box\", \"note\": \"" +
         tag + "\", \"acquired_at\": \"2026-01-01T00:00:00Z\", \"expires_at\": 9999999999}\n]\n";
}

struct Corruption {
  const char* name;
  std::string (*apply)(const std::string& doc, std::string text);
};

const Corruption kCorruptions[] = {
    {"trailing comma",
     [](const std::string&, std::string text) {
       text.insert(text.find_last_of("]}"), ",");
       return text;
     }},
    {"truncated",  // five bytes short: the configuration's nextSeq loses digits
     [](const std::string&, std::string text) { return text.substr(0, text.size() - 5); }},
    {"binary bytes",
     [](const std::string&, std::string text) {
       text.insert(text.find('\n') + 1, std::string("\x00\xff\xfe", 3));
       return text;
     }},
    {"wrong top level",
     [](const std::string& doc, std::string text) {
       return doc == "config.json" ? "[" + text + "]" : "{\"entries\": " + text + "}";
     }},
};

// What a writer reported: success, the error, the id of a posted card.
struct Outcome {
  bool ok = false;
  std::string error;
  std::string id;
};

Outcome outcome_of(const Json& result) {
  return {result.value("ok", false), result.value("error", std::string()),
          result.value("handoff", Json::object()).value("id", std::string())};
}

Outcome mcp_call(const std::string& tool, const Json& arguments) {
  testing_support::McpServer server;
  server.initialize();
  testing_support::ToolReply reply = server.call(tool, arguments);
  EXPECT_EQ(server.finish(), 0);
  return outcome_of(reply.result);
}

Outcome cli_run(const std::vector<std::string>& args) {
  CliRun run = cli(args);
  std::string out = run.out.substr(0, run.out.find('\n'));
  return {run.status == 0, run.err, out.rfind("HO-", 0) == 0 ? out : ""};
}

Outcome http_post(const std::string& target, const std::vector<std::string>& headers,
                  const Json& body) {
  http_support::Reply reply =
      http_support::round_trip(http_support::request_text("POST", target, headers, body.dump()));
  EXPECT_EQ(reply.status, 200) << reply.bytes;
  return outcome_of(bm_parse_json_container(reply.body).value_or(Json::object()));
}

std::string port_text() {
  return std::to_string(http_support::server_port());
}

struct Writer {
  const char* name;
  Outcome (*run)();
  bool posts_own_card;  // a card numbered here (not one with the peer's id)
};

const Writer kPostWriters[] = {
    {"MCP post_handoff",
     [] {
       return mcp_call("post_handoff", Json{{"title", "by MCP"}});
     },
     true},
    {"CLI post",
     [] {
       return cli_run({"post", "by the terminal"});
     },
     true},
    {"dashboard form",
     [] {
       return http_post(
           "/api/local-post",
           {"Host: 127.0.0.1:" + port_text(), "Origin: http://127.0.0.1:" + port_text(),
            "Content-Type: application/json"},
           Json{{"title", "by the page"}, {"from_agent", "human"}, {"summary", "s"}});
     },
     true},
    {"peer mirror",
     [] {
       // From the peer: not a loopback host, so the token is checked.
       return http_post("/api/handoffs",
                        {"Host: 192.0.2.7:" + port_text(), "Authorization: Bearer " + kPairedToken,
                         "Content-Type: application/json"},
                        Json{{"id", "HO-77"}, {"title", "mirrored"}, {"mac_name", "peer-box"}});
     },
     false},
};

const Writer kLockWriters[] = {
    {"MCP acquire_file_lock",
     [] {
       return mcp_call("acquire_file_lock", Json{{"path", "/new"}, {"agent", "mcp"}});
     },
     false},
    {"MCP release_file_lock",
     [] {
       return mcp_call("release_file_lock", Json{{"path", "/held"}});
     },
     false},
    {"CLI lock",
     [] {
       return cli_run({"lock", "/new", "--agent", "cli"});
     },
     false},
    {"CLI release",
     [] {
       return cli_run({"release", "/held", "--agent", "other"});
     },
     false},
};

// The highest n of the HO-n ids stored in handoffs.json.
int64_t highest_card_number(const ScratchHome& home) {
  int64_t highest = 0;
  Json cards = document(home, "handoffs.json");
  if (!cards.is_array()) return highest;
  for (const Json& card : cards) {
    std::string id = card.value("id", std::string());
    if (id.rfind("HO-", 0) == 0) highest = std::max(highest, bm_leading_int(id.substr(3)));
  }
  return highest;
}

TEST(CliUnreadable, EveryWriterKeepsTheBytesOfADocumentThatDoesNotParse) {
  testing_support::ClosedPort peer;
  for (std::string doc : {"handoffs.json", "locks.json", "config.json"}) {
    for (const Corruption& corruption : kCorruptions) {
      SCOPED_TRACE(doc + ", " + corruption.name);
      ScratchHome home;
      ASSERT_EQ(mkdir(home.data_dir().c_str(), 0700), 0);
      for (std::string name : {"config.json", "handoffs.json", "locks.json"}) {
        write_file(home.data_dir() + "/" + name, good_document(name, "seed", peer.host(), 1202),
                   0600);
      }
      std::unique_ptr<http_support::HeadlessServer> server;
      try {
        server = std::make_unique<http_support::HeadlessServer>();
      } catch (const http_support::CannotIsolate& e) {
        GTEST_SKIP() << e.what();
      }
      const bool config_refused =
          doc == "config.json" && std::string(corruption.name) == "wrong top level";
      const std::string path = home.data_dir() + "/" + doc;
      size_t writers = 0;
      for (const Writer& writer : doc == "locks.json" ? kLockWriters : kPostWriters) {
        SCOPED_TRACE(writer.name);
        ++writers;
        Json config = document(home, "config.json");
        int64_t next_seq = config.is_object() ? config.value("nextSeq", int64_t{0}) : 1202;
        std::string damaged =
            corruption.apply(doc, good_document(doc, writer.name, peer.host(), next_seq));
        write_file(path, damaged, 0600);
        int64_t highest = highest_card_number(home);

        Outcome outcome = writer.run();
        // Whatever the writer did, the bytes are kept beside the document.
        std::map<std::string, std::string> copies = kept_copies(home, doc);
        EXPECT_EQ(copies.size(), writers);
        EXPECT_TRUE(std::any_of(copies.begin(), copies.end(),
                                [&](const auto& copy) { return copy.second == damaged; }));
        if (config_refused) {
          // No new token: the configuration stays as it is, and every
          // writer says why.
          EXPECT_FALSE(outcome.ok);
          EXPECT_NE(outcome.error.find("config.json cannot be read (line 1, column 1"),
                    std::string::npos)
              << outcome.error;
          EXPECT_EQ(read_file(path), damaged);
          continue;
        }
        ASSERT_TRUE(outcome.ok) << outcome.error;
        Json now = document(home, doc);
        if (doc == "handoffs.json") {
          ASSERT_EQ(now.size(), 1u) << now;  // a fresh list: the card just posted
          EXPECT_EQ(now[0]["id"], outcome.id);
        } else if (doc == "locks.json") {
          // A fresh list: the lock just taken, or none after a release.
          const bool released = std::string(writer.name).find("release") != std::string::npos;
          ASSERT_TRUE(now.is_array()) << now;
          ASSERT_EQ(now.size(), released ? 0u : 1u) << now;
          if (!released) {
            EXPECT_EQ(now[0]["path"], "/new");
          }
        } else {
          // The pairing is recovered, and no card number is used again.
          EXPECT_EQ(now["pairingToken"], kPairedToken);
          EXPECT_EQ(now["peerHost"], peer.host());
          EXPECT_EQ(now["peerToken"], "PEERTOKEN0123456789AB");
          EXPECT_EQ(now["note"], writer.name);
          if (writer.posts_own_card) {
            EXPECT_GT(bm_leading_int(outcome.id.substr(3)), highest) << outcome.id;
          }
        }
      }

      // The notice, until the copies are gone.
      Json status = parse(cli({"status", "--json"}).out);
      ASSERT_EQ(status["unreadable_documents"].size(), 1u) << status;
      const Json& listed = status["unreadable_documents"][0];
      EXPECT_EQ(listed["document"], doc);
      EXPECT_EQ(listed["copies"], writers);
      std::string newest = listed.value("kept_as", std::string());
      EXPECT_EQ(kept_copies(home, doc).count(newest), 1u) << newest;
      EXPECT_EQ(status["ok"], !config_refused);
      EXPECT_NE(cli({"status"})
                    .out.find("UNREADABLE\t" + doc + " could not be read; its bytes are kept as " +
                              newest),
                std::string::npos);
      http_support::Reply page = http_support::round_trip(
          http_support::request_text("GET", "/", {"Host: 127.0.0.1:" + port_text()}));
      EXPECT_EQ(page.status, config_refused ? 503 : 200);
      EXPECT_NE(page.body.find(newest), std::string::npos) << page.body.substr(0, 2000);
      if (!config_refused) {
        EXPECT_NE(page.body.find("<div class='alert' id='unreadable-documents' role='alert'>"),
                  std::string::npos);
        for (const auto& [copy, bytes] : kept_copies(home, doc)) {
          std::filesystem::remove(home.data_dir() + "/" + copy);
        }
        EXPECT_EQ(parse(cli({"status", "--json"}).out)["unreadable_documents"], Json::array());
        page = http_support::round_trip(
            http_support::request_text("GET", "/", {"Host: 127.0.0.1:" + port_text()}));
        EXPECT_EQ(page.body.find("unreadable-documents"), std::string::npos);
      }
      EXPECT_EQ(server->stop(), 0);
    }
  }
}

// When the bytes cannot be kept (here: the file size limit), the write is
// refused and names the document; nothing replaces it.
TEST(CliUnreadable, ACopyThatCannotBeWrittenRefusesTheWrite) {
  ScratchHome home;
  ASSERT_EQ(cli({"post", "first"}).status, 0);
  std::string damaged = "[" + std::string(8192, ' ') + "{\"id\": \"HO-1\"},]";
  for (std::string doc : {"handoffs.json", "locks.json"}) {
    SCOPED_TRACE(doc);
    write_file(home.data_dir() + "/" + doc, damaged, 0600);
    std::string command = doc == "handoffs.json" ? "post second" : "lock /x --agent a";
    // A file size limit of a few KiB, its signal ignored: writing more
    // fails.
    std::string script =
        "trap '' XFSZ; ulimit -f 4; exec '" + std::string(exe_path()) + "' " + command;
    int status = -1;
    std::string err_path = home.home() + "/err.txt";
    testing_support::capture({"/bin/sh", "-c", script + " 2>'" + err_path + "'"}, {}, &status);
    EXPECT_NE(status, 0);
    std::string err = read_file(err_path);
    EXPECT_NE(err.find(doc + " cannot be read (line 1, column "), std::string::npos) << err;
    EXPECT_NE(err.find("could not be kept aside (cannot write " + doc + ".unreadable-"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(": File too large); nothing was written"), std::string::npos) << err;
    EXPECT_EQ(read_file(home.data_dir() + "/" + doc), damaged);
    EXPECT_TRUE(kept_copies(home, doc).empty());
  }
}

}  // namespace

// The stored pin decides how the peer is reached: absent means plain HTTP
// (as `pair --plain` stores it), a key pin means TLS to that key only, and
// anything else present refuses to talk, saying how to pair again, with no
// request made. Checked with status, post and cards against a real peer.
TEST(CliPeer, StoredPinDecidesHowThePeerIsReached) {
  ScratchHome home;
  TempDir peer_dir;
  const std::string peer_data = peer_dir.path() + "/data";
  std::unique_ptr<http_support::HeadlessServer> server;
  std::string token;
  try {
    ScopedEnv data("BRINDLEMAR_DATA_DIR", peer_data);
    server = std::make_unique<http_support::HeadlessServer>();
    token = server->token();
  } catch (const http_support::CannotIsolate& e) {
    GTEST_SKIP() << e.what();
  }
  const std::string host = "127.0.0.1:" + std::to_string(http_support::server_port());
  // The peer's real key pin, as pairing stores it.
  CliRun paired = cli({"pair", host, token});
  ASSERT_EQ(paired.status, 0) << paired.err;
  const Json real_pin = document(home, "config.json")["peerKeySha256"];
  ASSERT_TRUE(real_pin.is_string());
  const std::string pin = real_pin;
  std::string not_base64 = pin;
  not_base64[5] = '!';

  struct Case {
    const char* name;
    std::optional<Json> stored;  // nullopt: no peerKeySha256 key
    bool answers;
    bool encrypted;
    bool refused;  // refuses to talk, with the reason
  };
  const Case cases[] = {
      {"absent", std::nullopt, true, false, false},
      {"valid", Json(pin), true, true, false},
      {"another key", Json("F1dXrn9k9qDtcTsevJ2QlZNiy/JGbyCBP7Lyy0ghee8="), false, true, false},
      {"empty", Json(""), false, false, true},
      {"abc", Json("abc"), false, false, true},
      {"one short", Json(pin.substr(0, 43)), false, false, true},
      {"one long", Json(pin + "A"), false, false, true},
      {"not base64", Json(not_base64), false, false, true},
      {"null", Json(nullptr), false, false, true},
      {"number", Json(5), false, false, true},
  };
  RunOptions on_peer = with_env("BRINDLEMAR_DATA_DIR", peer_data);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json config{{"pairingToken", "0123456789ABCDEF01234567"},
                {"peerHost", host},
                {"peerToken", token},
                {"nextSeq", 1001 + n}};
    if (c.stored) config["peerKeySha256"] = *c.stored;
    write_file(home.data_dir() + "/config.json", config.dump(), 0600);

    Json status = parse(cli({"status", "--json"}).out)["peer"];
    EXPECT_EQ(status["answers"], c.answers) << status.dump();
    EXPECT_EQ(status["encrypted"], c.encrypted) << status.dump();
    const std::string how = "'brindlemar pair " + host + " TOKEN'";
    if (c.refused) {
      EXPECT_NE(status.value("error", "").find(how), std::string::npos) << status.dump();
      EXPECT_NE(status.value("error", "").find("--plain"), std::string::npos) << status.dump();
      std::vector<std::string> lines = lines_of(cli({"status"}).out);
      ASSERT_EQ(lines.size(), 6u);
      EXPECT_EQ(lines[3].rfind("peer\t" + host + " is refused: peerKeySha256", 0), 0u) << lines[3];
    } else {
      EXPECT_FALSE(status.contains("error")) << status.dump();
    }

    // A post reaches the peer exactly when the peer answers.
    std::string title = std::string("PIN-CASE ") + c.name;
    CliRun posted = cli({"post", title});
    ASSERT_EQ(posted.status, 0) << posted.err;
    EXPECT_EQ(posted.err.find("mirrored to the paired peer") != std::string::npos, c.answers)
        << posted.err;
    if (c.refused) {
      EXPECT_NE(posted.err.find(how), std::string::npos) << posted.err;
    }
    CliRun there = cli({"cards", "--limit", "100"}, on_peer);
    EXPECT_EQ(there.out.find(title) != std::string::npos, c.answers) << there.out;

    // The merged listing shows the peer's cards exactly when it answers.
    CliRun peer_post = cli({"post", std::string("FROM-PEER ") + c.name}, on_peer);
    ASSERT_EQ(peer_post.status, 0);
    CliRun listed = cli({"cards", "--limit", "100"});
    EXPECT_EQ(listed.out.find(std::string("FROM-PEER ") + c.name) != std::string::npos, c.answers)
        << listed.out;
    n += 10;
  }
  EXPECT_EQ(server->stop(), 0);
}

}  // namespace
}  // namespace cli_test
