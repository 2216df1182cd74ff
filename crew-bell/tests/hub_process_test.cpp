#include "hub_process.h"

#include "clock.h"
#include "hub.h"
#include "loose.h"
#include "net.h"
#include "platform.h"
#include "statedir.h"
#include "test_util.h"
#include "transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

// The rule looks at the last path component, after either kind of slash and in any letter case: it
// must end in .test, with or without .exe. So hub.TEST counts, while kelvra-teams inside a
// directory called a.test does not.
TEST(HubVersion, TestBinary) {
  struct Case {
    const char* path;
    bool test;
  } cases[] = {{"/tmp/go-build/x/hub.TEST", true},
               {"C:\\build\\crew.test.exe", true},
               {"/usr/bin/kelvra-teams", false},
               {"/x/a.test/kelvra-teams", false},
               {"crew.Test.Exe", true},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(testBinary(c.path), c.test) << c.path;
}

// The overrides for tick and idle are absolute seconds, while scale multiplies other periods and
// leaves those two alone. With scale 0.1 the batch time goes from 1.5 to 0.15 and the spacing from
// 120 to 12; with scale 2 they become 3 and 240. These results are written as plain numbers, so
// changing either default means changing the rows too.
TEST(HubTimings, ChangesATestGives) {
  HubTimings plain;
  struct Case {
    const char* changes;
    double tick, idleAfter, batch, spacing;
  } cases[] = {
      {R"({"tick": 0.1, "idle": 0.5})", 0.1, 0.5, plain.batch, plain.spacing},
      {R"({"scale": 0.1})", plain.tick, plain.idleAfter, 0.15, 12},
      {R"({"tick": 2, "idle": 3, "scale": 2})", 2, 3, 3, 240},
      // Not positive numbers, unknown names, no object: no change.
      {R"({"tick": 0, "idle": -1, "scale": "0.1", "spacing": 1})", plain.tick, plain.idleAfter, plain.batch,
       plain.spacing},
      {R"({"tick": 1e999})", plain.tick, plain.idleAfter, plain.batch, plain.spacing},
      {"[0.1]", plain.tick, plain.idleAfter, plain.batch, plain.spacing},
      {"tick=0.1", plain.tick, plain.idleAfter, plain.batch, plain.spacing},
      {"", plain.tick, plain.idleAfter, plain.batch, plain.spacing},
  };
  for (const auto& c : cases) {
    HubTimings t = hubTimings(c.changes);
    EXPECT_DOUBLE_EQ(t.tick, c.tick) << c.changes;
    EXPECT_DOUBLE_EQ(t.idleAfter, c.idleAfter) << c.changes;
    EXPECT_DOUBLE_EQ(t.batch, c.batch) << c.changes;
    EXPECT_DOUBLE_EQ(t.spacing, c.spacing) << c.changes;
    // What no change names stays.
    EXPECT_EQ(t.claimAge, plain.claimAge);
    // Checked in the scale rows as well: scale does not reach the claim age, this grace period or
    // the backlog room.
    EXPECT_EQ(t.stopGrace, plain.stopGrace);
    EXPECT_EQ(t.backlogRoom, plain.backlogRoom);
  }
  // The flush and release periods follow scale too. They are compared with half the default rather
  // than with a number, so a new default needs no change here.
  HubTimings scaled = hubTimings(R"({"scale": 0.5})");
  EXPECT_DOUBLE_EQ(scaled.flushEvery, plain.flushEvery / 2);
  EXPECT_DOUBLE_EQ(scaled.flushBackoff, plain.flushBackoff / 2);
  EXPECT_DOUBLE_EQ(scaled.releaseEvery, plain.releaseEvery / 2);
}

// The idle rule itself, on a clock the test moves.
class HubIdle : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
  }
  // Whole seconds, so that the limits are met exactly.
  ManualClock clock_{1700000000, 1000};
  // Declared after clock_ because members are built in this order and destroyed in reverse: the
  // clock exists before it is handed over and outlives its user.
  UseClock use_{clock_};
};

