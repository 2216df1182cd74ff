#include "loopback.h"

#include "clock.h"
#include "crowd.h"
#include "hub.h"
#include "jsonlines.h"
#include "loose.h"
#include "sessions.h"
#include "statedir.h"
#include "test_util.h"

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

class Loopback : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    prepare();
    hub_ = startHub({"hub", "--keep"});
    waitHubJson(hub_->pid());
  }
  std::vector<Json> activity() { return parseLines(readText(file("activity.jsonl"))); }
  std::int64_t version() { return call("GET", "/changes?since=-1").json["version"].get<std::int64_t>(); }
  // A request head as raw bytes, with the hub's token when asked.
  std::string head(const std::string& lines, bool withToken) {
    return lines + "Host: 127.0.0.1\r\n" + (withToken ? "Authorization: Bearer " + token_ + "\r\n" : "") + "\r\n";
  }
  std::unique_ptr<Child> hub_;
};

TEST_F(Loopback, StatusWithNothing) {
  Reply r;
  // The leader loop finds no sign-in and says so.
  ASSERT_TRUE(eventually([&] {
    r = call("GET", "/status");
    return r.json["problem"] == "not signed in";
  }));
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body,
            "{\"codex_idle_delivery\":false,\"connected\":false,\"idle_after\":7200,\"pending\":0,\"pinned\":false,"
            "\"problem\":\"not signed "
            "in\",\"receiver\":0,\"receiving\":\"on\",\"server\":\"http://127.0.0.1:9\",\"sessions\":[],"
            "\"signed_in\":false,\"version\":\"2.6.0\"}\n");
  EXPECT_EQ(call("HEAD", "/status").status, 200);
}

TEST_F(Loopback, StatusReportsChatsPinsProblemsAndPending) {
  Child other({"/bin/sleep", "60"}, childEnv());
  double t = now();
  putChat(other.pid(), t - 50, "/work/older/");
  putChat(static_cast<long>(::getpid()), t - 10, "");
  appendLine("pending.jsonl", "pending", Json{{"id", "a"}});
  appendLine("pending.jsonl", "pending", Json{{"id", "b"}});
  writeText(file("pending.jsonl"), readText(file("pending.jsonl")) + "junk\n");
  updateState([](Json& s) {
    s["receiver"] = 4194303;  // a pin whose chat is gone
    s["auth_problem"] = "Sign in again: run sign-in.";
  });
  writeJSON("auth.json", Json{{"base", "http://127.0.0.1:9"}, {"access_token", "x"}});

  auto r = call("GET", "/status");
  ASSERT_EQ(r.status, 200);
  const Json& s = r.json;
  EXPECT_EQ(s["pending"], 2);
  EXPECT_EQ(s["pinned"], true);
  EXPECT_EQ(s["receiver"], static_cast<long>(::getpid()));
  EXPECT_EQ(s["problem"], "Sign in again: run sign-in.");
  EXPECT_EQ(s["signed_in"], true);
  ASSERT_EQ(s["sessions"].size(), 2u);
  // Oldest prompt first; fields in their own order.
  std::string first = toJSON(s["sessions"][0]);
  EXPECT_EQ(s["sessions"][0]["pid"], other.pid());
  EXPECT_EQ(s["sessions"][0]["name"], "older");
  EXPECT_EQ(s["sessions"][0]["receiving"], false);
  EXPECT_EQ(s["sessions"][1]["name"], "a Claude session");
  EXPECT_FALSE(s["sessions"][1].contains("cwd"));
  EXPECT_EQ(s["sessions"][1]["receiving"], true);
  auto pidAt = r.body.find("\"pid\":");
  auto nameAt = r.body.find("\"name\":");
  auto lastAt = r.body.find("\"last_prompt\":");
  auto activeAt = r.body.find("\"active\":");
  EXPECT_TRUE(pidAt < nameAt && nameAt < lastAt && lastAt < activeAt) << r.body;

  updateState([](Json& st) { st["receiving"] = "off"; });
  r = call("GET", "/status");
  EXPECT_EQ(r.json["receiving"], "off");
  EXPECT_EQ(r.json["receiver"], 0);
  EXPECT_EQ(r.json["sessions"].size(), 2u);
}

