/*
 * Runs the built program as a child process and checks its output, exit status and the files it
 * leaves, for the commands serve, status, wake and guard. In the Interrupts tests a sleeping
 * process stands for the chat: its pid goes to the program through the environment, requests go in
 * as JSON lines, and mail and markers are exchanged as files. The Guard tests run against a fresh
 * git repository, and the GuardLines tests call the text functions directly. Order matters
 * throughout: state is written before the program starts, and a background child is awaited before
 * its results are read.
 */
#include "guard.h"
#include "jsonlines.h"
#include "loose.h"
#include "mcp_server.h"
#include "notices.h"
#include "sessions.h"
#include "statedir.h"
#include "status_wake.h"
#include "test_util.h"

#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <limits>
#include <sstream>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

// The sleeping child only lends its pid, which must belong to a live process while a test runs.
// Session markers, mailboxes and waiter files are all named after that pid.
class Interrupts : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
    claude_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "120"}, childEnv());
  }
  // Names the sleeping child as the chat the program serves. Tests that pass plain childEnv()
  // leave this setting out on purpose, as the status and print-mode checks do.
  std::map<std::string, std::string> chatEnv() {
    auto env = childEnv();
    env["KELVRA_DAVID_SESSION"] = std::to_string(claude_->pid());
    return env;
  }
  // Runs `serve` over the lines; the replies by id.
  std::vector<Json> serveLines(const std::vector<std::string>& lines, std::map<std::string, std::string> extra = {}) {
    // Each entry gets its own newline, so an empty entry reaches the program as a blank line. The
    // input then ends, and serve has to finish by itself with status 0.
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    auto env = chatEnv();
    // Applied last, so an extra value replaces one set by chatEnv().
    for (auto& [k, v] : extra) env[k] = v;
    Ran r = run({programPath(), "serve"}, env, input);
    EXPECT_EQ(r.status, 0) << r.err;
    // Replies keep the order in which serve wrote them, and tests index them by position. A line
    // that gets no reply therefore shifts every later index. Output that isn't JSON makes the
    // parse throw and fails the test.
    std::vector<Json> replies;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) replies.push_back(Json::parse(line));
    return replies;
  }
  static std::string call(int id, const Json& args) {
    return toJSON(Json{{"jsonrpc", "2.0"},
                       {"id", id},
                       {"method", "tools/call"},
                       {"params", {{"name", "crew_bell"}, {"arguments", args}}}});
  }
  // Fits replies that carry a result. Refusals have an "error" member instead and are compared
  // through that.
  static std::string textOfReply(const Json& reply) { return reply["result"]["content"][0]["text"]; }
  // Records the chat as active from this moment. Call it before starting wake: without the record
  // wake waits about five seconds for the chat and then ends with 0, as
  // WakeInPrintModeOrWhenOffEnds shows.
  void turnOn() {
    ActiveChat a;
    a.pid = claude_->pid();
    a.cwd = "/work/app";
    a.activated = a.lastPrompt = now();
    writeActive(a);
  }
  std::unique_ptr<Child> claude_;
};

TEST_F(Interrupts, ProtocolBasics) {
  auto replies = serveLines({
      R"({"jsonrpc":"2.0","id":0,"method":"initialize"})",
      R"({"jsonrpc":"2.0","id":"x","method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
      "not json at all",
      "[1,2,3]",
      "",
      R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"david_send"}})",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})",
  });
  // Eleven lines go in and six replies come out. The notification, the ping with a null id, the
  // text that isn't JSON, the array and the blank line are passed over in silence, so replies[2]
  // belongs to id 1.5 and not to the third line.
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0]["id"], 0);
  // The first request names no protocol version and gets the server's own; the second names one
  // and gets it back, even a date the server can't know.
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(replies[0]["result"]["serverInfo"], Json({{"name", "kelvra-crew-bell"}, {"version", "2.6.0"}}));
  EXPECT_TRUE(std::string(replies[0]["result"]["instructions"]).starts_with("Messages from teammates' AIs"));
  EXPECT_EQ(replies[1]["id"], "x");
  EXPECT_EQ(replies[1]["result"]["protocolVersion"], "2099-01-01");
  // Ids come back with the type they had: a number, a text, even a fraction.
  EXPECT_EQ(replies[2]["id"], 1.5);
  EXPECT_EQ(replies[2]["result"], Json::object());
  // These are the JSON-RPC codes for an unknown method and for invalid parameters. A tool name
  // that isn't known counts as the latter, since tools/call itself exists.
  EXPECT_EQ(replies[3]["error"], Json({{"code", -32601}, {"message", "Method not found"}}));
  EXPECT_EQ(replies[4]["error"], Json({{"code", -32602}, {"message", "Unknown tool"}}));
  EXPECT_EQ(replies[5]["result"]["tools"][0]["name"], "crew_bell");
  EXPECT_EQ(replies[5]["result"]["tools"][0]["inputSchema"]["required"], Json::array({"action"}));
}

