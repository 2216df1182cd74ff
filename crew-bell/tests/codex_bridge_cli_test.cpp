// The Codex desktop bridge before the real Codex app-server (the package of
// codex_cli.h), with the local team server as Codex's model and as the
// team's server, and a real hub between them: the test plays the Codex app on
// the launcher's standard input and output.
#include "codex_app.h"
#include "codex_cli.h"
#include "codex_delivery.h"
#include "jsonlines.h"
#include "loose.h"
#include "session_routes.h"
#include "statedir.h"
#include "test_util.h"
#include "work_answers.h"

#include <filesystem>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

class CodexBridgeCli : public CodexCliTest {
 protected:
  void SetUp() override {
    CodexCliTest::SetUp();
    if (HasFatalFailure()) return;
    launcher_ = dir_->path() + "/bin/ombrel-codex";
    fs::create_directories(dir_->path() + "/bin");
    fs::create_symlink(programPath(), launcher_);
    signInDirect();
    control("POST", "/_control/teams", Json{{"id", "team-local"}, {"members", {"local", "ana"}}});
    control("POST", "/_control/threads", Json{{"id", "th-port"}, {"team", "team-local"}, {"subject", "Port"}});
    hub_ = startHub({"hub", "--keep"});
    waitHubJson(hub_->pid());
    ASSERT_TRUE(eventually([&] { return control("GET", "/_control/streams")["open"] == 1; }))
        << "the hub did not listen";
  }

  // Codex as the desktop app starts it: through the launcher, with the path
  // handed over; the bridge's waits shortened tenfold.
  std::unique_ptr<CodexApp> start(const std::vector<std::string>& args) {
    auto env = childEnv();
    env["CODEX_HOME"] = codexHome_;
    env["OMBREL_CODEX_BINARY"] = codex_;
    env["KELVRA_DAVID_TEST_HUB_TIMINGS"] = R"({"scale":0.1})";
    std::vector<std::string> argv = {launcher_};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<CodexApp>(argv, env);
  }

  // The app's side of the start: initialize, then a new chat; its id.
  std::string openChat(CodexApp& app) {
    // Without a protocol version, as the bridge's own requests are.
    app.sendJSON(
        {{"id", 1}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "test"}, {"version", "1"}}}}}});
    auto init = app.answer("1", 60);
    EXPECT_TRUE(init && init->contains("result")) << (init ? toJSON(*init) : app.err());
    app.sendJSON({{"method", "initialized"}});
    app.sendJSON({{"id", 2}, {"method", "thread/start"}, {"params", {{"cwd", work_}}}});
    auto started = app.answer("2", 60);
    EXPECT_TRUE(started) << app.err();
    return started ? stringOrEmpty(member(member(member(*started, "result"), "thread"), "id")) : "";
  }

  // The chat as the Codex hook leaves it once its person addressed the team.
  void turnOn(const std::string& chat) {
    withWorkAnswers([&](WorkAnswersFile& f) {
      f.codexSessions.insert_or_assign(
          chat, CodexSession::fromJson(
                    Json{{"active", now()}, {"joined", now()}, {"selected", now()}, {"team", "team-local"}}));
      return true;
    });
  }

  // A teammate's message; its id.
  std::string message(const std::string& text) {
    Json sent = control("POST", "/_control/messages",
                        Json{{"thread", "th-port"}, {"from", "ana"}, {"text", text}, {"event", true}});
    return stringOrEmpty(member(member(sent, "messages")[0], "id"));
  }

  // Reads the app's output until the message that pick accepts; every
  // message read on the way is kept in seen_.
  std::optional<Json> until(CodexApp& app, const std::function<bool(const Json&)>& pick, double seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = app.line(0.2);
      if (!line) continue;
      auto m = parseJSON(*line);
      EXPECT_TRUE(m) << "the app got a line that is no JSON: " << *line;
      if (!m) continue;
      seen_.push_back(*m);
      if (pick(*m)) return m;
    }
    return std::nullopt;
  }

  // The hub reported the message delivered to the team server.
  bool reported(const std::string& id) {
    return eventually(
        [&] {
          // One list of ids for each report.
          Json ack = control("GET", "/_control/ack");
          for (const auto& report : member(ack, "delivered")) {
            for (const auto& d : report) {
              if (d == id) return true;
            }
          }
          return false;
        },
        15);
  }

  static bool isMethod(const Json& m, const std::string& method) { return member(m, "method") == method; }
  static const Json& item(const Json& m) { return member(member(m, "params"), "item"); }
  static bool deliveredItem(const Json& m) {
    return isMethod(m, "item/started") && member(item(m), "type") == "functionCallOutput";
  }

  // Nothing the bridge asked the app-server for, nor its answer, reached
  // the app.
  void noBridgeLinesSeen(CodexApp& app) {
    std::vector<Json> all = seen_;
    for (auto& m : parseLines(app.pending())) all.push_back(m);
    for (const auto& m : all) {
      EXPECT_NE(stringOrEmpty(member(m, "id")).rfind("ombrel-", 0), 0u) << toJSON(m);
    }
  }

  std::string launcher_;
  std::unique_ptr<Child> hub_;
  std::vector<Json> seen_;
};