// The limit is strict: at exactly idleAfter seconds the hub is not yet idle, and one second later
// it is.
TEST_F(HubIdle, EndsOnlyAfterTheIdleTimeWithoutRequests) {
  HubTimings t;
  Hub h(false, "t", t);
  EXPECT_FALSE(h.idle());
  clock_.advance(t.idleAfter);
  EXPECT_FALSE(h.idle());
  clock_.advance(1);
  EXPECT_TRUE(h.idle());
  // A request starts the idle time again.
  h.touchClient();
  EXPECT_FALSE(h.idle());
  // Counted from touchClient: idleAfter - 1 is still short of the limit, and the next 2 seconds
  // bring it to idleAfter + 1, just past it.
  clock_.advance(t.idleAfter - 1);
  EXPECT_FALSE(h.idle());
  clock_.advance(2);
  EXPECT_TRUE(h.idle());
  // Kept, never.
  Hub kept(true, "t", t);
  clock_.advance(10 * t.idleAfter);
  EXPECT_FALSE(kept.idle());
}

// The clock stands still after the first advance, so the answers change through the files alone.
// idle() therefore has to look at them at each call, and a server or bridge that goes away does
// not start the idle time again.
TEST_F(HubIdle, RunningInterruptsServerOrBridgeKeepsItOn) {
  Hub h(false, "t", HubTimings{});
  clock_.advance(h.timings.idleAfter + 1);
  // Shows that the time limit has been passed; without this the false answers below could simply
  // mean that it is too early.
  ASSERT_TRUE(h.idle());
  // The test's own pid is used because that process is certain to be alive during the check.
  std::string server = file("sessions/" + std::to_string(::getpid()));
  writeText(server, "1");
  EXPECT_FALSE(h.idle());
  // Removed before the bridge is written, so that the next false can come from the bridge alone.
  fs::remove(server);
  writeJSON("codex-desktop.json", Json{{"pid", static_cast<long>(::getpid())}, {"version", "2.6.0"}});
  EXPECT_FALSE(h.idle());
  // A bridge whose process is gone keeps nothing on.
  writeJSON("codex-desktop.json", Json{{"pid", 4194303}, {"version", "2.6.0"}});
  EXPECT_TRUE(h.idle());
}

// A transfer holds the hub on while it is "sending". Once it is "failed" the hub is idle at once,
// with no further clock move, because the time limit was already passed.
TEST_F(HubIdle, RunningTransferKeepsItOn) {
  Hub h(false, "t", HubTimings{});
  clock_.advance(h.timings.idleAfter + 1);
  ASSERT_TRUE(h.idle());
  auto t = std::make_shared<Transfer>();
  t->id = newTransferId();
  h.transfers.add(t);
  h.transfers.set(t, "sending");
  EXPECT_FALSE(h.idle());
  h.transfers.set(t, "failed", "x");
  EXPECT_TRUE(h.idle());
}

// Hubs here run in processes of their own, so a test sees them through their files, their HTTP
// answers and their exit status.
class HubProcess : public HubTest {
 protected:
  // Takes the whole header value in auth, scheme included, so that a test can send malformed ones.
  // With withAuth false the header is left out altogether, which is not the same as sending it
  // empty.
  HttpResponse call(int port, const std::string& method, const std::string& p, const std::string& auth,
                    bool withAuth = true) {
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + p;
    if (withAuth) req.headers = {{"Authorization", auth}};
    req.timeout = 10;
    req.reuse = false;
    return net().send(req);
  }
};

