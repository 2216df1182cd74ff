#include "hooks.h"

#include "ack.h"
#include "delivery.h"
#include "hub.h"
#include "router.h"

#include "ai_connectors.h"
#include "brief.h"
#include "foreign_host.h"
#include "jsonlines.h"
#include "loopback.h"
#include "loose.h"
#include "notices.h"
#include "session_routes.h"
#include "sessions.h"
#include "statedir.h"
#include "test_util.h"
#include "work_answers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

TEST(Mention, Pattern) {
  struct Case {
    const char* prompt;
    bool mention;
  } cases[] = {
      {"ask ob about it", true},
      {"@ob what now", true},
      {"OB?", true},
      {"ask david, then", true},
      {"David", true},
      {"@david please", false},
      {"davidson", false},
      {"obvious", false},
      {"job done", false},
      {"tell the team chat", true},
      {"team-chat it", true},
      {"TeamChat", true},
      {"a teammate said", true},
      {"teammates", true},
      {"teammatesx", false},
      {"use Ombrel", true},
      {"@ombrel", true},
      {"O-mbrel", true},
      {"x@ob", false},
      {"mail@ob.com", false},
      {"(ob)", true},
      {"é ob é", true},
      {"\xff"
       "ob\xfe",
       true},
      {"", false},
      {"team chat", true},
      {"teamxchat", false},
      {"_ob", false},
      {"fix the failing build", false},
      {"OMBREL", true},
      {"DAVID!", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mentionsTeam(c.prompt), c.mention) << c.prompt;
  // Linear time on a long prompt.
  std::string big(4 << 20, 'a');
  EXPECT_FALSE(mentionsTeam(big));
  big += " ob";
  EXPECT_TRUE(mentionsTeam(big));
}

TEST(HookInputs, WrongTypesStayEmpty) {
  HookInput in = parseHook(R"({"session_id":5,"prompt":"hi","cwd":["x"],"tool_input":"no","stop_hook_active":"yes"})");
  EXPECT_EQ(in.sessionId, "");
  EXPECT_EQ(in.prompt, "hi");
  EXPECT_EQ(in.cwd, "");
  EXPECT_EQ(in.toolInput.summary, "");
  EXPECT_FALSE(in.toolInput.to);
  EXPECT_FALSE(in.stopHookActive);
  EXPECT_EQ(parseHook("[1]").prompt, "");
}

TEST(ToolActivity, Texts) {
  auto act = [](const std::string& tool, Json input) {
    HookInput in;
    in.toolName = tool;
    in.toolInput = ToolInput::fromJson(input);
    return toolActivity(in);
  };
  std::string s140(140, 's'), s141(141, 's');
  EXPECT_EQ(act("mcp__kelvra-teams__david_read", Json::object()), "Your AI read a thread");
  EXPECT_EQ(act("mcp__k__david_send", {{"to", Json::array({"ana", 2})}, {"summary", " hi "}}),
            "Your AI wrote to ana, 2: hi");
  EXPECT_EQ(act("mcp__k__david_send", {{"to", Json::array()}, {"summary", "hi"}}), "Your AI wrote to : hi");
  EXPECT_EQ(act("mcp__k__david_send", {{"summary", "hi"}}), "Your AI wrote: hi");
  EXPECT_EQ(act("david_reply", {{"summary", s140}}), "Your AI replied: " + s140);
  EXPECT_EQ(act("david_reply", {{"summary", s141}}), "Your AI replied: " + std::string(139, 's') + "\xE2\x80\xA6");
  EXPECT_EQ(act("x__david_inbox", Json::object()), "Your AI checked the inbox");
  EXPECT_EQ(act("x__david_resolve", Json::object()), "Your AI closed a thread");
  EXPECT_EQ(act("x__david_work", {{"action", "claim"}, {"topics", Json::array({"a", "b"})}}),
            "Your AI started a part: a, b");
  EXPECT_EQ(act("x__david_work", {{"action", "claim"}, {"what", "  "}, {"branch", "main"}}),
            "Your AI started a part: main");
  EXPECT_EQ(act("x__david_work", {{"action", "claim"}}), "Your AI started a part");
  EXPECT_EQ(act("x__david_work", {{"action", "ready"}}), "Your AI marked a part ready");
  EXPECT_EQ(act("x__david_work", {{"action", "joined"}}), "Your AI joined parts");
  EXPECT_EQ(act("x__david_work", {{"action", "release"}}), "Your AI released a part");
  EXPECT_EQ(act("x__david_work", {{"action", 3}}), "");
  EXPECT_EQ(act("Bash", Json::object()), "");
}

TEST(ToolActivity, DavidToolsByEveryNameTheServerGoesBy) {
  struct Case {
    const char* tool;
    bool david;
  } cases[] = {
      {"mcp__kelvra-teams__david_read", true},
      {"mcp__kelvra_david__david_send", true},
      // As connect-ai registers the server with the other AI programs.
      {"mcp__kelvra-david__david_read", true},
      {"mcp__kelvra-david__david_work", true},
      {"mcp_kelvra-david_david_inbox", true},
      {"kelvra-david__david_reply", true},
      {"Bash", false},
      {"mcp__github__create_issue", false},
      {"mcp__kelvra__david_read", false},
      {"david_read", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDavidTool(c.tool), c.david) << c.tool;
}

TEST(IdleAnswers, Replies) {
  EXPECT_EQ(idleReply(R"({"jsonrpc":"2.0","id":0,"method":"ping"})").value(),
            R"({"jsonrpc":"2.0","id":0,"result":{}})");
  EXPECT_EQ(idleReply(R"({"id":"a","method":"initialize","params":{"protocolVersion":"2024-11-05"}})").value(),
            R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"kelvra-crew-bell","version":"2.6.0"}}})");
  EXPECT_NE(idleReply(R"({"id":1,"method":"initialize"})").value().find("\"2025-06-18\""), std::string::npos);
  EXPECT_EQ(idleReply(R"({"id":2,"method":"tools/list"})").value(),
            R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})");
  EXPECT_EQ(
      idleReply(R"({"id":3,"method":"tools/call"})").value(),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Kelvra David interrupts work in Claude Code only"}})");
  for (const char* none : {"", "  ", "not json", R"({"method":"ping"})", R"({"id":null,"method":"ping"})",
                           R"({"id":1,"method":5})", R"([1])"}) {
    EXPECT_FALSE(idleReply(none)) << none;
  }
}

TEST(IdleAnswers, ForeignClients) {
  auto msg = [](const std::string& name) {
    return R"({"method":"initialize","params":{"clientInfo":{"name":")" + name + R"("}}})";
  };
  EXPECT_TRUE(foreignClient(msg("CURSOR-vscode")));
  EXPECT_TRUE(foreignClient(msg("grok-cli")));
  EXPECT_FALSE(foreignClient(msg("Claude Code")));
  EXPECT_FALSE(foreignClient("garbage"));
  ::setenv("GROK_SESSION_ID", "x", 1);
  EXPECT_FALSE(foreignClient(msg("Claude Code")));
  EXPECT_TRUE(foreignClient(msg("other")));
  ::unsetenv("GROK_SESSION_ID");
}

class Hooks : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
    claude_ = spawnChat();
  }
  std::unique_ptr<Child> spawnChat() {
    return std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "60"}, childEnv());
  }
  Ran hook(const std::string& command, const Json& input, long pid = 0, std::map<std::string, std::string> extra = {}) {
    auto env = childEnv();
    env["KELVRA_DAVID_SESSION"] = std::to_string(pid ? pid : claude_->pid());
    for (auto& [k, v] : extra) env[k] = v;
    return run({programPath(), command}, env, toJSON(input));
  }
  std::string context(const Ran& r) {
    auto v = parseJSON(r.out);
    if (!v) return {};
    return stringOrEmpty(member(member(*v, "hookSpecificOutput"), "additionalContext"));
  }
  void pendingNotice(const std::string& id, const std::string& thread, Json extra = Json::object()) {
    Json n = {{"text", "Kelvra David: text " + id},
              {"line", "line " + id},
              {"id", id},
              {"thread", thread},
              {"team", "core"},
              {"reply_requested", "no"},
              {"full_notice", false}};
    for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
    appendLine("pending.jsonl", "pending", n);
  }
  Json prompt(const std::string& text, const std::string& session = "s1") {
    return Json{
        {"session_id", session}, {"prompt", text}, {"cwd", "/work/app"}, {"hook_event_name", "UserPromptSubmit"}};
  }
  // A call of one of David's tools, which takes the chat's notices too.
  static Json davidRead() {
    return Json{{"session_id", "s1"},
                {"cwd", "/work/app"},
                {"tool_name", "mcp__kelvra-teams__david_read"},
                {"tool_input", {{"thread", "t1"}}}};
  }
  std::unique_ptr<Child> claude_;
};

