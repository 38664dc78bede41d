// The state store: data directory, documents, configuration and the lock.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "store/card_store.h"
#include "store/config.h"
#include "store/data_dir.h"
#include "store/doc_version.h"
#include "store/documents.h"
#include "store/state_lock.h"
#include "store/unreadable.h"
#include "test_support.h"

namespace store_test {
namespace {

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

// Damaged documents, each with where the parse stops.
struct Damage {
  const char* name;
  std::string text;
  const char* where;
};

const Damage kDamages[] = {
    {"trailing comma", "[\n  {\"id\": \"HO-1001\"},\n  {\"id\": \"HO-1002\"},\n]\n",
     "line 4, column 1"},
    {"truncated", "[\n  {\"id\": \"HO-1001\"},\n  {\"id\": \"HO-10", "line 3, column 16"},
    {"binary bytes",
     std::string("[\n  {\"id\": \"HO-1001\"},\x00\xff\n  {\"id\": \"HO-1002\"}\n]\n", 47),
     "line 2, column 21"},
    {"not UTF-8", "[\n  {\"id\": \"HO-1001 \xff\xfe\"}\n]\n", "line 2, column 19"},
    {"wrong top level", "{\"cards\": [{\"id\": \"HO-1001\"}]}", "line 1, column 1"},
};

// The store's writers of the two list documents, each after the read its
// callers do first, and without one (the write must check by itself).
struct ListWriter {
  const char* name;
  std::function<std::string()> read;   // the unreadable part of the read ("" if none)
  std::function<std::string()> write;  // the error ("" on success)
};

std::string where_of(const Result<Document>& read) {
  EXPECT_TRUE(read.ok()) << read.message();
  return read && read->unreadable ? read->unreadable->failure.where() : "";
}

// The error's message; "" on success.
template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? std::string() : result.message();
}

const ListWriter kListWriters[] = {
    {"handoffs.json",
     [] {
       Result<StoredCards> cards = bm_card_store_read();
       EXPECT_TRUE(cards.ok());
       EXPECT_TRUE(cards && cards->cards.empty());
       return where_of(bm_read_json_file("handoffs.json", Json::array()));
     },
     [] {
       Result<DocumentBytes> stored = bm_card_store_load();
       if (!stored) return stored.message();
       return error_of(bm_card_store_prepend(std::move(*stored), Json{{"id", "HO-2000"}},
                                             {"HO-2000", {}}, 200));
     }},
    {"locks.json", [] { return where_of(bm_read_json_file("locks.json", Json::array())); },
     [] {
       return error_of(bm_write_json_file("locks.json", Json::array({Json{{"path", "/new"}}})));
     }},
};

}  // namespace

TEST(UnreadableDocuments, BytesAreKeptBesideTheDocumentBeforeItIsReplaced) {
  for (const ListWriter& writer : kListWriters) {
    for (const Damage& damage : kDamages) {
      for (bool read_first : {true, false}) {
        SCOPED_TRACE(std::string(writer.name) + ", " + damage.name +
                     (read_first ? ", read first" : ", written unread"));
        ScratchHome home;
        std::string path = home.data_dir() + "/" + writer.name;
        write_file(path, damage.text, 0644);
        if (read_first) {
          // A read gives no entries and says where the parse stops; the
          // bytes are kept at once, and once however often it is read.
          std::string where = writer.read();
          EXPECT_EQ(where.rfind(damage.where, 0), 0u) << where;
          writer.read();
          EXPECT_EQ(read_file(path), damage.text);
        }
        ASSERT_EQ(writer.write(), "");
        std::map<std::string, std::string> copies = kept_copies(home, writer.name);
        ASSERT_EQ(copies.size(), 1u);
        const auto& [copy, bytes] = *copies.begin();
        EXPECT_EQ(bytes, damage.text);
        EXPECT_EQ(mode_of(home.data_dir() + "/" + copy), 0600);
        EXPECT_TRUE(Json::parse(read_file(path)).is_array());
        EXPECT_EQ(bm_unreadable_documents(),
                  (std::vector<UnreadableDocument>{{writer.name, copy, 1}}));
        // A document that parses again is replaced without another copy.
        ASSERT_EQ(writer.write(), "");
        EXPECT_EQ(kept_copies(home, writer.name).size(), 1u);
        // Deleting the copy dismisses the notice.
        std::filesystem::remove(home.data_dir() + "/" + copy);
        EXPECT_TRUE(bm_unreadable_documents().empty());
      }
    }
  }
}