TEST_F(HubProcess, PublishesItselfAndChecksTheToken) {
  auto hubProc = startHub({"hub", "--keep"});
  Json rec = waitHubJson(hubProc->pid());
  EXPECT_EQ(member(rec, "version"), "2.6.0");
  std::string tok = stringOrEmpty(member(rec, "token"));
  // 32 characters of the URL-safe Base64 alphabet carry 32 * 6 / 8 = 24 bytes, which is why no
  // padding character is expected.
  EXPECT_EQ(tok.size(), 32u);
  EXPECT_EQ(tok.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NEAR(numberOr(member(rec, "since"), 0), now(), 30);
  int port = static_cast<int>(integer(member(rec, "port")).value_or(0));
  EXPECT_GT(port, 0);
  // hub.json holds the token, so the file and its directory must be open to their owner alone.
  EXPECT_EQ(modeOf(file("hub.json")), 0600u);
  EXPECT_EQ(modeOf(home()), 0700u);
  // Written right after hub.json.
  ASSERT_TRUE(eventually([&] {
    auto l = readJSON("leader.json");
    return l && integer(member(*l, "pid")) == hubProc->pid();
  }));
  auto leader = readJSON("leader.json");
  ASSERT_TRUE(leader);
  EXPECT_TRUE(member(*leader, "since").is_number());
  EXPECT_TRUE(hubRunning());
  EXPECT_TRUE(isHubProcess(hubProc->pid()));

  // Refused are a missing header, a lower-case scheme, a token without its first character and a
  // second space after the scheme. The comparison is exact, although the bare token without a
  // scheme is accepted further down.
  for (const auto& [auth, with] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {"bearer " + tok, true}, {"Bearer " + tok.substr(1), true}, {"Bearer  " + tok, true}}) {
    HttpResponse r = call(port, "GET", "/status", auth, with);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  HttpResponse ok = call(port, "GET", "/status", "Bearer " + tok);
  EXPECT_EQ(ok.status, 200);
  HttpResponse bare = call(port, "GET", "/status", tok);
  EXPECT_EQ(bare.status, 200);
  HttpResponse unknown = call(port, "GET", "/nothing-here", "Bearer " + tok);
  EXPECT_EQ(unknown.status, 404);
  HttpResponse wrongMethod = call(port, "DELETE", "/status", "Bearer " + tok);
  EXPECT_EQ(wrongMethod.status, 405);
  // The token is checked before the path: without it an unknown path gives 401, not the 404 that
  // an authorized caller gets.
  HttpResponse unknownNoAuth = call(port, "GET", "/nothing-here", "", false);
  EXPECT_EQ(unknownNoAuth.status, 401);

  EXPECT_NE(readText(file("listener.log")).find("hub on 127.0.0.1:" + std::to_string(port)), std::string::npos);
}

// A hub that finds another one running exits with 0 and leaves hub.json to the first. With --keep
// it says so on standard output; without it, it stays silent.
TEST_F(HubProcess, SecondHubLeaves) {
  auto first = startHub({"hub", "--keep"});
  waitHubJson(first->pid());
  Ran keep = run({programPath(), "hub", "--keep"}, childEnv());
  EXPECT_EQ(keep.status, 0);
  EXPECT_EQ(keep.out, "A Kelvra David hub already runs on this computer.\n");
  Ran plain = run({programPath(), "hub"}, childEnv());
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(integer(member(*readJSON("hub.json"), "pid")), first->pid());
}

TEST_F(HubProcess, NewTokenAtEveryStartAndLockNeverInherited) {
  auto first = startHub({"hub", "--keep"});
  std::string tok1 = stringOrEmpty(member(waitHubJson(first->pid()), "token"));

  // leader.lock is held on a close-on-exec descriptor.
  bool found = false;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(first->pid()) + "/fd")) {
    // The error code form keeps a descriptor that closes between the listing and this call from
    // throwing; such an entry is skipped.
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (ec || target.filename() != "leader.lock") continue;
    found = true;
    std::string info = readText("/proc/" + std::to_string(first->pid()) + "/fdinfo/" + e.path().filename().string());
    auto pos = info.find("flags:");
    ASSERT_NE(pos, std::string::npos);
    // fdinfo gives the flags in octal, hence base 8. The 6 skips "flags:", and stoul passes over
    // the tab after it: from "flags:\t02100002" it reads 02100002, which has the 02000000 bit set.
    unsigned long flags = std::stoul(info.substr(pos + 6), nullptr, 8);
    EXPECT_TRUE(flags & 02000000) << info;  // O_CLOEXEC
  }
  EXPECT_TRUE(found);

  first->signal(SIGTERM);
  // The first hub must be gone before the second starts, since a second one leaves while the first
  // still runs.
  ASSERT_TRUE(first->wait(10).has_value());
  // Stopped by a signal: hub.json stays for the next hub to overwrite.
  EXPECT_TRUE(exists(file("hub.json")));
  // False although hub.json still exists, so the file's presence alone does not count as a running
  // hub.
  EXPECT_FALSE(hubRunning());

  auto second = startHub({"hub", "--keep"});
  std::string tok2 = stringOrEmpty(member(waitHubJson(second->pid()), "token"));
  EXPECT_EQ(tok2.size(), 32u);
  EXPECT_NE(tok1, tok2);
}