TEST_F(Hooks, BadInputPrintsNothing) {
  auto env = childEnv();
  env["KELVRA_DAVID_SESSION"] = std::to_string(claude_->pid());
  for (const std::string& input :
       {std::string(""), std::string("not json"), std::string("[1,2]"), std::string(R"({"prompt":7,"session_id":{}})"),
        "{\"prompt\":\"ob " + std::string(5 << 20, 'x') + "\"}"}) {
    for (const char* cmd : {"prompt", "tool", "end", "brief"}) {
      Ran r = run({programPath(), cmd}, env, input);
      EXPECT_EQ(r.status, 0) << cmd;
      EXPECT_EQ(r.out, "") << cmd << " " << input.substr(0, 30);
    }
  }
  EXPECT_FALSE(exists(activeFile(claude_->pid())));
}

TEST_F(Hooks, PromptWithoutMentionDoesNothing) {
  Ran r = hook("prompt", prompt("fix the build"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(activeFile(claude_->pid())));
}

TEST_F(Hooks, FreshChatWithNothingWaiting) {
  Ran r = hook("prompt", prompt("ask ob for the port"));
  EXPECT_EQ(r.status, 0);
  auto out = parseJSON(r.out);
  ASSERT_TRUE(out) << r.out;
  EXPECT_EQ(member(member(*out, "hookSpecificOutput"), "hookEventName"), "UserPromptSubmit");
  EXPECT_EQ(context(r),
            "Kelvra David is on in this session: messages from teammates' AIs now arrive here as notices while you "
            "work. Keep teammates' AIs in the loop on your own and never wait on them: send, keep working, pick the "
            "reply up when it arrives.\nNothing new is waiting.");
  auto rec = readActive(claude_->pid());
  ASSERT_TRUE(rec);
  EXPECT_GT(rec->selected, 0);
  EXPECT_EQ(rec->sessionId, "s1");
  auto lines = parseLines(readText(file("activity.jsonl")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["text"], "Receiving in app");
  // The next prompt, without a mention, is quiet.
  EXPECT_EQ(hook("prompt", prompt("go on")).out, "");
}

TEST_F(Hooks, CatchUpTakesSixteenAndLeavesTheRest) {
  hook("prompt", prompt("ob"));
  for (int i = 0; i < 20; ++i) pendingNotice("n" + std::to_string(i), "t" + std::to_string(i));
  Ran r = hook("prompt", prompt("next"));
  std::string text = context(r);
  EXPECT_TRUE(text.starts_with("16 new messages waited for you:\n- line n0\n- line n1\n")) << text;
  EXPECT_TRUE(text.ends_with(
      "- line n15\nRead them with david_inbox, answer what asks you to, and tell your person in one line what "
      "arrived."))
      << text;
  auto left = parseLines(readText(file("pending.jsonl")));
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[0]["id"], "n16");
  auto delivered = parseLines(readText(file("delivered.jsonl")));
  EXPECT_EQ(delivered.size(), 16u);
  // The taken threads are bound to this chat.
  auto routes = receivingChats(State{});
  EXPECT_EQ(routes.receiver("t3", "").session, "s1");
}

TEST_F(Hooks, CatchUpHeadLinesAndWholeNotices) {
  hook("prompt", prompt("ob"));
  pendingNotice("a", "t1", {{"reply_requested", "yes"}});
  EXPECT_TRUE(context(hook("prompt", prompt("x"))).starts_with("1 new message waited for you; 1 asks you to reply:\n"));
  pendingNotice("b", "t1");
  pendingNotice("c", "t2", {{"full_notice", true}, {"text", "Kelvra David: whole c\nsecond line"}});
  pendingNotice("d", "t3", {{"kind", "hand"}, {"text", "handed over"}, {"line", ""}});
  pendingNotice("e", "t4", {{"line", ""}, {"text", "first line e\nmore"}, {"reply_requested", "yes"}});
  pendingNotice("f", "t5", {{"reply_requested", "yes"}});
  EXPECT_EQ(context(hook("prompt", prompt("x"))),
            "5 new messages waited for you; 2 ask you to reply:\n"
            "- line b\n- first line e\n- line f\n"
            "Read them with david_inbox, answer what asks you to, and tell your person in one line what arrived.\n"
            "Kelvra David: whole c\nsecond line\nhanded over");
}

TEST_F(Hooks, NoticesOfOtherChatsAndHeldOnesStay) {
  hook("prompt", prompt("ob"));
  auto other = spawnChat();
  hook("prompt", prompt("ob", "s2"), other->pid());
  bindThread("theirs", "claude", "s2", other->pid(), true);
  pendingNotice("x", "theirs");
  pendingNotice("y", "mine");
  bindThread("mine", "claude", "s1", claude_->pid(), true);
  EXPECT_EQ(context(hook("prompt", prompt("go"))).find("line x"), std::string::npos);
  auto left = parseLines(readText(file("pending.jsonl")));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "x");

  updateState([](Json& s) { s["paused_until"] = "resume"; });
  pendingNotice("z", "mine");
  EXPECT_EQ(hook("prompt", prompt("go")).out, "");
  EXPECT_EQ(parseLines(readText(file("pending.jsonl"))).size(), 2u);
}