// The reply is kept between requests: each change another process makes
// must show in the very next request, with no waiting.
TEST_F(Loopback, StatusFollowsChangesOfOtherProcessesAtOnce) {
  long self = static_cast<long>(::getpid());
  // The hub's leader finds itself signed out a moment after the start; the
  // steps below compare replies, so they begin once it has.
  ASSERT_TRUE(eventually([&] { return call("GET", "/status").json["problem"] == "not signed in"; }));
  std::string server = settings().server;
  // The leader loop's finding comes on its own time: it is in the reply
  // before the steps start.
  ASSERT_TRUE(eventually([&] { return call("GET", "/status").json["problem"] == "not signed in"; }));
  struct Step {
    std::string name;
    std::function<void()> change;
    std::function<void(const Json&)> check;
  } steps[] = {
      {"nothing yet", [] {}, [](const Json& s) { EXPECT_EQ(s["pending"], 0); }},
      {"pending lines appended",
       [] {
         appendLine("pending.jsonl", "pending", Json{{"id", "a"}});
         appendLine("pending.jsonl", "pending", Json{{"id", "b"}});
       },
       [](const Json& s) { EXPECT_EQ(s["pending"], 2); }},
      {"damaged and blank lines",
       [&] { writeText(file("pending.jsonl"), readText(file("pending.jsonl")) + "junk\n\n   \n[1]\n{\"cut\":"); },
       [](const Json& s) { EXPECT_EQ(s["pending"], 2); }},
      {"a line after the cut one",
       [] {
         appendLine("pending.jsonl", "pending", Json{{"id", "c"}});
       },
       [](const Json& s) { EXPECT_EQ(s["pending"], 3); }},
      {"a chat's record added", [&] { putChat(self, now(), "/work/app"); },
       [&](const Json& s) {
         ASSERT_EQ(s["sessions"].size(), 1u);
         EXPECT_EQ(s["sessions"][0]["name"], "app");
         EXPECT_EQ(s["sessions"][0]["active"], true);
         EXPECT_EQ(s["receiver"], self);
       }},
      {"state.json receiving off", [] { updateState([](Json& st) { st["receiving"] = "off"; }); },
       [](const Json& s) {
         EXPECT_EQ(s["receiving"], "off");
         EXPECT_EQ(s["receiver"], 0);
       }},
      {"state.json with a problem and a pin",
       [&] {
         updateState([&](Json& st) {
           st.erase("receiving");
           st["receiver"] = self;
           st["auth_problem"] = "Sign in again.";
         });
       },
       [&](const Json& s) {
         EXPECT_EQ(s["receiving"], "on");
         EXPECT_EQ(s["pinned"], true);
         EXPECT_EQ(s["receiver"], self);
         EXPECT_EQ(s["problem"], "Sign in again.");
       }},
      {"the chat's record removed", [&] { fs::remove(file("active/" + std::to_string(self) + ".json")); },
       [](const Json& s) {
         EXPECT_TRUE(s["sessions"].empty());
         EXPECT_EQ(s["receiver"], 0);
       }},
      {"auth.json written",
       [&] {
         writeJSON("auth.json", Json{{"base", server}, {"access_token", "x"}});
       },
       [](const Json& s) { EXPECT_EQ(s["signed_in"], true); }},
      {"auth.json removed", [&] { fs::remove(file("auth.json")); },
       [](const Json& s) { EXPECT_EQ(s["signed_in"], false); }},
      {"the Codex bridge recorded",
       [&] {
         writeJSON("codex-desktop.json", Json{{"pid", self}, {"version", "2.6.0"}});
       },
       [](const Json& s) { EXPECT_EQ(s["codex_idle_delivery"], true); }},
      {"the Codex bridge gone", [&] { fs::remove(file("codex-desktop.json")); },
       [](const Json& s) { EXPECT_EQ(s["codex_idle_delivery"], false); }},
      {"pending.jsonl taken away", [&] { fs::remove(file("pending.jsonl")); },
       [](const Json& s) { EXPECT_EQ(s["pending"], 0); }},
      {"the active folder made anew with a record",
       [&] {
         fs::remove_all(file("active"));
         fs::create_directory(file("active"));
         putChat(self, now(), "/work/other");
       },
       [](const Json& s) {
         ASSERT_EQ(s["sessions"].size(), 1u);
         EXPECT_EQ(s["sessions"][0]["name"], "other");
       }},
      {"a record in the new folder removed", [&] { fs::remove(file("active/" + std::to_string(self) + ".json")); },
       [](const Json& s) { EXPECT_TRUE(s["sessions"].empty()); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto r = call("GET", "/status");
    ASSERT_EQ(r.status, 200) << r.error;
    step.check(r.json);
    // Asked again with nothing changed: the same reply.
    EXPECT_EQ(call("GET", "/status").body, r.body);
  }
}

// The server answers a kept /status on the thread that waits for every
// connection; a /status that must read a changed file first, which can wait
// for another process's lock, is left to a serving thread, so the wait holds
// up no other client.
TEST_F(Loopback, AStatusWaitingForAnotherProcesssLockHoldsUpNoOtherClient) {
  ASSERT_EQ(call("GET", "/status").json["pending"], 0);
  std::future<Reply> status;
  bool otherAnswered = false;
  locked("pending", [&] {
    writeText(file("pending.jsonl"), "{\"id\":\"a\"}\n");
    status = std::async(std::launch::async, [&] { return call("GET", "/status"); });
    // Time for the hub to take the request and wait for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto other = std::async(std::launch::async, [&] { return call("GET", "/changes?since=-1"); });
    // Only a server held up until the lock goes would miss this.
    otherAnswered = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_EQ(status.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  });
  EXPECT_TRUE(otherAnswered);
  Reply r = status.get();
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.json["pending"], 1);
}

TEST_F(Loopback, StatusPendingCountsWhatParsingKeeps) {
  // Lines of every kind a killed or foreign writer may leave.
  std::string text =
      "{\"id\":1}\n\n \t \n{\"id\":2} trailing\nnot json\n[1]\nnull\n\"text\"\n{\"a\":\"\xff\xfe\"}\n"
      "{\"a\":\"\\ud83d\"}\n{\"a\":1,}\n{\"a\":NaN}\n{\"id\":3}\r\n{\"deep\":" +
      std::string(999, '[') + std::string(999, ']') + "}\n{\"deeper\":" + std::string(1000, '[') +
      std::string(1000, ']') + "}\n{\"id\":4}{\"id\":5}\n{\"last\":";
  writeText(file("pending.jsonl"), text);
  auto r = call("GET", "/status");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.json["pending"], parseLines(text).size());
  EXPECT_EQ(r.json["pending"], 7);
}

// The interface of a hub in this process, on a clock the test moves.
class LoopbackHere : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
  }
  Json status() {
    ServerRequest req;
    req.method = "GET";
    req.path = "/status";
    req.headers = {{"Authorization", "Bearer t"}};
    ServerResponse res;
    serve_(req, res);
    EXPECT_EQ(res.status, 200) << res.body;
    return parseJSON(res.body).value_or(Json());
  }
  ManualClock clock_;
  UseClock use_{clock_};
  Hub h_{true, "t", HubTimings{}};
  ServerHandler serve_ = routes(h_);
};

