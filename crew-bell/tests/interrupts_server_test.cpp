/*
 * Runs the wake, guard and serve commands as child processes and checks their exit status and
 * output. For wake and guard, a test first tells the team server what to answer through reply and
 * control, then runs the command, and can read back what was sent through requests. A sleeping
 * child lends its pid to the chat, which ties together the session variable, the waiter file and
 * the mailbox. The serve tests need no team server: they feed JSON lines to standard input and
 * compare the lines that come back.
 */
#include "jsonlines.h"
#include "loose.h"
#include "notices.h"
#include "sessions.h"
#include "statedir.h"
#include "test_util.h"

#include <filesystem>
#include <sstream>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

// The sleeping child stands for the chat's process. Its pid goes into the active chat record and,
// through env(), into KELVRA_DAVID_SESSION, so notices posted by the test reach the wake command
// started here.
class WakeWithServer : public TeamServerTest {
 protected:
  void SetUp() override {
    TeamServerTest::SetUp();
    signInDirect();
    claude_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "120"}, childEnv());
    ActiveChat a;
    a.pid = claude_->pid();
    a.activated = a.lastPrompt = now();
    writeActive(a);
  }
  std::map<std::string, std::string> env() {
    auto e = childEnv();
    e["KELVRA_DAVID_SESSION"] = std::to_string(claude_->pid());
    return e;
  }
  std::unique_ptr<Child> claude_;
};

// The server reports the notice "old" as read, so wake has to take it out of the mailbox without
// ending. The later notice "new" has no such state and ends the wait with status 2.
TEST_F(WakeWithServer, StaleMailIsDroppedAndWaitingGoesOn) {
  control("POST", "/_control/ack", Json{{"states", {{"old", "read"}}}});
  Child waiter({programPath(), "wake"}, env());
  std::string wfile = file("waiters/" + std::to_string(claude_->pid()));
  // Waits until the waiter file holds the child's pid; from then on the notice meets a command
  // that is already waiting.
  ASSERT_TRUE(eventually([&] { return readText(wfile) == std::to_string(waiter.pid()); }));
  post(claude_->pid(), Notice::fromJson(Json{{"id", "old"}, {"text", "Kelvra David: old"}, {"line", "old line"}}));
  ASSERT_TRUE(eventually([&] { return !exists(file(mailbox(claude_->pid()))); }));
  // The mailbox is already gone here, so a living process means that the notice was taken and
  // dropped, not that it is still to be read.
  EXPECT_FALSE(waiter.wait(1.0).has_value());  // still waiting
  post(claude_->pid(), Notice::fromJson(Json{{"id", "new"}, {"text", "Kelvra David: new"}}));
  EXPECT_EQ(waiter.wait(10), 2);
  auto lines = parseLines(readText(file("activity.jsonl")));
  ASSERT_FALSE(lines.empty());
  // The activity entry quotes the notice's line, "old line", and not its text.
  EXPECT_EQ(lines[0]["text"], "Skipped, your AI already read it: old line");
}

// Both notices are posted before wake starts, so one run delivers both, in the order they were
// posted. They belong to the same team, so its brief is printed once, ahead of the first.
TEST_F(WakeWithServer, BriefOnceBeforeTheTeamsFirstNotice) {
  reply("GET", "/api/david/v1/brief", 200,
        Json{{"brief", {{"team", "core"}, {"label", "Core"}, {"revision", 2}, {"document", "Ship on Friday"}}}});
  post(claude_->pid(), Notice::fromJson(Json{{"id", "a"}, {"team", "core"}, {"text", "Kelvra David: first"}}));
  post(claude_->pid(), Notice::fromJson(Json{{"id", "b"}, {"team", "core"}, {"text", "Kelvra David: second"}}));
  Ran r = run({programPath(), "wake"}, env());
  EXPECT_EQ(r.status, 2);
  std::string prefix = "Kelvra David brief for the applicable team task.";
  ASSERT_TRUE(r.err.starts_with(prefix)) << r.err;
  // Searching from position 1 passes over the match at the start, so a find here would be a second
  // brief.
  EXPECT_EQ(r.err.find(prefix, 1), std::string::npos);
  EXPECT_TRUE(r.err.ends_with("\n\nKelvra David: first\n\nKelvra David: second\n")) << r.err;
}

