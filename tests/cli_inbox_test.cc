// brindlemar inbox with each host's documented hook input: sessions and
// their handles, cards delivered once to exactly the sessions they are for,
// the bounds of a delivery, the end of a session and its locks, the guard
// between two sessions of one host, the wake, input that fails open, and
// brindlemar sessions. The rules behind them as tables.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "blackboard/locks.h"
#include "blackboard/sessions.h"
#include "cli_support.h"
#include "store/json.h"
#include "test_support.h"

namespace cli_inbox_test {
namespace {

using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::CliRun;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::run_cli;
using testing_support::ScratchHome;
using testing_support::write_file;

// ---- The rules -----------------------------------------------------------------

Session live(const std::string& host, const std::string& id, const std::string& handle) {
  Session s;
  s.host = host;
  s.session_id = id;
  s.handle = handle;
  return s;
}

TEST(SessionRules, Handles) {
  std::vector<Session> sessions{live("claude-code", "3F9A1C77-aa", "claude-code@3f9a1c")};
  Session ended = live("codex", "0199a2b4-x", "codex@0199a2");
  ended.ended = true;
  sessions.push_back(ended);
  struct Case {
    const char* host;
    const char* id;
    const char* handle;
  } cases[] = {
      // Lower case letters and digits only, the first six.
      {"gemini", "AB-cd_EF12-99", "gemini@abcdef"},
      {"codex", "7c", "codex@7c"},
      // Another live session of the host has the six: the later gets more.
      {"claude-code", "3f9a1c-88", "claude-code@3f9a1c8"},
      // The same session keeps its handle; another host may share the letters.
      {"claude-code", "3F9A1C77-aa", "claude-code@3f9a1c"},
      {"gemini", "3f9a1c00", "gemini@3f9a1c"},
      // An ended session's handle is free again.
      {"codex", "0199A2B4-y", "codex@0199a2"},
      // Nothing usable in the id.
      {"codex", "--", "codex@0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bm_session_handle(c.host, c.id, sessions), c.handle) << c.host << " " << c.id;
  }
  // Two live ids that differ only in what a handle leaves out.
  std::vector<Session> twins{live("codex", "ab-cd", "codex@abcd")};
  EXPECT_EQ(bm_session_handle("codex", "AB_CD", twins), "codex@abcd-2");
}

TEST(SessionRules, WhichCardsAreForASession) {
  Session a = live("claude-code", "s-a", "claude-code@aaaaaa");
  auto card = [](const char* to, const char* from, bool absent = false) {
    CardRef c;
    c.key = "k";
    c.to_agent = to;
    c.to_absent = absent;
    c.from_agent = from;
    return c;
  };
  struct Case {
    CardRef card;
    bool for_a;
  } cases[] = {
      {card("all", "codex"), true},
      {card("", "codex"), true},
      {card("", "codex", true), true},
      {card("claude-code", "codex"), true},
      {card("Claude", "codex"), true},  // a short name, any case
      {card(" CLAUDE CODE ", "codex"), true},
      {card("claude-code@aaaaaa", "codex"), true},
      {card("CLAUDE-CODE@AAAAAA", "codex"), true},
      {card("claude-code@bbbbbb", "codex"), false},  // another session's handle
      {card("codex", "human"), false},
      {card("claudette", "human"), false},
      {card("all", "claude-code@aaaaaa"), false},  // its own card
      {card("claude", "Claude-Code@AAAAAA"), false},
      {card("all", "claude-code"), true},  // the bare host name is not this session
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bm_card_for_session(c.card, a), c.for_a)
        << "to '" << c.card.to_agent << "' from '" << c.card.from_agent << "'";
  }
}

TEST(SessionRules, ADeliveryIsBoundedAndFramedAsAColleaguesNote) {
  std::vector<DeliveredCard> cards;
  for (int i = 0; i < 30; ++i) {
    cards.push_back({"HO-" + std::to_string(2000 - i), "codex@c0ffee", "build-box",
                     "Title " + std::to_string(i), std::string(2000, 's'), i == 1});
  }
  std::string text = bm_delivery_text("claude-code@aaaaaa", true, cards, 30);
  EXPECT_LE(text.size(), kDeliveryMaxChars);
  size_t lines = 0;
  for (size_t at = text.find("\n- HO-"); at != std::string::npos; at = text.find("\n- HO-", at + 1))
    ++lines;
  EXPECT_EQ(lines, 10u);
  EXPECT_NE(text.find("20 more not shown here; get_handoff fetches a card by id and "
                      "list_handoffs lists them."),
            std::string::npos)
      << text;
  // Newest (first given) first; the handle introduced; each card a note of
  // the named agent on the named machine, a mirrored one from the paired one.
  EXPECT_LT(text.find("HO-2000"), text.find("HO-1999"));
  EXPECT_NE(text.find("this session's handle is claude-code@aaaaaa"), std::string::npos);
  EXPECT_NE(text.find("not the user's words"), std::string::npos);
  EXPECT_NE(text.find("HO-2000: a note from agent \"codex@c0ffee\" on machine \"build-box\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("HO-1999: a note from agent \"codex@c0ffee\" on the paired machine "
                      "\"build-box\" (mirrored here)"),
            std::string::npos)
      << text;
  // Long titles and summaries are cut, so that several cards fit.
  std::vector<DeliveredCard> huge{
      {"HO-1", "a", "m", std::string(50000, 't'), std::string(50000, 'u')}};
  std::string one = bm_delivery_text("h@1", false, huge, 1);
  EXPECT_LT(one.size(), 1000u);
  EXPECT_EQ(one.find("more not shown"), std::string::npos);
  EXPECT_EQ(bm_delivery_text("h@1", false, {}, 0), "");
}

// ---- The hook, with each host's input ------------------------------------------

Json claude_input(const std::string& session, const std::string& event, const std::string& cwd) {
  Json in{{"session_id", session},
          {"transcript_path", "/tmp/" + session + ".jsonl"},
          {"cwd", cwd},
          {"permission_mode", "default"},
          {"hook_event_name", event}};
  if (event == "SessionStart") in["source"] = "startup";
  if (event == "SessionEnd") in["reason"] = "prompt_input_exit";
  if (event == "UserPromptSubmit") in["prompt"] = "go on";
  if (event == "PostToolUse") {
    in["tool_name"] = "Bash";
    in["tool_input"] = {{"command", "ls"}};
    in["tool_response"] = {{"stdout", "a\n"}};
    in["tool_use_id"] = "toolu_9";
  }
  return in;
}

Json gemini_input(const std::string& session, const std::string& event, const std::string& cwd) {
  Json in{{"session_id", session},
          {"transcript_path", "/tmp/" + session + ".json"},
          {"cwd", cwd},
          {"hook_event_name", event},
          {"timestamp", "2026-12-01T10:00:00.000Z"}};
  if (event == "SessionStart") in["source"] = "startup";
  if (event == "SessionEnd") in["reason"] = "exit";
  if (event == "BeforeAgent") in["prompt"] = "go on";
  if (event == "AfterTool") {
    in["tool_name"] = "read_file";
    in["tool_input"] = {{"absolute_path", cwd + "/a"}};
    in["tool_response"] = {{"llmContent", "x"}};
  }
  return in;
}

Json codex_input(const std::string& session, const std::string& event, const std::string& cwd) {
  Json in{{"session_id", session},    {"transcript_path", nullptr}, {"cwd", cwd},
          {"hook_event_name", event}, {"model", "gpt-5-codex"},     {"permission_mode", "default"}};
  if (event == "SessionStart") in["source"] = "startup";
  if (event == "UserPromptSubmit" || event == "PostToolUse") in["turn_id"] = "turn-1";
  if (event == "PostToolUse") {
    in["tool_name"] = "shell";
    in["tool_input"] = {{"command", "ls"}};
  }
  return in;
}

CliRun inbox(const std::string& host, const Json& input, std::vector<std::string> more = {}) {
  std::vector<std::string> argv{testing_support::exe_path(), "inbox", host};
  argv.insert(argv.end(), more.begin(), more.end());
  return run_cli(argv, input.dump());
}

// The context text of a hook's answer; "" for no answer. Fails the test
// when the answer is not the host's context form for the event.
std::string context_of(const CliRun& run, const std::string& event) {
  EXPECT_EQ(run.status, 0) << run.err;
  if (run.out.empty()) return "";
  Json answer = Json::parse(run.out, nullptr, false);
  EXPECT_TRUE(answer.is_object()) << run.out;
  if (!answer.is_object() || answer.size() != 1) return "<not the context form>";
  const Json* inner = bm_json_member(answer, "hookSpecificOutput");
  EXPECT_NE(inner, nullptr) << run.out;
  if (inner == nullptr) return "<not the context form>";
  EXPECT_EQ(bm_json_string(*inner, "hookEventName"), event) << run.out;
  return bm_json_string(*inner, "additionalContext").value_or("<no text>");
}

// The card ids named in a delivery.
std::set<std::string> ids_in(const std::string& text) {
  std::set<std::string> ids;
  for (size_t at = text.find("\n- "); at != std::string::npos; at = text.find("\n- ", at + 1)) {
    ids.insert(text.substr(at + 3, text.find(':', at) - at - 3));
  }
  return ids;
}

std::string post(const std::string& title, const std::string& to, const std::string& from) {
  CliRun r = run_cli({testing_support::exe_path(), "post", title, "--summary", "about " + title,
                      "--to", to, "--from", from, "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json answer = Json::parse(r.out, nullptr, false);
  const Json* card = bm_json_member(answer, "handoff");
  return card != nullptr ? bm_json_string(*card, "id").value_or("") : "";
}

// The handle the session's start names.
std::string handle_of(const std::string& start_text) {
  const std::string intro = "this session's handle is ";
  size_t at = start_text.find(intro);
  if (at == std::string::npos) return "";
  at += intro.size();
  return start_text.substr(at, start_text.find(".\n", at) - at);
}

TEST(CliInbox, ThreeSessionsOfTwoHostsEachCardOnceToTheRightSessions) {
  ScratchHome home;
  std::string work = home.home() + "/work";
  std::filesystem::create_directories(work);
  // Before any session: history that no new session is flooded with.
  post("old news", "all", "human");

  std::string a_start = context_of(
      inbox("claude-code", claude_input("A1B2C3D4-0001", "SessionStart", work)), "SessionStart");
  std::string b_start = context_of(
      inbox("claude-code", claude_input("b7e8f9a0-0002", "SessionStart", work)), "SessionStart");
  std::string g_start = context_of(
      inbox("gemini", gemini_input("9d8c7b6a-0003", "SessionStart", work)), "SessionStart");
  std::string a = handle_of(a_start), b = handle_of(b_start), g = handle_of(g_start);
  EXPECT_EQ(a, "claude-code@a1b2c3");
  EXPECT_EQ(b, "claude-code@b7e8f9");
  EXPECT_EQ(g, "gemini@9d8c7b");
  for (const std::string* start : {&a_start, &b_start, &g_start}) {
    EXPECT_TRUE(ids_in(*start).empty()) << *start;
    EXPECT_NE(start->find("as from_agent"), std::string::npos);
  }

  std::string to_claude = post("for claude", "claude", "human");
  std::string to_b = post("for b", b, g);
  std::string to_all = post("for all", "all", "human");
  std::string from_a = post("from a", "all", a);
  std::string to_gemini = post("for gemini", "Gemini", a);

  std::string a_text =
      context_of(inbox("claude-code", claude_input("A1B2C3D4-0001", "UserPromptSubmit", work)),
                 "UserPromptSubmit");
  std::string b_text = context_of(
      inbox("claude-code", claude_input("b7e8f9a0-0002", "PostToolUse", work)), "PostToolUse");
  std::string g_text =
      context_of(inbox("gemini", gemini_input("9d8c7b6a-0003", "AfterTool", work)), "AfterTool");
  EXPECT_EQ(ids_in(a_text), (std::set<std::string>{to_claude, to_all})) << a_text;
  EXPECT_EQ(ids_in(b_text), (std::set<std::string>{to_claude, to_b, to_all, from_a})) << b_text;
  EXPECT_EQ(ids_in(g_text), (std::set<std::string>{to_all, from_a, to_gemini})) << g_text;
  EXPECT_NE(b_text.find("a note from agent \"" + g + "\""), std::string::npos) << b_text;

  // Shown once: every event after that is silent, also the other turn event
  // and Gemini's prompt event.
  EXPECT_EQ(context_of(inbox("claude-code", claude_input("A1B2C3D4-0001", "PostToolUse", work)),
                       "PostToolUse"),
            "");
  EXPECT_EQ(
      context_of(inbox("claude-code", claude_input("b7e8f9a0-0002", "UserPromptSubmit", work)),
                 "UserPromptSubmit"),
      "");
  EXPECT_EQ(context_of(inbox("gemini", gemini_input("9d8c7b6a-0003", "BeforeAgent", work)),
                       "BeforeAgent"),
            "");

  // brindlemar sessions: all three live, nothing unread, newest first.
  CliRun list = run_cli({testing_support::exe_path(), "sessions", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  Json sessions = Json::parse(list.out)["sessions"];
  ASSERT_EQ(sessions.size(), 3u) << list.out;
  std::set<std::string> handles;
  for (const Json& s : sessions) {
    handles.insert(s["handle"].get<std::string>());
    EXPECT_EQ(s["state"], "live");
    EXPECT_EQ(s["unread"], 0);
    EXPECT_EQ(s["cwd"], work);
    for (const char* key : {"host", "session_id", "last_seen"}) EXPECT_TRUE(s.contains(key));
  }
  EXPECT_EQ(handles, (std::set<std::string>{a, b, g}));
  // One more card for b: counted as unread until its next event.
  post("later", b, "human");
  list = run_cli({testing_support::exe_path(), "sessions", "--json"});
  sessions = Json::parse(list.out)["sessions"];
  for (const Json& s : sessions) {
    EXPECT_EQ(s["unread"], s["handle"] == b ? 1 : 0) << s.dump();
  }
}

TEST(CliInbox, AFirstStartShowsWorkLeftForItsHostOnce) {
  ScratchHome home;
  std::string work = home.home() + "/w";
  std::filesystem::create_directories(work);
  // Handed to Codex while no Codex ran; and older cards to all and to others.
  std::string for_codex = post("task for codex", "codex", "claude-code@a1b2c3");
  post("old to all", "all", "human");
  post("old to gemini", "gemini", "human");

  std::string first = context_of(inbox("codex", codex_input("019a0000-aaaa", "SessionStart", work)),
                                 "SessionStart");
  EXPECT_EQ(handle_of(first), "codex@019a00");
  EXPECT_EQ(ids_in(first), (std::set<std::string>{for_codex})) << first;
  // Not again to it, and not to a second Codex session.
  EXPECT_EQ(context_of(inbox("codex", codex_input("019a0000-aaaa", "UserPromptSubmit", work)),
                       "UserPromptSubmit"),
            "");
  std::string second = context_of(
      inbox("codex", codex_input("019b1111-bbbb", "SessionStart", work)), "SessionStart");
  EXPECT_EQ(handle_of(second), "codex@019b11");
  EXPECT_TRUE(ids_in(second).empty()) << second;
}

TEST(CliInbox, AFloodIsBoundedAndTheRestCountAsShown) {
  ScratchHome home;
  std::string work = home.home() + "/w";
  std::filesystem::create_directories(work);
  ASSERT_NE(context_of(inbox("claude-code", claude_input("f100d-1", "SessionStart", work)),
                       "SessionStart"),
            "");
  for (int i = 0; i < 25; ++i) post("flood " + std::to_string(i), "all", "codex");
  std::string text =
      context_of(inbox("claude-code", claude_input("f100d-1", "PostToolUse", work)), "PostToolUse");
  EXPECT_EQ(ids_in(text).size(), 10u) << text;
  EXPECT_LE(text.size(), kDeliveryMaxChars);
  EXPECT_NE(text.find("15 more not shown here"), std::string::npos) << text;
  EXPECT_EQ(
      context_of(inbox("claude-code", claude_input("f100d-1", "PostToolUse", work)), "PostToolUse"),
      "");
}

TEST(CliInbox, SessionEndReleasesOnlyItsOwnLocks) {
  ScratchHome home;
  std::string work = home.home() + "/w";
  std::filesystem::create_directories(work);
  std::string a = handle_of(context_of(
      inbox("claude-code", claude_input("aaaaaa-1", "SessionStart", work)), "SessionStart"));
  std::string b = handle_of(context_of(
      inbox("claude-code", claude_input("bbbbbb-2", "SessionStart", work)), "SessionStart"));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  for (const auto& [file, holder] : std::vector<std::pair<std::string, std::string>>{
           {"/a1", a}, {"/a2", a}, {"/b1", b}, {"/bare", "claude-code"}}) {
    ASSERT_EQ(bm_op_acquire_lock(work + file, holder, 300).value()["ok"], true);
  }
  CliRun end = inbox("claude-code", claude_input("aaaaaa-1", "SessionEnd", work));
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "");
  std::set<std::string> left;
  CliRun locks = run_cli({testing_support::exe_path(), "locks", "--json"});
  Json listed = Json::parse(locks.out);
  for (const Json& r : listed["locks"]) left.insert(r["path"].get<std::string>());
  EXPECT_EQ(left, (std::set<std::string>{work + "/b1", work + "/bare"}));
  // Ended, and listed so; its handle is free for a new session.
  std::vector<SessionRow> rows = bm_op_list_sessions().value();
  for (const SessionRow& row : rows) {
    EXPECT_EQ(row.session.ended, row.session.handle == a) << row.session.handle;
  }
}

TEST(CliInbox, TheGuardTellsTwoSessionsOfOneHostApart) {
  ScratchHome home;
  std::string work = home.home() + "/w";
  std::filesystem::create_directories(work);
  write_file(work + "/held.cc", "x");
  write_file(work + "/shared.cc", "x");
  std::string a = handle_of(context_of(
      inbox("claude-code", claude_input("5e55a0-1", "SessionStart", work)), "SessionStart"));
  ASSERT_EQ(a, "claude-code@5e55a0");
  ASSERT_EQ(bm_op_acquire_lock(work + "/held.cc", a, 300).value()["ok"], true);
  // A bare host name keeps its meaning: every session of the host may edit.
  ASSERT_EQ(bm_op_acquire_lock(work + "/shared.cc", std::string("claude-code"), 300).value()["ok"],
            true);
  auto edit = [&](const std::string& session, const std::string& file) {
    Json in = claude_input(session, "PreToolUse", work);
    in["tool_name"] = "Edit";
    in["tool_input"] = {{"file_path", work + file}, {"old_string", "x"}, {"new_string", "y"}};
    return run_cli({testing_support::exe_path(), "guard", "claude-code"}, in.dump());
  };
  struct Case {
    const char* session;
    const char* file;
    int status;
  } cases[] = {
      {"5e55a0-1", "/held.cc", 0},    // its own lock
      {"5e55b0-2", "/held.cc", 2},    // another session of the same host
      {"", "/held.cc", 2},            // no session named
      {"5e55a0-1", "/shared.cc", 0},  // held by the host's bare name
      {"5e55b0-2", "/shared.cc", 0},
  };
  for (const Case& c : cases) {
    CliRun r = edit(c.session, c.file);
    EXPECT_EQ(r.status, c.status) << c.session << " " << c.file << ": " << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("locked by " + a), std::string::npos) << r.err;
    }
  }
  // Gemini's session with the same letters is another agent too.
  Json g = gemini_input("5e55a0-1", "BeforeTool", work);
  g["tool_name"] = "replace";
  g["tool_input"] = {{"file_path", work + "/held.cc"}};
  EXPECT_EQ(run_cli({testing_support::exe_path(), "guard", "gemini"}, g.dump()).status, 2);
}

TEST(CliInbox, TheWakeEndsOnACardAndOnTimeUp) {
  ScratchHome home;
  std::string work = home.home() + "/w";
  std::filesystem::create_directories(work);
  std::string a = handle_of(context_of(
      inbox("claude-code", claude_input("3a3a3a-1", "SessionStart", work)), "SessionStart"));
  ASSERT_FALSE(a.empty());

  // Time up: exit 0, nothing said.
  CliRun idle = inbox("claude-code", claude_input("3a3a3a-1", "Stop", work), {"--wait", "1"});
  EXPECT_EQ(idle.status, 0);
  EXPECT_EQ(idle.out, "");
  EXPECT_EQ(idle.err, "");

  // A card for another session does not wake it; one for it does, at once.
  std::string err_path = home.home() + "/wake.err";
  ChildOptions options;
  options.stderr_path = err_path;
  Child wake({testing_support::exe_path(), "inbox", "claude-code", "--wait", "600"}, options);
  ASSERT_TRUE(wake.write(claude_input("3a3a3a-1", "Stop", work).dump()));
  wake.close_stdin();
  // Registered as the session's waiter before anything is posted.
  auto waiter = [&] {
    Json doc = bm_parse_json_container(read_file(home.data_dir() + "/sessions.json"))
                   .value_or(Json::object());
    for (const Session& s : bm_sessions_from_json(doc).sessions) {
      if (s.handle == a) return s.waiter;
    }
    return std::string();
  };
  ASSERT_TRUE(eventually([&] { return !waiter().empty(); }, std::chrono::seconds(30)));
  post("not for a", "claude-code@ffffff", "human");
  std::string id = post("wake up", a, "codex");
  EXPECT_EQ(wake.wait(std::chrono::seconds(60)), 2);
  std::string said = read_file(err_path);
  EXPECT_EQ(ids_in(said), (std::set<std::string>{id})) << said;
  // The card counts as shown.
  EXPECT_EQ(context_of(inbox("claude-code", claude_input("3a3a3a-1", "PostToolUse", work)),
                       "PostToolUse"),
            "");
}

TEST(CliInbox, MalformedInputFailsOpen) {
  ScratchHome home;
  const std::string cases[] = {
      "",
      "not json",
      "[1, 2]",
      "{\"hook_event_name\": \"PostToolUse\"}",                     // no session
      "{\"session_id\": 7, \"hook_event_name\": \"PostToolUse\"}",  // not a string
      std::string(2 << 20, ' '),                                    // larger than a hook input
  };
  for (const std::string& input : cases) {
    CliRun r = run_cli({testing_support::exe_path(), "inbox", "claude-code"}, input);
    EXPECT_EQ(r.status, 0) << input.substr(0, 40);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("inbox:"), std::string::npos) << r.err;
  }
  // Documents that cannot be read: the sessions document is a folder.
  std::filesystem::create_directories(home.data_dir() + "/sessions.json");
  CliRun r = inbox("claude-code", claude_input("c0c0c0", "SessionStart", home.home()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("sessions.json"), std::string::npos) << r.err;
  // A damaged sessions document is kept aside, as every document is, and
  // the sessions start afresh.
  std::filesystem::remove(home.data_dir() + "/sessions.json");
  write_file(home.data_dir() + "/sessions.json", "{\"sessions\": [");
  CliRun fresh = inbox("claude-code", claude_input("c0c0c0", "SessionStart", home.home()));
  EXPECT_EQ(fresh.status, 0);
  EXPECT_NE(context_of(fresh, "SessionStart").find("claude-code@c0c0c0"), std::string::npos);
  EXPECT_EQ(testing_support::kept_copies(home, "sessions.json").size(), 1u);
  // A host this command does not know is a usage error, not a hook fault.
  EXPECT_EQ(run_cli({testing_support::exe_path(), "inbox", "vim"}, "{}").status, 2);
  // Events it has no use for register the session and say nothing.
  std::filesystem::remove(home.data_dir() + "/sessions.json");
  CliRun other = inbox("claude-code", claude_input("c0c0c1", "Notification", home.home()));
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(bm_op_list_sessions().value().size(), 1u);
}

}  // namespace
}  // namespace cli_inbox_test
