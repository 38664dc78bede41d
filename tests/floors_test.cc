// The floors of src/: every include of the source tree checked against the
// table in src/floors.txt, and the build's own refusal of an include that
// runs upward (each floor's code sees only the folders of the floors below).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace floors_test {
namespace {

using testing_support::capture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace fs = std::filesystem;

using FloorTable = std::map<std::string, std::set<std::string>>;

// floor -> the floors its code may include (itself among them).
FloorTable read_floor_table(const std::string& path) {
  FloorTable table;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string floor = line.substr(0, colon);
    std::istringstream below(line.substr(colon + 1));
    std::set<std::string>& visible = table[floor];
    visible.insert(floor);
    for (std::string name; below >> name;) visible.insert(name);
  }
  return table;
}

// Every include of the tree at root that crosses the floors the wrong
// way, as "file:line: include", plus folders the table does not name.
std::vector<std::string> floor_violations(const std::string& root, const FloorTable& table) {
  std::vector<std::string> found;
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    std::string relative = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      if (relative.find('/') == std::string::npos && !table.count(relative)) {
        found.push_back(relative + "/: a folder that is not a floor");
      }
      continue;
    }
    std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cc") continue;
    size_t slash = relative.find('/');
    std::string floor = slash == std::string::npos ? "main" : relative.substr(0, slash);
    auto allowed = table.find(floor);
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (!std::regex_search(line, match, kInclude)) continue;
      std::string target = match[1];
      std::string where = relative + ":" + std::to_string(number) + ": " + target;
      size_t target_slash = target.find('/');
      std::string target_floor =
          target_slash == std::string::npos ? "" : target.substr(0, target_slash);
      if (target.find("..") != std::string::npos || !table.count(target_floor)) {
        found.push_back(where + " (not named by its floor)");
      } else if (allowed == table.end() || !allowed->second.count(target_floor)) {
        found.push_back(where + " (" + floor + " may not include " + target_floor + ")");
      }
    }
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(Floors, EveryIncludeOfTheSourceTreeKeepsToItsFloors) {
  std::string src = std::string(BRINDLEMAR_SOURCE_DIR) + "/src";
  FloorTable table = read_floor_table(src + "/floors.txt");
  // The table itself: the floors, and nothing sideways between the pairs
  // that stand side by side.
  ASSERT_EQ(table.size(), 10u);
  EXPECT_FALSE(table["http"].count("mcp"));
  EXPECT_FALSE(table["mcp"].count("http"));
  EXPECT_FALSE(table["app"].count("cli"));
  EXPECT_FALSE(table["cli"].count("app"));
  EXPECT_EQ(table["base"], std::set<std::string>{"base"});
  // The team hub's room uses the Blackboard and is used by the front ends.
  EXPECT_EQ(table["team"],
            (std::set<std::string>{"base", "platform", "store", "blackboard", "team"}));
  std::vector<std::string> found = floor_violations(src, table);
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(Floors, TheCheckFindsIncludesThatRunUpwardSidewaysOrAroundTheTable) {
  TempDir dir;
  std::string root = dir.path();
  write_file(root + "/floors.txt",
             "base:\nplatform: base\nhttp: base platform\nmcp: base platform\n");
  FloorTable table = read_floor_table(root + "/floors.txt");
  for (const char* folder : {"base", "platform", "http", "mcp", "stray"}) {
    fs::create_directories(root + "/" + folder);
  }
  write_file(root + "/platform/good.cc", "#include \"base/log.h\"\n#include <vector>\n");
  write_file(root + "/base/up.h", "#pragma once\n#include \"platform/x.h\"\n");
  write_file(root + "/http/side.cc", "#include \"http/a.h\"\n  #  include \"mcp/b.h\"\n");
  write_file(root + "/mcp/around.cc", "#include \"../http/a.h\"\n#include \"a.h\"\n");
  std::vector<std::string> found = floor_violations(root, table);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{
                       "base/up.h:2: platform/x.h (base may not include platform)",
                       "http/side.cc:2: mcp/b.h (http may not include mcp)",
                       "mcp/around.cc:1: ../http/a.h (not named by its floor)",
                       "mcp/around.cc:2: a.h (not named by its floor)",
                       "stray/: a folder that is not a floor",
                   }))
      << joined(found);
}