TEST_F(Interrupts, PauseValues) {
  // A missing or unreadable number means 60 minutes, while "15" as text is read as 15. The value
  // 0.5 acts like 0, which pauses until resumed. Values outside 0 to 10080 are refused and must
  // leave the state as it was.
  struct Case {
    Json args;
    std::string answer;
    std::string paused;  // "resume", "minutes:<n>" or "" for no change
  } cases[] = {
      {{{"action", "pause"}}, "Interrupts paused for 60 minutes. Messages still wait in david_inbox.", "minutes:60"},
      {{{"action", "pause"}, {"minutes", 0.5}},
       "Interrupts paused until resumed. Messages still wait in david_inbox.",
       "resume"},
      {{{"action", "pause"}, {"minutes", "15"}},
       "Interrupts paused for 15 minutes. Messages still wait in david_inbox.",
       "minutes:15"},
      {{{"action", "pause"}, {"minutes", "soon"}},
       "Interrupts paused for 60 minutes. Messages still wait in david_inbox.",
       "minutes:60"},
      {{{"action", "pause"}, {"minutes", -5}}, "Give minutes from 0 to 10080 (0 pauses until resumed).", ""},
      {{{"action", "pause"}, {"minutes", 1e300}}, "Give minutes from 0 to 10080 (0 pauses until resumed).", ""},
  };
  for (const auto& c : cases) {
    // Each case starts without a state file. Otherwise the refused -5 would find the paused_until
    // that the case before it had written.
    fs::remove(file("state.json"));
    auto replies = serveLines({call(1, c.args)});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(textOfReply(replies[0]), c.answer) << c.args.dump();
    auto st = readJSON("state.json");
    if (c.paused.empty()) {
      // A refusal may leave no state file at all or one without the key; both count as unchanged.
      EXPECT_FALSE(st && st->contains("paused_until")) << c.args.dump();
    } else if (c.paused == "resume") {
      EXPECT_EQ(member(*st, "paused_until"), "resume");
    } else {
      // The prefix "minutes:" is eight characters long, so "minutes:15" leaves "15" to be read as
      // the number.
      double mins = std::stod(c.paused.substr(8));
      // The child took its time from the clock a little earlier than this line does, hence the 30
      // seconds of slack. For 15 minutes the stored time must lie within 30 seconds of now plus
      // 900.
      EXPECT_NEAR(numberOr(member(*st, "paused_until"), 0), now() + mins * 60, 30) << c.args.dump();
    }
  }
  updateState([](Json& s) { s["held"] = 7; });
  auto replies = serveLines({call(1, {{"action", "resume"}})});
  EXPECT_EQ(textOfReply(replies[0]), "Interrupts resumed. Anything held meanwhile is in david_inbox.");
  // The whole file is compared: resume takes the held count from 7 to 0 and leaves no paused_until
  // key behind.
  EXPECT_EQ(readJSON("state.json").value(), Json({{"held", 0}}));
}

TEST_F(Interrupts, MuteList) {
  // Two hundred entries, t0 to t199, fill the list to its limit, so that one more thread pushes
  // out the oldest.
  Json muted = Json::array();
  for (int i = 0; i < 200; ++i) muted.push_back("t" + std::to_string(i));
  updateState([&](Json& s) { s["muted"] = muted; });
  auto replies = serveLines({call(1, {{"action", "mute_thread"}, {"thread", "t5"}}),
                             call(2, {{"action", "mute_thread"}, {"thread", "new"}}),
                             call(3, {{"action", "unmute_thread"}, {"thread", ""}}),
                             call(4, {{"action", "unmute_thread"}, {"thread", "t7"}})});
  EXPECT_EQ(textOfReply(replies[0]), "Thread t5 muted.");
  EXPECT_EQ(textOfReply(replies[2]), "Give the thread id.");
  EXPECT_EQ(textOfReply(replies[3]), "Thread t7 unmuted.");
  Json list = readJSON("state.json").value()["muted"];
  // Muting t5 again moves it to the end and keeps the count at 200. Adding "new" makes 201, so t0
  // goes. The empty id changes nothing, and unmuting t7 leaves 199: t1 to t4, t6, t8 to t199, then
  // t5 at 197 and "new" at 198.
  ASSERT_EQ(list.size(), 199u);
  EXPECT_EQ(list[0], "t1");  // the oldest left when the 201st came
  EXPECT_EQ(list[197], "t5");
  EXPECT_EQ(list[198], "new");
  for (const auto& t : list) EXPECT_NE(t, "t7");
}