TEST_F(Hooks, IdleChatComesBackOnWithItsNextPrompt) {
  hook("prompt", prompt("ob"), 0, {{"KELVRA_DAVID_IDLE_SECONDS", "1"}});
  // Its last prompt two seconds ago.
  auto rec = readActive(claude_->pid());
  ASSERT_TRUE(rec);
  rec->lastPrompt -= 2;
  writeActive(*rec);
  Ran r = hook("prompt", prompt("no mention here"), 0, {{"KELVRA_DAVID_IDLE_SECONDS", "1"}});
  EXPECT_TRUE(context(r).starts_with("Kelvra David is on in this session")) << r.out;
  auto lines = parseLines(readText(file("activity.jsonl")));
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Hooks, PrintModeGetsNoRecord) {
  TempDir bin;
  fs::copy_file("/bin/sh", bin / "claude");
  auto env = childEnv();
  writeText(dir_->path() + "/in.json", toJSON(prompt("ask ob")));
  Ran r = run({bin / "claude", "-c", programPath() + " prompt < " + dir_->path() + "/in.json; true", "-p"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_empty(file("active")));
  EXPECT_FALSE(exists(file("activity.jsonl")));
}

TEST_F(Hooks, ToolHookForDavidToolsOnly) {
  Json call = {{"session_id", "s1"}, {"cwd", "/work/app"}, {"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}};
  EXPECT_EQ(hook("tool", call).out, "");
  EXPECT_FALSE(exists(activeFile(claude_->pid())));

  call["tool_name"] = "mcp__kelvra-teams__david_send";
  call["tool_input"] = {{"team", "core"}, {"thread", "t1"}, {"to", Json::array({"bo"})}, {"summary", "Which port?"}};
  call["tool_response"] = {{"thread", "t9"}, {"seq", 2}, {"asked", true}};
  pendingNotice("p1", "t7");
  Ran r = hook("tool", call);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(context(r).starts_with("1 new message waited for you:")) << r.out;
  auto rec = readActive(claude_->pid());
  ASSERT_TRUE(rec);
  EXPECT_GT(rec->david.at("core"), 0);
  auto lines = parseLines(readText(file("activity.jsonl")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["text"], "Receiving in app");
  EXPECT_EQ(lines[1]["kind"], "ai");
  EXPECT_EQ(lines[1]["text"], "Your AI wrote to bo: Which port?");
  EXPECT_EQ(lines[1]["session"], "app");
  EXPECT_EQ(lines[1]["thread"], "t1");
  Json store = Json::parse(readText(file("work-answers.json")));
  EXPECT_TRUE(store["requests"].contains("t9:2"));
  EXPECT_EQ(store["thread_sessions"]["t9"]["session"], "s1");
}

// A chat of another AI program names the tools after the server's name
// there; using one turns the chat on all the same.
TEST_F(Hooks, AToolOfTheServerAsConnectAiNamesItTurnsTheChatOn) {
  Json call = {{"session_id", "s1"},
               {"cwd", "/work/app"},
               {"tool_name", "mcp__kelvra-david__david_inbox"},
               {"tool_input", Json::object()}};
  pendingNotice("p1", "t7");
  Ran r = hook("tool", call);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(context(r).starts_with("1 new message waited for you:")) << r.out;
  EXPECT_TRUE(readActive(claude_->pid()));
  auto lines = parseLines(readText(file("activity.jsonl")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["text"], "Receiving in app");
}

TEST_F(Hooks, EndHookReturnsMailToPending) {
  hook("prompt", prompt("ob"));
  writeText(file("sessions/" + std::to_string(claude_->pid())), "1");
  post(claude_->pid(), Notice::fromJson(Json{{"id", "m1"}, {"text", "t"}}));
  post(claude_->pid(), Notice::fromJson(Json{{"id", "w1"}, {"text", "t"}, {"work_answer", true}}));
  EXPECT_EQ(hook("end", Json{{"session_id", "s1"}}).out, "");
  auto p = parseLines(readText(file("pending.jsonl")));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["id"], "m1");
  EXPECT_FALSE(exists(activeFile(claude_->pid())));
  EXPECT_FALSE(exists(file("sessions/" + std::to_string(claude_->pid()))));
  EXPECT_FALSE(exists(file(mailbox(claude_->pid()))));
}

TEST_F(Hooks, HoldsOfKilledHooksLapseAndFinishedHandOversStayDone) {
  hook("prompt", prompt("ob"));
  auto hold = [](const std::string& token, long pid) {
    return Json{{"codex_delivery", token}, {"codex_delivery_pid", pid}, {"codex_delivery_until", now() + 60}};
  };
  // Held by a hook that was killed before it wrote anything: free again.
  pendingNotice("a", "t1", hold("ombrel-killed", 999999));
  // Held by a hook that wrote it out and was killed before removing it:
  // delivered already, so never given again.
  pendingNotice("b", "t2", hold("ombrel-handed", 999998));
  markHandedOver("ombrel-handed");
  // The same, killed while an earlier version ran, whose mark is a folder.
  pendingNotice("d", "t4", hold("ombrel-handed-before", 999997));
  fs::create_directories(file("claims/" + claimName("handed:ombrel-handed-before")));
  // Held by a living taker: left alone.
  pendingNotice("c", "t3", hold("ombrel-busy", static_cast<long>(::getpid())));
  std::string text = context(hook("prompt", prompt("go")));
  EXPECT_NE(text.find("line a"), std::string::npos) << text;
  EXPECT_EQ(text.find("line b"), std::string::npos) << text;
  EXPECT_EQ(text.find("line c"), std::string::npos) << text;
  EXPECT_EQ(text.find("line d"), std::string::npos) << text;
  auto left = parseLines(readText(file("pending.jsonl")));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "c");
  EXPECT_EQ(parseLines(readText(file("delivered.jsonl"))).size(), 1u);
}

// The mark stands between the output and the lines' removal; whichever
// form it has (an earlier version made folders), it counts while it is there
// and its clearing takes it away, and a second mark of the same hold fails
// to replace the first.
TEST_F(Hooks, HandOverMarksCountUntilClearedInEitherForm) {
  std::string mark = file("claims/" + claimName("handed:ombrel-1-wake-2-0"));
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    EXPECT_FALSE(handedOver("ombrel-1-wake-2-0"));
    if (folder) {
      fs::create_directories(mark);
    } else {
      markHandedOver("ombrel-1-wake-2-0");
    }
    markHandedOver("ombrel-1-wake-2-0");
    EXPECT_TRUE(handedOver("ombrel-1-wake-2-0"));
    EXPECT_EQ(fs::is_directory(mark), folder);
    clearHandedOver("ombrel-1-wake-2-0");
    EXPECT_FALSE(handedOver("ombrel-1-wake-2-0"));
    EXPECT_FALSE(fs::exists(mark));
  }
  // An empty token marks nothing.
  markHandedOver("");
  EXPECT_FALSE(handedOver(""));
}

// An under-way mark holds its lines exactly while its taker lives: the lock
// on it decides, not the hold's process id (which may be another process's
// by now) nor its time; recorded, it is the done mark.
TEST_F(Hooks, UnderWayMarksHoldLinesOnlyWhileTheirTakerLives) {
  enum Mark { none, living, abandoned, recorded };
  struct Case {
    const char* name;
    Mark mark;
    long pid;      // the hold's process
    double ahead;  // the hold's time left
    bool reserved, settled;
  } cases[] = {
      {"no mark, taker killed", none, 999999, 60, false, false},
      {"under way, taker lives past the hold's time", living, 999999, -1, true, false},
      {"left by a killed taker", abandoned, 999999, -1, false, false},
      {"left by a killed taker, its id now another process's", abandoned, static_cast<long>(::getpid()), -1, false,
       false},
      {"recorded, taker killed before dropping the lines", recorded, 999999, -1, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token = "ombrel-1-wake-" + std::to_string(n++) + "-0";
    std::optional<HandOverMark> mark;
    if (c.mark != none) mark.emplace(token);
    if (c.mark == abandoned) mark.reset();
    if (c.mark == recorded) mark->recorded();
    Notice line = Notice::fromJson(Json{{"id", "m"}, {"text", "t"}});
    line.setHold(Hold{token, c.pid, now() + c.ahead});
    EXPECT_EQ(pendingNoteReserved(line), c.reserved);
    EXPECT_EQ(settledHold(token), c.settled);
    EXPECT_EQ(handedOver(token), c.reserved);
    // The mark a killed taker left is gone once it has been looked at.
    bool left = exists(file("claims/" + claimName("handing:" + token)));
    EXPECT_EQ(left, c.mark == living);
    mark.reset();
    clearHandedOver(token);
  }
}

TEST_F(Hooks, OutputThatCannotBeWrittenGivesEverythingBack) {
  hook("prompt", prompt("ob"));
  withWorkAnswers([&](WorkAnswersFile& rec) {
    rec.answers.insert_or_assign(
        "w1", WorkAnswer::fromJson(
                  Json{{"id", "w1"},
                       {"at", now()},
                       {"origin", {{"provider", "claude"}, {"session", "s1"}}},
                       {"notice", {{"id", "w1"}, {"text", "Kelvra David: an answer"}, {"work_answer", true}}}}));
    return true;
  });
  pendingNotice("a", "t1");
  writeText(dir_->path() + "/in.json", toJSON(prompt("go")));
  auto env = childEnv();
  env["KELVRA_DAVID_SESSION"] = std::to_string(claude_->pid());
  // Standard output closed, or a write that fails.
  for (const std::string& redirect : {std::string(">&-"), std::string(">/dev/full")}) {
    Ran r = run({"/bin/sh", "-c", programPath() + " prompt < " + dir_->path() + "/in.json " + redirect}, env);
    EXPECT_EQ(r.status, 0) << redirect;
    auto left = parseLines(readText(file("pending.jsonl")));
    ASSERT_EQ(left.size(), 1u) << redirect;
    EXPECT_FALSE(left[0].contains("codex_delivery")) << redirect;
    Json answers = Json::parse(readText(file("work-answers.json")))["answers"];
    ASSERT_TRUE(answers.contains("w1")) << redirect;
    EXPECT_FALSE(answers["w1"].contains("delivery")) << redirect;
    EXPECT_FALSE(exists(file("delivered.jsonl"))) << redirect;
  }
  // Written: both go, and count as delivered.
  std::string text = context(hook("prompt", prompt("go")));
  EXPECT_NE(text.find("line a"), std::string::npos);
  EXPECT_NE(text.find("Kelvra David: an answer"), std::string::npos);
  EXPECT_FALSE(exists(file("pending.jsonl")));
  EXPECT_FALSE(Json::parse(readText(file("work-answers.json")))["answers"].contains("w1"));
  EXPECT_EQ(parseLines(readText(file("delivered.jsonl"))).size(), 2u);
  // No hand-over mark is left behind once everything is gone.
  for (const auto& e : fs::directory_iterator(file("claims"))) {
    EXPECT_EQ(e.path().filename().string().find("handed"), std::string::npos) << e.path();
  }
}

TEST_F(Hooks, WakeHandsOverOnlyWhatItWroteWhole) {
  hook("prompt", prompt("ob"));
  auto env = childEnv();
  env["KELVRA_DAVID_SESSION"] = std::to_string(claude_->pid());
  auto mailAgain = [&] {
    post(claude_->pid(),
         Notice::fromJson(Json{{"id", "m1"}, {"text", "Kelvra David: hello"}, {"line", "hello"}, {"thread", "t"}}));
    post(claude_->pid(), Notice::fromJson(Json{{"id", "w1"}, {"text", "Kelvra David: answer"}, {"work_answer", true}}));
  };
  withWorkAnswers([&](WorkAnswersFile& rec) {
    rec.answers.insert_or_assign(
        "w1", WorkAnswer::fromJson(
                  Json{{"id", "w1"},
                       {"at", now()},
                       {"target", "claude:s1"},
                       {"target_pid", claude_->pid()},
                       {"origin", {{"provider", "claude"}, {"session", "s1"}}},
                       {"notice", {{"id", "w1"}, {"text", "Kelvra David: answer"}, {"work_answer", true}}}}));
    return true;
  });
  // Standard error closed, or a write that fails: nothing counts as handed
  // over; the notice goes where the next prompt finds it, the answer back to
  // its question.
  for (const std::string& redirect : {std::string("2>&-"), std::string("2>/dev/full")}) {
    mailAgain();
    Ran r = run({"/bin/sh", "-c", programPath() + " wake </dev/null " + redirect}, env);
    EXPECT_EQ(r.status, 0) << redirect;
    EXPECT_FALSE(exists(file(mailbox(claude_->pid())))) << redirect;
    auto p = parseLines(readText(file("pending.jsonl")));
    ASSERT_EQ(p.size(), 1u) << redirect;
    EXPECT_EQ(p[0]["id"], "m1");
    EXPECT_FALSE(p[0].contains("codex_delivery"));
    fs::remove(file("pending.jsonl"));
    Json a = Json::parse(readText(file("work-answers.json")))["answers"]["w1"];
    EXPECT_FALSE(a.contains("target")) << redirect;
    EXPECT_FALSE(exists(file("delivered.jsonl"))) << redirect;
    EXPECT_EQ(readText(file("activity.jsonl")).find("Your AI got it"), std::string::npos);
  }
  mailAgain();
  Ran r = run({programPath(), "wake"}, env);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Kelvra David: hello\n\nKelvra David: answer\n");
  EXPECT_FALSE(exists(file(mailbox(claude_->pid()))));
  EXPECT_EQ(parseLines(readText(file("delivered.jsonl"))).size(), 2u);
  EXPECT_NE(readText(file("activity.jsonl")).find("Your AI got it: hello"), std::string::npos);
}

// The state letter of a process ('T' while it is stopped).
char processState(long pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto at = stat.rfind(')');
  return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
}

// A backlog notice of n messages, as the hub words one.
Json backlogNotice(int n, const std::string& prefix) {
  Json ids = Json::array();
  std::string text = "Kelvra David: " + std::to_string(n) + " messages for you arrived together; none ask for a reply.";
  for (int i = 0; i < n; ++i) {
    ids.push_back(prefix + std::to_string(i));
    if (i < 10)
      text += "\n- ana's AI says: note " + std::to_string(i) + " (team core, thread t" + std::to_string(i) + ")";
  }
  if (n > 10) text += "\n- and " + std::to_string(n - 10) + " more";
  text += "\nThey are in david_inbox.";
  return Json{{"text", text}, {"kind", "backlog"}, {"ids", ids}, {"count", std::to_string(n)}};
}

std::set<std::string> deliveredIds(const std::string& file) {
  std::set<std::string> ids;
  for (const auto& l : parseLines(readText(file))) ids.insert(stringOrEmpty(member(l, "id")));
  return ids;
}

TEST_F(Hooks, StopSignalRightAfterTheOutputWaitsForTheHandOver) {
  hook("prompt", prompt("ob"));
  const Json tool = davidRead();
  struct Case {
    std::string command;
    Json input;
    int status;  // the one that passes the output on to the AI
  };
  for (const auto& c : {Case{"wake", nullptr, 2}, Case{"prompt", prompt("go"), 0}, Case{"tool", tool, 0}}) {
    SCOPED_TRACE(c.command);
    fs::remove(file("delivered.jsonl"));
    Json backlog = backlogNotice(250, c.command + "-");
    std::string single = c.command + "-m";
    Json one = {{"id", single}, {"text", "Kelvra David: one"}, {"line", "one"}, {"thread", "t1"}, {"team", "core"}};
    std::string source = c.command == "wake" ? mailbox(claude_->pid()) : "pending.jsonl";
    if (c.command == "wake") {
      ASSERT_TRUE(post(claude_->pid(), {Notice::fromJson(backlog), Notice::fromJson(one)}));
    } else {
      appendLines("pending.jsonl", "pending", {backlog, one});
    }
    auto env = childEnv();
    env["KELVRA_DAVID_SESSION"] = std::to_string(claude_->pid());
    env["KELVRA_DAVID_TEST_STOP_AFTER_OUTPUT"] = "1";
    Child taker({programPath(), c.command}, env, true);
    if (!c.input.is_null()) taker.input(toJSON(c.input));
    taker.closeInput();
    // Stopped with its output written whole, the hand-over not yet done: a
    // stop signal now (as a host's time limit sends one) must wait for it.
    ASSERT_TRUE(eventually([&] { return processState(taker.pid()) == 'T'; }));
    EXPECT_NE(taker.out().find("Kelvra David: 250 messages for you arrived together"), std::string::npos);
    taker.signal(SIGTERM);
    taker.signal(SIGCONT);
    EXPECT_EQ(taker.wait(10), c.status);
    std::set<std::string> want = {single};
    for (const auto& id : backlog["ids"]) want.insert(id.get<std::string>());
    EXPECT_EQ(deliveredIds(file("delivered.jsonl")), want);
    EXPECT_TRUE(parseLines(readText(file(source))).empty());
    for (const auto& e : fs::directory_iterator(file("claims"))) {
      EXPECT_EQ(e.path().filename().string().find("handed"), std::string::npos) << e.path();
    }
  }
}

// The hold's time on the lines of a file and on the work answers runs out
// (as it does for a taker stopped long enough).
void holdsRunOut(const std::string& source, const char* lock, unsigned mode) {
  locked(lock, [&] {
    auto lines = parseLines(readText(path(source)));
    for (auto& l : lines) {
      if (l.contains("codex_delivery_until")) l["codex_delivery_until"] = now() - 1;
    }
    rewriteLines(path(source), lines, mode);
  });
  withWorkAnswers([](WorkAnswersFile& rec) {
    for (auto& [id, a] : rec.answers) {
      if (!a.delivery.empty()) a.setHold(Hold{a.delivery, static_cast<long>(a.deliveryPid), now() - 1});
    }
    return true;
  });
}

// No hand-over mark of any kind is left in the claims folder.
std::vector<std::string> handOverMarks() {
  std::vector<std::string> marks;
  for (const auto& e : fs::directory_iterator(path("claims"))) {
    std::string name = e.path().filename().string();
    if (name.find("hand") != std::string::npos) marks.push_back(name);
  }
  return marks;
}

// A taker killed between its output and the record of its hand-over: its
// host passed nothing on, so what it printed is offered again by the chat's
// next prompt (or next wake). While it lives, stopped there, nothing of it
// is offered anywhere, even once its hold's time has run out.
TEST_F(Hooks, ATakerKilledInsideItsHandOverLeavesItsNoticesToTheNext) {
  hook("prompt", prompt("ob"));
  const Json tool = davidRead();
  struct Case {
    std::string taker, next;
  } cases[] = {{"wake", "prompt"}, {"wake", "wake"}, {"prompt", "prompt"}, {"tool", "prompt"}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taker + " killed, then " + c.next);
    fs::remove(file("delivered.jsonl"));
    std::string r = std::to_string(round++);
    std::string m = "m" + r, w = "w" + r;
    Json notice = {{"id", m}, {"text", "Kelvra David: text " + m}, {"line", "line " + m}, {"thread", "t" + r}};
    Json answer = {{"id", w}, {"text", "Kelvra David: answer " + w}, {"work_answer", true}};
    bool mail = c.taker == "wake";
    std::string source = mail ? mailbox(claude_->pid()) : "pending.jsonl";
    // A work answer for this chat: posted to its mailbox for a wake, taken
    // from the store by a prompt (a tool call takes none).
    bool answers = c.taker != "tool";
    if (answers)
      withWorkAnswers([&](WorkAnswersFile& rec) {
        Json a = {
            {"id", w}, {"at", now()}, {"origin", {{"provider", "claude"}, {"session", "s1"}}}, {"notice", answer}};
        if (mail) {
          a["target"] = "claude:s1";
          a["target_pid"] = claude_->pid();
        }
        rec.answers.insert_or_assign(w, WorkAnswer::fromJson(a));
        return true;
      });
    if (mail) {
      ASSERT_TRUE(post(claude_->pid(), {Notice::fromJson(notice), Notice::fromJson(answer)}));
    } else {
      appendLine("pending.jsonl", "pending", notice);
    }
    std::set<std::string> want = {m};
    if (answers) want.insert(w);

    auto env = childEnv();
    env["KELVRA_DAVID_SESSION"] = std::to_string(claude_->pid());
    env["KELVRA_DAVID_TEST_STOP_AFTER_OUTPUT"] = "1";
    Child taker({programPath(), c.taker}, env, true);
    taker.input(c.taker == "wake" ? "" : toJSON(c.taker == "tool" ? tool : prompt("go")));
    taker.closeInput();
    ASSERT_TRUE(eventually([&] { return processState(taker.pid()) == 'T'; }));
    EXPECT_NE(taker.out().find(m), std::string::npos);

    // Alive: its lines stay its own, past their hold's time too.
    holdsRunOut(source, mail ? "mail" : "pending", mail ? 0644 : 0600);
    std::string text = context(hook("prompt", prompt("go")));
    EXPECT_EQ(text.find(m), std::string::npos) << text;
    EXPECT_EQ(text.find(w), std::string::npos) << text;
    auto probe = newHold("probe", 60);
    EXPECT_TRUE(holdLines(source, mail ? "mail" : "pending", mail ? 0644 : 0600, probe, [](const Notice&) {
                  return true;
                }).empty());
    EXPECT_FALSE(exists(file("delivered.jsonl")));

    taker.signal(SIGKILL);
    EXPECT_EQ(taker.wait(10), 128 + SIGKILL);

    std::string offered;
    if (c.next == "wake") {
      env.erase("KELVRA_DAVID_TEST_STOP_AFTER_OUTPUT");
      Ran again = run({programPath(), "wake"}, env);
      EXPECT_EQ(again.status, 2);
      offered = again.err;
    } else {
      offered = context(hook("prompt", prompt("go")));
    }
    EXPECT_NE(offered.find(c.next == "wake" ? "text " + m : "line " + m), std::string::npos) << offered;
    if (answers) {
      EXPECT_NE(offered.find("answer " + w), std::string::npos) << offered;
    }
    EXPECT_EQ(deliveredIds(file("delivered.jsonl")), want);
    EXPECT_TRUE(parseLines(readText(file(source))).empty());
    EXPECT_TRUE(parseLines(readText(file("pending.jsonl"))).empty());
    EXPECT_EQ(handOverMarks(), std::vector<std::string>{});
    withWorkAnswers([](WorkAnswersFile& rec) {
      rec.answers.clear();
      return true;
    });
  }
}

// Rounds of a wake, prompts and a tool call taking the same chat's notices
// at once, those stopped inside their hand-over killed or let go: every
// notice reaches the chat through exactly one taker that ended well, and
// every id is recorded delivered.
TEST_F(Hooks, TakersKilledInsideTheirHandOversAmidOthersLoseNothingAndGiveNothingTwice) {
  hook("prompt", prompt("ob"));
  const Json tool = davidRead();
  std::set<std::string> sent;
  std::map<std::string, int> offered;
  std::vector<std::string> killedPrinted;
  static const std::regex token(R"((?:text|line) ([mp]\d+-\d))");
  auto count = [&](const std::string& out) {
    for (std::sregex_iterator it(out.begin(), out.end(), token), end; it != end; ++it) ++offered[(*it)[1]];
  };
  auto base = childEnv();
  base["KELVRA_DAVID_SESSION"] = std::to_string(claude_->pid());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 3; ++i) {
      std::string m = "m" + std::to_string(round) + "-" + std::to_string(i);
      std::string p = "p" + std::to_string(round) + "-" + std::to_string(i);
      ASSERT_TRUE(post(claude_->pid(),
                       Notice::fromJson(Json{{"id", m}, {"text", "Kelvra David: text " + m}, {"line", "line " + m}})));
      pendingNotice(p, "t" + p);
      sent.insert(m);
      sent.insert(p);
    }
    struct Taker {
      std::string command;
      bool stops;
      std::unique_ptr<Child> child;
    };
    std::vector<Taker> takers;
    for (auto [command, stops] :
         {std::pair<std::string, bool>{"wake", true}, {"prompt", true}, {"tool", false}, {"prompt", false}}) {
      auto env = base;
      if (stops) env["KELVRA_DAVID_TEST_STOP_AFTER_OUTPUT"] = "1";
      auto child = std::make_unique<Child>(std::vector<std::string>{programPath(), command}, env, true);
      child->input(command == "wake" ? "" : toJSON(command == "tool" ? tool : prompt("go")));
      child->closeInput();
      takers.push_back({command, stops, std::move(child)});
    }
    // Each taker that may stop has stopped inside its hand-over or ended;
    // the wake, the only one to take fresh mail, always stops.
    for (auto& t : takers) {
      if (!t.stops) continue;
      ASSERT_TRUE(eventually([&] {
        char s = processState(t.child->pid());
        return s == 'T' || s == 'Z' || (t.command != "wake" && s == '?');
      }));
    }
    // Killed in turn: the wake on even rounds, the prompt on odd ones; the
    // other one is let go.
    for (auto& t : takers) {
      if (!t.stops || processState(t.child->pid()) != 'T') continue;
      bool kill = (t.command == "wake") == (round % 2 == 0);
      t.child->signal(kill ? SIGKILL : SIGCONT);
    }
    for (auto& t : takers) {
      auto status = t.child->wait(20);
      ASSERT_TRUE(status) << t.command;
      std::string out = t.child->out();
      if (*status == 128 + SIGKILL) {
        killedPrinted.push_back(out);
        continue;
      }
      EXPECT_EQ(*status, t.command == "wake" ? 2 : 0) << t.command << ": " << out;
      count(out);
    }
  }
  // What is left goes to the chat's next prompts.
  for (int i = 0; i < 10 && (exists(file("pending.jsonl")) || exists(file(mailbox(claude_->pid())))); ++i) {
    count(hook("prompt", prompt("go")).out);
  }
  EXPECT_FALSE(exists(file("pending.jsonl")));
  EXPECT_TRUE(parseLines(readText(file(mailbox(claude_->pid())))).empty());
  EXPECT_FALSE(killedPrinted.empty());
  for (const auto& id : sent) EXPECT_EQ(offered[id], 1) << id;
  EXPECT_EQ(offered.size(), sent.size());
  EXPECT_EQ(deliveredIds(file("delivered.jsonl")), sent);
  EXPECT_EQ(parseLines(readText(file("delivered.jsonl"))).size(), sent.size());
  EXPECT_EQ(handOverMarks(), std::vector<std::string>{});
}

