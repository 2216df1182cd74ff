#include "person_routes.h"

#include "chat_cache.h"
#include "hub.h"
#include "jsonlines.h"
#include "loose.h"
#include "notices.h"
#include "platform.h"
#include "settings.h"
#include "statedir.h"
#include "test_util.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

const std::string kPendingTo = "the next session where you mention teams";

class Hand : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
  }
  long self() const { return static_cast<long>(::getpid()); }
  std::vector<Json> handLines() {
    std::vector<Json> out;
    for (auto& e : parseLines(readText(file("activity.jsonl")))) {
      if (e["kind"] == "hand") out.push_back(e);
    }
    return out;
  }
  Hub h_{true, "t", HubTimings{}};
};

// The texts the AI reads, byte for byte, for each kind of hand-over.
TEST_F(Hand, NoticeTexts) {
  const std::string join = "Kelvra David: your person asks you from Ombrel to join ";
  const std::string joinTail =
      "), follow its steps on a new branch, run the tests, tell the parts' owners about any conflict, then call "
      "joined and tell your person in one line how it went.";
  struct Case {
    std::string name;
    Json body;
    std::string text, line, activity;
  };
  std::vector<Case> cases = {
      {"join without parts or thread",
       {{"join", true}, {"team", "t1"}},
       join + "the ready parts of team t1. Call david_work with action join (team t1" + joinTail,
       "Asked to join the ready parts of team t1",
       "Join the ready parts"},
      {"join one part with its subject and the team's name",
       {{"join", true}, {"team", "t1"}, {"label", "Core"}, {"parts", Json::array({"p1"})}, {"subject", "Fix login"}},
       join + "a ready part (\"Fix login\") of team Core. Call david_work with action join (team t1, parts p1" +
           joinTail,
       "Asked to join a ready part (\"Fix login\") of team Core",
       "Join a ready part (\"Fix login\")"},
      {"join two parts: no subject in the phrase",
       {{"join", true},
        {"team", "t1"},
        {"parts", Json::array({"p1", "p2"})},
        {"subject", "Fix login"},
        {"label", "   "}},
       join + "2 ready parts of team t1. Call david_work with action join (team t1, parts p1,p2" + joinTail,
       "Asked to join 2 ready parts of team t1",
       "Join 2 ready parts"},
      {"a label of 100 characters is clipped to 80",
       {{"join", true}, {"team", "t1"}, {"label", std::string(100, 'L')}},
       join + "the ready parts of team " + std::string(79, 'L') + "\xE2\x80\xA6" +
           ". Call david_work with action join (team t1" + joinTail,
       "Asked to join the ready parts of team " + std::string(79, 'L') + "\xE2\x80\xA6",
       "Join the ready parts"},
      {"a thread, its subject trimmed, a note of spaces adds nothing",
       {{"thread", "th1"}, {"team", "t1"}, {"subject", "  Release plan  "}, {"note", "  \t "}},
       "Kelvra David: your person handed you a thread from Ombrel: \"Release plan\" (thread th1, team t1). Read it "
       "with david_read and act on it as part of your work; tell your person in one line what you did.",
       "Handed to you: Release plan",
       "Release plan"},
      {"a thread with a note, a long subject clipped",
       {{"thread", "th1"}, {"subject", std::string(150, 's')}, {"note", " Look at <the> tests "}},
       "Kelvra David: your person handed you a thread from Ombrel: \"" + std::string(139, 's') +
           "\xE2\x80\xA6\" (thread th1, team ). Read it with david_read and act on it as part of your work; tell "
           "your person in one line what you did.\nYour person adds: Look at <the> tests",
       "Handed to you: " + std::string(139, 's') + "\xE2\x80\xA6",
       std::string(139, 's') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file("pending.jsonl"));
    fs::remove(file("activity.jsonl"));
    std::int64_t version = h_.version();
    ServerResponse r = serveRoute(h_, "POST", "/hand", toJSON(c.body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"now\":false,\"to\":\"" + kPendingTo + "\"}\n");
    EXPECT_EQ(h_.version(), version + 1);

    std::string thread = stringOrEmpty(member(c.body, "thread"));
    std::string team = stringOrEmpty(member(c.body, "team"));
    Json notice = {{"text", c.text}, {"line", c.line}, {"team", team}, {"kind", "hand"}};
    if (!thread.empty()) notice["thread"] = thread;
    EXPECT_EQ(readText(file("pending.jsonl")), toJSON(notice) + "\n");

    auto lines = handLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["text"], "Handed to your AI (" + kPendingTo + "): " + c.activity);
    EXPECT_EQ(lines[0].contains("thread"), !thread.empty());
    EXPECT_EQ(lines[0].contains("team"), !team.empty());
    if (!thread.empty()) {
      EXPECT_EQ(lines[0]["thread"], thread);
    }
  }
}

