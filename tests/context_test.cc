// Context snapshots: kinds, file tails (line rules, size window, encodings,
// protected paths, special files) and the newest screenshot.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "blackboard/context.h"
#include "store/config.h"
#include "test_support.h"

namespace context_test {
namespace {

using testing_support::ScratchHome;
using testing_support::write_file;

namespace {

const std::string kBlocked =
    "[Blocked or missing file path - credential and dotfile directories are protected]";

std::string tail(const std::string& path, int64_t lines = 0) {
  return bm_local_context_snapshot(std::string("file_tail"), path, lines)
      .value()["text"]
      .get<std::string>();
}

std::string numbered_lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    if (i > from) s += '\n';
    s += "line" + std::to_string(i);
  }
  return s;
}

void set_mtime(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

TEST(ContextSnapshot, UnsupportedKinds) {
  ScratchHome home;
  const std::string expected =
      "Unsupported kind (use clipboard, latest_screenshot_path, or file_tail)";
  for (const char* kind : {"Clipboard", "FILE_TAIL", "", "file-tail", "screenshot"}) {
    SCOPED_TRACE(kind);
    Result<Json> answer = bm_local_context_snapshot(std::string(kind), std::nullopt, 0);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.message(), expected);
  }
  Result<Json> absent = bm_local_context_snapshot(std::nullopt, std::nullopt, 0);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.message(), expected);
}

TEST(ContextSnapshot, ClipboardWithoutADisplayIsEmpty) {
  ScratchHome home;  // DISPLAY and WAYLAND_DISPLAY are unset
  EXPECT_EQ(
      bm_local_context_snapshot(std::string("clipboard"), std::nullopt, 0).value(),
      (Json{{"ok", true}, {"mac_name", bm_local_mac_name()}, {"kind", "clipboard"}, {"text", ""}}));
}

TEST(FileTail, ResultShapeAndPathAsGiven) {
  ScratchHome home;
  write_file(home.home() + "/notes.txt", "hello\nworld");
  Json result =
      bm_local_context_snapshot(std::string("file_tail"), std::string("~/notes.txt"), 0).value();
  EXPECT_EQ(result, (Json{{"ok", true},
                          {"mac_name", bm_local_mac_name()},
                          {"kind", "file_tail"},
                          {"path", "~/notes.txt"},
                          {"text", "hello\nworld"}}));
  Json missing = bm_local_context_snapshot(std::string("file_tail"), std::nullopt, 0).value();
  EXPECT_EQ(missing["ok"], true);
  EXPECT_EQ(missing["path"], "");
  EXPECT_EQ(missing["text"], kBlocked);
}