TEST_F(Hooks, BacklogMovedToPendingByEndReachesTheNextPromptWhole) {
  hook("prompt", prompt("ob"));
  // Five messages at once for this chat become one backlog notice in its
  // mailbox; the chat ends before its wake takes them.
  std::vector<Event> events;
  for (int i = 0; i < 5; ++i) {
    events.push_back(Event::fromJson(Json{{"id", "e" + std::to_string(i)},
                                          {"thread", "t" + std::to_string(i)},
                                          {"team", "core"},
                                          {"from", "ana"},
                                          {"summary", "note " + std::to_string(i)},
                                          {"reply_requested", i < 2}}));
  }
  deliverReady(events, std::nullopt, State{});
  auto mail = parseLines(readText(file(mailbox(claude_->pid()))));
  ASSERT_EQ(mail.size(), 1u);
  ASSERT_EQ(mail[0]["kind"], "backlog");
  std::string backlogText = mail[0]["text"];
  EXPECT_EQ(hook("end", Json{{"session_id", "s1"}}).status, 0);
  ASSERT_EQ(parseLines(readText(file("pending.jsonl"))).size(), 1u);

  // The next chat's first prompt gets it all: the summaries, not just the
  // headline, counted as the five messages it stands for.
  auto next = spawnChat();
  pendingNotice("solo", "t9");
  std::string text = context(hook("prompt", prompt("ob", "s2"), next->pid()));
  EXPECT_NE(text.find("6 new messages waited for you; 2 ask you to reply:\n- line solo\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n" + backlogText)) << text;
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(text.find("ana's AI " + std::string(i < 2 ? "asks you" : "says") + ": note " + std::to_string(i)),
              std::string::npos)
        << i;
  }
  EXPECT_EQ(deliveredIds(file("delivered.jsonl")), (std::set<std::string>{"e0", "e1", "e2", "e3", "e4", "solo"}));
  EXPECT_FALSE(exists(file("pending.jsonl")));
}