TEST_F(HubProcess, EndsWhenIdleUnlessKept) {
  std::map<std::string, std::string> fast = {{"KELVRA_DAVID_TEST_HUB_TIMINGS", R"({"tick": 0.1, "idle": 0.5})"}};
  // A word between "hub" and "--keep" leaves keep off.
  auto idle = startHub({"hub", "extra", "--keep"}, fast);
  waitHubJson(idle->pid());
  // Ending by itself gives status 0 and removes hub.json but leaves leader.json, unlike the end by
  // SIGTERM, where hub.json stays.
  EXPECT_EQ(idle->wait(15), 0);
  EXPECT_FALSE(exists(file("hub.json")));
  EXPECT_TRUE(exists(file("leader.json")));
  EXPECT_NE(readText(file("listener.log")).find("hub ends: no Claude session and no Ombrel for a while"),
            std::string::npos);

  auto kept = startHub({"hub", "--keep"}, fast);
  waitHubJson(kept->pid());
  // 1.5 seconds is three times the idle time of 0.5, so an unkept hub would have ended by now.
  EXPECT_FALSE(kept->wait(1.5).has_value());
}

TEST_F(HubProcess, RunningInterruptsServerOrBridgeKeepsItAlive) {
  std::map<std::string, std::string> fast = {{"KELVRA_DAVID_TEST_HUB_TIMINGS", R"({"tick": 0.1, "idle": 0.3})"}};
  prepare();
  // Written before the hub starts, so that its idle time of 0.3 seconds cannot run out first.
  std::string server = file("sessions/" + std::to_string(::getpid()));
  writeText(server, "1");
  auto h = startHub({"hub"}, fast);
  waitHubJson(h->pid());
  EXPECT_FALSE(h->wait(1.5).has_value());
  // The bridge comes before the server goes: with neither for one tick the
  // hub rightly ends.
  writeJSON("codex-desktop.json", Json{{"pid", static_cast<long>(::getpid())}, {"version", "2.6.0"}});
  fs::remove(server);
  EXPECT_FALSE(h->wait(1.0).has_value());
  fs::remove(file("codex-desktop.json"));
  EXPECT_EQ(h->wait(10), 0);
}

TEST_F(HubProcess, AuthorizedRequestsKeepItAlive) {
  std::map<std::string, std::string> fast = {{"KELVRA_DAVID_TEST_HUB_TIMINGS", R"({"tick": 0.1, "idle": 1})"}};
  auto h = startHub({"hub"}, fast);
  Json rec = waitHubJson(h->pid());
  int port = static_cast<int>(integer(member(rec, "port")).value_or(0));
  std::string tok = stringOrEmpty(member(rec, "token"));
  // Ten rounds of at least 0.3 seconds add up to 3 seconds, three times the idle time, while the
  // pause between two authorized requests stays well below it. Once the loop stops, the hub ends
  // by itself.
  for (int i = 0; i < 10; ++i) {
    // Refused requests do not count as activity; authorized ones, even to
    // unknown paths, do.
    call(port, "GET", "/status", "Bearer wrong");
    EXPECT_EQ(call(port, "GET", "/unknown", "Bearer " + tok).status, 404);
    EXPECT_FALSE(h->wait(0.3).has_value()) << "ended at round " << i;
  }
  EXPECT_EQ(h->wait(10), 0);
}

TEST_F(HubProcess, RemovesOldClaims) {
  prepare();
  // Creates the claim first and then sets both its access and its modification time back by the
  // given hours; creating it afterwards would give it the current time.
  auto age = [&](const std::string& name, double hours) {
    fs::create_directories(file("claims/" + name));
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(now() - hours * 3600);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, file("claims/" + name).c_str(), times, 0);
  };
  // 73 and 71 hours lie on either side of the age limit, so the first claim must go and the second
  // must stay.
  age("old", 73);
  age("young", 71);
  auto h = startHub({"hub", "--keep"}, {{"KELVRA_DAVID_TEST_HUB_TIMINGS", R"({"tick": 0.1})"}});
  EXPECT_TRUE(eventually([&] { return !exists(file("claims/old")); }));
  // Looked at after the old claim has gone, when the removal is known to have run.
  EXPECT_TRUE(exists(file("claims/young")));
}

