// The launcher as the Codex app sees it, with the fake app-server behind it.
#include "codex_app.h"
#include "codex_delivery.h"
#include "jsonlines.h"
#include "loose.h"
#include "platform.h"
#include "statedir.h"
#include "test_util.h"
#include "work_answers.h"

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

// Runs the program through a link named ombrel-codex, between a CodexApp that plays the app and
// the fake app-server. The fake writes what it receives to record_, notes its start in record_ +
// ".start", and takes its behaviour from script_, which tests rewrite while it runs. A test can so
// compare what one side sent with what the other got.
class CodexBridge : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    prepare();
    launcher_ = bin_ / "ombrel-codex";
    fs::create_symlink(programPath(), launcher_);
    record_ = place_ / "record";
    script_ = place_ / "script.json";
    writeText(script_, "{}");
  }
  std::map<std::string, std::string> env() const {
    auto e = childEnv();
    // The launcher runs this binary as Codex; WhatCodexGetsAndHowItEnds checks that the same path
    // is handed on in CODEX_CLI_PATH.
    e["OMBREL_CODEX_BINARY"] = helperPath("fake-app-server");
    e["FAKE_APP_SERVER_RECORD"] = record_;
    e["FAKE_APP_SERVER_SCRIPT"] = script_;
    e["KELVRA_DAVID_TEST_HUB_TIMINGS"] = R"({"scale":0.1})";
    return e;
  }
  std::unique_ptr<CodexApp> start(const std::vector<std::string>& args = {"app-server"}) {
    std::vector<std::string> argv = {launcher_};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<CodexApp>(argv, env());
  }
  // What the fake app-server noted when it started.
  Json started() {
    // The file may be absent or half written at first, so the wait ends when its text parses. If
    // that takes too long, the check fails but the test goes on with a null record.
    Json rec;
    EXPECT_TRUE(eventually([&] {
      auto v = parseJSON(readText(record_ + ".start"));
      if (v) rec = *v;
      return v.has_value();
    }));
    return rec;
  }
  // The requests that reached the fake app-server, decoded.
  std::vector<Json> received(const std::string& method) {
    std::vector<Json> out;
    for (const auto& l : parseLines(readText(record_))) {
      if (l["method"] == method) out.push_back(l);
    }
    return out;
  }
  std::size_t connected() {
    std::string log = readText(file("listener.log"));
    std::size_t n = 0;
    // Counts the starts of delivery by their log line. codex-desktop.json holds just a pid and a
    // version, so it would look the same after a second start.
    for (auto at = log.find("Codex Desktop connected"); at != std::string::npos;
         at = log.find("Codex Desktop connected", at + 1)) {
      ++n;
    }
    return n;
  }
  TempDir bin_, place_;
  std::string launcher_, record_, script_;
};

TEST_F(CodexBridge, LinesPassUnchangedBothWays) {
  auto app = start();
  std::string in;
  // Keeps the bytes sent in one string, to compare with the fake's record at the end. The ASSERT
  // leaves just this lambda, so a failed send does not stop the test.
  auto send = [&](const std::string& bytes) {
    in += bytes;
    ASSERT_TRUE(app->send(bytes));
  };
  send(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"test"}}})"
       "\n");
  EXPECT_EQ(app->line(), R"({"id":1,"result":{"userAgent":"fake-app-server/1"}})"
                         "\n");
  // Spaces that a JSON writer would drop: if the launcher parsed and rewrote its lines, this one
  // would arrive shorter.
  send(R"({ "id" : 7 , "method" : "model/list" , "params" : { } })"
       "\n");
  send("not json at all\n");
  send("\n");
  // UTF-8 letters, an escaped line separator, HTML characters and a CRLF end: details that
  // decoding and encoding again could change.
  send("{\"method\":\"note\",\"params\":{\"text\":\"\xc3\xbcn\xc3\xaf \\u2028 <&> \\\"q\\\"\"}}\r\n");
  send(R"({"method":"note","params":{"data":")" + std::string(3 << 20, 'y') + "\"}}\n");
  std::string pid = std::to_string(app->pid());
  // Answers whose id holds ombrel- and the launcher's pid belong to its own requests and must not
  // reach the app, be they results or errors. An answer for the next pid, and one with the app's
  // own number 7, must pass.
  std::string ours = R"({"id":"ombrel-)" + pid + R"(-7","result":{"secret":1}})";
  std::string oursFailed = R"({"id":"ombrel-)" + pid + R"(-8","error":{"code":1,"message":"x"}})";
  std::string another = R"({"id":"ombrel-)" + std::to_string(app->pid() + 1) + R"(-7","result":{}})";
  std::string appsOwn = R"({"id":7,"result":{"late":true}})";
  Json emit = {{"id", 8},
               {"method", "fake/emit"},
               {"params", {{"lines", {ours, "plain text out", another, oursFailed, appsOwn}}, {"big", 8 << 20}}}};
  send(toJSON(emit) + "\n");
  // Long lines go out on a thread of their own: what follows them still
  // comes after them.
  send(toJSON(Json{{"id", 9}, {"method", "fake/emit"}, {"params", {{"lines", {"after the long line"}}}}}) + "\n");
  // Ended by the end of input and not by a newline: it must still arrive, and with no newline
  // added.
  send("last line without newline");
  app->closeInput();
  EXPECT_EQ(app->wait(30), 0) << app->err();

  std::string reached = readText(record_);
  // Sizes first, then equality as a plain bool, so that a mismatch prints two numbers and not
  // megabytes of text.
  EXPECT_EQ(reached.size(), in.size());
  EXPECT_TRUE(reached == in) << "the app-server got other bytes than the app sent";
  std::string want = R"({"id":7,"result":{}})"
                     "\n"
                     "plain text out\n" +
                     another + "\n" + appsOwn + "\n" + R"({"method":"fake/big","params":{"data":")" +
                     std::string(8 << 20, 'x') + "\"}}\nafter the long line\n";
  // line() already took the answer to initialize, so what is left begins with the answer to id 7.
  // The two answers to the launcher's own ids are absent from want.
  std::string out = app->pending();
  EXPECT_EQ(out.size(), want.size());
  EXPECT_TRUE(out == want) << out.substr(0, 300);
  EXPECT_EQ(app->err(), "");
}