// Each test gets a real Git repository, because guard check works on what is staged there. The
// usual order is stage, reply, check: the answer has to be in place before the command asks for
// it.
class GuardWithServer : public TeamServerTest {
 protected:
  void SetUp() override {
    TeamServerTest::SetUp();
    signInDirect();
    repo_ = dir_->path() + "/repo";
    fs::create_directories(repo_);
    auto e = childEnv();
    run({"/usr/bin/git", "init", "-q", repo_}, e);
    // Git needs a name and an address to commit, which the hook test does for real. Setting them
    // in the repository keeps the test independent of the user's own settings.
    run({"/usr/bin/git", "-C", repo_, "config", "user.email", "t@example.com"}, e);
    run({"/usr/bin/git", "-C", repo_, "config", "user.name", "T"}, e);
  }
  // Writes each file with its own name as content and adds them all in one git call; the "--"
  // keeps a name from being taken for an option.
  void stage(const std::vector<std::string>& names) {
    for (const auto& n : names) writeText(repo_ + "/" + n, n);
    std::vector<std::string> argv = {"/usr/bin/git", "-C", repo_, "add", "--"};
    argv.insert(argv.end(), names.begin(), names.end());
    run(argv, childEnv());
  }
  // Values in extra replace those of the child environment, which lets a test set
  // KELVRA_DAVID_GUARD for a single run.
  Ran check(std::map<std::string, std::string> extra = {}) {
    auto e = childEnv();
    for (auto& [k, v] : extra) e[k] = v;
    return run({programPath(), "guard", "check", repo_, "--team", "core"}, e);
  }
  // One claim on a.txt. Its until of 0 adds no end time to the printed line, as the expected text
  // in the next test shows.
  static Json overlaps() {
    return Json{{"overlaps", Json::array({Json{{"team", "core"},
                                               {"username", "@ana"},
                                               {"summary", "auth rewrite"},
                                               {"paths", Json::array({"a.txt"})},
                                               {"until", 0}}})}};
  }
  std::string repo_;
};

