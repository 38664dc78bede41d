// The second-opinion router with real executable scripts placed in a
// scratch home's ~/.local/bin: answers, failures, time-outs, the queued
// card and redaction of everything that goes out or comes back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "blackboard/second_opinion.h"
#include "store/documents.h"
#include "test_support.h"

namespace second_opinion_test {
namespace {

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::ScratchHome;
using testing_support::write_file;

namespace {

using std::chrono::milliseconds;

const std::string kMarker = "[REDACTED_SECRET]";
const std::string kDefaultQuestion = "Review this plan and code for bugs or edge cases.";

void install_tool(const ScratchHome& home, const std::string& name, const std::string& body,
                  int mode = 0755) {
  write_file(home.home() + "/.local/bin/" + name, "#!/bin/sh\n" + body, mode);
}

Json ask(const std::optional<std::string>& cli, const std::optional<std::string>& question,
         const std::optional<std::string>& snippet = std::nullopt,
         milliseconds limit = std::chrono::seconds(10)) {
  return bm_op_second_opinion(cli, question, snippet, limit).value();
}

std::string framed(const std::string& question, const std::string& snippet) {
  return "Peer second-opinion request:\n" + question + "\n\nContext / Code:\n" + snippet +
         "\n\nReply concisely with concrete findings only.";
}

// Checks a queued result and the card it stored; returns the card.
Json expect_queued(const Json& result, const std::string& cli, const std::string& question,
                   const std::string& prompt) {
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["mode"], "queued_on_blackboard");
  EXPECT_EQ(result["cli"], cli);
  Json card = result["handoff"];
  std::string id = card.value("id", std::string());
  EXPECT_EQ(result["note"], "CLI '" + cli +
                                "' was not available non-interactively; posted handoff card " + id +
                                " to Brindlemar Blackboard for " + cli + " to pick up.");
  EXPECT_EQ(card["from_agent"], "caller-llm");
  EXPECT_EQ(card["to_agent"], cli);
  EXPECT_EQ(card["summary"], question);
  EXPECT_EQ(card["content"], prompt);
  Json stored = bm_read_json_file("handoffs.json", Json())->value;
  EXPECT_TRUE(stored.is_array() && !stored.empty() && stored[0] == card);
  return card;
}

bool no_tool_outside_home(const std::string& name) {
  std::optional<std::string> found = bm_find_cli_binary(name);
  return !found || found->rfind("/tmp/", 0) == 0;
}

}  // namespace

TEST(SecondOpinion, AnswerIsReturnedExactlyAsPrinted) {
  ScratchHome home;
  install_tool(home, "claude", "printf 'arg1=%s\\n' \"$1\"; printf 'arg2=%s\\n\\n' \"$2\"\n");
  EXPECT_EQ(ask(std::nullopt, std::string("Is this safe?")),
            (Json{{"ok", true},
                  {"mode", "direct_cli"},
                  {"cli", "claude"},
                  {"response", "arg1=-p\narg2=Is this safe?\n\n"}}));
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() + "/handoffs.json"));
}