// Goes through an unasked answer, a refused initialize, an accepted one, and repeats of it. Just
// the accepted one may start delivery.
TEST_F(CodexBridge, DeliveryStartsOnceAfterTheAppsInitialize) {
  writeText(script_, R"({"initialize":"refuse"})");
  auto app = start();
  // An answer that looks like one to initialize, before the app asked.
  app->sendJSON({{"id", 9}, {"method", "fake/emit"}, {"params", {{"lines", {R"({"id":1,"result":{}})"}}}}});
  EXPECT_EQ(app->line(), R"({"id":1,"result":{}})"
                         "\n");
  app->sendJSON({{"id", 1}, {"method", "initialize"}});
  auto refused = app->answer("1");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->contains("error"));
  // Nothing signals that delivery did not start, so a wrong start gets 300 ms to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(exists(file("codex-desktop.json")));

  writeText(script_, "{}");
  app->sendJSON({{"id", 1}, {"method", "initialize"}});
  ASSERT_TRUE(app->answer("1"));
  ASSERT_TRUE(eventually([&] { return connected() == 1; }));
  auto rec = readJSON("codex-desktop.json");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (Json{{"pid", app->pid()}, {"version", "2.6.0"}}));

  // Initializing again, or an answer with the same id, starts nothing more.
  app->sendJSON({{"id", 1}, {"method", "initialize"}});
  auto again = app->answer("1");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["error"]["message"], "Already initialized");
  app->sendJSON({{"id", 10}, {"method", "fake/emit"}, {"params", {{"lines", {R"({"id":1,"result":{}})"}}}}});
  EXPECT_TRUE(app->answer("1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(connected(), 1u);
}

TEST_F(CodexBridge, WhatCodexGetsAndHowItEnds) {
  struct Case {
    std::vector<std::string> args;
    const char* bridge;  // OMBREL_CODEX_DESKTOP_BRIDGE in Codex's environment
  } cases[] = {{{"app-server", "--listen", "stdio://"}, "1"}, {{"exec", "x"}, nullptr}};
  for (const auto& c : cases) {
    // Without this the second case could read the first one's start record and check a process
    // that has ended.
    fs::remove(record_ + ".start");
    auto app = start(c.args);
    Json s = started();
    EXPECT_EQ(s["args"], Json(c.args));
    EXPECT_EQ(s["env"]["CODEX_CLI_PATH"], helperPath("fake-app-server"));
    EXPECT_EQ(s["env"].contains("OMBREL_CODEX_DESKTOP_BRIDGE"), c.bridge != nullptr);
    if (c.bridge) {
      EXPECT_EQ(s["env"]["OMBREL_CODEX_DESKTOP_BRIDGE"], c.bridge);
    }
    // Only the three standard streams, and signals as a shell leaves them.
    EXPECT_EQ(s["fds"], Json::array({0, 1, 2})) << join(c.args, " ");
    EXPECT_EQ(s["signals"], "plain");
    // Its exit status is the launcher's.
    app->sendJSON({{"id", 1}, {"method", "fake/exit"}, {"params", {{"status", 3}}}});
    EXPECT_EQ(app->wait(), 3);
    EXPECT_EQ(app->err(), "");
  }
}

TEST_F(CodexBridge, AnAppThatStopsReadingEndsCodex) {
  auto app = start();
  app->sendJSON({{"id", 1}, {"method", "initialize"}});
  ASSERT_TRUE(app->answer("1"));
  long codex = integer(started()["pid"]).value_or(0);
  // From here a write to the app fails. The line emitted next gives the launcher something to
  // write, and so the error to report.
  app->closeOutput();
  app->sendJSON({{"id", 2}, {"method", "fake/emit"}, {"params", {{"lines", {"one more"}}}}});
  EXPECT_EQ(app->wait(), 1);
  EXPECT_EQ(app->err(), "Ombrel could not run Codex: write to the Codex app: broken pipe\n");
  // The launcher's failure must not leave Codex running behind it.
  EXPECT_FALSE(alive(codex));
}

TEST_F(CodexBridge, AnIdleChatGetsItsNotesAsANewTurn) {
  // Makes chat-1 a known Codex chat, active and selected just now, so that the note below has a
  // chat to go to.
  withWorkAnswers([](WorkAnswersFile& f) {
    f.codexSessions.insert_or_assign(
        "chat-1", CodexSession::fromJson(Json{{"active", now()}, {"joined", now()}, {"selected", now()}}));
    return true;
  });
  Json note = {{"id", "m1"}, {"thread", "t1"}, {"team", "team-1"}, {"text", "Kelvra David: hello"}, {"line", "hello"}};
  ASSERT_TRUE(appendLine("pending.jsonl", "pending", note));
  writeText(script_, R"({"threads":{"chat-1":"active"}})");
  auto app = start();
  app->sendJSON({{"id", 1}, {"method", "initialize"}});
  ASSERT_TRUE(app->answer("1"));
  // Working: asked, and left alone.
  ASSERT_TRUE(eventually([&] { return received("thread/read").size() >= 2; }));
  EXPECT_TRUE(received("turn/start").empty());
  writeText(script_, R"({"threads":{"chat-1":"idle"}})");
  // Delivered ids are the last thing a delivery writes.
  ASSERT_TRUE(eventually([&] { return exists(file("delivered.jsonl")); }));
  EXPECT_FALSE(exists(file("pending.jsonl")));
  auto turns = received("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  // The id's number depends on how often the chat was asked first: after three thread/read
  // requests, for example, it must end in -5. The count may be taken this late because nothing is
  // pending any more, so the bridge has no reason to ask again.
  EXPECT_EQ(turns[0]["id"],
            "ombrel-" + std::to_string(app->pid()) + "-" + std::to_string(received("thread/read").size() + 2));
  EXPECT_EQ(turns[0]["params"], (Json{{"threadId", "chat-1"},
                                      {"input", Json::array()},
                                      {"toolOutput",
                                       {{"namespace", "kelvra_david"},
                                        {"name", "incoming_message"},
                                        {"output", codexDeliveryText({"Kelvra David: hello"})}}}}));
  EXPECT_EQ(parseLines(readText(file("delivered.jsonl"))), (std::vector<Json>{Json{{"id", "m1"}}}));
  // None of it reached the app.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The fake's answers to the bridge come on the same stream as those to the app, so one that
  // slipped through would show here.
  EXPECT_EQ(app->pending(), "");
}

TEST_F(CodexBridge, TheBridgeKeepsTheHubAndIsReported) {
  auto app = start();
  app->sendJSON({{"id", 1}, {"method", "initialize"}});
  ASSERT_TRUE(app->answer("1"));
  // The bridge must be on record before the hub starts: with an idle limit of 0.3 s, a hub that
  // found no bridge could leave before the checks below.
  ASSERT_TRUE(eventually([&] { return readJSON("codex-desktop.json").has_value(); }));
  auto hub = startHub({"hub"}, {{"KELVRA_DAVID_TEST_HUB_TIMINGS", R"({"tick":0.1,"idle":0.3})"}});
  waitHubJson(hub->pid());
  auto status = call("GET", "/status");
  EXPECT_EQ(status.json["codex_idle_delivery"], true);
  // Long past its idle limit, the hub stays for the bridge.
  EXPECT_FALSE(hub->wait(1.5));
  // Ending the launcher takes away what kept the hub, which must then exit by itself.
  app->closeInput();
  EXPECT_EQ(app->wait(), 0);
  EXPECT_EQ(hub->wait(10), 0);
}

}  // namespace
}  // namespace crew
