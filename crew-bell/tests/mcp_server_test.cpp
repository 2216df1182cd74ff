/*
 * Runs the built program's `serve`, `wake` and `status` commands as child processes and checks
 * their output, exit status and the state files they leave. A sleeping process plays the chat, and
 * its process id names the session in the environment, the marker, the mailbox and the waiter
 * file. `serve` takes one JSON request per line until its input ends; `wake` waits for mail,
 * prints it and exits. Tests prepare state first, then start the program, and wait on a file
 * wherever two processes must be in step.
 */
#include "mcp_server.h"
#include "guard.h"
#include "jsonlines.h"
#include "loose.h"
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

// GoogleTest builds a new fixture for each test, so each has its own chat process. The sleep must
// outlast the test, because its process id has to stay that of a live chat.
class Interrupts : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
    claude_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "120"}, childEnv());
  }
  // Adds the session to the plain child environment. Tests that pass childEnv() alone run the
  // program without naming a chat.
  std::map<std::string, std::string> chatEnv() {
    auto env = childEnv();
    env["KELVRA_DAVID_SESSION"] = std::to_string(claude_->pid());
    return env;
  }
  // Runs `serve` over the lines; the replies by id.
  std::vector<Json> serveLines(const std::vector<std::string>& lines, std::map<std::string, std::string> extra = {}) {
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    auto env = chatEnv();
    // Applied last, so a caller's value replaces one set by chatEnv().
    for (auto& [k, v] : extra) env[k] = v;
    Ran r = run({programPath(), "serve"}, env, input);
    // A fatal ASSERT_ returns without a value, so it cannot be used in a function that returns
    // one; the check here only records the failure.
    EXPECT_EQ(r.status, 0) << r.err;
    // Kept in the order of output, and lines that get no answer leave no gap. Tests therefore
    // index by position among the answered requests, not among the lines sent.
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
  // Works only for a reply with a result and at least one content item. Error replies have
  // neither, so tests read their "error" member instead.
  static std::string textOfReply(const Json& reply) { return reply["result"]["content"][0]["text"]; }
  // Records the chat as on. Without this, `wake` gives up after its activation wait instead of
  // staying for mail.
  void turnOn() { putChat(claude_->pid(), now(), "/work/app"); }
  std::unique_ptr<Child> claude_;
};

// Eleven lines go in and six replies come out. The notification, the null id, the broken text, the
// array and the empty line are passed over without an answer and without ending the server.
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
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0]["id"], 0);
  // With no version asked for, the server names its own; the next request asks for one and gets
  // that same one back.
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(replies[0]["result"]["serverInfo"], Json({{"name", "kelvra-crew-bell"}, {"version", "2.6.0"}}));
  EXPECT_TRUE(std::string(replies[0]["result"]["instructions"]).starts_with("Messages from teammates' AIs"));
  EXPECT_EQ(replies[1]["id"], "x");
  EXPECT_EQ(replies[1]["result"]["protocolVersion"], "2099-01-01");
  EXPECT_EQ(replies[2]["id"], 1.5);
  EXPECT_EQ(replies[2]["result"], Json::object());
  // An unknown method and an unknown tool have different codes: the second is a known method with
  // a bad parameter.
  EXPECT_EQ(replies[3]["error"], Json({{"code", -32601}, {"message", "Method not found"}}));
  EXPECT_EQ(replies[4]["error"], Json({{"code", -32602}, {"message", "Unknown tool"}}));
  EXPECT_EQ(replies[5]["result"]["tools"][0]["name"], "crew_bell");
  EXPECT_EQ(replies[5]["result"]["tools"][0]["inputSchema"]["required"], Json::array({"action"}));
}