// Includes that cross the wall of setup's room (cli/setup/, CONTRIBUTING.md)
// under root, as "file: include": the rest of cli/ reaches it only through
// the command table, and it reaches the rest of cli/ only for that table.
std::vector<std::string> setup_room_violations(const std::string& root) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"(cli/[^"]+)\")");
  static const std::set<std::string> kDoors{"cli/commands.h", "cli/options.h"};
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root + "/cli")) {
    if (!entry.is_regular_file()) continue;
    std::string relative = fs::relative(entry.path(), root).string();
    bool inside = relative.rfind("cli/setup/", 0) == 0;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, kInclude)) continue;
      std::string target = match[1];
      bool into_room = target.rfind("cli/setup/", 0) == 0;
      if (inside ? !into_room && !kDoors.count(target) : into_room) {
        found.push_back(relative + ": " + target);
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(Floors, SetupKeepsToItsRoom) {
  std::vector<std::string> found =
      setup_room_violations(std::string(BRINDLEMAR_SOURCE_DIR) + "/src");
  EXPECT_TRUE(found.empty()) << joined(found);

  TempDir dir;
  fs::create_directories(dir.path() + "/cli/setup");
  write_file(dir.path() + "/cli/dispatch.cc",
             "#include \"cli/commands.h\"\n#include \"cli/setup/hosts.h\"\n");
  write_file(dir.path() + "/cli/setup/setup.cc",
             "#include \"cli/commands.h\"\n#include \"cli/setup/hosts.h\"\n"
             "#include \"cli/output.h\"\n#include \"store/json.h\"\n");
  EXPECT_EQ(setup_room_violations(dir.path()),
            (std::vector<std::string>{"cli/dispatch.cc: cli/setup/hosts.h",
                                      "cli/setup/setup.cc: cli/output.h"}));
}

// The files of src/ that include a header of the system's calls (files,
// descriptors, sockets, signals, processes, libraries), as "folder/file".
std::set<std::string> system_call_includers(const std::string& root) {
  static const std::regex kSystemHeader(
      R"(^\s*#\s*include\s*<((unistd|fcntl|dirent|poll|dlfcn|signal|spawn)\.h|)"
      R"(sys/(socket|file|mman|resource|uio|wait|inotify|epoll|eventfd|time|ioctl|prctl)\.h|)"
      R"(netinet/[a-z]+\.h|arpa/[a-z]+\.h)>)");
  std::set<std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, kSystemHeader)) {
        found.insert(fs::relative(entry.path(), root).string());
        break;
      }
    }
  }
  return found;
}

// Operating-system calls live in platform/ (and, for descriptors, logging
// and library loading that every floor needs, in base/). The HTTP port's
// sockets are reached through its event library (libuv, portable as it
// is), so no file elsewhere includes a system-call header.
TEST(Floors, SystemCallsStayInThePlatformFloor) {
  std::set<std::string> outside;
  for (const std::string& file :
       system_call_includers(std::string(BRINDLEMAR_SOURCE_DIR) + "/src")) {
    if (file.rfind("platform/", 0) != 0 && file.rfind("base/", 0) != 0) outside.insert(file);
  }
  EXPECT_EQ(outside, std::set<std::string>{});

  TempDir dir;
  fs::create_directories(dir.path() + "/store");
  write_file(dir.path() + "/store/a.cc", "#include <vector>\n#include <sys/stat.h>\n");
  write_file(dir.path() + "/store/b.cc", "#include <string>\n  #  include <unistd.h>\n");
  write_file(dir.path() + "/store/c.cc", "#include <netinet/in.h>\n");
  EXPECT_EQ(system_call_includers(dir.path()), (std::set<std::string>{"store/b.cc", "store/c.cc"}));
}