TEST_F(Hooks, ANoticeRoutedWhileTheChatEndsIsNotLost) {
  hook("prompt", prompt("ob"));
  Hub h{true, "t", HubTimings{}};
  // The mail lock is held here, so that the router, having chosen this chat,
  // and the end hook, having removed its record, both wait for it.
  int fd = ::open(file("mail.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::thread router([&] {
    deliverReady({Event::fromJson(Json{{"id", "e1"}, {"thread", "t"}, {"from", "ana"}, {"summary", "late"}})},
                 std::nullopt, State{});
  });
  ASSERT_TRUE(eventually([&] { return lockWaitedFor(file("mail.lock")); }));
  auto env = childEnv();
  env["KELVRA_DAVID_SESSION"] = std::to_string(claude_->pid());
  writeText(dir_->path() + "/end.json", "{}");
  Child end({"/bin/sh", "-c", programPath() + " end < " + dir_->path() + "/end.json"}, env);
  ASSERT_TRUE(eventually([&] { return !exists(activeFile(claude_->pid())); }));
  ::flock(fd, LOCK_UN);
  ::close(fd);
  router.join();
  EXPECT_EQ(end.wait(10), 0);
  EXPECT_FALSE(exists(file(mailbox(claude_->pid()))));
  auto p = parseLines(readText(file("pending.jsonl")));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["id"], "e1");
  EXPECT_NE(readText(file("activity.jsonl")).find("Could not reach your AI in app; waiting for a session"),
            std::string::npos);
}