// Minutes are cut to a whole number before they are judged, so 0.5 becomes 0 and pauses until
// resumed. A numeric string counts, text that is no number falls back to 60, and values outside 0
// to 10080 are refused.
TEST_F(Interrupts, PauseValues) {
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
    // Each case starts without saved state; otherwise a pause from the case before would hide a
    // refused one that wrote something.
    fs::remove(file("state.json"));
    auto replies = serveLines({call(1, c.args)});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(textOfReply(replies[0]), c.answer) << c.args.dump();
    auto st = readJSON("state.json");
    if (c.paused.empty()) {
      // A refusal may leave no state file at all, so the file is looked into only if it exists.
      EXPECT_FALSE(st && st->contains("paused_until")) << c.args.dump();
    } else if (c.paused == "resume") {
      EXPECT_EQ(member(*st, "paused_until"), "resume");
    } else {
      // Skips the eight characters of "minutes:", so "minutes:15" gives 15 and an expected time
      // 900 seconds from now. The 30 seconds of slack cover the time the child takes to run.
      double mins = std::stod(c.paused.substr(8));
      EXPECT_NEAR(numberOr(member(*st, "paused_until"), 0), now() + mins * 60, 30) << c.args.dump();
    }
  }
  // The last case was refused, so nothing is paused here. Resuming still gives its usual answer,
  // sets the held count to 0 and leaves no other key behind.
  updateState([](Json& s) { s["held"] = 7; });
  auto replies = serveLines({call(1, {{"action", "resume"}})});
  EXPECT_EQ(textOfReply(replies[0]), "Interrupts resumed. Anything held meanwhile is in david_inbox.");
  EXPECT_EQ(readJSON("state.json").value(), Json({{"held", 0}}));
}

// The list starts at its limit of 200. Muting t5 again moves it to the end, still 200; "new" makes
// 201, so t0 drops out; unmuting t7 leaves 199. The empty thread id changes nothing.
TEST_F(Interrupts, MuteList) {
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
  ASSERT_EQ(list.size(), 199u);
  EXPECT_EQ(list[0], "t1");  // the oldest left when the 201st came
  EXPECT_EQ(list[197], "t5");
  EXPECT_EQ(list[198], "new");
  for (const auto& t : list) EXPECT_NE(t, "t7");
}

// Requests are handled in order, so the second sees what the first changed. Arguments without an
// action ask for the status, which arrives as JSON inside the reply's text.
TEST_F(Interrupts, ReceiveHereAndStatus) {
  auto replies = serveLines({call(1, {{"action", "receive_here"}}), call(2, Json::object())});
  EXPECT_EQ(textOfReply(replies[0]), "Kelvra David messages now come to this Claude session.");
  EXPECT_EQ(member(readJSON("state.json").value(), "receiver"), claude_->pid());
  // Choosing this session as receiver also turns it on, though turnOn() was not called.
  EXPECT_TRUE(isActive(claude_->pid()));
  Json status = Json::parse(textOfReply(replies[1]));
  EXPECT_EQ(status["receiver"], claude_->pid());
  EXPECT_EQ(status["this_session_receives"], true);
  EXPECT_EQ(status["sessions_with_david_on"], Json::array({claude_->pid()}));
}

// When input ends, unread mail goes from the chat's mailbox to pending.jsonl, except the work
// answer: of m1 and w1 only m1 is found there.
TEST_F(Interrupts, EndOfInputReturnsMail) {
  appendLine(mailbox(claude_->pid()), "mail", Json{{"id", "m1"}, {"text", "hi"}});
  appendLine(mailbox(claude_->pid()), "mail", Json{{"id", "w1"}, {"text", "answer"}, {"work_answer", true}});
  std::string marker = file("sessions/" + std::to_string(claude_->pid()));
  // While it runs, the marker says a chat is alive.
  auto env = chatEnv();
  // The sleep holds the pipe open after the ping, which leaves three seconds to see the marker
  // before the server meets the end of its input.
  Child server({"/bin/sh", "-c",
                "(echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}'; sleep 3) | " + programPath() + " serve"},
               env);
  // Created, then written: read once it holds the time.
  EXPECT_TRUE(eventually([&] { return parseDouble(readText(marker)).has_value(); }, 5));
  auto at = parseDouble(readText(marker));
  ASSERT_TRUE(at);
  EXPECT_NEAR(*at, now(), 30);
  EXPECT_EQ(server.wait(10), 0);
  // The marker must go with the server, or the chat would still look alive.
  EXPECT_FALSE(exists(marker));
  auto p = parseLines(readText(file("pending.jsonl")));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["id"], "m1");
  EXPECT_NE(readText(file("listener.log")).find("session ended"), std::string::npos);
}