// What no file records: a chat's process ending, and its idle window
// passing.
TEST_F(LoopbackHere, StatusFollowsChatsThatEndOrGoIdle) {
  Child chat({"/bin/sleep", "60"}, childEnv());
  ActiveChat ending;
  ending.pid = chat.pid();
  ending.cwd = "/work/ending";
  ending.activated = ending.lastPrompt = now();
  writeActive(ending);
  // Live for another second and a half of its idle window (7200 s).
  long self = static_cast<long>(::getpid());
  ActiveChat idling;
  idling.pid = self;
  idling.cwd = "/work/idling";
  idling.activated = idling.lastPrompt = now() + 1.5 - 7200;
  writeActive(idling);
  Json r = status();
  ASSERT_EQ(r["sessions"].size(), 2u) << r;
  EXPECT_EQ(r["sessions"][0]["active"], true);
  EXPECT_EQ(r["sessions"][1]["active"], true);
  EXPECT_EQ(r["receiver"], chat.pid());

  chat.signal(SIGKILL);
  ASSERT_TRUE(chat.wait(10));
  r = status();
  ASSERT_EQ(r["sessions"].size(), 1u) << r;
  EXPECT_EQ(r["sessions"][0]["pid"], self);
  EXPECT_EQ(r["receiver"], self);
  EXPECT_FALSE(exists(file("active/" + std::to_string(chat.pid()) + ".json")));

  clock_.advance(1.4);
  r = status();
  EXPECT_EQ(r["sessions"][0]["active"], true) << r;
  clock_.advance(0.2);
  r = status();
  ASSERT_EQ(r["sessions"].size(), 1u) << r;
  EXPECT_EQ(r["sessions"][0]["active"], false);
  EXPECT_EQ(r["receiver"], 0);
}