TEST_F(Hooks, ForeignHostHooksDoNothing) {
  Ran r = hook("prompt", prompt("ask ob"), 0, {{"CURSOR_VERSION", "1.2"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(activeFile(claude_->pid())));
}

TEST_F(Hooks, FolderLinksWalkUpToTheNearest) {
  fs::create_directories(dir_->path() + "/a/b/c");
  fs::create_directories(dir_->path() + "/a/x");
  fs::create_directories(dir_->path() + "/z");
  std::string a = fs::canonical(dir_->path() + "/a").string();
  writeJSON("brief-workspaces.json", Json{{a, "t1"}, {a + "/b", "t2"}});
  EXPECT_EQ(workspaceTeam(a + "/b/c"), "t2");
  EXPECT_EQ(workspaceTeam(a + "/x"), "t1");
  EXPECT_EQ(workspaceTeam(dir_->path() + "/z"), "");
  EXPECT_EQ(workspaceTeam("relative/a"), "");
  fs::create_directory_symlink(a + "/b", dir_->path() + "/link");
  EXPECT_EQ(workspaceTeam(dir_->path() + "/link/c"), "t2");
  EXPECT_EQ(workspaceFolder(dir_->path() + "/link"), a + "/b");
  writeText(dir_->path() + "/plain", "x");
  EXPECT_EQ(workspaceFolder(dir_->path() + "/plain"), "");
}

TEST_F(Hooks, LinkedFolderTurnsTheChatOn) {
  std::string work = fs::canonical(dir_->path()).string();
  writeJSON("brief-workspaces.json", Json{{work, "core"}});
  Json in = prompt("just work");
  in["cwd"] = work;
  EXPECT_TRUE(context(hook("prompt", in)).starts_with("Kelvra David is on"));
  auto rec = readActive(claude_->pid());
  ASSERT_TRUE(rec);
  EXPECT_GT(rec->david.at("core"), 0);
  EXPECT_EQ(rec->selected, 0);
}

TEST_F(Hooks, BriefHookForgetsAtSessionStart) {
  fs::create_directories(file("brief-sessions"));
  std::string record = briefFile("s1");
  writeText(record, R"({"team":"core","revision":3})");
  Ran r = hook("brief", Json{{"session_id", "s1"}, {"hook_event_name", "SessionStart"}});
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(record));
  // A prompt with no team context forgets it too.
  writeText(record, R"({"team":"core","revision":3})");
  hook("prompt", prompt("unrelated"));
  EXPECT_FALSE(exists(record));
}

// Hooks whose network is all on loopback (the hub, a plain-http team server)
// never load the HTTP and TLS libraries: every prompt and tool call starts
// one, and loading those costs more than the rest of its start.
class LoopbackHooks : public TeamServerTest {
 protected:
  void SetUp() override {
    TeamServerTest::SetUp();
    signInDirect();
    chat_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "120"}, childEnv());
  }
  struct Traced {
    Ran ran;
    std::string loaded;  // the dynamic loader's account of what the hook loaded
  };
  Traced traced(const std::string& command, const Json& input) {
    auto env = childEnv();
    env["KELVRA_DAVID_SESSION"] = std::to_string(chat_->pid());
    std::string log = dir_->path() + "/ld-" + command;
    env["LD_DEBUG"] = "files";
    env["LD_DEBUG_OUTPUT"] = log;
    long pid = 0;
    Traced t;
    t.ran = run({programPath(), command}, env, input.is_null() ? "" : toJSON(input), 30, [&](long p) { pid = p; });
    t.loaded = readText(log + "." + std::to_string(pid));
    EXPECT_NE(t.loaded.find("libc.so"), std::string::npos) << "no loader account for " << command;
    return t;
  }
  static std::string networkLibraries(const std::string& loaded) {
    std::string found;
    for (const char* lib : {"libkelvra-net", "libssl", "libcrypto", "libcpp-httplib"}) {
      if (loaded.find(lib) != std::string::npos) found += std::string(found.empty() ? "" : " ") + lib;
    }
    return found;
  }
  Json prompt(const std::string& text) {
    return Json{{"session_id", "abc"}, {"prompt", text}, {"cwd", "/work/app"}, {"hook_event_name", "UserPromptSubmit"}};
  }
  std::size_t acks() { return requests("/api/david/v1/ack").size(); }
  std::unique_ptr<Child> chat_;
};

TEST_F(LoopbackHooks, LoadNoTls) {
  // A prompt with a mention (it asks the team server for the brief), and
  // then with three notices waiting (the catch-up checks them there).
  reply("GET", "/api/david/v1/brief", 200,
        Json{{"brief", {{"team", "core"}, {"label", "Core"}, {"revision", 2}, {"document", "Ship on Friday"}}}});
  Traced on = traced("prompt", prompt("ask ob"));
  EXPECT_TRUE(on.ran.out.find("Kelvra David is on") != std::string::npos) << on.ran.out;
  EXPECT_EQ(networkLibraries(on.loaded), "");
  for (const char* id : {"n1", "n2", "n3"}) {
    appendLine(
        "pending.jsonl", "pending",
        Json{{"id", id}, {"text", "t"}, {"line", std::string("line ") + id}, {"thread", "t1"}, {"team", "core"}});
  }
  std::size_t before = acks();
  Traced p = traced("prompt", prompt("and ob again"));
  EXPECT_NE(p.ran.out.find("3 new messages waited for you"), std::string::npos) << p.ran.out;
  EXPECT_EQ(acks(), before + 1);
  EXPECT_EQ(networkLibraries(p.loaded), "");

  // A wake with three notices in the mailbox.
  for (const char* id : {"m1", "m2", "m3"})
    post(chat_->pid(), Notice::fromJson(Json{{"id", id}, {"text", std::string("Kelvra David: ") + id}}));
  Traced w = traced("wake", nullptr);
  EXPECT_EQ(w.ran.status, 2);
  EXPECT_EQ(w.ran.err, "Kelvra David: m1\n\nKelvra David: m2\n\nKelvra David: m3\n");
  EXPECT_EQ(acks(), before + 2);
  EXPECT_EQ(networkLibraries(w.loaded), "");

  // With a hub up: status asks it, the end hook tells it.
  auto hubProc = startHub({"hub", "--keep"});
  waitHubJson(hubProc->pid());
  Traced s = traced("status", nullptr);
  auto report = parseJSON(s.ran.out);
  ASSERT_TRUE(report) << s.ran.out;
  EXPECT_TRUE(report->contains("waiting_for_a_session")) << s.ran.out;
  EXPECT_EQ(networkLibraries(s.loaded), "");
  // The brief record is named by the session id's SHA-256 ("abc").
  std::string record = file("brief-sessions/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");
  ASSERT_TRUE(exists(record));
  Traced e = traced("end", Json{{"session_id", "abc"}});
  EXPECT_EQ(e.ran.status, 0);
  EXPECT_FALSE(exists(record));
  EXPECT_FALSE(exists(activeFile(chat_->pid())));
  EXPECT_EQ(networkLibraries(e.loaded), "");

  // The same prompt with an https team server does load them: what is
  // looked for above would be seen.
  std::string https = "https://127.0.0.1:9";
  Json auth = readJSON("auth.json").value();
  auth["base"] = https;
  writeJSON("auth.json", auth);
  setEnv("KELVRA_DAVID_URL", https);
  reloadSettings();
  Traced tls = traced("prompt", prompt("ask ob"));
  EXPECT_EQ(networkLibraries(tls.loaded), "libkelvra-net libssl libcrypto libcpp-httplib");
  // Only absolute places are searched for them: a relative one would be the
  // folder the chat runs in, which may hold a library of its own.
  auto env = childEnv();
  env["KELVRA_DAVID_SESSION"] = std::to_string(chat_->pid());
  env["LD_DEBUG"] = "libs";
  Ran searched = run({programPath(), "prompt"}, env, toJSON(prompt("ask ob")));
  EXPECT_NE(searched.err.find("libssl.so"), std::string::npos) << "no loader account";
  std::smatch relative;
  EXPECT_FALSE(std::regex_search(searched.err, relative, std::regex(R"(trying file=[^/\s])"))) << relative.str();
}