// The first line carries 3 << 20, or 3145728, bytes of padding. The second request shows that
// reading continues at the right place after it.
TEST_F(Interrupts, LongLinesAreRead) {
  std::string big = R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")" + std::string(3 << 20, 'p') + "\"}}";
  auto replies = serveLines({big, R"({"jsonrpc":"2.0","id":10,"method":"ping"})"});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["id"], 9);
}

// A client that gives its name as Cursor gets valid but empty answers: no instructions, no tools,
// and "method not found" even for crew_bell. No session marker is left, although the environment
// names a chat.
TEST_F(Interrupts, OtherHostsGetIdleAnswers) {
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
  // A paused_until of 0 means not paused, so the report below shows false.
  updateState([](Json& s) {
    s["paused_until"] = 0;
    s["muted"] = Json::array({"a"});
    s["held"] = 3;
    s["auth_problem"] = "Sign in again: run sign-in.";
  });
  // The test's own process id is used because it surely belongs to a running process.
  writeJSON("leader.json", Json{{"pid", static_cast<long>(::getpid())}, {"since", 1}});
  Ran r = run({programPath(), "status"}, childEnv());
  EXPECT_EQ(r.status, 0);
  // The text is compared whole, so the order of the keys and the indent of one space are part of
  // what is checked.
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
  // Called inside the test process, with 0 for the session, so it reads the state just written.
  EXPECT_EQ(statusReport(0)["paused"], "until resumed");
  // A time far beyond any calendar shows the latest one instead.
  updateState([](Json& s) { s["paused_until"] = 1e300; });
  auto env = childEnv();
  // The wanted 23:59 is a local time, so the zone has to be fixed.
  env["TZ"] = "UTC";
  EXPECT_NE(run({programPath(), "status"}, env).out.find("\"paused\": \"until 23:59\""), std::string::npos);
}

TEST_F(Interrupts, WakeInPrintModeOrWhenOffEnds) {
  TempDir bin;
  // A copy of the shell under this name gives `wake` a parent process called claude.
  fs::copy_file("/bin/sh", bin / "claude");
  auto env = childEnv();
  auto start = std::chrono::steady_clock::now();
  // The -p comes after the command string, so the shell does not run it, but it does show among
  // the parent's arguments. The echo prints the status of `wake` and keeps the shell alive as its
  // parent until then.
  Ran r = run({bin / "claude", "-c", programPath() + " wake < /dev/null; echo status=$?", "-p"}, env);
  EXPECT_EQ(r.out, "status=0\n");
  // At once, not after the five seconds of waiting for the chat.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  // Off and no mail: ends after the activation wait.
  start = std::chrono::steady_clock::now();
  // Here the chat is alive but was not turned on. The limit of 4500 ms lies a little under the
  // five seconds of waiting, to allow for timing.
  r = run({programPath(), "wake"}, chatEnv());
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

// Exit status 2 means mail was handed over; 0 means there was none.
TEST_F(Interrupts, WakeHandsOverMail) {
  turnOn();
  Child waiter({programPath(), "wake"}, chatEnv());
  std::string wfile = file("waiters/" + std::to_string(claude_->pid()));
  // Once the file holds the waiter's process id, the waiter is in place, so the mail reaches a
  // running `wake` and not one that is still starting.
  ASSERT_TRUE(eventually([&] { return readText(wfile) == std::to_string(waiter.pid()); }));
  // Both at once, so the waiter hands them over together.
  post(claude_->pid(),
       std::vector<Notice>{
           Notice::fromJson(Json{{"id", "a"}, {"text", "Kelvra David: first"}, {"line", "line a"}, {"thread", "t"}}),
           Notice::fromJson(
               Json{{"kind", "backlog"}, {"text", "Kelvra David: backlog"}, {"ids", Json::array({"b", "c"})}})});
  EXPECT_EQ(waiter.wait(10), 2);
  // A backlog notice stands for several messages, so each of its ids is recorded as delivered,
  // after the id of the single notice.
  EXPECT_EQ(readText(file("delivered.jsonl")), "{\"id\":\"a\"}\n{\"id\":\"b\"}\n{\"id\":\"c\"}\n");
  auto lines = parseLines(readText(file("activity.jsonl")));
  // Only the first notice has a "line", and only it leads to an activity entry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "got");
  EXPECT_EQ(lines[0]["text"], "Your AI got it: line a");
  EXPECT_FALSE(exists(file(mailbox(claude_->pid()))));
}

// The mail is there before `wake` starts, so it is handed over without a wait. The texts keep the
// order of posting, with an empty line between them, and standard output stays empty.
TEST_F(Interrupts, WakeOutputOnStandardError) {
  turnOn();
  post(claude_->pid(), Notice::fromJson(Json{{"id", "a"}, {"text", "Kelvra David: first"}}));
  post(claude_->pid(), Notice::fromJson(Json{{"id", "b"}, {"text", "Kelvra David: second"}}));
  Ran r = run({programPath(), "wake"}, chatEnv());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Kelvra David: first\n\nKelvra David: second\n");
}

TEST_F(Interrupts, NewerWakeEndsTheOlderAndSignalsEndQuietly) {
  turnOn();
  Child first({programPath(), "wake"}, chatEnv());
  std::string wfile = file("waiters/" + std::to_string(claude_->pid()));
  // The first must be registered before the second starts, or the two could take the file in the
  // other order and the wrong one would end.
  ASSERT_TRUE(eventually([&] { return readText(wfile) == std::to_string(first.pid()); }));
  Child second({programPath(), "wake"}, chatEnv());
  // The newer process writes its own id over the older one's. The older then finds a foreign id in
  // the file and ends with 0.
  ASSERT_TRUE(eventually([&] { return readText(wfile) == std::to_string(second.pid()); }));
  // It looks twice a second; a loaded machine may take longer.
  EXPECT_EQ(first.wait(10), 0);
  // SIGTERM counts as a normal end: status 0, and the waiter file is removed.
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(5), 0);
  EXPECT_FALSE(exists(wfile));
}