TEST_F(Loopback, ReceiverModes) {
  long self = static_cast<long>(::getpid());
  putChat(self, now(), "/work/app");
  std::int64_t v0 = version();

  auto r = call("POST", "/receiver", R"({"mode":"off"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["receiving"], "off");
  EXPECT_EQ(readJSON("state.json").value(), Json({{"receiving", "off"}}));
  EXPECT_GT(version(), v0);

  r = call("POST", "/receiver", R"({"mode":"pin","pid":)" + std::to_string(self) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readJSON("state.json").value(), Json({{"receiver", self}}));
  EXPECT_EQ(r.json["pinned"], true);
  EXPECT_EQ(r.json["receiver"], self);

  // An empty body is the automatic choice: the pin goes.
  r = call("POST", "/receiver", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(readJSON("state.json").value(), Json::object());

  auto lines = activity();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["text"], "Switched to inbox only");
  EXPECT_EQ(lines[1]["text"], "Receiving in app");
  EXPECT_EQ(lines[1]["pid"], self);
  EXPECT_EQ(lines[2]["text"], "Receiving in the session you work in");
  for (const auto& l : lines) EXPECT_EQ(l["kind"], "session");
}

TEST_F(Loopback, ReceiverRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"mode":"pin","pid":4194303})", 404, "{\"error\":\"session_not_active\"}\n"},
      {R"({"mode":"pin","pid":")" + std::to_string(::getpid()) + "\"}", 400, "{\"error\":\"invalid_json\"}\n"},
      {R"({"mode":"pin","pid":1.5})", 400, "{\"error\":\"invalid_json\"}\n"},
      {R"({"mode":7})", 400, "{\"error\":\"invalid_json\"}\n"},
      {"{not json", 400, "{\"error\":\"invalid_json\"}\n"},
      {"[1,2]", 400, "{\"error\":\"invalid_json\"}\n"},
      {"{\"mode\":\"off\",\"pad\":\"" + std::string(1100000, 'x') + "\"}", 400, "{\"error\":\"invalid_json\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/receiver", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 60);
  }
  EXPECT_FALSE(exists(file("state.json")));
}