// An overlap gives status 1, which stops a commit. "Warn", in any letter case, prints the message
// but returns 0, and "0" returns 0 with no output.
TEST_F(GuardWithServer, OverlapsStopTheCommitUnlessWarned) {
  stage({"a.txt", "b.txt"});
  reply("POST", "/api/david/v1/guard", 200, overlaps());
  Ran r = check();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Kelvra David: a teammate has claimed files in this commit.\n"
            "  @ana is working on a.txt (auth rewrite, team core)\n"
            "Talk to them first (david_send), or commit anyway with git commit --no-verify.\n");
  // The recorded body is text inside JSON, so it is parsed a second time. Both staged files are
  // sent, though the answer claims just a.txt.
  Json sent = Json::parse(std::string(requests("/api/david/v1/guard").at(0)["body"]));
  EXPECT_EQ(sent, Json({{"paths", {"a.txt", "b.txt"}}, {"team", "core"}}));
  r = check({{"KELVRA_DAVID_GUARD", "Warn"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.ends_with("KELVRA_DAVID_GUARD=warn, so the commit goes ahead.\n"));
  r = check({{"KELVRA_DAVID_GUARD", "0"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// A check that cannot be made must not block work: on HTTP 500 the reason goes to standard error
// and the status is 0.
TEST_F(GuardWithServer, ServerTroubleLetsTheCommitThrough) {
  stage({"a.txt"});
  reply("POST", "/api/david/v1/guard", 500, Json{{"detail", "boom"}});
  Ran r = check();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Kelvra David guard: could not check claims, committing: HTTP 500\n");
  // No overlaps: silent.
  control("DELETE", "/_control/replies");
  reply("POST", "/api/david/v1/guard", 200, Json{{"overlaps", Json::array()}});
  r = check();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// An unreadable answer counts as a failed check, so the commit goes ahead with status 0 and a
// message, even when other overlaps in the same answer are good. When overlaps is not a list, the
// message ends after "not readable"; otherwise it names the problem found.
TEST_F(GuardWithServer, AnswersOfTheWrongShapeAreTheRequestsError) {
  stage({"a.txt"});
  const Json good = {{"username", "ana"}, {"paths", Json::array({"a.txt"})}};
  // Starts from a good overlap and replaces or adds one member, so that the problem reported can
  // come from that member alone.
  auto with = [&](const std::string& key, const Json& v) {
    Json o = good;
    o[key] = v;
    return Json{{"overlaps", Json::array({o})}};
  };
  auto items = [](const Json& list) { return Json{{"overlaps", list}}; };
  struct Case {
    Json answer;
    std::string problem;  // after "the guard reply is not readable: ", if any
  } cases[] = {
      {Json{{"overlaps", Json::object()}}, ""},
      {Json{{"overlaps", "a.txt"}}, ""},
      {items(Json::array({5})), "an overlap is not an object"},
      {items(Json::array({"ana"})), "an overlap is not an object"},
      {items(Json::array({nullptr})), "an overlap is not an object"},
      {items(Json::array({Json::array({"ana", "a.txt"})})), "an overlap is not an object"},
      // One bad item spoils the whole answer.
      {items(Json::array({good, 7})), "an overlap is not an object"},
      {items(Json::array({Json{{"paths", Json::array({"a.txt"})}}})), "an overlap has no username"},
      {with("username", 5), "an overlap has no username"},
      {with("username", Json::array({"ana"})), "an overlap has no username"},
      {with("username", ""), "an overlap has no username"},
      {with("username", "@"), "an overlap has no username"},
      {with("paths", "a.txt"), "an overlap's paths are not a list"},
      {with("paths", Json::object()), "an overlap's paths are not a list"},
      {with("paths", Json::array({"a.txt", 1})), "an overlap's paths are not all texts"},
      {with("paths", Json::array({Json::array({"a.txt"})})), "an overlap's paths are not all texts"},
      {with("until", "tomorrow"), "an overlap's until is not a number"},
      {with("until", "1800000000"), "an overlap's until is not a number"},
      {with("until", true), "an overlap's until is not a number"},
      {with("summary", 3), "an overlap's summary is not a text"},
      {with("branch", Json::object()), "an overlap's branch is not a text"},
      {with("team", Json::array()), "an overlap's team is not a text"},
  };
  for (const auto& c : cases) {
    // Clears the answer of the case before, so that this round's is the one in force.
    control("DELETE", "/_control/replies");
    reply("POST", "/api/david/v1/guard", 200, c.answer);
    Ran r = check();
    EXPECT_EQ(r.status, 0) << c.answer.dump();
    EXPECT_EQ(r.err, "Kelvra David guard: could not check claims, committing: the guard reply is not readable" +
                         (c.problem.empty() ? "" : ": " + c.problem) + "\n")
        << c.answer.dump();
  }
}

// A missing optional member and a null one print alike, and a username without "@" gets one. An
// overlap without paths is accepted too and leaves the list empty, whereas paths of the wrong type
// make the whole answer unreadable.
TEST_F(GuardWithServer, OverlapsAsTheyArePrinted) {
  stage({"a.txt"});
  // A control character becomes one such mark, whether it is a single byte such as \x1b or the two
  // bytes C2 9B of U+009B. The newline is replaced as well, so a claimed path cannot start a line
  // of its own; the Japanese characters stay as they are.
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  // In the last row a string is split after \x9B because a hex escape takes in all hex digits that
  // follow, and would swallow the 1 of "1m".
  struct Case {
    Json overlap;
    std::string line;
  } cases[] = {
      // Optional members missing or null.
      {Json{{"username", "@ana"}, {"paths", Json::array({"a.txt"})}}, "  @ana is working on a.txt"},
      {Json{{"username", "ana"},
            {"paths", Json::array({"a.txt"})},
            {"summary", nullptr},
            {"branch", nullptr},
            {"team", nullptr},
            {"until", nullptr}},
       "  @ana is working on a.txt"},
      {Json{{"username", "ana"}}, "  @ana is working on "},
      // Ends no one waits for are left out.
      {Json{{"username", "ana"}, {"paths", Json::array({"a.txt"})}, {"until", 1e300}}, "  @ana is working on a.txt"},
      {Json{{"username", "ana"}, {"paths", Json::array({"a.txt"})}, {"until", -1e300}}, "  @ana is working on a.txt"},
      // Nothing of the server's reaches the terminal as a control character.
      {Json{{"username", "@ana\x1b[2J"},
            {"paths", Json::array({"a.txt\n  @bo is working on b.txt",
                                   "c\xC2\x9B"
                                   "1m"})},
            {"summary", "fix \xE6\x97\xA5\xE6\x9C\xAC\r"},
            {"branch", "feat\t\x7f"},
            {"team", "core\x07"}},
       "  @ana" + R + "[2J is working on a.txt" + R + "  @bo is working on b.txt, c" + R +
           "1m (fix \xE6\x97\xA5\xE6\x9C\xAC" + R + ", branch feat" + R + R + ", team core" + R + ")"},
  };
  for (const auto& c : cases) {
    control("DELETE", "/_control/replies");
    reply("POST", "/api/david/v1/guard", 200, Json{{"overlaps", Json::array({c.overlap})}});
    Ran r = check();
    EXPECT_EQ(r.status, 1) << c.overlap.dump();
    EXPECT_EQ(r.err, "Kelvra David: a teammate has claimed files in this commit.\n" + c.line +
                         "\nTalk to them first (david_send), or commit anyway with git commit --no-verify.\n")
        << c.overlap.dump();
  }
}

// Of 2500 staged files the first 2000 are sent, f0000 to f1999, and the rest are left out without
// an error.
TEST_F(GuardWithServer, AtMost2000PathsAreSent) {
  std::vector<std::string> names;
  for (int i = 0; i < 2500; ++i) {
    char buf[16];
    // Four digits with leading zeros make the order by name the same as the order by number, which
    // the check of the first and last path relies on.
    std::snprintf(buf, sizeof buf, "f%04d", i);
    names.push_back(buf);
  }
  // Five calls of 500 names keep each git command line short. The number of names must stay a
  // multiple of 500, or the last slice would reach past the end of the vector.
  for (std::size_t i = 0; i < names.size(); i += 500) {
    stage(std::vector<std::string>(names.begin() + static_cast<long>(i), names.begin() + static_cast<long>(i + 500)));
  }
  reply("POST", "/api/david/v1/guard", 200, Json{{"overlaps", Json::array()}});
  EXPECT_EQ(check().status, 0);
  Json sent = Json::parse(std::string(requests("/api/david/v1/guard").at(0)["body"]));
  ASSERT_EQ(sent["paths"].size(), 2000u);
  EXPECT_EQ(sent["paths"][0], "f0000");
  EXPECT_EQ(sent["paths"][1999], "f1999");
}

TEST_F(GuardWithServer, PreCommitHookStopsARealCommit) {
  // The plug-in's run script, which the hook finds through the launcher file.
  std::string run = dir_->path() + "/plugin/run";
  // exec hands over all arguments and lets the program's exit status become the script's, which is
  // what the hook needs to stop a commit.
  writeText(run, "#!/bin/sh\nexec " + programPath() + " \"$@\"\n");
  fs::permissions(run, fs::perms(0755));
  writeText(file("launcher"), run + "\n");
  ASSERT_EQ(crew::test::run({programPath(), "guard", "install", repo_}, childEnv()).status, 0);
  stage({"a.txt"});
  reply("POST", "/api/david/v1/guard", 200, overlaps());
  Ran commit = crew::test::run({"/usr/bin/git", "-C", repo_, "commit", "-q", "-m", "x"}, childEnv());
  EXPECT_NE(commit.status, 0);
  EXPECT_NE(commit.err.find("@ana is working on a.txt"), std::string::npos) << commit.err;
  control("DELETE", "/_control/replies");
  reply("POST", "/api/david/v1/guard", 200, Json{{"overlaps", Json::array()}});
  // The stopped commit left a.txt staged, so the same command can succeed now that the server
  // reports no overlap.
  commit = crew::test::run({"/usr/bin/git", "-C", repo_, "commit", "-q", "-m", "x"}, childEnv());
  EXPECT_EQ(commit.status, 0) << commit.err;
}

// `serve` answers each request with its id exactly as it came; whatever else
// the request holds is read as it always was.
class ServeIds : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
    claude_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "120"}, childEnv());
  }
  // The output lines of `serve` for these input lines.
  std::vector<std::string> serve(const std::vector<std::string>& lines) {
    std::string input;
    // Each request is ended by a newline, as serve reads line by line. After the last one the
    // input ends, and serve is expected to finish with status 0.
    for (const auto& l : lines) input += l + "\n";
    auto env = childEnv();
    env["KELVRA_DAVID_SESSION"] = std::to_string(claude_->pid());
    Ran r = run({programPath(), "serve"}, env, input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::unique_ptr<Child> claude_;
};

// An id must come back character for character, so it cannot pass through a number type: 1e2 would
// turn into 100, -0 could lose its sign, and the 30-digit value fits no 64-bit integer. The same
// holds for numbers nested inside an object.
TEST_F(ServeIds, RepliesEchoTheIdAsItCame) {
  // As JSON text, each written back as it is.
  const std::string ids[] = {
      "1.0",
      "1e2",
      "1E+2",
      "-0",
      "-0.0",
      "123456789012345678901234567890",
      "-98765432109876543210",
      "18446744073709551615",
      "0",
      "-7",
      R"("text")",
      R"({"a":1})",
      R"({"a":[1.50,-0]})",
  };
  // The host is told by its first line, if it has one. firstReplies counts the answers to that
  // line, which come before those to the pings.
  struct Host {
    const char* name;
    std::string first;  // the first line, which also tells the host
    std::size_t firstReplies;
  };
  const Host hosts[] = {
      {"Claude chat", "", 0},
      {"Cursor (idle answers)",
       R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"clientInfo":{"name":"Cursor"}}})", 1},
  };
  for (const auto& host : hosts) {
    SCOPED_TRACE(host.name);
    std::vector<std::string> lines;
    if (!host.first.empty()) lines.push_back(host.first);
    for (const auto& id : ids) lines.push_back(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
    auto out = serve(lines);
    // Checked before indexing: one answer per ping, after those of the host. For Cursor out[0]
    // answers initialize, so the reply to ids[0] is out[1].
    ASSERT_EQ(out.size(), host.firstReplies + std::size(ids));
    for (std::size_t i = 0; i < std::size(ids); ++i) {
      EXPECT_EQ(out[host.firstReplies + i], R"({"jsonrpc":"2.0","id":)" + ids[i] + R"(,"result":{}})");
    }
  }
}

// Arguments, unlike ids, are read by value: 1.0 prints as 1, 2E1 as 20 and 2.50 as 2.5. Both -0
// and 1e-400, which is too small for a double, count as 0 and pause until resumed, while -1.5 is
// outside the range 0 to 10080.
TEST_F(ServeIds, ToolArgumentsAreReadAsBefore) {
  struct Case {
    std::string args;    // as JSON text
    std::string answer;  // empty: the line is not answered at all
  };
  const std::string until = "Interrupts paused until resumed. Messages still wait in david_inbox.";
  const Case cases[] = {
      {R"({"action":"pause","minutes":1.0})", "Interrupts paused for 1 minutes. Messages still wait in david_inbox."},
      {R"({"action":"pause","minutes":2E1})", "Interrupts paused for 20 minutes. Messages still wait in david_inbox."},
      {R"({"action":"pause","minutes":-0})", until},
      {R"({"action":"pause","minutes":1e-400})", until},
      {R"({"action":"pause","minutes":-1.5})", "Give minutes from 0 to 10080 (0 pauses until resumed)."},
      {R"({"action":"pause","minutes":1e400})", ""},  // beyond a double: unreadable
      {R"({"action":"mute_thread","thread":1.0})", "Thread 1 muted."},
      {R"({"action":"mute_thread","thread":2.50})", "Thread 2.5 muted."},
  };
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The case's index serves as the request id, so an answer finds its case even when a line
    // before it got none.
    lines.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                    R"(,"method":"tools/call","params":{"name":"crew_bell","arguments":)" + cases[i].args + "}}");
  }
  std::map<std::int64_t, std::string> answers;
  for (const auto& line : serve(lines)) {
    auto reply = parseJSON(line);
    ASSERT_TRUE(reply) << line;
    const Json& content = member(member(*reply, "result"), "content");
    ASSERT_TRUE(content.is_array() && content.size() == 1) << line;
    // An id that is not an integer would be filed under -1, which no case uses, and so would show
    // up as a missing answer.
    answers[integer(member(*reply, "id")).value_or(-1)] = stringOrEmpty(member(content[0], "text"));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].args);
    auto it = answers.find(static_cast<std::int64_t>(i));
    // A missing answer is compared as an empty text, which matches the case of 1e400, whose line
    // is expected to get no reply.
    EXPECT_EQ(it == answers.end() ? "" : it->second, cases[i].answer);
  }
}

}  // namespace
}  // namespace crew