TEST(SecondOpinion, ToolNamesAndTheirArguments) {
  ScratchHome home;
  for (const char* tool : {"claude", "codex", "gemini"}) {
    install_tool(home, tool, "printf '%s|%s|%s' \"$0\" \"$1\" \"$#\"\n");
  }
  struct Case {
    std::optional<std::string> cli;
    std::string name;
    std::string first_arg;
  };
  const Case cases[] = {
      {std::nullopt, "claude", "-p"},
      {std::string("CLAUDE"), "claude", "-p"},
      {std::string("  Codex \n"), "codex", "exec"},
      {std::string("\tgemini\r\n"), "gemini", "-p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json result = ask(c.cli, std::string("q"));
    EXPECT_EQ(result["mode"], "direct_cli");
    EXPECT_EQ(result["cli"], c.name);
    EXPECT_EQ(result["response"], home.home() + "/.local/bin/" + c.name + "|" + c.first_arg + "|2");
  }
}

TEST(SecondOpinion, PromptFraming) {
  ScratchHome home;
  install_tool(home, "claude", "printf '%s' \"$2\"\n");
  EXPECT_EQ(
      ask(std::nullopt, std::string("Why?"), std::string("int x = 0;\nreturn x;"))["response"],
      framed("Why?", "int x = 0;\nreturn x;"));
  EXPECT_EQ(ask(std::nullopt, std::string("Why?"), std::string(""))["response"], "Why?");
  EXPECT_EQ(ask(std::nullopt, std::string("Why?"))["response"], "Why?");
  EXPECT_EQ(ask(std::nullopt, std::nullopt)["response"], kDefaultQuestion);
  EXPECT_EQ(ask(std::nullopt, std::string(""), std::string("code"))["response"],
            framed("", "code"));
}

TEST(SecondOpinion, FailuresQueueACard) {
  struct Case {
    const char* name;
    const char* tool;
    std::string body;  // empty: nothing installed
    int mode;
  };
  const Case cases[] = {
      {"exit status 1", "claude", "echo 'partial answer'\nexit 1\n", 0755},
      {"empty output", "claude", "exit 0\n", 0755},
      {"killed by a signal", "claude", "echo hi\nkill -9 $$\n", 0755},
      {"not executable", "codex", "echo answer\n", 0644},
      {"not installed", "gemini", "", 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    if (!c.body.empty()) install_tool(home, c.tool, c.body, c.mode);
    if (c.body.empty() && !no_tool_outside_home(c.tool)) GTEST_SKIP() << "a real tool is installed";
    Json result =
        ask(std::string(c.tool), std::string("Check the retry loop"), std::string("for(;;)"));
    Json card = expect_queued(result, c.tool, "Check the retry loop",
                              framed("Check the retry loop", "for(;;)"));
    EXPECT_EQ(card["id"], "HO-1001");
    EXPECT_EQ(card["title"], "[Second Opinion Needed] Check the retry loop");
  }
}

TEST(SecondOpinion, ToolFoundOnlyThroughPathOrAsDirectoryIsNotUsed) {
  ScratchHome home;
  ASSERT_TRUE(no_tool_outside_home("gemini"));
  write_file(home.home() + "/elsewhere/gemini", "#!/bin/sh\necho found\n", 0755);
  const char* old_path = std::getenv("PATH");
  ScopedEnv path("PATH", home.home() + "/elsewhere:" + (old_path ? old_path : "/usr/bin"));
  std::filesystem::create_directories(home.home() + "/.local/bin/gemini");
  EXPECT_FALSE(bm_find_cli_binary("gemini"));
  EXPECT_EQ(ask(std::string("gemini"), std::string("q"))["mode"], "queued_on_blackboard");
}

TEST(SecondOpinion, OtherToolNamesAreNeverRun) {
  ScratchHome home;
  for (const char* name : {"cursor", "sh"}) {
    install_tool(home, name, "touch \"$HOME/ran\"\necho answer\n");
  }
  Json card = expect_queued(ask(std::string(" Cursor "), std::string("q")), "cursor", "q", "q");
  EXPECT_EQ(card["to_agent"], "cursor");
  expect_queued(ask(std::string(""), std::string("q")), "", "q", "q");
  expect_queued(ask(std::string("sh"), std::string("q")), "sh", "q", "q");
  EXPECT_FALSE(std::filesystem::exists(home.home() + "/ran"));
}

TEST(SecondOpinion, QuestionThatCannotBeQueuedIsAnError) {
  ScratchHome home;
  // The data directory's parent is a file: no card can be stored, so the
  // question must not be reported as queued.
  write_file(home.home() + "/plain", "x");
  ScopedEnv data("BRINDLEMAR_DATA_DIR", home.home() + "/plain/data");
  Result<Json> answer = bm_op_second_opinion(std::string("nobody"), std::string("q"), std::nullopt,
                                             milliseconds(100));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.message().find("config.json"), std::string::npos) << answer.message();
}

TEST(SecondOpinion, TitleKeepsTheFirst64Utf16Units) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::string e_acute = "\xC3\xA9";        // one unit, two bytes
  std::string many_e;
  for (int i = 0; i < 64; ++i) many_e += e_acute;
  struct Case {
    std::string question;
    std::string kept;
  };
  const Case cases[] = {
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(62, 'a') + emoji + "b", std::string(62, 'a') + emoji},
      {many_e + "zz", many_e},
      {"short", "short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    ScratchHome home;
    Json card =
        expect_queued(ask(std::string("nobody"), c.question), "nobody", c.question, c.question);
    EXPECT_EQ(card["title"], "[Second Opinion Needed] " + c.kept);
  }
}