TEST_F(HubProcess, OlderHubIsReplacedByANewerCaller) {
  auto env = childEnv();
  auto old = std::make_unique<Child>(std::vector<std::string>{helperPath("kelvra-teams-old"), "hub"}, env);
  waitHubJson(old->pid());
  ASSERT_TRUE(hubRunning());

  setEnv("KELVRA_DAVID_NO_HUB", std::nullopt);
  // Set so that the check of the new hub's environment below has a binding to find if one were
  // passed on.
  setEnv("KELVRA_DAVID_SESSION", "999");
  ensureHub(programPath());
  // The old hub ended by TERM, and a new one took its place.
  EXPECT_EQ(old->wait(10), 128 + SIGTERM);
  Json rec;
  // hub.json may still be the old hub's for a moment, so the version is part of the condition.
  ASSERT_TRUE(eventually([&] {
    auto r = readJSON("hub.json");
    if (!r || member(*r, "version") != "2.6.0") return false;
    rec = *r;
    return true;
  }));
  long pid = integer(member(rec, "pid")).value_or(0);
  EXPECT_TRUE(isHubProcess(pid));
  EXPECT_NE(readText(file("listener.log"))
                .find("ended the older hub 2.5.9 (pid " + std::to_string(old->pid()) + ") for 2.6.0"),
            std::string::npos);
  // Detached: a session of its own, and no chat binding inherited.
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last ')'. From "42 (a b) S 1 42 42" this leaves "S 1 42 42", whose
  // fourth field is the session; equal to the pid, it marks a session leader.
  auto afterName = stat.substr(stat.rfind(')') + 2);
  std::istringstream fields(afterName);
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, std::to_string(pid));
  std::string environ = readText("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_EQ(environ.find("KELVRA_DAVID_SESSION="), std::string::npos);
  // Also shows that the environment could be read, which gives the absence checked above its
  // meaning.
  EXPECT_NE(environ.find("KELVRA_DAVID_LISTENER_HOME="), std::string::npos);
}

TEST_F(HubProcess, HubOfTheSameVersionIsKept) {
  auto env = childEnv();
  env["FAKE_HUB_VERSION"] = "2.6.0";
  auto same = std::make_unique<Child>(std::vector<std::string>{helperPath("kelvra-teams-old"), "hub"}, env);
  waitHubJson(same->pid());
  setEnv("KELVRA_DAVID_NO_HUB", std::nullopt);
  // False means that nothing was replaced: the versions are equal, so both this call and ensureHub
  // leave the running process and its hub.json alone.
  EXPECT_FALSE(replaceHub(false));
  ensureHub(programPath());
  EXPECT_FALSE(same->wait(0.5).has_value());
  EXPECT_EQ(integer(member(*readJSON("hub.json"), "pid")), same->pid());
}

// Tests two reasons one after the other. The variable is lifted before the second call, so that
// there the name crew.test alone has to prevent the start.
TEST_F(HubProcess, NoHubWhenSwitchedOffOrForATestExecutable) {
  ensureHub(programPath());  // KELVRA_DAVID_NO_HUB=1
  setEnv("KELVRA_DAVID_NO_HUB", std::nullopt);
  TempDir bin;
  fs::copy_file(programPath(), bin / "crew.test");
  ensureHub(bin / "crew.test");
  // Gives a hub started in the background time to show itself; checking at once could pass too
  // early.
  usleep(300000);
  EXPECT_FALSE(hubRunning());
  EXPECT_FALSE(exists(file("hub.json")));
}

TEST_F(HubProcess, EnsureHubStartsOneWhenNoneRuns) {
  setEnv("KELVRA_DAVID_NO_HUB", std::nullopt);
  ensureHub(programPath());
  EXPECT_TRUE(eventually([&] { return hubRunning() && readJSON("hub.json").has_value(); }));
}

TEST(HubAlive, Alive) {
  // To kill(), 0 means the caller's process group and -1 means every process it may signal, so
  // neither may pass for a living process.
  EXPECT_FALSE(alive(0));
  EXPECT_FALSE(alive(-1));
  EXPECT_TRUE(alive(static_cast<long>(::getpid())));
  // Process 1 belongs to another user or to root; it counts as alive either way.
  EXPECT_TRUE(alive(1));
}

}  // namespace
}  // namespace crew