// The places under root outside platform/ that name the system's own
// description of a file (its structure, members, kind tests, calls or
// header), as "folder/file:line".
std::vector<std::string> file_status_users(const std::string& root) {
  static const std::regex kFileStatus(
      R"(\bstruct\s+stat\b|\bst_(dev|ino|mode|nlink|uid|gid|rdev|size|blksize|blocks|)"
      R"(atim|mtim|ctim|atime|mtime|ctime)\b|\bS_IS(REG|DIR|LNK|CHR|BLK|FIFO|SOCK)\b|)"
      R"(\b[fl]?stat(at|x)?\s*\(|<sys/stat\.h>)");
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string relative = fs::relative(entry.path(), root).string();
    if (relative.rfind("platform/", 0) == 0) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (std::regex_search(line, kFileStatus)) {
        found.push_back(relative + ":" + std::to_string(number));
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Above the platform floor a file is known by the platform's own value
// (platform/file_io.h: FileInfo), never by the system's structure.
TEST(Floors, FileStatusStaysInThePlatformFloor) {
  std::vector<std::string> found = file_status_users(std::string(BRINDLEMAR_SOURCE_DIR) + "/src");
  EXPECT_TRUE(found.empty()) << joined(found);

  TempDir dir;
  for (const char* folder : {"platform", "store", "cli/setup"}) {
    fs::create_directories(dir.path() + "/" + folder);
  }
  write_file(dir.path() + "/platform/a-linux.cc",
             "#include <sys/stat.h>\nstruct stat st {};\nfstat(fd, &st);\n");
  write_file(dir.path() + "/store/b.cc",
             "Result<FileInfo> status = bm_file_info(fd);\n"  // near misses
             "int first_stat = stat_count(status->size);\n"
             "Result<struct stat> s = get();\n"
             "if (S_ISDIR(m)) return s->st_mtim.tv_sec;\n");
  write_file(dir.path() + "/cli/setup/c.h", "#include <sys/stat.h>\nint n = lstat (p, &s);\n");
  EXPECT_EQ(file_status_users(dir.path()),
            (std::vector<std::string>{"cli/setup/c.h:1", "cli/setup/c.h:2", "store/b.cc:3",
                                      "store/b.cc:4"}));
}

// The compiler, given one floor's include folder, finds the headers of the
// floors below and not those above or beside.
TEST(Floors, TheBuildRefusesAHeaderAboveTheFloor) {
  std::string floors = BRINDLEMAR_FLOORS_DIR;
  TempDir dir;
  struct Case {
    const char* floor;
    const char* header;
    bool compiles;
  } cases[] = {
      {"store", "base/result.h", true},          {"store", "blackboard/redact.h", false},
      {"http", "blackboard/redact.h", true},     {"http", "mcp/framing.h", false},
      {"cli", "app/headless.h", false},          {"main", "app/headless.h", true},
      {"team", "blackboard/team_cards.h", true}, {"team", "http/router.h", false},
      {"blackboard", "team/link.h", false},      {"cli", "team/link.h", true},
  };
  for (const Case& c : cases) {
    std::string file = dir.path() + "/probe.cc";
    write_file(file, std::string("#include \"") + c.header + "\"\n");
    int status = -1;
    // The compiler's complaint about the missing header is expected: kept
    // out of the test's output.
    capture({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", BRINDLEMAR_CXX, "-std=c++20",
             "-fsyntax-only", "-I", floors + "/" + c.floor, file},
            {}, &status);
    EXPECT_EQ(status == 0, c.compiles) << c.floor << " including " << c.header;
  }
}

}  // namespace
}  // namespace floors_test