// Where the notice goes and what the reply says of it.
TEST_F(Hand, Destinations) {
  const Json body = {{"thread", "th1"}, {"team", "t1"}, {"subject", "S"}};
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string to;
    bool now;
  };
  std::vector<Case> cases = {
      {"no chat", [] {}, kPendingTo, false},
      {"a live chat takes it in its mailbox", [&] { putChat(self(), now(), "/work/projects/app"); }, "app", true},
      {"a live chat without a folder", [&] { putChat(self(), now()); }, "a Claude session", true},
      {"receiving off",
       [&] {
         putChat(self(), now(), "/work/projects/app");
         writeJSON("state.json", Json{{"receiving", "off"}});
       },
       kPendingTo, false},
      {"a Codex chat",
       [] {
         writeJSON("work-answers.json",
                   Json{{"codex_sessions", {{"c1", {{"active", now()}, {"joined", now()}, {"team", "t1"}}}}}});
       },
       "its Codex chat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"pending.jsonl", "activity.jsonl", "state.json", "work-answers.json"}) fs::remove(file(f));
    fs::remove_all(file("active"));
    fs::remove(file(mailbox(self())));
    prepare();
    c.setup();
    ServerResponse r = serveRoute(h_, "POST", "/hand", toJSON(body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, toJSON(Json{{"now", c.now}, {"to", c.to}}) + "\n");
    std::string where = c.now ? file(mailbox(self())) : file("pending.jsonl");
    auto notices = parseLines(readText(where));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["kind"], "hand");
    EXPECT_EQ(notices[0]["thread"], "th1");
    EXPECT_EQ(exists(file("pending.jsonl")), !c.now);
    auto lines = handLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["text"], "Handed to your AI (" + c.to + "): S");
  }
}

TEST_F(Hand, Refusals) {
  // 51 entries, one of them bad: too many is refused before any entry is
  // looked at.
  std::vector<std::string> fiftyOne = {"a b"};
  for (int i = 1; i < 51; ++i) fiftyOne.push_back("p" + std::to_string(i));
  struct Case {
    std::string body;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", "thread_needed"},
      {"{", "thread_needed"},
      {"[1]", "thread_needed"},
      {"\"th1\"", "thread_needed"},
      {R"({"thread":5,"team":"t1"})", "thread_needed"},
      {R"({"thread":"th1","join":"yes"})", "thread_needed"},
      {R"({"join":true,"team":"t1","parts":"p1"})", "thread_needed"},
      {R"({"join":true,"team":"t1","parts":[1]})", "thread_needed"},
      {R"({"team":"t1","subject":"S"})", "thread_needed"},
      {R"({"join":true,"thread":"th1"})", "thread_needed"},
      {toJSON(Json{{"thread", std::string(101, 't')}}), "thread_needed"},
      {toJSON(Json{{"thread", "th1"}, {"team", std::string(101, 't')}}), "thread_needed"},
      {toJSON(Json{{"join", true}, {"team", "t1"}, {"parts", fiftyOne}}), "thread_needed"},
      {toJSON(Json{{"join", true}, {"team", "t1"}, {"parts", Json::array({"a b"})}}), "bad_part"},
      {R"({"join":true,"team":"t1","parts":["p1",""]})", "bad_part"},
      {R"({"join":true,"team":"t1","parts":[null]})", "bad_part"},
      {R"({"join":true,"team":"t1","parts":["a,b"]})", "bad_part"},
      {R"({"join":true,"team":"t1","parts":["a\"b"]})", "bad_part"},
      {R"({"join":true,"team":"t1","parts":["a\nb"]})", "bad_part"},
      {toJSON(Json{{"join", true}, {"team", "t1"}, {"parts", Json::array({std::string(101, 'p')})}}), "bad_part"},
      {toJSON(Json{{"thread", "th1"}, {"parts", Json::array({"p1", ""})}}), "bad_part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    ServerResponse r = serveRoute(h_, "POST", "/hand", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n");
  }
  EXPECT_FALSE(exists(file("pending.jsonl")));
  EXPECT_TRUE(handLines().empty());
  EXPECT_EQ(h_.version(), 0);
  // At the limits it is accepted; so is null for any key.
  Json fiftyOk = Json::array();
  for (int i = 0; i < 50; ++i) fiftyOk.push_back(std::string(100, static_cast<char>('a' + i % 26)));
  ServerResponse r = serveRoute(
      h_, "POST", "/hand",
      toJSON(Json{
          {"join", true}, {"team", std::string(100, 't')}, {"thread", std::string(100, 'h')}, {"parts", fiftyOk}}));
  EXPECT_EQ(r.status, 200) << r.body;
  r = serveRoute(h_, "POST", "/hand", R"({"thread":"th1","team":null,"note":null,"parts":null,"join":null})");
  EXPECT_EQ(r.status, 200) << r.body;
}

