// The team key of a file: remote URLs in every spelling, git configs as
// git reads them, and real work trees made by git (clones, linked work
// trees, submodules) in a scratch folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "blackboard/repo_key.h"
#include "test_support.h"

namespace repo_key_test {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(RepoKey, RemoteUrlSpellings) {
  struct Case {
    const char* url;
    const char* repo;  // nullptr: no team repository
  };
  const Case cases[] = {
      {"git@host:org/app.git", "host/org/app"},
      {"ssh://git@host/org/app", "host/org/app"},
      {"ssh://git@host:22/org/app", "host/org/app"},
      {"https://host/org/app.git", "host/org/app"},
      {"https://user:token@host/org/app/", "host/org/app"},
      {"https://HOST.Example.COM/org/app", "host.example.com/org/app"},
      {"  git@host:org/app.git\t", "host/org/app"},
      {"git://host/org/app.git/", "host/org/app"},
      {"git+ssh://git@host/org/app", "host/org/app"},
      {"https://host:8443//org//app.git", "host/org/app"},
      {"host:org/app", "host/org/app"},
      {"ssh://[::1]:2222/org/app", "[::1]/org/app"},
      {"git@[::1]:org/app.git", "[::1]/org/app"},
      {"https://host/org/my%20app", "host/org/my app"},
      {"https://host/org/App", "host/org/App"},  // the path keeps its case
      {"git@host:~me/app.git", "host/~me/app"},
      {"https://host/org/app.github.io", "host/org/app.github.io"},
      // Local remotes name a folder of the machine they are read on.
      {"/srv/git/app.git", nullptr},
      {"file:///srv/git/app.git", nullptr},
      {"FILE:///srv/git/app.git", nullptr},
      {"../app.git", nullptr},
      {"./a:b", nullptr},
      {"app", nullptr},
      // No host, no path, or a control character.
      {"", nullptr},
      {"https:///org/app", nullptr},
      {"https://host/", nullptr},
      {"git@host:.git", nullptr},
      {"git@host:", nullptr},
      {"https://host/org/\x01"
       "app",
       nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> repo = bm_normalize_remote_url(c.url);
    if (c.repo == nullptr) {
      EXPECT_FALSE(repo) << c.url << " gave " << repo.value_or("");
    } else {
      EXPECT_EQ(repo.value_or("(none)"), c.repo) << c.url;
    }
  }
  // Bytes that are not UTF-8 become U+FFFD: the key is always valid text.
  EXPECT_EQ(bm_normalize_remote_url("git@host:org/\xff"
                                    "app")
                .value_or(""),
            "host/org/\xEF\xBF\xBD"
            "app");
}

TEST(RepoKey, OriginUrlFromConfigText) {
  struct Case {
    const char* name;
    const char* config;
    const char* url;  // nullptr: none
  };
  const Case cases[] = {
      {"as git writes it",
       "[core]\n\trepositoryformatversion = 0\n[remote \"origin\"]\n\turl = git@h:o/a.git\n"
       "\tfetch = +refs/heads/*:refs/remotes/origin/*\n",
       "git@h:o/a.git"},
      {"section and key names in any case", "[Remote \"origin\"]\nURL=https://h/o/a\n",
       "https://h/o/a"},
      {"the subsection is case-sensitive", "[remote \"Origin\"]\nurl = x:y\n", nullptr},
      {"another remote only", "[remote \"upstream\"]\nurl = h:o/a\n", nullptr},
      {"the first url wins", "[remote \"origin\"]\nurl = h:o/first\nurl = h:o/second\n",
       "h:o/first"},
      {"after another section", "[remote \"up\"]\nurl = h:o/up\n[remote \"origin\"]\nurl = h:o/a\n",
       "h:o/a"},
      {"quotes, escapes and comments",
       "# c\n; c\n[remote \"origin\"] ; c\n  url = \"h:o/a b\" # trailing\n", "h:o/a b"},
      {"escaped quote in a subsection", "[remote \"or\\igin\"]\nurl = h:o/a\n", "h:o/a"},
      {"a continued line", "[remote \"origin\"]\nurl = h:o/\\\napp\n", "h:o/app"},
      {"inner white space as single spaces", "[remote \"origin\"]\nurl = h:o/a\t \tb  \n",
       "h:o/a   b"},
      {"the old section form", "[remote.ORIGIN]\nurl = h:o/a\n", "h:o/a"},
      {"CRLF line ends", "[remote \"origin\"]\r\n\turl = h:o/a\r\n", "h:o/a"},
      {"a boolean key before", "[remote \"origin\"]\nmirror\nurl = h:o/a\n", "h:o/a"},
      {"includes are not followed", "[include]\npath = other\n", nullptr},
      {"an unknown escape makes the file unreadable", "[remote \"origin\"]\nurl = h:\\q\n",
       nullptr},
      {"an unterminated quote", "[remote \"origin\"]\nurl = \"h:o/a\n", nullptr},
      {"a broken header", "[remote \"origin\"\nurl = h:o/a\n", nullptr},
      {"an empty file", "", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> url = bm_git_config_origin_url(c.config);
    if (c.url == nullptr) {
      EXPECT_FALSE(url) << c.name << " gave " << url.value_or("");
    } else {
      EXPECT_EQ(url.value_or("(none)"), c.url) << c.name;
    }
  }
}

// git with an identity and configuration of its own, in folder dir.
int git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/git", "-C", dir, "-c", "user.name=T", "-c",
                             "user.email=t@example.invalid", "-c", "commit.gpgsign=false", "-c",
                             "protocol.file.allow=always", "-c", "init.defaultBranch=main"});
  int status = -1;
  testing_support::capture(args, {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"}, &status);
  return status;
}

std::string key_text(const std::string& path) {
  std::optional<TeamKey> key = bm_team_key(path);
  return key ? key->repo + " | " + key->path : "(none)";
}

TEST(RepoKey, RealWorkTrees) {
  if (access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "git is not installed";
  TempDir scratch;
  const std::string root = scratch.path();
  // One repository, cloned twice under different paths with two spellings
  // of its remote; a linked work tree; a submodule with a remote of its own.
  const std::string lib = root + "/lib-src";
  std::filesystem::create_directories(lib);
  ASSERT_EQ(git(lib, {"init", "-q"}), 0);
  write_file(lib + "/lib.h", "x");
  ASSERT_EQ(git(lib, {"add", "lib.h"}), 0);
  ASSERT_EQ(git(lib, {"commit", "-qm", "lib"}), 0);

  const std::string a = root + "/home/me/work/app";
  const std::string b = root + "/Users/dev/code/app-clone";
  for (const std::string& clone : {a, b}) {
    std::filesystem::create_directories(clone + "/src");
    ASSERT_EQ(git(clone, {"init", "-q"}), 0);
    write_file(clone + "/src/a.c", "x");
    ASSERT_EQ(git(clone, {"add", "src/a.c"}), 0);
    ASSERT_EQ(git(clone, {"commit", "-qm", "first"}), 0);
  }
  ASSERT_EQ(git(a, {"remote", "add", "origin", "git@Git.Example.com:org/app.git"}), 0);
  ASSERT_EQ(git(b, {"remote", "add", "origin", "https://me:tok@git.example.com/org/app/"}), 0);
  ASSERT_EQ(git(a, {"worktree", "add", "-q", root + "/linked", "-b", "feature"}), 0);
  ASSERT_EQ(git(a, {"submodule", "add", "-q", lib, "vendor/lib"}), 0);
  ASSERT_EQ(git(a + "/vendor/lib",
                {"remote", "set-url", "origin", "ssh://git@git.example.com:22/org/lib.git"}),
            0);
  // A checkout whose remote is a folder of this machine, one without a
  // remote, and a folder outside any work tree.
  const std::string local = root + "/local";
  ASSERT_EQ(git(root, {"clone", "-q", lib, local}), 0);
  const std::string bare = root + "/no-remote";
  std::filesystem::create_directories(bare);
  ASSERT_EQ(git(bare, {"init", "-q"}), 0);
  std::filesystem::create_directories(root + "/plain");
  // A folder link into the first clone, from outside it and from inside.
  std::filesystem::create_directory_symlink(a + "/src", root + "/plain/into-src");
  std::filesystem::create_directory_symlink(root + "/plain", a + "/out-link");

  struct Case {
    std::string path;
    const char* key;
  };
  const Case cases[] = {
      {a + "/src/a.c", "git.example.com/org/app | src/a.c"},
      {b + "/src/a.c", "git.example.com/org/app | src/a.c"},
      {a + "/README", "git.example.com/org/app | README"},
      // A file not written yet, in folders that do not exist yet.
      {a + "/new/deeper/file.txt", "git.example.com/org/app | new/deeper/file.txt"},
      {root + "/linked/src/a.c", "git.example.com/org/app | src/a.c"},
      {a + "/vendor/lib/lib.h", "git.example.com/org/lib | lib.h"},
      {a + "/.git/config", "(none)"},
      {a + "/.git", "(none)"},
      {local + "/lib.h", "(none)"},
      {bare + "/x.c", "(none)"},
      {root + "/plain/x.c", "(none)"},
      // A link from outside: no team file by the name it is edited through.
      {root + "/plain/into-src/a.c", "(none)"},
      // A link inside the tree: keyed where the link sits.
      {a + "/out-link/x.c", "git.example.com/org/app | out-link/x.c"},
      {"relative/src/a.c", "(none)"},
      {"/", "(none)"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_text(c.path), c.key) << c.path;

  // Names of any script and bytes that are not UTF-8.
  EXPECT_EQ(key_text(b + "/src/\xC3\xA9t\xC3\xA9 \xE6\x96\x87.c"),
            "git.example.com/org/app | src/\xC3\xA9t\xC3\xA9 \xE6\x96\x87.c");
  EXPECT_EQ(key_text(b + "/src/odd\xff.c"), "git.example.com/org/app | src/odd\xEF\xBF\xBD.c");

  // A ".git" file that points nowhere readable, and a huge config: no key.
  const std::string broken = root + "/broken";
  std::filesystem::create_directories(broken);
  write_file(broken + "/.git", "gitdir: /nonexistent/place\n");
  EXPECT_EQ(key_text(broken + "/x.c"), "(none)");
  write_file(bare + "/.git/config",
             "[remote \"origin\"]\nurl = h:o/a\n" + std::string(kGitConfigMaxBytes, '#') + "\n");
  EXPECT_EQ(key_text(bare + "/x.c"), "(none)");
}

}  // namespace
}  // namespace repo_key_test