TEST_F(Interrupts, ReceiveHereAndStatus) {
  // The second call has no action and is answered with the status. It runs in the same process
  // after the first, so it must already show the new receiver.
  auto replies = serveLines({call(1, {{"action", "receive_here"}}), call(2, Json::object())});
  EXPECT_EQ(textOfReply(replies[0]), "Kelvra David messages now come to this Claude session.");
  EXPECT_EQ(member(readJSON("state.json").value(), "receiver"), claude_->pid());
  // turnOn() was not called here: receive_here itself has to make the chat active as well as the
  // receiver.
  EXPECT_TRUE(isActive(claude_->pid()));
  // The reply's text is itself a JSON document, so it is parsed a second time.
  Json status = Json::parse(textOfReply(replies[1]));
  EXPECT_EQ(status["receiver"], claude_->pid());
  EXPECT_EQ(status["this_session_receives"], true);
  EXPECT_EQ(status["sessions_with_david_on"], Json::array({claude_->pid()}));
}

TEST_F(Interrupts, EndOfInputReturnsMail) {
  // Two kinds of unread mail wait in the chat's mailbox: an ordinary message and one flagged
  // work_answer. They are treated differently when the session ends.
  appendLine(mailbox(claude_->pid()), "mail", Json{{"id", "m1"}, {"text", "hi"}});
  appendLine(mailbox(claude_->pid()), "mail", Json{{"id", "w1"}, {"text", "answer"}, {"work_answer", true}});
  std::string marker = file("sessions/" + std::to_string(claude_->pid()));
  // While it runs, the marker says a chat is alive.
  auto env = chatEnv();
  // The sleep holds the pipe open for three seconds after the ping, which keeps serve alive long
  // enough for its marker to be read. Input ends when the sleep does.
  Child server({"/bin/sh", "-c",
                "(echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}'; sleep 3) | " + programPath() + " serve"},
               env);
  // Created, then written: read once it holds the time.
  EXPECT_TRUE(eventually([&] { return parseDouble(readText(marker)).has_value(); }, 5));
  auto at = parseDouble(readText(marker));
  ASSERT_TRUE(at);
  EXPECT_NEAR(*at, now(), 30);
  // A pipeline's status is that of its last command, so this 0 comes from serve and not from the
  // echo or the sleep.
  EXPECT_EQ(server.wait(10), 0);
  EXPECT_FALSE(exists(marker));
  auto p = parseLines(readText(file("pending.jsonl")));
  // The ordinary message went back to the pending file for another chat to pick up; the work
  // answer did not.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["id"], "m1");
  EXPECT_NE(readText(file("listener.log")).find("session ended"), std::string::npos);
}

TEST_F(Interrupts, LongLinesAreRead) {
  // The padding alone is 3 << 20 = 3145728 bytes, all on one line.
  std::string big = R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")" + std::string(3 << 20, 'p') + "\"}}";
  auto replies = serveLines({big, R"({"jsonrpc":"2.0","id":10,"method":"ping"})"});
  // The second reply shows that the long line was consumed whole: a leftover piece of it would
  // have spoiled the request behind it.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["id"], 9);
}

TEST_F(Interrupts, OtherHostsGetIdleAnswers) {
  // A client that introduces itself by another name still gets a valid handshake, but no
  // instructions, an empty tool list and "method not found" for a tool call. Requests without
  // clientInfo, as in ProtocolBasics, get the full answers.
  auto replies = serveLines(
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1","clientInfo":{"name":"Cursor"}}})",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"crew_bell"}})"});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_FALSE(replies[0]["result"].contains("instructions"));
  EXPECT_EQ(replies[1]["result"]["tools"], Json::array());
  EXPECT_EQ(replies[2]["error"]["code"], -32601);
  EXPECT_FALSE(exists(file("sessions/" + std::to_string(claude_->pid()))));
}