TEST(UnreadableDocuments, AtMostFiveCopiesTheOldestDropped) {
  ScratchHome home;
  std::string path = home.data_dir() + "/locks.json";
  std::vector<std::string> damages;
  const int64_t start = 1767225600;  // 2026-01-01T00:00:00Z
  for (int i = 0; i < 8; ++i) {
    // Two damages a second: the second of a second gets a suffix.
    bm_set_clock_for_tests(start + i / 2);
    damages.push_back("[{\"n\": " + std::to_string(i) + "},]");
    write_file(path, damages.back());
    ASSERT_EQ(error_of(bm_write_json_file("locks.json", Json::array())), "");
  }
  bm_set_clock_for_tests(std::nullopt);
  std::map<std::string, std::string> copies = kept_copies(home, "locks.json");
  const std::map<std::string, std::string> newest = {
      {"locks.json.unreadable-20260101T000001Z-2", damages[3]},
      {"locks.json.unreadable-20260101T000002Z", damages[4]},
      {"locks.json.unreadable-20260101T000002Z-2", damages[5]},
      {"locks.json.unreadable-20260101T000003Z", damages[6]},
      {"locks.json.unreadable-20260101T000003Z-2", damages[7]},
  };
  EXPECT_EQ(copies, newest);
  std::vector<UnreadableDocument> listed = bm_unreadable_documents();
  EXPECT_EQ(listed, (std::vector<UnreadableDocument>{
                        {"locks.json", "locks.json.unreadable-20260101T000003Z-2", 5}}));
}

TEST(UnreadableDocuments, EmptyMissingOrBlankDocumentsKeepNothing) {
  for (const char* content : {"missing", "", " \n\t\r\n"}) {
    SCOPED_TRACE(content);
    ScratchHome home;
    for (const char* name : {"config.json", "handoffs.json", "locks.json"}) {
      if (std::string(content) != "missing") write_file(home.data_dir() + "/" + name, content);
    }
    StateLock lock;
    // A document read with no failure and no unreadable part.
    auto clean = [](const Result<Document>& read) { return read && !read->unreadable; };
    EXPECT_TRUE(clean(bm_read_json_file("config.json", Json::object())));
    Result<Json> config = bm_load_or_init_config_unlocked();
    ASSERT_TRUE(config.ok()) << config.message();
    EXPECT_EQ((*config)["nextSeq"], 1001);
    EXPECT_TRUE(clean(bm_read_json_file("locks.json", Json::array())));
    EXPECT_EQ(error_of(bm_write_json_file("locks.json", Json::array())), "");
    Result<DocumentBytes> stored = bm_card_store_load();
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(
        error_of(bm_card_store_prepend(std::move(*stored), Json{{"id", "A"}}, {"A", {}}, 200)), "");
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(home.data_dir())) {
      files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"config.json", "handoffs.json", "locks.json",
                                               "state.lock"}));
    EXPECT_TRUE(bm_unreadable_documents().empty());
  }
}