TEST_F(Loopback, ReceiverSaysSoWhenTheChoiceCouldNotBeSaved) {
  fs::create_directories(file("state.json/blocked"));
  auto r = call("POST", "/receiver", R"({"mode":"off"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json["message"], "Could not save the receiving choice.");
}

TEST_F(Loopback, ChangesLongPoll) {
  std::int64_t v = version();
  // Behind: answered at once.
  auto r = call("GET", "/changes?since=" + std::to_string(v - 1));
  EXPECT_EQ(r.json, Json({{"version", v}}));
  // Equal and ahead (a client of an earlier hub) wait; a change wakes every
  // waiting poll with the new version.
  auto a = std::async(std::launch::async, [&] { return call("GET", "/changes?since=" + std::to_string(v)); });
  auto b = std::async(std::launch::async, [&] { return call("GET", "/changes?since=" + std::to_string(v + 9)); });
  EXPECT_EQ(a.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  auto w = call("POST", "/work-changed", "anything at all");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"updated\":true}\n");
  EXPECT_EQ(a.get().json, Json({{"version", v + 1}}));
  EXPECT_EQ(b.get().json, Json({{"version", v + 1}}));
  // Other requests are served while polls wait.
  auto c = std::async(std::launch::async, [&] { return call("GET", "/changes?since=" + std::to_string(v + 1)); });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call("GET", "/status").status, 200);
  call("POST", "/work-changed");
  EXPECT_EQ(c.get().json["version"], v + 2);
}

TEST_F(Loopback, PostWithoutALengthHasAnEmptyBody) {
  // Neither Content-Length nor Transfer-Encoding: no body, answered at once,
  // and the token is checked first.
  updateState([](Json& s) { s["receiving"] = "off"; });
  RawConn refused(port_);
  refused.send(head("POST /receiver HTTP/1.1\r\n", false));
  auto r = refused.reply();
  EXPECT_EQ(r.status, 401) << r.head;
  EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(readJSON("state.json").value(), Json({{"receiving", "off"}}));

  RawConn c(port_);
  c.send(head("POST /receiver HTTP/1.1\r\n", true));
  r = c.reply();
  EXPECT_EQ(r.status, 200) << r.head << r.body;
  // The empty body is the automatic choice.
  EXPECT_EQ(readJSON("state.json").value(), Json::object());
  // The connection stays usable.
  c.send(head("GET /status HTTP/1.1\r\n", true));
  EXPECT_EQ(c.reply().status, 200);
}