TEST(FileTail, LineRules) {
  ScratchHome home;
  const std::string f = home.home() + "/f.txt";
  struct Case {
    const char* name;
    std::string content;
    int64_t lines;
    std::string expected;
  };
  const Case cases[] = {
      {"empty file", "", 10, ""},
      {"trailing line feed is an empty last line", "a\nb\nc\n", 2, "c\n"},
      {"fewer lines than asked", "a\nb", 10, "a\nb"},
      {"CRLF yields empty lines that count", "a\r\nb\r\nc\r\n", 3, "c\n\n"},
      {"CRLF, more lines", "a\r\nb\r\n", 4, "\nb\n\n"},
      {"lone CR, VT and FF split",
       "a\rb\x0b"
       "c\x0c"
       "d",
       3, "b\nc\nd"},
      {"NEL, LS and PS split",
       "a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d",
       3, "b\nc\nd"},
      {"5 lines", numbered_lines(1, 1000), 5, numbered_lines(996, 1000)},
      {"0 means 80", numbered_lines(1, 1000), 0, numbered_lines(921, 1000)},
      {"negative means 80", numbered_lines(1, 1000), -7, numbered_lines(921, 1000)},
      {"1000 is capped at 400", numbered_lines(1, 1000), 1000, numbered_lines(601, 1000)},
      {"400", numbered_lines(1, 1000), 400, numbered_lines(601, 1000)},
      {"secret redacted", "key sk-" + std::string(30, 'z') + "\n", 5, "key [REDACTED_SECRET]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(f, c.content);
    EXPECT_EQ(tail(f, c.lines), c.expected);
  }
}

TEST(FileTail, ReadsOnlyTheLast128KiB) {
  ScratchHome home;
  const std::string f = home.home() + "/big.log";
  std::string content;
  for (int i = 0; i < 200; ++i) content += std::string(999, 'a' + i % 26) + "\n";
  content += "end";
  write_file(f, content);
  ASSERT_GT(content.size(), 131072u);
  // Fewer than 400 lines fit in the window, so the text is the window itself;
  // its first line is the end of a longer line.
  std::string window = content.substr(content.size() - 131072);
  EXPECT_EQ(tail(f, 400), window);
  EXPECT_NE(window.substr(0, 1000).find('\n'), 999u);

  // The window boundary: 131072 bytes are read whole, one more drops the first byte.
  for (size_t size : {size_t{131072}, size_t{131073}}) {
    SCOPED_TRACE(size);
    std::string exact = "AB" + std::string(size - 2, 'x');
    write_file(f, exact);
    EXPECT_EQ(tail(f, 1), exact.substr(size - 131072));
  }
}

TEST(FileTail, Latin1AndWindowsCuttingACharacter) {
  ScratchHome home;
  const std::string f = home.home() + "/f.txt";
  write_file(f, "caf\xe9\nna\xefve");
  EXPECT_EQ(tail(f, 5), "caf\xC3\xA9\nna\xC3\xAFve");
  // A stray 0x85 decodes as NEL under Latin-1, which splits lines.
  write_file(f,
             "a\x85"
             "b\xe9");
  EXPECT_EQ(tail(f, 5), "a\nb\xC3\xA9");

  // Valid UTF-8 whose window starts in the middle of a two-byte character:
  // the whole window is read as Latin-1.
  std::string content = "x";
  while (content.size() < 140000) content += "\xC3\xA9";  // é
  content += "z";
  write_file(f, content);
  std::string window = content.substr(content.size() - 131072);
  ASSERT_EQ(static_cast<unsigned char>(window[0]), 0xA9);
  std::string latin1;
  for (unsigned char c : window) {
    if (c < 0x80) {
      latin1 += static_cast<char>(c);
    } else {
      latin1 += static_cast<char>(0xC0 | (c >> 6));
      latin1 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  std::string text = tail(f, 1);
  EXPECT_EQ(text.substr(0, 6), "\xC2\xA9\xC3\x83\xC2\xA9");  // ©Ã©
  EXPECT_EQ(text, latin1);
}

TEST(FileTail, ProtectedPathsTable) {
  ScratchHome home;
  const std::string h = home.home();
  struct Case {
    std::string path;
    bool refused;
  };
  const Case cases[] = {
      {h + "/.ssh/config", true},
      {h + "/.aws/credentials", true},
      {h + "/.gnupg/pubring.kbx", true},
      {h + "/Library/Keychains/login.keychain-db", true},
      {h + "/.config/gcloud/credentials.db", true},
      {h + "/.config/gcloudy/x.txt", true},  // a plain substring match
      {h + "/.netrc", true},
      {h + "/.npmrc", true},
      {h + "/.pypirc", true},
      {h + "/certs/server.pem", true},
      {h + "/keys.PEM.d/readme.txt", true},  // anywhere in the path, any case
      {h + "/store.P12", true},
      {h + "/id_rsa.pub", true},
      {h + "/backup/ID_ED25519.pub", true},
      {h + "/.env", true},
      {h + "/.ENV", true},
      {h + "/.env.local", true},
      {h + "/app..log", true},
      {h + "/sub/../notes.txt", true},
      {h + "/.envrc", false},
      {h + "/prod.env", false},
      {h + "/env.txt", false},
      {h + "/notes.txt", false},
  };
  for (const Case& c : cases) write_file(c.path, "readable\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tail(c.path, 5), c.refused ? kBlocked : "readable\n");
  }
}

TEST(FileTail, MissingDirectoryAndRelativePaths) {
  ScratchHome home;
  const std::string h = home.home();
  std::filesystem::create_directories(h + "/dir");
  write_file(h + "/dir/rel.txt", "relative\n");
  EXPECT_EQ(tail(h + "/missing.txt"), kBlocked);
  EXPECT_EQ(tail(h + "/dir"), kBlocked);
  EXPECT_EQ(tail(h + "/dir/"), kBlocked);
  EXPECT_EQ(tail(""), kBlocked);

  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(h.c_str()), 0);
  std::string relative = tail("dir/rel.txt");
  std::string dotted = tail("./dir//rel.txt");
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_EQ(relative, "relative\n");
  EXPECT_EQ(dotted, "relative\n");
}

TEST(FileTail, SymlinksAreJudgedByWhereTheyLead) {
  ScratchHome home;
  const std::string h = home.home();
  write_file(h + "/.ssh/id_rsa", "PRIVATE KEY\n");
  write_file(h + "/.ssh/known", "HOSTS\n");
  write_file(h + "/server.pem", "CERT\n");
  write_file(h + "/.env", "A=1\n");
  write_file(h + "/plain.txt", "plain\n");
  std::filesystem::create_symlink(h + "/.ssh/id_rsa", h + "/innocent.txt");
  std::filesystem::create_symlink(h + "/server.pem", h + "/also-innocent.log");
  std::filesystem::create_symlink(h + "/.env", h + "/settings.txt");
  std::filesystem::create_directory_symlink(h + "/.ssh", h + "/keys");
  std::filesystem::create_symlink(h + "/plain.txt", h + "/link.txt");
  EXPECT_EQ(tail(h + "/innocent.txt"), kBlocked);
  EXPECT_EQ(tail(h + "/also-innocent.log"), kBlocked);
  EXPECT_EQ(tail(h + "/settings.txt"), kBlocked);
  EXPECT_EQ(tail(h + "/keys/known"), kBlocked);
  EXPECT_EQ(tail(h + "/link.txt"), "plain\n");
}

TEST(FileTail, OwnDataKernelFilesAndCredentialStoresAreRefused) {
  ScratchHome home;
  const std::string h = home.home();
  // The program's own documents: config.json holds both Pairing Tokens.
  const std::string config = home.data_dir() + "/config.json";
  write_file(config, R"({"pairingToken":"0123456789ABCDEF01234567","nextSeq":1001})");
  const std::string moved = h + "/moved";
  write_file(moved + "/gnupg/trustdb.gpg", "SECRET\n");
  write_file(moved + "/pass/mail.gpg", "SECRET\n");
  testing_support::ScopedEnv gnupg("GNUPGHOME", moved + "/gnupg");
  testing_support::ScopedEnv pass("PASSWORD_STORE_DIR", moved + "/pass");
  write_file(h + "/.config/gh/hosts.yml", "SECRET\n");  // XDG_CONFIG_HOME is h/.config

  const std::vector<std::string> refused = {
      config,
      home.data_dir() + "/handoffs.json",
      "/proc/self/environ",
      "/proc/self/cmdline",
      "/proc/version",
      "/sys/devices/system/cpu/online",
      h + "/.git-credentials",
      h + "/.config/gh/hosts.yml",
      h + "/.docker/config.json",
      h + "/.kube/config",
      h + "/.password-store/bank/login.gpg",
      h + "/.local/share/keyrings/login.keyring",
      h + "/.gnupg/private-keys-v1.d/key.key",
      moved + "/gnupg/trustdb.gpg",
      moved + "/pass/mail.gpg",
  };
  write_file(home.data_dir() + "/handoffs.json", "[]\n");
  for (const std::string& path : refused) {
    if (path.rfind(h, 0) == 0 && !std::filesystem::exists(path)) write_file(path, "SECRET\n");
  }
  int n = 0;
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(tail(path), kBlocked);
    // The same through a symbolic link with an innocent name, and through a
    // link to a folder on the way.
    std::string link = h + "/links/notes" + std::to_string(++n) + ".txt";
    std::filesystem::create_directories(h + "/links");
    std::filesystem::create_symlink(path, link);
    EXPECT_EQ(tail(link), kBlocked);
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::string dir_link = h + "/links/dir" + std::to_string(n);
    std::filesystem::create_directory_symlink(parent, dir_link);
    EXPECT_EQ(tail(dir_link + "/" + std::filesystem::path(path).filename().string()), kBlocked);
  }

  // An open descriptor of a protected file is no way round either.
  int fd = open(config.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tail("/dev/fd/" + std::to_string(fd)), kBlocked);
  EXPECT_EQ(tail("/proc/self/fd/" + std::to_string(fd)), kBlocked);
  close(fd);

  // Neighbours of the protected places are still served.
  const std::vector<std::string> served = {
      h + "/.config/ghost/notes.txt", h + "/.kubeconfig-notes.txt", h + "/.docker/daemon.json",
      home.data_dir() + "-notes.txt", h + "/.local/share/keyrings.txt"};
  for (const std::string& path : served) {
    SCOPED_TRACE(path);
    write_file(path, "readable\n");
    EXPECT_EQ(tail(path), "readable\n");
  }
}

TEST(FileTail, SpecialFiles) {
  ScratchHome home;
  const std::string h = home.home();

  // A FIFO without a writer must not hang the caller.
  const std::string fifo = h + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::future<std::string> pending = std::async(std::launch::async, [&] { return tail(fifo); });
  if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    int unblock = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // lets a stuck reader finish
    pending.wait();
    close(unblock);
    FAIL() << "reading a FIFO blocked";
  }
  EXPECT_EQ(pending.get(), "");

  // A socket exists and is no directory, but cannot be opened.
  const std::string sock_path = h + "/sock";
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(tail(sock_path), "[Unable to open file]");
  close(sock);
}