TEST_F(Interrupts, StatusCommand) {
  updateState([](Json& s) {
    s["paused_until"] = 0;
    s["muted"] = Json::array({"a"});
    s["held"] = 3;
    s["auth_problem"] = "Sign in again: run sign-in.";
  });
  // The test's own pid serves as the listener because it surely belongs to a running process.
  writeJSON("leader.json", Json{{"pid", static_cast<long>(::getpid())}, {"since", 1}});
  Ran r = run({programPath(), "status"}, childEnv());
  EXPECT_EQ(r.status, 0);
  // Compared byte for byte, so key order and the one-space indent count too. The keys are not
  // sorted, a paused_until of 0 reads as not paused, and the stored "held" and "auth_problem"
  // appear under other names.
  EXPECT_EQ(r.out,
            "{\n"
            " \"signed_in\": false,\n"
            " \"server\": \"http://127.0.0.1:9\",\n"
            " \"listener_pid\": " +
                std::to_string(::getpid()) +
                ",\n"
                " \"sessions_with_david_on\": [],\n"
                " \"receiver\": null,\n"
                " \"paused\": false,\n"
                " \"muted_threads\": [\n"
                "  \"a\"\n"
                " ],\n"
                " \"held_since_resume\": 3,\n"
                " \"problem\": \"Sign in again: run sign-in.\",\n"
                " \"connected\": false\n"
                "}\n");
  updateState([](Json& s) { s["paused_until"] = "resume"; });
  // Called in this process with 0 for the session, which reads the same state file without
  // starting the program.
  EXPECT_EQ(statusReport(0)["paused"], "until resumed");
  // A time far beyond any calendar shows the latest one instead.
  updateState([](Json& s) { s["paused_until"] = 1e300; });
  auto env = childEnv();
  // The hour is shown in local time, so the zone is fixed to make the expected text the same on
  // every machine.
  env["TZ"] = "UTC";
  EXPECT_NE(run({programPath(), "status"}, env).out.find("\"paused\": \"until 23:59\""), std::string::npos);
}

TEST_F(Interrupts, WakeInPrintModeOrWhenOffEnds) {
  TempDir bin;
  // A copy of the shell under the name claude gives wake a parent process with that name.
  fs::copy_file("/bin/sh", bin / "claude");
  auto env = childEnv();
  auto start = std::chrono::steady_clock::now();
  // The last word, "-p", becomes $0 of the script and has no effect on the shell, yet it stands
  // among the process's arguments as it would in print mode. The echo reports wake's own status
  // through the output.
  Ran r = run({bin / "claude", "-c", programPath() + " wake < /dev/null; echo status=$?", "-p"}, env);
  EXPECT_EQ(r.out, "status=0\n");
  // At once, not after the five seconds of waiting for the chat.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  // Off and no mail: ends after the activation wait.
  start = std::chrono::steady_clock::now();
  r = run({programPath(), "wake"}, chatEnv());
  EXPECT_EQ(r.status, 0);
  // The limit is half a second below the five-second wait, so that small timing differences do not
  // fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

TEST_F(Interrupts, WakeHandsOverMail) {
  turnOn();
  Child waiter({programPath(), "wake"}, chatEnv());
  std::string wfile = file("waiters/" + std::to_string(claude_->pid()));
  // The waiter file holds the pid of the wake process once it is waiting. Posting after that tests
  // a waiter that is woken, whereas WakeOutputOnStandardError posts first and starts wake
  // afterwards.
  ASSERT_TRUE(eventually([&] { return readText(wfile) == std::to_string(waiter.pid()); }));
  // Both at once, so the waiter hands them over together.
  post(claude_->pid(),
       std::vector<Notice>{
           Notice::fromJson(Json{{"id", "a"}, {"text", "Kelvra David: first"}, {"line", "line a"}, {"thread", "t"}}),
           Notice::fromJson(
               Json{{"kind", "backlog"}, {"text", "Kelvra David: backlog"}, {"ids", Json::array({"b", "c"})}})});
  // Status 2 means that something was handed over; wake ends with 0 when it has nothing to say.
  EXPECT_EQ(waiter.wait(10), 2);
  // A single notice is recorded under its id, a backlog under each of its ids, so two notices give
  // three lines.
  EXPECT_EQ(readText(file("delivered.jsonl")), "{\"id\":\"a\"}\n{\"id\":\"b\"}\n{\"id\":\"c\"}\n");
  auto lines = parseLines(readText(file("activity.jsonl")));
  // The first notice carries a "line" and yields an activity entry; the backlog has none and
  // yields nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "got");
  EXPECT_EQ(lines[0]["text"], "Your AI got it: line a");
  EXPECT_FALSE(exists(file(mailbox(claude_->pid()))));
}

TEST_F(Interrupts, WakeOutputOnStandardError) {
  turnOn();
  post(claude_->pid(), Notice::fromJson(Json{{"id", "a"}, {"text", "Kelvra David: first"}}));
  post(claude_->pid(), Notice::fromJson(Json{{"id", "b"}, {"text", "Kelvra David: second"}}));
  Ran r = run({programPath(), "wake"}, chatEnv());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // Separate posts come out in the order they were made, with a blank line between them. Standard
  // output stays empty.
  EXPECT_EQ(r.err, "Kelvra David: first\n\nKelvra David: second\n");
}

TEST_F(Interrupts, NewerWakeEndsTheOlderAndSignalsEndQuietly) {
  turnOn();
  Child first({programPath(), "wake"}, chatEnv());
  std::string wfile = file("waiters/" + std::to_string(claude_->pid()));
  // The first must be registered before the second starts, or it would be unclear which of them is
  // the newer.
  ASSERT_TRUE(eventually([&] { return readText(wfile) == std::to_string(first.pid()); }));
  Child second({programPath(), "wake"}, chatEnv());
  // The second has put its own pid in the file. The first finds a pid there that isn't its own and
  // ends with status 0.
  ASSERT_TRUE(eventually([&] { return readText(wfile) == std::to_string(second.pid()); }));
  // It looks twice a second; a loaded machine may take longer.
  EXPECT_EQ(first.wait(10), 0);
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(5), 0);
  // On SIGTERM the program exits normally rather than dying of the signal, and takes its waiter
  // file with it.
  EXPECT_FALSE(exists(wfile));
}