TEST(Config, UnreadableConfigurationIsRecoveredOrLeftAlone) {
  const std::string token = "0123456789ABCDEF01234567";
  const std::string members =
      "\"pairingToken\": \"" + token +
      "\",\n  \"peerHost\": \"mini.local:19460\",\n  \"peerToken\": "
      "\"PEER0123456789ABCDEF\",\n  \"peerKeySha256\": "
      "\"F1dXrn9k9qDtcTsevJ2QlZNiy/JGbyCBP7Lyy0ghee8=\",\n  \"tool\": {\"a\": [1]}";
  const Json paired = {{"pairingToken", token},
                       {"peerHost", "mini.local:19460"},
                       {"peerToken", "PEER0123456789ABCDEF"},
                       {"peerKeySha256", "F1dXrn9k9qDtcTsevJ2QlZNiy/JGbyCBP7Lyy0ghee8="},
                       {"tool", Json::parse(R"({"a": [1]})")}};
  const std::string cards = R"([{"id": "HO-1500"}, {"id": "HO-1200", "summary": "see \"HO-9999"}])";
  struct Case {
    const char* name;
    std::string text;
    std::string cards;  // handoffs.json ("" for none)
    Json next_seq;      // null: the configuration is refused
  };
  const Case cases[] = {
      {"trailing comma", "{\n  " + members + ",\n  \"nextSeq\": 1234,\n}\n", cards, 1234},
      {"binary bytes between members",
       std::string("{\n  \"nextSeq\": 1234,\x00\xff\n  ", 25) + members + "\n}\n", cards, 1234},
      {"cut inside nextSeq", "{\n  " + members + ",\n  \"nextSeq\": 12", cards, 1501},
      {"cut inside nextSeq, no cards", "{\n  " + members + ",\n  \"nextSeq\": 12", "", 1001},
      {"cut inside the token", "{\n  \"nextSeq\": 1234,\n  \"pairingToken\": \"0123456789AB", cards,
       nullptr},
      {"short token", "{\"pairingToken\": \"SHORT\", \"nextSeq\": 1234,}", cards, nullptr},
      {"wrong top level", "[{\n  " + members + ",\n  \"nextSeq\": 1234\n}]", cards, nullptr},
      {"not JSON", "pairingToken = " + token + "\n", cards, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    std::string path = home.data_dir() + "/config.json";
    write_file(path, c.text, 0600);
    if (!c.cards.empty()) write_file(home.data_dir() + "/handoffs.json", c.cards);
    StateLock lock;
    Result<Json> read = bm_load_or_init_config_unlocked();
    std::map<std::string, std::string> copies = kept_copies(home, "config.json");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.begin()->second, c.text);
    if (c.next_seq.is_null()) {
      // No new token is ever made while the old one is unreadable: the
      // file stays as it is, and so does the refusal.
      EXPECT_FALSE(read.ok());
      for (const char* part :
           {"config.json cannot be read (line ", ", column ", "Mend the file, or delete it"}) {
        EXPECT_NE(error_of(read).find(part), std::string::npos) << error_of(read);
      }
      EXPECT_NE(error_of(read).find(copies.begin()->first), std::string::npos) << error_of(read);
      EXPECT_EQ(read_file(path), c.text);
      EXPECT_EQ(error_of(bm_load_or_init_config_unlocked()), error_of(read));
      EXPECT_EQ(read_file(path), c.text);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.message();
    Json expected = paired;
    expected["nextSeq"] = c.next_seq;
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(Json::parse(read_file(path)), expected);
    // Loaded again: the recovered document, as it is.
    EXPECT_EQ(bm_load_or_init_config_unlocked().value(), expected);
    EXPECT_EQ(kept_copies(home, "config.json").size(), 1u);
  }
}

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
    first = bm_load_or_init_config_unlocked().value();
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
  Json second = bm_load_or_init_config_unlocked().value();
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
  // Documents that parse (unreadable ones are salvaged or refused, below).
  const Case cases[] = {
      {R"({"pairingToken":"ABCDEFGHIJKLMNO","nextSeq":5,"extra":1})", false, true},  // 15 chars
      {R"({"pairingToken":"abcdefghijklmnop","extra":1})", true, true},              // 16 chars
      {R"({"pairingToken":12345678901234567890,"extra":1})", false, true},           // not text
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ScratchHome home;
    std::string path = home.data_dir() + "/config.json";
    write_file(path, c.content);
    Json config = bm_load_or_init_config_unlocked().value();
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
  EXPECT_EQ(bm_read_json_file("missing.json", fallback)->value, fallback);
  const char* bad[] = {"", "   ", "42", "\"text\"", "null", "{\"a\":", "[1,2", "\xff\xfe"};
  for (const char* content : bad) {
    SCOPED_TRACE(content);
    write_file(home.data_dir() + "/doc.json", content);
    EXPECT_EQ(bm_read_json_file("doc.json", fallback)->value, fallback);
  }
  write_file(home.data_dir() + "/doc.json", "[1, {\"b\": 2}]");
  EXPECT_EQ(bm_read_json_file("doc.json", fallback)->value, Json::parse("[1, {\"b\": 2}]"));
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
  Result<Document> read = bm_read_json_file("config.json", fallback);
  EXPECT_FALSE(read.ok());
  EXPECT_NE(error_of(read).find("config.json"), std::string::npos);
  {
    StateLock lock;
    EXPECT_FALSE(bm_load_or_init_config_unlocked().ok());
  }
  EXPECT_FALSE(error_of(bm_load_peer_settings()).empty());
  EXPECT_TRUE(std::filesystem::is_directory(config));
}

TEST(Documents, WriteFailureIsReported) {
  ScratchHome home;
  EXPECT_EQ(error_of(bm_write_json_file("doc.json", Json::array())), "");
  // The document's place is taken by a non-empty directory: rename fails.
  std::string doc = home.data_dir() + "/locked.json";
  ASSERT_EQ(mkdir(doc.c_str(), 0700), 0);
  write_file(doc + "/inside", "x");
  std::string error = error_of(bm_write_json_file("locked.json", Json::array()));
  EXPECT_NE(error.find("Could not write locked.json"), std::string::npos) << error;
}

TEST(Documents, WriteReplacesAtomicallyWithOwnerOnlyMode) {
  ScratchHome home;
  std::string path = home.data_dir() + "/doc.json";
  write_file(path, "[]", 0644);
  (void)bm_write_json_file("doc.json", Json{{"k", "v"}});
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(Json::parse(read_file(path)), (Json{{"k", "v"}}));
  // Text that is not valid UTF-8 is written with replacement characters,
  // never dropped.
  (void)bm_write_json_file("doc.json", Json{{"k", std::string("a\xff")}});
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
  (void)bm_write_json_file("doc.json", Json::array());
  EXPECT_EQ(bm_read_json_file("doc.json", Json::object())->value, Json::object());
  Json config = bm_load_or_init_config_unlocked().value();
  EXPECT_EQ(config["nextSeq"], 1001);
  Result<FileLock> lock = bm_lock_acquire();
  ASSERT_TRUE(lock.ok()) << lock.message();
  EXPECT_FALSE(lock->held());
}