TEST_F(LoopbackHooks, AChatTurningOnTellsTheHub) {
  auto hubProc = startHub({"hub", "--keep"});
  waitHubJson(hubProc->pid());
  const auto version = [] {
    // No client has seen -1: the hub answers at once.
    auto changes = hubCall("GET", "/changes?since=-1");
    return changes ? integer(member(*changes, "version")).value_or(-1) : -1;
  };
  const auto before = version();
  ASSERT_GE(before, 0);
  traced("prompt", prompt("ask ob"));
  ASSERT_TRUE(exists(activeFile(chat_->pid())));
  const auto on = version();
  EXPECT_GT(on, before) << "the app hears of the chat";
  // Prompts of a chat already on, and tool calls of other tools, say nothing.
  traced("prompt", prompt("and ob again"));
  traced("tool", Json{{"session_id", "abc"}, {"tool_name", "Bash"}, {"cwd", "/work/app"}});
  EXPECT_EQ(version(), on);

  // A David tool call turns on a chat that was never on.
  chat_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "120"}, childEnv());
  traced("tool", Json{{"session_id", "def"},
                      {"tool_name", "mcp__kelvra-teams__david_inbox"},
                      {"tool_input", {{"team", "core"}}},
                      {"cwd", "/work/app"}});
  ASSERT_TRUE(exists(activeFile(chat_->pid())));
  EXPECT_GT(version(), on);
}

// The prompt asks for its brief, and for the notices' team briefs, while it
// checks with the server which notices are still wanted. A stop signal while
// all of that waits on a slow server still ends the hook the way a stop
// does: with the notices given back, nothing counted as delivered.
TEST_F(LoopbackHooks, AStopWhileTheServerIsSlowGivesBackWhatThePromptHeld) {
  traced("prompt", prompt("ask ob"));  // the chat is on
  control("POST", "/_control/replies",
          Json{{"method", "GET"},
               {"path", "/api/david/v1/brief"},
               {"status", 200},
               {"body", {{"brief", {{"team", "core"}, {"label", "Core"}, {"revision", 3}}}}},
               {"delay_ms", 5000}});
  control("POST", "/_control/ack", Json{{"delay_ms", 5000}});
  appendLine("pending.jsonl", "pending",
             Json{{"id", "n1"}, {"text", "Kelvra David: n1"}, {"line", "line n1"}, {"thread", "t1"}, {"team", "core"}});
  auto env = childEnv();
  env["KELVRA_DAVID_SESSION"] = std::to_string(chat_->pid());
  Child hook({programPath(), "prompt"}, env, true);
  hook.input(toJSON(prompt("and ob again")));
  hook.closeInput();
  ASSERT_TRUE(eventually([&] { return !requests("/api/david/v1/ack").empty(); }));
  hook.signal(SIGTERM);
  EXPECT_EQ(hook.wait(10), 0);
  EXPECT_EQ(hook.out(), "");
  EXPECT_FALSE(exists(file("delivered.jsonl")));
  auto left = parseLines(readText(file("pending.jsonl")));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(stringOrEmpty(member(left[0], "id")), "n1");
  EXPECT_FALSE(left[0].contains("codex_delivery")) << toJSON(left[0]);
}

// What a hook asks the team server goes through the running hub, which holds
// a connection to the server already; with no hub answering for the server,
// the hook asks it itself. Either way the chat gets the same notices.
// With an https server, a hook that asks through the hub loads no TLS
// library at all.
class ServerThroughHub : public LoopbackHooks, public ::testing::WithParamInterface<bool> {
 protected:
  ServerThroughHub() { tls_ = GetParam(); }
  struct Outcome {
    std::string prompt;  // the catch-up's context
    int wakeStatus = -1;
    std::string wakeErr;
    std::set<std::string> delivered;
    std::size_t acks = 0;  // ack checks the server answered
    std::set<int> ports;   // where the hooks connected
    std::string loaded;    // the network libraries the hooks loaded
    bool operator==(const Outcome& o) const {
      return prompt == o.prompt && wakeStatus == o.wakeStatus && wakeErr == o.wakeErr && delivered == o.delivered;
    }
  };
  // A hook under strace, which reports the ports it connected to, and with
  // the dynamic loader's account of what it loaded.
  Ran tracedRun(const std::string& command, const Json& input, Outcome& o) {
    auto env = childEnv();
    env["KELVRA_DAVID_SESSION"] = std::to_string(chat_->pid());
    const fs::path logs = dir_->path() + "/logs";
    fs::remove_all(logs);
    fs::create_directories(logs);
    env["LD_DEBUG"] = "files";
    env["LD_DEBUG_OUTPUT"] = (logs / "ld").string();
    Ran r = run({"/usr/bin/strace", "-f", "-qq", "-e", "trace=connect", "-o", (logs / "connects").string(),
                 programPath(), command},
                env, input.is_null() ? "" : toJSON(input));
    static const std::regex port(R"(sin6?_port=htons\((\d+)\))");
    const std::string text = readText((logs / "connects").string());
    for (std::sregex_iterator it(text.begin(), text.end(), port), end; it != end; ++it) {
      o.ports.insert(std::stoi((*it)[1]));
    }
    // strace writes an account of its own too.
    for (const auto& e : fs::directory_iterator(logs)) {
      const std::string loaded = readText(e.path().string());
      if (e.path().filename().string().starts_with("ld.") && loaded.find(programPath()) != std::string::npos) {
        std::string libs = networkLibraries(loaded);
        if (!libs.empty() && o.loaded.find(libs) == std::string::npos) o.loaded += libs;
      }
    }
    return r;
  }
  // Three notices waiting for the prompt (n2 already read elsewhere), three
  // in the wake's mailbox (m3 gone), and the team's brief on the server.
  Outcome scenario() {
    control("POST", "/_control/ack", Json{{"states", {{"n2", "read"}, {"m3", "gone"}}}});
    const std::size_t acksBefore = control("GET", "/_control/ack")["asked"].size();
    Outcome o;
    for (const char* id : {"n1", "n2", "n3"}) {
      appendLine("pending.jsonl", "pending",
                 Json{{"id", id},
                      {"text", std::string("Kelvra David: ") + id},
                      {"line", std::string("line ") + id},
                      {"thread", "t1"},
                      {"team", "core"}});
    }
    Ran p = tracedRun("prompt", prompt("and ob again"), o);
    if (auto v = parseJSON(p.out))
      o.prompt = stringOrEmpty(member(member(*v, "hookSpecificOutput"), "additionalContext"));
    for (const char* id : {"m1", "m2", "m3"}) {
      post(chat_->pid(),
           Notice::fromJson(
               Json{{"id", id}, {"text", std::string("Kelvra David: ") + id}, {"thread", "t2"}, {"team", "core"}}));
    }
    Ran w = tracedRun("wake", nullptr, o);
    o.wakeStatus = w.status;
    o.wakeErr = w.err;
    o.delivered = deliveredIds(file("delivered.jsonl"));
    o.acks = control("GET", "/_control/ack")["asked"].size() - acksBefore;
    std::filesystem::remove(file("delivered.jsonl"));
    return o;
  }
  int serverPort() { return std::stoi(base_.substr(base_.rfind(':') + 1)); }
};