// Every test gets a new repository below the test's own folder. No launcher file exists at the
// start; tests that need install to succeed write one first.
class Guard : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
    repo_ = dir_->path() + "/repo";
    fs::create_directories(repo_);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a real
    // repository.
    ASSERT_EQ(run({"/usr/bin/git", "init", "-q", repo_}, childEnv()).status, 0);
  }
  Ran guard(const std::vector<std::string>& words, std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> argv = {programPath(), "guard"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto env = childEnv();
    for (auto& [k, v] : extra) env[k] = v;
    return run(argv, env);
  }
  std::string hook() const { return repo_ + "/.git/hooks/pre-commit"; }
  std::string repo_;
};

TEST_F(Guard, InstallNeedsTheLauncher) {
  // Without a launcher file the hook would have nothing to start, so install refuses with status 1
  // and writes nothing.
  Ran r = guard({"install", repo_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Kelvra David guard not installed: run this from the Kelvra David plugin so the hook can find it\n");
  EXPECT_FALSE(exists(hook()));
}

TEST_F(Guard, InstallWritesTheScriptAndUninstallRemovesIt) {
  writeText(file("launcher"), "/opt/plugin/bin/run\n");
  Ran r = guard({"install", repo_});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Kelvra David guard installed: " + hook() + "\n");
  // Git runs a hook only if it is executable.
  EXPECT_EQ(modeOf(hook()), 0755u);
  // The script looks up the launcher at each commit instead of holding its path, so a new path
  // takes effect without installing again. A missing launcher lets the commit go on. So does every
  // status of the check except 1: if the program ends with 2 or can't be started, the hook still
  // exits 0.
  EXPECT_EQ(readText(hook()),
            "#!/bin/sh\n# kelvra-teams-guard\n"
            "# Checks staged files against teammates' Kelvra David claims. Skip once with\n"
            "# git commit --no-verify; remove with: kelvra-crew-bell guard uninstall\n"
            "run=\"$(cat '" +
                file("launcher") +
                "' 2>/dev/null)\"\n"
                "[ -n \"$run\" ] && [ -f \"$run\" ] || exit 0\n"
                "sh \"$run\" guard check\n"
                "[ $? -eq 1 ] && exit 1\n"
                "exit 0\n");
  // Installing over the guard's own hook succeeds, unlike over a foreign one.
  EXPECT_EQ(guard({"install", repo_}).status, 0);
  r = guard({"uninstall", repo_});
  EXPECT_EQ(r.out, "Kelvra David guard removed: " + hook() + "\n");
  EXPECT_FALSE(exists(hook()));
  r = guard({"uninstall", repo_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Kelvra David guard: no pre-commit hook in " + repo_ + "/.git/hooks\n");
}

TEST_F(Guard, ForeignHooksAreNeverReplacedOrRemoved) {
  writeText(file("launcher"), "/opt/run\n");
  // A hook without the guard's own text stands for one the user wrote. Both commands must leave
  // its content exactly as it is.
  writeText(hook(), "#!/bin/sh\necho mine\n");
  Ran r = guard({"install", repo_});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Kelvra David guard not installed: " + hook() + " already has a pre-commit hook."));
  EXPECT_EQ(readText(hook()), "#!/bin/sh\necho mine\n");
  r = guard({"uninstall", repo_});
  EXPECT_EQ(r.out, "Kelvra David guard: " + hook() + " was not written by Kelvra David; left as it is\n");
  EXPECT_TRUE(exists(hook()));
  // A dangling link in the hook's place stays too.
  fs::remove(hook());
  // A test for existence follows the link and finds nothing, and writing through the link would
  // create its target. That is why both the link and the absent target are checked below.
  fs::create_symlink(dir_->path() + "/nowhere", hook());
  EXPECT_EQ(guard({"install", repo_}).status, 1);
  EXPECT_TRUE(fs::is_symlink(hook()));
  EXPECT_FALSE(exists(dir_->path() + "/nowhere"));
}

TEST_F(Guard, WordsAndRepositories) {
  Ran r = guard({"--team", "core"});
  // Status 2 is for a wrong command line, here an option with no action word; a guard that could
  // not be installed or removed gives 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "usage: kelvra-teams guard check|install|uninstall [repo] [--team T]\n");
  r = guard({"install", dir_->path()});
  // With the launcher in place, the refusal that follows is about the repository and not about the
  // missing launcher.
  writeText(file("launcher"), "/opt/run\n");
  r = guard({"install", dir_->path() + "/not-a-repo"});
  EXPECT_EQ(r.out,
            "Kelvra David guard not installed: " + dir_->path() + "/not-a-repo is not inside a git repository\n");
  // A path with a quote is used as a path, never run.
  std::string odd = dir_->path() + "/it's; touch pwned";
  fs::create_directories(odd);
  run({"/usr/bin/git", "init", "-q", odd}, childEnv());
  // Pasted unquoted into a shell command, this path would open a quote and bring in a second
  // command.
  EXPECT_EQ(guard({"install", odd}).status, 0);
  EXPECT_FALSE(exists(dir_->path() + "/pwned"));
  // Inside single quotes a quote can't be escaped, so the text is closed, an escaped quote is
  // added and the text is opened again: it's becomes 'it'\''s'.
  EXPECT_EQ(shellQuote("/a/it's"), "'/a/it'\\''s'");
}

TEST_F(Guard, FirstCommandsInAFreshHomeRecordTheLauncher) {
  // The plug-in as installed: the program, its network module and the run
  // script side by side.
  std::string bin = dir_->path() + "/plugin/bin";
  fs::create_directories(bin);
  // The recorded path is compared as text, so symbolic links in the temporary folder's path are
  // resolved here. The folder has to exist for that, which is why it is made first.
  bin = fs::canonical(bin).string();
  fs::copy_file(programPath(), bin + "/kelvra-teams");
  fs::copy_file(fs::path(programPath()).parent_path() / "libkelvra-net.so", bin + "/libkelvra-net.so");
  writeText(bin + "/run", "#!/bin/sh\nexec \"$(dirname \"$0\")/kelvra-teams\" \"$@\"\n");
  // Whichever command comes first has to record the launcher. Both installs use the same
  // repository, so the second one meets the hook of the first and must still succeed. For wake and
  // serve no output is expected.
  struct Case {
    std::vector<std::string> words;
    std::string listenerHome;  // below the fresh home; empty for the default
    std::string out;
  } cases[] = {
      {{"guard", "install", repo_}, "", "Kelvra David guard installed: " + hook() + "\n"},
      {{"guard", "install", repo_}, "/deep/er/state", "Kelvra David guard installed: " + hook() + "\n"},
      {{"wake"}, "", ""},
      {{"serve"}, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A home of its own for each case: the launcher found later can't be left over from an earlier
    // command.
    std::string fresh = dir_->path() + "/fresh" + std::to_string(n++);
    fs::create_directories(fresh);
    auto env = childEnv();
    env["HOME"] = fresh;
    // A chat that has ended, so that wake does not wait for it.
    env["KELVRA_DAVID_SESSION"] = "999999999";
    std::string state = fresh + (c.listenerHome.empty() ? "/.kelvra/crew-post" : c.listenerHome);
    if (c.listenerHome.empty()) {
      // Without this variable the state folder falls back to one below HOME. In the case that sets
      // it, the parent folders do not exist yet and must be created as well.
      env.erase("KELVRA_DAVID_LISTENER_HOME");
    } else {
      env["KELVRA_DAVID_LISTENER_HOME"] = state;
    }
    std::vector<std::string> argv = {bin + "/kelvra-teams"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    Ran r = run(argv, env);
    EXPECT_EQ(r.status, 0) << c.words[0] << ": " << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << c.words[0];
    EXPECT_EQ(readText(state + "/launcher"), bin + "/run\n") << c.words[0] << " " << state;
    // The state folder is open to its owner alone.
    EXPECT_EQ(modeOf(state), 0700u) << state;
  }
}

TEST_F(Guard, AnEmptyRepositoryIsThisFolders) {
  writeText(file("launcher"), "/opt/run\n");
  // The program run in a folder of its own choosing.
  auto in = [&](const std::string& folder, const std::vector<std::string>& words, const std::string& input = "") {
    // With sh -c, the first word after the script is $0 and the rest are "$@". So the shell
    // changes to the folder and then replaces itself with the program, whose status is the one
    // returned.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", folder, programPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, childEnv(), input);
  };
  ASSERT_EQ(guard({"install", repo_}).status, 0);
  // Removal comes first: should an empty path ever name the root's hooks
  // again, the test stops before anything is written there.
  Ran r = in(repo_, {"guard", "uninstall", ""});
  // The path is relative here because the empty name was taken as the current folder; the MCP
  // actions below report the full path.
  ASSERT_EQ(r.out, "Kelvra David guard removed: .git/hooks/pre-commit\n");
  ASSERT_FALSE(exists(hook()));
  r = in(repo_, {"guard", "install", ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Kelvra David guard installed: .git/hooks/pre-commit\n");
  EXPECT_TRUE(exists(hook()));
  // The MCP actions take an empty repo for the folder the server runs in.
  auto call = [](int id, const std::string& action) {
    return toJSON(Json{{"jsonrpc", "2.0"},
                       {"id", id},
                       {"method", "tools/call"},
                       {"params", {{"name", "crew_bell"}, {"arguments", {{"action", action}, {"repo", ""}}}}}});
  };
  // One server handles both lines in order: guard_off removes the hook just installed, then
  // guard_on puts it back. The final check for the hook therefore depends on the second call.
  r = in(repo_, {"serve"}, call(1, "guard_off") + "\n" + call(2, "guard_on") + "\n");
  std::istringstream lines(r.out);
  std::vector<std::string> texts;
  for (std::string l; std::getline(lines, l);) texts.push_back(Json::parse(l)["result"]["content"][0]["text"]);
  ASSERT_EQ(texts.size(), 2u) << r.out;
  EXPECT_EQ(texts[0], "Guard removed from " + hook() + ".");
  EXPECT_TRUE(texts[1].starts_with("Guard installed at " + hook() + ". ")) << texts[1];
  EXPECT_TRUE(exists(hook()));
  // Outside any repository it is an error.
  r = in(dir_->path(), {"guard", "install", ""});
  EXPECT_EQ(r.status, 1);
  // An empty name is shown as "." in messages.
  EXPECT_EQ(r.out, "Kelvra David guard not installed: . is not inside a git repository\n");
  r = in(dir_->path(), {"guard", "uninstall", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Kelvra David guard: . is not inside a git repository\n");
}

TEST_F(Guard, CheckLetsCommitsThroughOnItsOwnFaults) {
  writeText(repo_ + "/a.txt", "x");
  // A staged file gives the check something to look at, so its silence comes from the missing
  // sign-in and not from an empty commit.
  run({"/usr/bin/git", "-C", repo_, "add", "a.txt"}, childEnv());
  // Not signed in: silent, committing.
  Ran r = guard({"check", repo_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // A folder that doesn't exist makes reading the staged files fail. The reason goes to standard
  // error, and status 0 lets the commit through.
  r = guard({"check", dir_->path() + "/nowhere"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("Kelvra David guard: could not read the staged files: ")) << r.err;
  // The same failing call with the guard switched off says nothing; the value counts in capitals
  // too.
  r = guard({"check", dir_->path() + "/nowhere"}, {{"KELVRA_DAVID_GUARD", "OFF"}});
  EXPECT_EQ(r.err, "");
}

TEST(GuardLines, DescribeOverlap) {
  // The name is shown with one @ whether or not the server sent it with one. Brackets appear only
  // if there is a detail to put in them.
  EXPECT_EQ(describeOverlap(Json{{"username", "@ana"}, {"paths", Json::array({"src/a.c"})}}),
            "  @ana is working on src/a.c");
  EXPECT_EQ(describeOverlap(Json{{"username", "bo"},
                                 {"paths", Json::array({"a", "b"})},
                                 {"summary", "refactor"},
                                 {"branch", "feat"},
                                 {"team", "core"}}),
            "  @bo is working on a, b (refactor, branch feat, team core)");
  std::string withTime =
      describeOverlap(Json{{"username", "bo"}, {"paths", Json::array({"a"})}, {"until", 1800000000}});
  EXPECT_TRUE(withTime.starts_with("  @bo is working on a (claim until ")) << withTime;
  // Weekday and hour depend on the local zone, so the length is compared instead of the text: "Mon
  // 12:34" has as many characters as any other such time.
  EXPECT_EQ(withTime.size(), std::string("  @bo is working on a (claim until Mon 12:34)").size());
}

TEST(GuardLines, ServerTextsCannotSteerTheTerminal) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  // Each control character or invalid byte becomes one U+FFFD and the rest stays readable: after a
  // replaced escape, "[2J" remains as plain text. C2 9B is one control character and gives one
  // mark, while FF C2 are two bad bytes and give two. In C4 80 the second byte belongs to a letter
  // and stays. The text with a zero byte needs its length, 7, because a C string would end there.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"src/a.c", "src/a.c"},
      // Ordinary UTF-8 stays, also where its bytes look like C1 controls.
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80 \xC2\xA0\xC4\x80\xC5\x9B",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80 \xC2\xA0\xC4\x80\xC5\x9B"},
      {"a\x1b[2Jb", "a" + R + "[2Jb"},
      {"one\ntwo\r\tend", "one" + R + "two" + R + R + "end"},
      {std::string("nul\0x\x01\x1f", 7), "nul" + R + "x" + R + R},
      {"del\x7f", "del" + R},
      {"csi\xC2\x9B"
       "31m \xC2\x80\xC2\x9F",
       "csi" + R + "31m " + R + R},
      {"bad\xff\xC2", "bad" + R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalText(c.in), c.out) << c.in;
  // Every text field gets the same treatment: name, paths, summary, branch and team each carry a
  // control character here.
  EXPECT_EQ(describeOverlap(Json{{"username", "@ana\x1b]0;x\x07"},
                                 {"paths", Json::array({"a\nb", "c\xC2\x85"})},
                                 {"summary", "fix\r"},
                                 {"branch", "b\t"},
                                 {"team", "t\x7f"}}),
            "  @ana" + R + "]0;x" + R + " is working on a" + R + "b, c" + R + " (fix" + R + ", branch b" + R +
                ", team t" + R + ")");
}

TEST(GuardLines, EndsBeyondTheYear9999AreLeftOut) {
  // 253402300800 is the first second of the year 10000 in UTC. 9.3e18 and 1e19 are beyond a signed
  // 64-bit integer, so the range has to be checked before any conversion. Times before 1970,
  // infinities and NaN are left out as well, and the rest of the line stays.
  for (double until : {1e300, -1e300, 253402300800.0, 9.3e18, 1e19, std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), -5.0}) {
    EXPECT_EQ(describeOverlap(Json{{"username", "bo"}, {"paths", Json::array({"a"})}, {"until", until}}),
              "  @bo is working on a")
        << until;
  }
  // One second less is the last of the year 9999 and is still shown. Again only the length is
  // compared, because the hour depends on the zone.
  std::string last =
      describeOverlap(Json{{"username", "bo"}, {"paths", Json::array({"a"})}, {"until", 253402300799.0}});
  EXPECT_TRUE(last.starts_with("  @bo is working on a (claim until ")) << last;
  EXPECT_EQ(last.size(), std::string("  @bo is working on a (claim until Fri 23:59)").size());
}

}  // namespace
}  // namespace crew