// ---- Newest screenshot ---------------------------------------------------

namespace {

std::string latest() {
  return bm_local_context_snapshot(std::string("latest_screenshot_path"), std::nullopt, 0)
      .value()["path"]
      .get<std::string>();
}

}  // namespace

TEST(LatestScreenshot, NameRulesAndNewestWins) {
  ScratchHome home;
  const std::string desk = home.home() + "/Desktop";
  EXPECT_EQ(latest(), "");  // no folder at all
  Json result =
      bm_local_context_snapshot(std::string("latest_screenshot_path"), std::string("/ignored"), 9)
          .value();
  EXPECT_EQ(result, (Json{{"ok", true},
                          {"mac_name", bm_local_mac_name()},
                          {"kind", "latest_screenshot_path"},
                          {"path", ""}}));

  const time_t now = time(nullptr);
  struct File {
    const char* name;
    time_t age;
  };
  const File files[] = {
      {"Screenshot 2026-03-01 at 10.00.00.png", 10},
      {"CleanShot 2026-02-01.png", 100},
      {"My Screenshot.png", 1},     // does not begin with one of the words
      {"screenshot-newer.jpg", 1},  // not a .png
      {"Screen Shot old.png", 500},
  };
  for (const File& f : files) {
    write_file(desk + "/" + f.name, "png");
    set_mtime(desk + "/" + f.name, now - f.age);
  }
  EXPECT_EQ(latest(), desk + "/Screenshot 2026-03-01 at 10.00.00.png");

  // Upper-case names count; a directory entry counts too.
  write_file(desk + "/SCREENSHOT.PNG", "png");
  set_mtime(desk + "/SCREENSHOT.PNG", now - 5);
  EXPECT_EQ(latest(), desk + "/SCREENSHOT.PNG");
  std::filesystem::create_directory(desk + "/cleanshot folder.png");
  set_mtime(desk + "/cleanshot folder.png", now - 3);
  EXPECT_EQ(latest(), desk + "/cleanshot folder.png");

  // The GNOME screenshot folder is searched as well; the newest of both wins.
  const std::string pics = home.home() + "/Pictures/Screenshots";
  write_file(pics + "/Screenshot from 2026.png", "png");
  set_mtime(pics + "/Screenshot from 2026.png", now - 2);
  EXPECT_EQ(latest(), pics + "/Screenshot from 2026.png");
  set_mtime(pics + "/Screenshot from 2026.png", now - 1000);
  EXPECT_EQ(latest(), desk + "/cleanshot folder.png");
}

TEST(LatestScreenshot, NoCandidateAndCustomDesktopFolder) {
  ScratchHome home;
  write_file(home.home() + "/Desktop/notes.txt", "x");
  write_file(home.home() + "/Desktop/photo.png", "x");
  EXPECT_EQ(latest(), "");

  // XDG_DESKTOP_DIR from user-dirs.dirs replaces ~/Desktop.
  write_file(home.home() + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  write_file(home.home() + "/Desktop/Screenshot a.png", "x");
  write_file(home.home() + "/Bureau/Screenshot b.png", "x");
  EXPECT_EQ(latest(), home.home() + "/Bureau/Screenshot b.png");
}

}  // namespace
}  // namespace context_test