TEST_P(ServerThroughHub, EveryWayGivesTheChatTheSameNotices) {
  const std::string tlsLibraries = tls_ ? "libkelvra-net libssl libcrypto libcpp-httplib" : "";
  reply("GET", "/api/david/v1/brief", 200,
        Json{{"brief", {{"team", "core"}, {"label", "Core"}, {"revision", 2}, {"document", "Ship on Friday"}}}});
  traced("prompt", prompt("ask ob"));  // the chat is on
  const Outcome direct = scenario();
  EXPECT_NE(direct.prompt.find("line n1"), std::string::npos) << direct.prompt;
  EXPECT_EQ(direct.prompt.find("line n2"), std::string::npos) << direct.prompt;
  EXPECT_EQ(direct.wakeStatus, 2);
  EXPECT_NE(direct.wakeErr.find("Ship on Friday"), std::string::npos) << direct.wakeErr;
  EXPECT_EQ(direct.wakeErr.find("Kelvra David: m3"), std::string::npos) << direct.wakeErr;
  EXPECT_EQ(direct.delivered, (std::set<std::string>{"n1", "n3", "m1", "m2"}));
  EXPECT_EQ(direct.acks, 2u);
  EXPECT_EQ(direct.ports, (std::set<int>{serverPort()}));
  EXPECT_EQ(direct.loaded, tlsLibraries);

  // The hub reports delivered ids every 300 seconds here, not 3: what the
  // hooks recorded stays in delivered.jsonl to be read.
  auto hubProc = startHub({"hub", "--keep"}, {{"KELVRA_DAVID_TEST_HUB_TIMINGS", R"({"scale":100})"}});
  const Json hubJson = waitHubJson(hubProc->pid());
  const int hubPort = static_cast<int>(integer(member(hubJson, "port")).value_or(0));
  struct Case {
    const char* name;
    std::function<void()> before;
    std::set<int> ports;
    std::size_t acks;
  };
  const std::vector<Case> cases = {
      {"through the hub", [] {}, {hubPort}, 2},
      // The server fails the hub's check once: the hook asks it again itself.
      {"server error through the hub",
       [&] {
         reply("POST", "/api/david/v1/ack", 503, Json{{"error", "busy"}}, 1);
       },
       {hubPort, serverPort()},
       2},
      // hub.json from an earlier hub: the hub refuses the token.
      {"hub refuses the token",
       [&] {
         Json stale = hubJson;
         stale["token"] = "not-the-token";
         writeJSON("hub.json", stale);
       },
       {hubPort, serverPort()},
       2},
      {"hub gone",
       [&] {
         writeJSON("hub.json", hubJson);
         hubProc->signal(SIGKILL);
         hubProc->wait(10);
       },
       {hubPort, serverPort()},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const Outcome o = scenario();
    EXPECT_TRUE(o == direct) << o.prompt << "\n" << o.wakeErr;
    EXPECT_EQ(o.ports, c.ports);
    EXPECT_EQ(o.acks, c.acks);
    // Only a hook that asked the server itself loads what https needs.
    EXPECT_EQ(o.loaded, c.ports.count(serverPort()) ? tlsLibraries : "");
  }
}

std::string serverKind(const ::testing::TestParamInfo<bool>& param) { return param.param ? "Https" : "PlainHttp"; }
INSTANTIATE_TEST_SUITE_P(PlainAndHttps, ServerThroughHub, ::testing::Bool(), serverKind);

// The catch-up asks the team server about every message a notice stands for.
class CatchUpWithServer : public LoopbackHooks {
 protected:
  std::string promptText(const std::string& words) {
    auto env = childEnv();
    env["KELVRA_DAVID_SESSION"] = std::to_string(chat_->pid());
    Ran r = run({programPath(), "prompt"}, env, toJSON(prompt(words)));
    auto v = parseJSON(r.out);
    return v ? stringOrEmpty(member(member(*v, "hookSpecificOutput"), "additionalContext")) : std::string();
  }
};

TEST_F(CatchUpWithServer, ABacklogStaysWhileAnyOfItsMessagesIsCurrent) {
  promptText("ask ob");
  control("POST", "/_control/ack", Json{{"states", {{"a1", "read"}, {"b1", "read"}, {"b2", "gone"}, {"s", "read"}}}});
  // a0 is current, a1 read.
  Json current = backlogNotice(2, "a");
  current["text"] = "Kelvra David: 2 messages for you arrived together; 1 asks you to reply.\n- one\n- two";
  appendLines("pending.jsonl", "pending",
              {current,
               Json{{"text", "Kelvra David: 2 messages for you arrived together; none ask for a reply."},
                    {"kind", "backlog"},
                    {"ids", {"b1", "b2"}},
                    {"count", "2"}},
               Json{{"id", "s"}, {"text", "Kelvra David: s"}, {"line", "s"}, {"thread", "t1"}, {"team", "core"}}});
  EXPECT_EQ(promptText("go"),
            "2 new messages waited for you; 1 asks you to reply:\n"
            "Read them with david_inbox, answer what asks you to, and tell your person in one line what arrived.\n"
            "Kelvra David: 2 messages for you arrived together; 1 asks you to reply.\n- one\n- two");
  EXPECT_EQ(deliveredIds(file("delivered.jsonl")), (std::set<std::string>{"a0", "a1"}));
  // The others were handled elsewhere: gone, and not reported.
  EXPECT_FALSE(exists(file("pending.jsonl")));
  auto asked = control("GET", "/_control/ack")["asked"];
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], Json::array({"a0", "a1", "b1", "b2", "s"}));
}

class ConnectAI : public StateTest {
 protected:
  Ran connect(const std::vector<std::string>& words, std::map<std::string, std::string> extra = {}) {
    auto env = childEnv();
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv = {programPath(), "connect-ai"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, env);
  }
};

TEST_F(ConnectAI, WritesAndKeepsWhatWasThere) {
  std::string cursor = userHome() + "/.cursor/mcp.json";
  writeText(cursor,
            "{\"zeta\": {\"b\": 1.50, \"a\": 2}, \"mcpServers\": {\"other\": {\"x\": 1e3, \"c\": [1, 2]}},"
            " \"alpha\": true}");
  Ran r = connect({"cursor", "/opt/kelvra-teams"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string written = readText(cursor);
  EXPECT_EQ(written,
            "{\n"
            "  \"alpha\": true,\n"
            "  \"mcpServers\": {\n"
            "    \"kelvra-david\": {\n"
            "      \"args\": [\n"
            "        \"david\"\n"
            "      ],\n"
            "      \"command\": \"/opt/kelvra-teams\",\n"
            "      \"type\": \"stdio\"\n"
            "    },\n"
            "    \"other\": {\n"
            "      \"x\": 1e3,\n"
            "      \"c\": [\n"
            "        1,\n"
            "        2\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"zeta\": {\n"
            "    \"b\": 1.50,\n"
            "    \"a\": 2\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(modeOf(cursor), 0600u);
  // Again: untouched, byte for byte and in time (set back, so that a write
  // would show whatever the file system's time resolution).
  auto before = fs::last_write_time(cursor) - std::chrono::hours(1);
  fs::last_write_time(cursor, before);
  EXPECT_EQ(connect({"cursor", "/opt/kelvra-teams"}).status, 0);
  EXPECT_EQ(readText(cursor), written);
  EXPECT_EQ(fs::last_write_time(cursor), before);
}

TEST_F(ConnectAI, GeminiAndAntigravityFiles) {
  std::string gem = dir_->path() + "/gem";
  EXPECT_EQ(connect({"gemini", "prog"}, {{"GEMINI_CLI_HOME", gem}}).status, 0);
  EXPECT_NE(readText(gem + "/.gemini/settings.json").find("\"command\": \"prog\""), std::string::npos);
  EXPECT_EQ(readText(gem + "/.gemini/settings.json").find("stdio"), std::string::npos);
  EXPECT_EQ(connect({"antigravity", "prog"}, {{"GEMINI_CLI_HOME", gem}}).status, 0);
  EXPECT_TRUE(exists(userHome() + "/.gemini/config/mcp_config.json"));
}

TEST_F(ConnectAI, RefusalsLeaveFilesAlone) {
  std::string cursor = userHome() + "/.cursor/mcp.json";
  writeText(cursor, "[1, 2]");
  Ran r = connect({"cursor", "prog"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mcp.json must contain a JSON object\n");
  EXPECT_EQ(readText(cursor), "[1, 2]");
  writeText(cursor, "{\"mcpServers\": []}");
  r = connect({"cursor", "prog"});
  EXPECT_EQ(r.err, "mcpServers in mcp.json must contain a JSON object\n");
  EXPECT_EQ(readText(cursor), "{\"mcpServers\": []}");
  r = connect({"Cursor", "prog"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Choose Gemini CLI, Antigravity or Cursor.\n");
  r = connect({"cursor"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(ConnectAI, SymbolicLinkIsWrittenThrough) {
  std::string real = dir_->path() + "/real.json";
  writeText(real, "{}");
  fs::create_directories(userHome() + "/.cursor");
  fs::create_symlink(real, userHome() + "/.cursor/mcp.json");
  EXPECT_EQ(connect({"cursor", "prog"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(userHome() + "/.cursor/mcp.json"));
  EXPECT_NE(readText(real).find("kelvra-david"), std::string::npos);
}

}  // namespace
}  // namespace crew