// A mailbox that cannot be written sends the notice to pending.jsonl; when
// that fails too the person is told, and nothing claims it was handed.
TEST_F(Hand, NowhereToWrite) {
  putChat(self(), now(), "/work/projects/app");
  fs::create_directories(file(mailbox(self())));  // a folder where the mailbox would be
  const std::string body = R"({"thread":"th1","team":"t1","subject":"S"})";
  ServerResponse r = serveRoute(h_, "POST", "/hand", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"now\":false,\"to\":\"" + kPendingTo + "\"}\n");
  ASSERT_EQ(parseLines(readText(file("pending.jsonl"))).size(), 1u);
  ASSERT_EQ(handLines().size(), 1u);
  EXPECT_EQ(handLines()[0]["text"], "Handed to your AI (" + kPendingTo + "): S");

  fs::remove(file("pending.jsonl"));
  fs::create_directories(file("pending.jsonl"));
  std::int64_t version = h_.version();
  r = serveRoute(h_, "POST", "/hand", body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"message\":\"Could not hand this to your AI.\"}\n");
  EXPECT_EQ(handLines().size(), 1u);
  EXPECT_EQ(h_.version(), version);
}

class ActivityRoute : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
  }
  Json items(const std::string& target) {
    ServerResponse r = serveRoute(h_, "GET", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.ends_with("}\n"));
    return parseJSON(r.body, true).value_or(Json())["items"];
  }
  Hub h_{true, "t", HubTimings{}};
};

TEST_F(ActivityRoute, AfterAndTheLast200) {
  EXPECT_EQ(serveRoute(h_, "GET", "/activity").body, "{\"items\":[]}\n");
  std::string text;
  for (int i = 1; i <= 205; ++i) {
    text += "{\"at\":" + std::to_string(i) + ",\"kind\":\"ai\",\"text\":\"n" + std::to_string(i) + "\"}\n";
  }
  text +=
      "not json\n[1]\n{\"at\":\"300\",\"kind\":\"ai\",\"text\":\"at as text\"}\n{\"kind\":\"ai\",\"text\":\"no at\"}\n";
  // Stored as written: exact numbers and extra fields stay.
  const std::string last = R"({"at":1700000000.1234567891,"kind":"hand","team":"t1","text":"x","thread":"th1"})";
  text += last + "\n";
  writeText(file("activity.jsonl"), text);

  Json all = items("/activity");
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all[0]["text"], "n7");
  EXPECT_EQ(toJSON(all[199]), last);
  EXPECT_NE(serveRoute(h_, "GET", "/activity").body.find(last), std::string::npos);

  struct Case {
    std::string after;
    std::size_t count;
    std::string first;
  };
  std::vector<Case> cases = {
      {"203", 3, "n204"},  // equal to a line's at: that line is left out
      {"203.5", 3, "n204"}, {"202.999", 4, "n203"}, {"1e9", 1, "x"}, {"1700000000.1234567891", 0, ""},
      {"-5", 200, "n7"},    {"abc", 200, "n7"},  // unreadable: 0
      {"", 200, "n7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    Json got = items("/activity?after=" + urlEncode(c.after));
    ASSERT_EQ(got.size(), c.count);
    if (c.count) {
      EXPECT_EQ(got[0]["text"], c.first);
    }
  }
}

