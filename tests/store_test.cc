// The state store: data directory, documents, configuration and the lock.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "store/config.h"
#include "store/data_dir.h"
#include "store/documents.h"
#include "store/state_lock.h"
#include "test_support.h"

using testing_support::mode_of;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::ScratchHome;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

bool is_upper_hex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

TEST(DataDir, EnvironmentValueIsCreatedWithParents) {
  TempDir tmp;
  std::string dir = tmp.file("a/b/c");
  ScopedEnv env("BRINDLEMAR_DATA_DIR", dir);
  EXPECT_EQ(bm_data_dir(), dir);
  EXPECT_EQ(mode_of(dir), 0700);
  EXPECT_EQ(mode_of(tmp.file("a")), 0700);
}

TEST(DataDir, EmptyValueFallsBackToXdgDataHome) {
  TempDir tmp;
  ScopedEnv env("BRINDLEMAR_DATA_DIR", "");
  ScopedEnv xdg("XDG_DATA_HOME", tmp.file("xdg"));
  EXPECT_EQ(bm_data_dir(), tmp.file("xdg") + "/Brindlemar");
}

TEST(Config, FreshDirectoryGetsTokenAndCounter) {
  ScratchHome home;
  Json first;
  {
    StateLock lock;
    first = bm_load_or_init_config_unlocked().value;
  }
  std::string path = home.data_dir() + "/config.json";
  Json stored = Json::parse(read_file(path));
  ASSERT_EQ(stored.size(), 2u);
  std::string token = stored["pairingToken"];
  EXPECT_EQ(token.size(), 24u);
  EXPECT_TRUE(is_upper_hex(token));
  EXPECT_EQ(stored["nextSeq"], 1001);
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(mode_of(home.data_dir()), 0700);

  // A second load writes nothing and keeps the token.
  struct stat before {};
  stat(path.c_str(), &before);
  std::string bytes = read_file(path);
  Json second = bm_load_or_init_config_unlocked().value;
  struct stat after {};
  stat(path.c_str(), &after);
  EXPECT_EQ(second["pairingToken"], token);
  EXPECT_EQ(read_file(path), bytes);
  // Documents are replaced through a new file, so a rewrite shows as a
  // new inode even within one tick of the file system's clock.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST(Config, DamagedOrShortValuesAreReplacedAndOtherKeysKept) {
  struct Case {
    const char* content;
    bool token_kept;
    bool extra_kept;
  };
  const Case cases[] = {
      {R"({"pairingToken":"ABCDEFGHIJKLMNO","nextSeq":5,"extra":1})", false, true},  // 15 chars
      {R"({"pairingToken":"abcdefghijklmnop","extra":1})", true, true},              // 16 chars
      {R"({"pairingToken":12345678901234567890,"extra":1})", false, true},           // not text
      {"[1,2]", false, false},
      {"word", false, false},
      {"", false, false},
      {R"({"pairingToken":"abcdefghijklmnop")", false, false},  // truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ScratchHome home;
    std::string path = home.data_dir() + "/config.json";
    write_file(path, c.content);
    Json config = bm_load_or_init_config_unlocked().value;
    Json stored = Json::parse(read_file(path));
    EXPECT_EQ(stored, config);
    if (c.token_kept) {
      EXPECT_EQ(config["pairingToken"], "abcdefghijklmnop");
    } else {
      EXPECT_EQ(config["pairingToken"].get<std::string>().size(), 24u);
    }
    EXPECT_EQ(config.contains("extra"), c.extra_kept);
    EXPECT_TRUE(config.contains("nextSeq"));
  }
}

TEST(Documents, ReadReturnsDefaultForMissingEmptyOrDamagedFiles) {
  ScratchHome home;
  const Json fallback = Json{{"default", true}};
  EXPECT_EQ(bm_read_json_file("missing.json", fallback).value, fallback);
  const char* bad[] = {"", "   ", "42", "\"text\"", "null", "{\"a\":", "[1,2", "\xff\xfe"};
  for (const char* content : bad) {
    SCOPED_TRACE(content);
    write_file(home.data_dir() + "/doc.json", content);
    EXPECT_EQ(bm_read_json_file("doc.json", fallback).value, fallback);
  }
  write_file(home.data_dir() + "/doc.json", "[1, {\"b\": 2}]");
  EXPECT_EQ(bm_read_json_file("doc.json", fallback).value, Json::parse("[1, {\"b\": 2}]"));
}