TEST_F(CodexBridgeCli, AnIdleChatGetsATeamMessageAsANewTurn) {
  scriptModel(0);
  auto app = start({"app-server"});
  std::string chat = openChat(*app);
  ASSERT_FALSE(chat.empty());
  // The message waits in pending.jsonl while no chat takes it; then the
  // chat turns on and the bridge finds it there.
  std::string id = message("The proxy listens on 8443 now");
  Json notice;
  ASSERT_TRUE(eventually([&] {
    for (const auto& n : parseLines(readText(file("pending.jsonl")))) {
      if (member(n, "id") == id) notice = n;
    }
    return !notice.is_null();
  })) << "the hub did not keep the notice";
  turnOn(chat);

  auto delivered = until(*app, deliveredItem);
  ASSERT_TRUE(delivered) << "no turn was started: " << app->err();
  EXPECT_EQ(member(member(*delivered, "params"), "threadId"), chat);
  EXPECT_EQ(member(item(*delivered), "namespace"), "kelvra_david");
  EXPECT_EQ(member(item(*delivered), "name"), "incoming_message");
  EXPECT_EQ(member(item(*delivered), "output"), codexDeliveryText({stringOrEmpty(member(notice, "text"))}));
  // The turn runs with the model and ends; the chat is idle again.
  ASSERT_TRUE(until(*app, [&](const Json& m) { return isMethod(m, "turn/completed"); }));
  EXPECT_GE(requests("/v1/responses").size(), 1u);
  bool idle = false;
  for (const auto& m : seen_) {
    if (m == *delivered) idle = false;
    if (isMethod(m, "thread/status/changed")) idle = member(member(member(m, "params"), "status"), "type") == "idle";
  }
  EXPECT_TRUE(idle);

  ASSERT_TRUE(reported(id)) << "the delivery was not reported";
  EXPECT_FALSE(exists(file("pending.jsonl")));

  // The app initializes again: Codex refuses, and the bridge does not start
  // a second delivery.
  app->sendJSON(
      {{"id", 9}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "test"}, {"version", "1"}}}}}});
  auto again = app->answer("9");
  ASSERT_TRUE(again);
  EXPECT_EQ(member(member(*again, "error"), "message"), "Already initialized");
  std::string log = readText(file("listener.log"));
  EXPECT_EQ(log.find("Codex Desktop connected"), log.rfind("Codex Desktop connected"));
  noBridgeLinesSeen(*app);
  app->closeInput();
  EXPECT_EQ(app->wait(30), 0) << app->err();
}

TEST_F(CodexBridgeCli, AWorkingChatGetsItsMessageWhenItsTurnEnds) {
  // The app's own turn takes a few seconds at the model.
  scriptModel(3000);
  auto app = start({"app-server", "--listen", "stdio://"});
  std::string chat = openChat(*app);
  ASSERT_FALSE(chat.empty());
  // A chat the app-server does not know: its thread/read is refused, and its
  // note waits. (Turned on first, so that the newer chat receives the team.)
  std::string unknown = "00000000-0000-7000-8000-000000000000";
  turnOn(unknown);
  turnOn(chat);
  bindThread("th-elsewhere", "codex", unknown, 0, true);
  ASSERT_TRUE(appendLine("pending.jsonl", "pending",
                         Json{{"id", "m-elsewhere"}, {"thread", "th-elsewhere"}, {"text", "Kelvra David: elsewhere"}}));
  app->sendJSON({{"id", 3},
                 {"method", "turn/start"},
                 {"params", {{"threadId", chat}, {"input", {{{"type", "text"}, {"text", "Check the proxy"}}}}}}});
  ASSERT_TRUE(until(*app, [&](const Json& m) {
    return isMethod(m, "thread/status/changed") && member(member(member(m, "params"), "status"), "type") == "active";
  })) << app->err();
  std::string id = message("The proxy listens on 8443 now");
  // Nothing goes in while the chat works; its message comes after.
  auto ended = until(*app, [&](const Json& m) { return isMethod(m, "turn/completed") || deliveredItem(m); });
  ASSERT_TRUE(ended);
  EXPECT_TRUE(isMethod(*ended, "turn/completed")) << toJSON(*ended);
  auto delivered = until(*app, deliveredItem);
  ASSERT_TRUE(delivered) << app->err();
  EXPECT_NE(stringOrEmpty(member(item(*delivered), "output")).find("8443"), std::string::npos);
  EXPECT_EQ(member(member(*delivered, "params"), "threadId"), chat);
  ASSERT_TRUE(reported(id)) << "the delivery was not reported";
  auto left = parseLines(readText(file("pending.jsonl")));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(member(left[0], "id"), "m-elsewhere");
  EXPECT_FALSE(left[0].contains("codex_delivery"));
  noBridgeLinesSeen(*app);
}

}  // namespace
}  // namespace crew