// Sign-in and sign-out against a real hub process and the local team
// server, with a browser stand-in that follows the link.
class SignInOut : public TeamServerTest {
 protected:
  // An xdg-open that fetches the link; with gate set, only once the file
  // "go" exists.
  std::map<std::string, std::string> browser(bool gate = false) {
    fs::create_directories(dir_->path() + "/bin");
    std::string script = "#!/bin/sh\n";
    if (gate) script += "while [ ! -e '" + dir_->path() + "/go' ]; do sleep 0.05; done\n";
    script += "exec curl -s -L -o /dev/null \"$1\"\n";
    writeText(dir_->path() + "/bin/xdg-open", script);
    fs::permissions(dir_->path() + "/bin/xdg-open", fs::perms(0755));
    return {{"PATH", dir_->path() + "/bin:" + childEnv()["PATH"]}};
  }
  // An xdg-open that notes each link it is given in the file "opened", and
  // follows the links from the call numbered `from` on.
  std::map<std::string, std::string> notingBrowser(int from) {
    fs::create_directories(dir_->path() + "/bin");
    std::string opened = dir_->path() + "/opened";
    writeText(dir_->path() + "/bin/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n[ $(wc -l < '" + opened +
                                                  "') -ge " + std::to_string(from) +
                                                  " ] && exec curl -s -L -o /dev/null \"$1\"\nexit 0\n");
    fs::permissions(dir_->path() + "/bin/xdg-open", fs::perms(0755));
    return {{"PATH", dir_->path() + "/bin:" + childEnv()["PATH"]}, {"KELVRA_DAVID_AUTO_SIGN_IN", "1"}};
  }
  std::size_t browserOpened() {
    std::string text = readText(dir_->path() + "/opened");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::unique_ptr<Child> hub(std::map<std::string, std::string> env = {}) {
    env["KELVRA_DAVID_TEST_HUB_TIMINGS"] = R"({"scale":0.2})";
    auto child = startHub({"hub", "--keep"}, env);
    waitHubJson(child->pid());
    return child;
  }
  int openStreams() { return static_cast<int>(numberOr(control("GET", "/_control/streams")["open"], -1)); }
  std::string accessTokenSaved() {
    return stringOrEmpty(member(readJSON("auth.json").value_or(Json()), "access_token"));
  }
  std::string lastStreamToken() {
    auto conns = requests("/mcp");
    return conns.empty() ? std::string() : stringOrEmpty(conns.back()["headers"]["authorization"]);
  }
  // Some process holds the named lock.
  bool lockHeld(const std::string& name) {
    int fd = ::open(file(name + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = lockFile(fd, false) != 0;
    ::close(fd);
    return held;
  }
};

// Signed out, the hub waits; the sign-in answers the link at once, and its
// completion drops the saved chats, wakes the app's poll and brings the
// stream up with the new token without waiting out the signed-out pause.
TEST_F(SignInOut, SignInThroughTheBrowser) {
  auto h = hub(browser(true));
  ASSERT_TRUE(eventually([&] { return call("GET", "/status").json["problem"] == "not signed in"; }));
  ChatCache(file("chat-cache")).put("threads", R"({"teams":[]})");
  std::int64_t version = integer(call("GET", "/changes?since=-1").json["version"]).value_or(-1);
  ASSERT_GE(version, 0);

  Reply r = call("POST", "/sign-in");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["started"], true);
  EXPECT_TRUE(stringOrEmpty(r.json["text"])
                  .starts_with("Open this link to sign in to Kelvra David interrupts:\n" + base_ + "/oauth/authorize?"))
      << r.body;
  EXPECT_FALSE(exists(file("auth.json")));

  Reply poll;
  std::thread waiting([&] { poll = call("GET", "/changes?since=" + std::to_string(version)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  writeText(dir_->path() + "/go", "");
  waiting.join();
  EXPECT_EQ(poll.status, 200);
  EXPECT_EQ(poll.json["version"], version + 1);
  EXPECT_FALSE(accessTokenSaved().empty());
  EXPECT_FALSE(ChatCache(file("chat-cache")).get("threads"));
  EXPECT_FALSE(exists(file("chat-cache")));
  EXPECT_TRUE(eventually([&] { return openStreams() == 1; }));
  EXPECT_EQ(lastStreamToken(), "Bearer " + accessTokenSaved());
}

// A sign-in while signed in ends the stream opened with the old token; the
// stream comes back with the new one.
TEST_F(SignInOut, SignInAgainReconnectsWithTheNewToken) {
  signInDirect();
  std::string old = accessTokenSaved();
  auto h = hub(browser());
  ASSERT_TRUE(eventually([&] { return openStreams() == 1; }));
  EXPECT_EQ(lastStreamToken(), "Bearer " + old);
  ASSERT_EQ(call("POST", "/sign-in").status, 200);
  ASSERT_TRUE(eventually([&] { return !accessTokenSaved().empty() && accessTokenSaved() != old; }));
  EXPECT_TRUE(eventually([&] { return lastStreamToken() == "Bearer " + accessTokenSaved() && openStreams() == 1; }))
      << lastStreamToken() << " " << openStreams();
  EXPECT_NE(readText(file("listener.log")).find("connection ended: the sign-in changed"), std::string::npos);
}

// A sign-in that cannot start gives 504 as soon as it has failed, and says
// why in the log.
TEST_F(SignInOut, SignInThatCannotStart) {
  auto h = hub({{"KELVRA_DAVID_URL", "http://127.0.0.1:9"}});
  auto started = std::chrono::steady_clock::now();
  Reply r = call("POST", "/sign-in");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "{\"error\":\"sign_in_slow\"}\n");
  // Not the 10 seconds for a link that will never come.
  EXPECT_LT(took, 8);
  EXPECT_NE(readText(file("listener.log")).find("sign-in could not start: "), std::string::npos);
}

// Sign-out while a token refresh is held up at the team server: the refresh
// writes auth.json first, the sign-out then deletes it.
TEST_F(SignInOut, SignOutDuringARefresh) {
  signInDirect(60);  // due for a refresh
  // The stopped server holds every request the hub sends until it goes on.
  server_->signal(SIGSTOP);
  struct Resume {
    Child& server;
    ~Resume() { server.signal(SIGCONT); }
  } resume{*server_};
  auto h = hub();
  // The leader refreshes, holding "auth" while it waits for the server.
  ASSERT_TRUE(eventually([&] { return lockHeld("auth"); }));
  Reply out;
  std::thread signingOut([&] { out = call("POST", "/sign-out"); });
  // The sign-out waits for the refresh ("auth" inside "guarded").
  eventually([&] { return lockWaitedFor(file("auth.lock")); }, 3);
  server_->signal(SIGCONT);
  signingOut.join();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"signed_in\":false}\n");
  ASSERT_TRUE(eventually([&] { return !requests("/oauth/token").empty() && !lockHeld("auth"); }));
  EXPECT_FALSE(exists(file("auth.json")));
  EXPECT_TRUE(eventually([&] { return openStreams() == 0; }));
  EXPECT_FALSE(exists(file("auth.json")));
}

// After the sign-out no stream stays open with the old token, so later events
// reach no chat; everything tied to the sign-in is gone, and a second
// sign-out answers the same.
TEST_F(SignInOut, SignOutEndsTheStream) {
  signInDirect();
  putChat(static_cast<long>(::getpid()), now(), "/work/app");
  writeJSON("guarded-notices.json", Json::object());
  writeJSON("work-answers.json", Json{{"answers", Json::object()}});
  writeJSON("brief-workspaces.json", Json{{"/work/app", "t1"}});
  fs::create_directories(file("brief-sessions"));
  writeText(file("brief-sessions/x.json"), "{}");
  ChatCache(file("chat-cache")).put("threads", R"({"teams":[]})");
  auto h = hub();
  ASSERT_TRUE(eventually([&] { return openStreams() == 1; }));
  auto event = [](const std::string& id) {
    return Json{{"_id", id},      {"id", id},       {"thread", "th-" + id},
                {"team", "t1"},   {"seq", 1},       {"from", "ana"},
                {"subject", "S"}, {"kind", "note"}, {"summary", "[" + id + "]"}};
  };
  // An event before the sign-out reaches the chat.
  control("POST", "/_control/events", event("before"));
  const std::string mail = file(mailbox(static_cast<long>(::getpid())));
  ASSERT_TRUE(eventually([&] { return readText(mail).find("[before]") != std::string::npos; }))
      << readText(file("listener.log"));

  Reply r = call("POST", "/sign-out");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"signed_in\":false}\n");
  for (const char* gone : {"auth.json", "guarded-notices.json", "work-answers.json", "brief-workspaces.json",
                           "brief-sessions", "chat-cache"}) {
    EXPECT_FALSE(exists(file(gone))) << gone;
  }
  auto lines = parseLines(readText(file("activity.jsonl")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["kind"], "session");
  EXPECT_EQ(lines.back()["text"], "Signed out of Kelvra David on this computer");
  EXPECT_TRUE(eventually([&] { return openStreams() == 0; }));

  control("POST", "/_control/events", event("after"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Json streams = control("GET", "/_control/streams");
  EXPECT_EQ(streams["open"], 0);
  EXPECT_EQ(streams["queued"], 1);
  EXPECT_EQ(readText(mail).find("[after]"), std::string::npos);
  EXPECT_EQ(readText(file("pending.jsonl")).find("[after]"), std::string::npos);
  EXPECT_EQ(call("GET", "/status").json["problem"], "not signed in");

  r = call("POST", "/sign-out");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"signed_in\":false}\n");
}

// The hub opens the browser sign-in by itself while it finds no sign-in, but
// not for a person who has just signed out.
TEST_F(SignInOut, SignOutOpensNoBrowser) {
  signInDirect();
  auto h = hub(notingBrowser(1));
  ASSERT_TRUE(eventually([&] { return openStreams() == 1; }));
  EXPECT_EQ(call("POST", "/sign-out").status, 200);
  EXPECT_TRUE(eventually([&] { return call("GET", "/status").json["problem"] == "not signed in"; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(browserOpened(), 0u);
  EXPECT_FALSE(exists(file("auth.json")));
  EXPECT_EQ(openStreams(), 0);
}

// While the hub's own browser sign-in waits for the person, a sign-in through
// the app ends that wait, and the stream comes up with the new token at once.
TEST_F(SignInOut, SignInThroughTheAppEndsTheHubsOwn) {
  auto h = hub(notingBrowser(2));
  // The hub's own sign-in opened the browser, which leaves it be.
  ASSERT_TRUE(eventually([&] { return browserOpened() == 1; }));
  ASSERT_EQ(call("POST", "/sign-in").status, 200);
  EXPECT_TRUE(eventually([&] { return openStreams() == 1; }));
  EXPECT_EQ(lastStreamToken(), "Bearer " + accessTokenSaved());
  EXPECT_NE(readText(file("listener.log")).find("Sign-in did not finish: stopped"), std::string::npos);
}

// A hub that ends while a sign-in it started waits for the browser ends the
// sign-in with it, rather than leaving it running on a hub that is gone.
TEST_F(SignInOut, HubEndsWhileASignInWaits) {
  fs::create_directories(dir_->path() + "/bin");
  writeText(dir_->path() + "/bin/xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir_->path() + "/bin/xdg-open", fs::perms(0755));
  setEnv("PATH", dir_->path() + "/bin:" + std::string(std::getenv("PATH")));
  {
    Hub h{true, "t", HubTimings{}};
    ServerResponse r = serveRoute(h, "POST", "/sign-in");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("/oauth/authorize?"), std::string::npos);
  }
  EXPECT_FALSE(exists(file("auth.json")));
}

}  // namespace
}  // namespace crew