TEST_F(Loopback, WithoutTheTokenNoBodyIsRead) {
  // Each request declares a body that is never sent (or only begun): the
  // answer must come from the headers alone, and the connection must end
  // rather than take body bytes for a request.
  struct Case {
    std::string name;
    std::string lines;
    std::string bodyStart;
  } cases[] = {
      {"nine megabytes by length", "POST /receiver HTTP/1.1\r\nContent-Length: 9000000\r\n", ""},
      {"chunked", "POST /receiver HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "10\r\n0123456789abcdef\r\n"},
      {"expecting 100-continue", "POST /receiver HTTP/1.1\r\nContent-Length: 9000000\r\nExpect: 100-continue\r\n", ""},
      {"wrong token", "POST /receiver HTTP/1.1\r\nAuthorization: Bearer wrong\r\nContent-Length: 5000\r\n",
       "GET /status HTTP/1.1\r\n\r\n"},
      {"unknown path", "PUT /nothing-here HTTP/1.1\r\nContent-Length: 9000000\r\n", ""},
  };
  for (const auto& c : cases) {
    RawConn conn(port_);
    conn.send(head(c.lines, false) + c.bodyStart);
    auto r = conn.reply();
    EXPECT_EQ(r.status, 401) << c.name << "\n" << r.head;
    EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n") << c.name;
    EXPECT_NE(r.head.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << "\n" << r.head;
    EXPECT_TRUE(conn.closed()) << c.name;
  }
}

TEST_F(Loopback, BodiesOverTheLimitAreRefused) {
  long before = procStatusKiB(hub_->pid(), "VmHWM");
  ASSERT_GT(before, 0);

  // Chunked, so no length warns the hub: it must stop reading at the limit.
  RawConn chunked(port_);
  chunked.send(head("POST /receiver HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", true));
  std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  std::size_t sent = 0;
  while (sent < 256u * 1024 * 1024 && chunked.send(chunk)) sent += 0x10000;
  EXPECT_LT(sent, 256u * 1024 * 1024);
  auto r = chunked.reply();
  EXPECT_EQ(r.status, 413) << r.head;
  EXPECT_TRUE(chunked.closed());

  // A declared length over the limit is refused before a byte is read.
  RawConn declared(port_);
  declared.send(
      head("POST /receiver HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxRequestBody + 1) + "\r\n", true));
  r = declared.reply();
  EXPECT_EQ(r.status, 413) << r.head;
  EXPECT_TRUE(declared.closed());

  // The hub held no more than about one body at its peak.
  long grew = procStatusKiB(hub_->pid(), "VmHWM") - before;
  EXPECT_LT(grew, 48 * 1024) << "KiB";
  EXPECT_EQ(call("GET", "/status").status, 200);
}

// A thousand clients that connect and say nothing, or trickle their headers
// a byte a second, must not keep anyone else from the hub: it serves 64
// requests at once and gives each head 10 s.
TEST_F(Loopback, IdleAndTricklingConnectionsKeepNoOneWaiting) {
  int idle = 1000;
  int trickling = 100;
  long files = raiseOpenFiles(idle + trickling + 256);
  idle = static_cast<int>(std::min<long>(idle, files - 256 - trickling));
  ASSERT_GE(idle, 100) << "too few descriptors: " << files;
  Crowd crowd(port_, idle, trickling, 1);

  // Each on a connection of its own, then on one kept alive. The bound is
  // generous: only a lock-out breaks it.
  RawConn kept(port_);
  for (int i = 0; i < 40; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (i < 20) {
      RawConn fresh(port_);
      fresh.send(head("GET /status HTTP/1.1\r\nConnection: close\r\n", true));
      ASSERT_EQ(fresh.reply(3).status, 200) << "request " << i;
    } else {
      kept.send(head("GET /status HTTP/1.1\r\n", true));
      ASSERT_EQ(kept.reply(3).status, 200) << "request " << i;
    }
    ASSERT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2) << "request " << i;
  }
  EXPECT_EQ(crowd.ended(), 0);
}

TEST_F(Loopback, ServedConnectionsCloseOnExec) {
  // One connection kept alive after its request, so that the hub holds it.
  RawConn c(port_);
  c.send(head("GET /status HTTP/1.1\r\n", true));
  ASSERT_EQ(c.reply().status, 200);

  std::string pid = std::to_string(hub_->pid());
  int sockets = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + pid + "/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec || target.rfind("socket:", 0) != 0) continue;
    ++sockets;
    std::string info = readText("/proc/" + pid + "/fdinfo/" + e.path().filename().string());
    auto pos = info.find("flags:");
    ASSERT_NE(pos, std::string::npos);
    unsigned long flags = std::stoul(info.substr(pos + 6), nullptr, 8);
    EXPECT_TRUE(flags & 02000000) << e.path() << " " << target;  // O_CLOEXEC
  }
  // The listener and the connection at least.
  EXPECT_GE(sockets, 2);
}

TEST_F(Loopback, HubCall) {
  auto st = hubCall("GET", "/status");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["version"], "2.6.0");
  // A hub that refuses the token still answers a decodable object.
  Json rec = readJSON("hub.json").value();
  rec["token"] = "wrong";
  writeJSON("hub.json", rec);
  auto refused = hubCall("GET", "/status");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, Json({{"error", "unauthorized"}}));
  // Nobody listening: nothing.
  rec["port"] = 9;
  writeJSON("hub.json", rec);
  EXPECT_FALSE(hubCall("GET", "/status"));
  fs::remove(file("hub.json"));
  EXPECT_FALSE(hubCall("GET", "/status"));
}

}  // namespace
}  // namespace crew