TEST(Documents, ExistingButUnreadableIsAnErrorNeverTheDefault) {
  ScratchHome home;
  const Json fallback = Json{{"default", true}};
  // Missing and damaged documents read without an error.
  EXPECT_TRUE(bm_read_json_file("missing.json", fallback).ok());
  write_file(home.data_dir() + "/doc.json", "{\"a\":");
  EXPECT_TRUE(bm_read_json_file("doc.json", fallback).ok());
  // A document that exists but cannot be read (here: a directory, whose
  // read fails with EISDIR) is an error, and the configuration loader does
  // not write a fresh document in its place.
  std::string config = home.data_dir() + "/config.json";
  ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
  DocumentRead read = bm_read_json_file("config.json", fallback);
  EXPECT_FALSE(read.ok());
  EXPECT_NE(read.error.find("config.json"), std::string::npos);
  {
    StateLock lock;
    EXPECT_FALSE(bm_load_or_init_config_unlocked().ok());
  }
  EXPECT_FALSE(bm_load_peer_settings().error.empty());
  EXPECT_TRUE(std::filesystem::is_directory(config));
}

TEST(Documents, WriteFailureIsReported) {
  ScratchHome home;
  EXPECT_EQ(bm_write_json_file("doc.json", Json::array()), "");
  // The document's place is taken by a non-empty directory: rename fails.
  std::string doc = home.data_dir() + "/locked.json";
  ASSERT_EQ(mkdir(doc.c_str(), 0700), 0);
  write_file(doc + "/inside", "x");
  std::string error = bm_write_json_file("locked.json", Json::array());
  EXPECT_NE(error.find("Could not write locked.json"), std::string::npos) << error;
}

TEST(Documents, WriteReplacesAtomicallyWithOwnerOnlyMode) {
  ScratchHome home;
  std::string path = home.data_dir() + "/doc.json";
  write_file(path, "[]", 0644);
  bm_write_json_file("doc.json", Json{{"k", "v"}});
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(Json::parse(read_file(path)), (Json{{"k", "v"}}));
  // Text that is not valid UTF-8 is written with replacement characters,
  // never dropped.
  bm_write_json_file("doc.json", Json{{"k", std::string("a\xff")}});
  EXPECT_EQ(Json::parse(read_file(path))["k"], "a\xEF\xBF\xBD");
  // No temporary files are left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(Documents, UnusableDirectoryIsSilent) {
  // A data directory below a regular file cannot be created, even by root.
  TempDir tmp;
  write_file(tmp.file("plain"), "x");
  ScopedEnv env("BRINDLEMAR_DATA_DIR", tmp.file("plain/data"));
  bm_write_json_file("doc.json", Json::array());
  EXPECT_EQ(bm_read_json_file("doc.json", Json::object()).value, Json::object());
  Json config = bm_load_or_init_config_unlocked().value;
  EXPECT_EQ(config["nextSeq"], 1001);
  EXPECT_EQ(bm_lock_acquire(), -1);
}

TEST(StateLock, SerialisesThreadsOfOneProcess) {
  ScratchHome home;
  bm_write_json_file("counter.json", Json{{"n", 0}});
  constexpr int kThreads = 8, kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        StateLock lock;
        Json doc = bm_read_json_file("counter.json", Json::object()).value;
        doc["n"] = doc["n"].get<int>() + 1;
        bm_write_json_file("counter.json", doc);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bm_read_json_file("counter.json", Json::object()).value["n"], kThreads * kRounds);
}

TEST(StateLock, SerialisesSeparateProcesses) {
  ScratchHome home;
  bm_write_json_file("counter.json", Json{{"n", 0}});
  constexpr int kProcs = 4, kRounds = 50;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        StateLock lock;
        Json doc = bm_read_json_file("counter.json", Json::object()).value;
        doc["n"] = doc["n"].get<int>() + 1;
        bm_write_json_file("counter.json", doc);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  EXPECT_EQ(bm_read_json_file("counter.json", Json::object()).value["n"], kProcs * kRounds);
}