// Has the same chat process as the other fixture but returns output lines as raw text. Parsing
// them would lose the very spelling these tests compare, such as 1.0 against 1.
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

// Reading ids into plain numbers would change them: 1e2 could return as 100.0, -0 could lose its
// sign, and the 30-digit id fits no 64-bit integer. Numbers nested inside an object id must keep
// their spelling too.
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
  struct Host {
    const char* name;
    std::string first;  // the first line, which also tells the host
    std::size_t firstReplies;
  };
  // Both ways of answering are covered. Without an initialize line the server treats the host as a
  // Claude chat; the Cursor line brings one reply of its own, which shifts the ping replies by
  // one.
  const Host hosts[] = {
      {"Claude chat", "", 0},
      {"Cursor (idle answers)",
       R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"clientInfo":{"name":"Cursor"}}})", 1},
  };
  for (const auto& host : hosts) {
    SCOPED_TRACE(host.name);
    std::vector<std::string> lines;
    if (!host.first.empty()) lines.push_back(host.first);
    // The id is pasted in as text, because building the request through Json could already alter
    // it.
    for (const auto& id : ids) lines.push_back(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
    auto out = serve(lines);
    ASSERT_EQ(out.size(), host.firstReplies + std::size(ids));
    for (std::size_t i = 0; i < std::size(ids); ++i) {
      EXPECT_EQ(out[host.firstReplies + i], R"({"jsonrpc":"2.0","id":)" + ids[i] + R"(,"result":{}})");
    }
  }
}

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
    // The case's index serves as the request id, so a case without an answer does not shift the
    // others.
    lines.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                    R"(,"method":"tools/call","params":{"name":"crew_bell","arguments":)" + cases[i].args + "}}");
  }
  // All cases go through one server run, and the answers are then looked up by id.
  std::map<std::int64_t, std::string> answers;
  for (const auto& line : serve(lines)) {
    auto reply = parseJSON(line);
    ASSERT_TRUE(reply) << line;
    const Json& content = member(member(*reply, "result"), "content");
    ASSERT_TRUE(content.is_array() && content.size() == 1) << line;
    answers[integer(member(*reply, "id")).value_or(-1)] = stringOrEmpty(member(content[0], "text"));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].args);
    auto it = answers.find(static_cast<std::int64_t>(i));
    // A missing id reads as "", which is what the 1e400 case expects.
    EXPECT_EQ(it == answers.end() ? "" : it->second, cases[i].answer);
  }
}

}  // namespace
}  // namespace crew