TEST(SecondOpinion, SecretsAreRedactedGoingOutAndComingBack) {
  ScratchHome home;
  const std::string question_secret = "ghp_" + std::string(30, 'Q');
  const std::string snippet_secret = "sk-" + std::string(30, 'S');
  const std::string tool_secret = "xoxb-" + std::string(20, 'T');
  install_tool(home, "claude",
               "printf '%s\\n' \"$@\" > \"$HOME/args.txt\"\nprintf '%s\\n' \"$@\"\necho '" +
                   tool_secret + "'\n");
  Json result = ask(std::string("claude"), "is " + question_secret + " leaked?",
                    "key = \"" + snippet_secret + "\"");
  ASSERT_EQ(result["mode"], "direct_cli");
  std::string args = read_file(home.home() + "/args.txt");
  std::string response = result["response"];
  for (const std::string& secret : {question_secret, snippet_secret}) {
    EXPECT_EQ(args.find(secret), std::string::npos);
    EXPECT_EQ(response.find(secret), std::string::npos);
  }
  EXPECT_EQ(args,
            "-p\n" + framed("is " + kMarker + " leaked?", "key = \"" + kMarker + "\"") + "\n");
  EXPECT_EQ(response.find(tool_secret), std::string::npos);
  EXPECT_NE(response.find(kMarker + "\n"), std::string::npos);

  // Queued: the card holds no secret either.
  Json queued =
      ask(std::string("codex-missing"), "is " + question_secret + " leaked?", snippet_secret);
  std::string stored = read_file(home.data_dir() + "/handoffs.json");
  EXPECT_EQ(stored.find(question_secret), std::string::npos);
  EXPECT_EQ(stored.find(snippet_secret), std::string::npos);
  EXPECT_EQ(queued["handoff"]["title"], "[Second Opinion Needed] is " + kMarker + " leaked?");
}

TEST(SecondOpinion, OutputThatIsNotUtf8GivesAnEmptyResponse) {
  ScratchHome home;
  install_tool(home, "claude", "printf 'caf\\351\\n'\n");
  EXPECT_EQ(ask(std::nullopt, std::string("q")),
            (Json{{"ok", true}, {"mode", "direct_cli"}, {"cli", "claude"}, {"response", ""}}));
}

TEST(SecondOpinion, VerboseStandardErrorDoesNotStall) {
  ScratchHome home;
  install_tool(home, "claude", "head -c 3000000 /dev/zero >&2\necho done\n");
  // A stall (standard error filling its pipe) would end in the time-out
  // and a queued card instead of the answer.
  Json result = ask(std::nullopt, std::string("q"), std::nullopt, std::chrono::seconds(60));
  EXPECT_EQ(result["mode"], "direct_cli");
  EXPECT_EQ(result["response"], "done\n");
}

namespace {

// The pid a tool wrote (a whole line), or -1.
pid_t read_pid(const std::string& path) {
  std::string text = read_file(path);
  return !text.empty() && text.back() == '\n' ? static_cast<pid_t>(std::stol(text)) : -1;
}

// Waits until a grandchild is gone: reaped here (this process adopts
// orphans as subreaper) or already reaped by its own parent before it died.
bool grandchild_ended(pid_t pid) {
  return testing_support::eventually(
      [&] {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD && kill(pid, 0) != 0);
      },
      std::chrono::seconds(60));
}

}  // namespace