// A document's version: the same file unchanged gives the same one, any
// other file at the path (or none) a different one.
TEST(DocVersion, TellsFilesAndTheirChangesApart) {
  TempDir tmp;
  std::string path = tmp.file("doc.json");
  write_file(tmp.file("plain"), "x");
  // Nothing there, or a path through a file: absent, which is no error.
  for (const std::string& nowhere : {path, tmp.file("plain/doc.json")}) {
    Result<DocVersion> absent = bm_doc_version(nowhere);
    ASSERT_TRUE(absent.ok()) << nowhere << ": " << absent.message();
    EXPECT_EQ(*absent, DocVersion{}) << nowhere;
    EXPECT_EQ(bm_doc_version_text(*absent), "absent");
  }
  // A path that cannot be examined is an error.
  std::filesystem::create_symlink("loop", tmp.file("loop"));
  Result<DocVersion> loop = bm_doc_version(tmp.file("loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().code, ELOOP);

  write_file(path, "[1]");
  DocVersion first = bm_doc_version(path).value();
  EXPECT_TRUE(first.present);
  EXPECT_EQ(first.size, 3);
  EXPECT_NE(first, DocVersion{});
  EXPECT_EQ(bm_doc_version(path).value(), first);
  std::filesystem::create_hard_link(path, tmp.file("other-name"));
  // A new name changes the file's status time, not which file it is.
  DocVersion linked = bm_doc_version(path).value();
  EXPECT_EQ(bm_doc_version(tmp.file("other-name")).value(), linked);
  EXPECT_EQ(linked.id, first.id);

  // Each change, even one that keeps the bytes, the size or the inode.
  struct Change {
    const char* name;
    std::function<void()> make;
  } changes[] = {
      {"replaced by a rename, same bytes",
       [&] {
         write_file(tmp.file("new"), "[1]");
         std::filesystem::rename(tmp.file("new"), path);
       }},
      {"rewritten in place, same size, another time",
       [&] {
         write_file(path, "[2]");
         std::filesystem::last_write_time(
             path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
       }},
      {"grown in place", [&] { write_file(path, "[1, 2]"); }},
  };
  for (const Change& change : changes) {
    DocVersion before = bm_doc_version(path).value();
    change.make();
    DocVersion after = bm_doc_version(path).value();
    EXPECT_NE(after, before) << change.name;
    EXPECT_NE(bm_doc_version_text(after), bm_doc_version_text(before)) << change.name;
  }
}

// Trusted by its version alone only after more than a second without a
// change of either time; nothing there is always settled.
TEST(DocVersion, SettledMoreThanASecondAfterItsLaterTime) {
  DocVersion v;
  v.present = true;
  struct Case {
    int64_t modified, changed, now;
    bool settled;
  } cases[] = {
      {100, 100, 100, false}, {100, 100, 101, false}, {100, 100, 102, true},
      {100, 105, 106, false}, {100, 105, 107, true},  {105, 100, 107, true},
      {105, 100, 106, false},
  };
  for (const Case& c : cases) {
    v.modified.sec = c.modified;
    v.changed.sec = c.changed;
    EXPECT_EQ(bm_doc_version_settled(v, c.now), c.settled)
        << c.modified << " " << c.changed << " at " << c.now;
  }
  EXPECT_TRUE(bm_doc_version_settled(DocVersion{}, 0));
}

TEST(StateLock, SerialisesThreadsOfOneProcess) {
  ScratchHome home;
  (void)bm_write_json_file("counter.json", Json{{"n", 0}});
  constexpr int kThreads = 8, kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        StateLock lock;
        Json doc = bm_read_json_file("counter.json", Json::object())->value;
        doc["n"] = doc["n"].get<int>() + 1;
        (void)bm_write_json_file("counter.json", doc);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bm_read_json_file("counter.json", Json::object())->value["n"], kThreads * kRounds);
}

TEST(StateLock, SerialisesSeparateProcesses) {
  ScratchHome home;
  (void)bm_write_json_file("counter.json", Json{{"n", 0}});
  constexpr int kProcs = 4, kRounds = 50;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        StateLock lock;
        Json doc = bm_read_json_file("counter.json", Json::object())->value;
        doc["n"] = doc["n"].get<int>() + 1;
        (void)bm_write_json_file("counter.json", doc);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  EXPECT_EQ(bm_read_json_file("counter.json", Json::object())->value["n"], kProcs * kRounds);
}

}  // namespace
}  // namespace store_test