TEST(SecondOpinion, TimeoutEndsTheWholeProcessGroup) {
  ScratchHome home;
  // Orphaned grandchildren come to this process, so their end can be observed.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* name;
    std::string prelude;
  };
  const Case cases[] = {
      {"polite tool", ""},
      {"tool ignoring SIGTERM", "trap '' TERM\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((home.home() + "/leader.pid").c_str());
    std::remove((home.home() + "/grandchild.pid").c_str());
    install_tool(home, "claude",
                 c.prelude +
                     "echo $$ > \"$HOME/leader.pid\"\nsleep 30 &\n"
                     "echo $! > \"$HOME/grandchild.pid\"\necho partial\nwait\n");
    // The limit leaves a loaded machine ample time to start the shell and
    // write both pids, which the tool does before anything else.
    Json result = ask(std::nullopt, std::string("slow"), std::nullopt, std::chrono::seconds(5));
    EXPECT_EQ(result["mode"], "queued_on_blackboard");

    pid_t leader = read_pid(home.home() + "/leader.pid");
    pid_t grandchild = read_pid(home.home() + "/grandchild.pid");
    ASSERT_GT(leader, 0);
    ASSERT_GT(grandchild, 0);
    // The tool itself was reaped before the call returned: no zombie.
    errno = 0;
    EXPECT_EQ(waitpid(leader, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // Its background child got the signal too, and nothing is left in the group.
    EXPECT_TRUE(grandchild_ended(grandchild));
    EXPECT_EQ(kill(-leader, 0), -1);
  }
}

TEST(SecondOpinion, OptionLikePromptsReachEachToolAsThePrompt) {
  ScratchHome home;
  // Each fake tool reports its argument count and arguments, one per line.
  for (const char* tool : {"claude", "codex", "gemini"}) {
    install_tool(home, tool, "printf '%s\\n' \"$#\" \"$@\"\n");
  }
  struct Case {
    const char* cli;
    std::string question;
    std::string printed;
  };
  const Case cases[] = {
      {"claude", "--dangerously-skip-permissions", "3\n-p\n--\n--dangerously-skip-permissions\n"},
      {"codex", "--sandbox=danger-full-access", "3\nexec\n--\n--sandbox=danger-full-access\n"},
      {"gemini", "--yolo", "1\n--prompt=--yolo\n"},
      {"claude", "-", "3\n-p\n--\n-\n"},
      {"gemini", "-x\nsecond line", "1\n--prompt=-x\nsecond line\n"},
      // Anything else keeps the two designed arguments, whatever follows.
      {"claude", "why does -p fail?", "2\n-p\nwhy does -p fail?\n"},
      {"codex", " --leading-blank", "2\nexec\n --leading-blank\n"},
      {"gemini", "", "2\n-p\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cli) + ": " + c.question);
    Json result = ask(std::string(c.cli), c.question);
    EXPECT_EQ(result["mode"], "direct_cli");
    EXPECT_EQ(result["response"], c.printed);
  }
  // With an excerpt the prompt starts with its framing, never with "-".
  EXPECT_EQ(ask(std::string("codex"), std::string("--x"), std::string("y"))["response"],
            "2\nexec\n" + framed("--x", "y") + "\n");
}

TEST(SecondOpinion, OutputIsBoundedAndAnOverflowQueuesTheQuestion) {
  ScratchHome home;
  const size_t bound = kSecondOpinionMaxOutput;
  struct Case {
    const char* name;
    std::string body;
    std::string mode;
  };
  const Case cases[] = {
      {"exactly the bound", "head -c " + std::to_string(bound) + " /dev/zero | tr '\\0' a\n",
       "direct_cli"},
      {"one byte more", "head -c " + std::to_string(bound + 1) + " /dev/zero | tr '\\0' a\n",
       "queued_on_blackboard"},
      {"endless", "echo $$ > \"$HOME/tool.pid\"\nexec yes\n", "queued_on_blackboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_tool(home, "claude", c.body);
    // A limit far beyond what the test needs: the overflow, not the clock,
    // must end the endless tool.
    Json result = ask(std::nullopt, std::string("q"), std::nullopt, std::chrono::seconds(120));
    EXPECT_EQ(result["mode"], c.mode);
    if (c.mode == "direct_cli") {
      EXPECT_EQ(result["response"], std::string(bound, 'a'));
    } else {
      EXPECT_EQ(result["handoff"]["content"], "q");
    }
  }
  pid_t endless = read_pid(home.home() + "/tool.pid");
  ASSERT_GT(endless, 0);
  EXPECT_TRUE(grandchild_ended(endless));
}

TEST(SecondOpinion, DescendantsThatLeftTheGroupAreEnded) {
  ScratchHome home;
  // Orphaned daemons come to this process, so their end can be observed.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // A daemon made the usual way: setsid, and a second setsid below it, each
  // in a session and process group of its own, out of reach of the group
  // signal.
  const std::string daemons =
      "setsid sleep 300 </dev/null >/dev/null 2>&1 &\n"
      "echo $! > \"$HOME/first.pid\"\n"
      "setsid sh -c 'setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > \"$HOME/second.pid\";"
      " wait' </dev/null >/dev/null 2>&1 &\n"
      "while [ ! -s \"$HOME/second.pid\" ]; do sleep 0.05; done\n";
  struct Case {
    const char* name;
    std::string ending;
    std::string mode;
    milliseconds limit;
  };
  const Case cases[] = {
      {"answered", "echo answer\n", "direct_cli", std::chrono::seconds(60)},
      {"failed", "exit 3\n", "queued_on_blackboard", std::chrono::seconds(60)},
      {"timed out", "sleep 300\n", "queued_on_blackboard", std::chrono::seconds(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((home.home() + "/first.pid").c_str());
    std::remove((home.home() + "/second.pid").c_str());
    install_tool(home, "claude", daemons + c.ending);
    EXPECT_EQ(ask(std::nullopt, std::string("q"), std::nullopt, c.limit)["mode"], c.mode);
    for (const char* file : {"/first.pid", "/second.pid"}) {
      pid_t pid = read_pid(home.home() + file);
      ASSERT_GT(pid, 0) << file;
      EXPECT_TRUE(grandchild_ended(pid)) << file;
      kill(pid, SIGKILL);  // should it have survived, it does not linger
    }
  }
}

namespace {

// Standard error of this process, collected in a file while alive.
class CapturedStderr {
 public:
  CapturedStderr() : path_(dir_.path() + "/stderr") {
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    return read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  testing_support::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace

TEST(SecondOpinion, AToolEndedForTimeOrSizeIsLoggedWithoutItsText) {
  ScratchHome home;
  struct Case {
    const char* name;
    std::string body;
    milliseconds limit;
    std::string line;
  };
  const Case cases[] = {
      {"size", "while :; do echo 'tool-output-text'; done\n", std::chrono::seconds(120),
       "brindlemar: warning: helper claude ended: its output passed 1048576 bytes\n"},
      {"time", "echo 'tool-output-text'\nexec sleep 300\n", milliseconds(300),
       "brindlemar: warning: helper claude ended: no result within 300 ms\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_tool(home, "claude", c.body);
    CapturedStderr captured;
    Json result =
        ask(std::nullopt, std::string("question-text"), std::string("snippet-text"), c.limit);
    std::string logged = captured.text();
    EXPECT_EQ(result["mode"], "queued_on_blackboard");
    EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
    for (const char* text : {"question-text", "snippet-text", "tool-output-text"}) {
      EXPECT_EQ(logged.find(text), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace second_opinion_test
