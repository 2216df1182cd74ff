#include "sessions.h"

#include "jsonlines.h"
#include "loose.h"
#include "platform.h"
#include "settings.h"
#include "statedir.h"
#include "test_util.h"

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <map>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

class Chats : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
    // Two more living processes to stand for chats.
    for (int i = 0; i < 2; ++i) {
      others_.push_back(std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "60"}, childEnv()));
    }
  }
  long self() const { return static_cast<long>(::getpid()); }
  long other(int i) const { return others_[static_cast<std::size_t>(i)]->pid(); }
  void put(long pid, double lastPrompt, std::map<std::string, double> david = {}) {
    ActiveChat a;
    a.pid = pid;
    a.activated = lastPrompt;
    a.lastPrompt = lastPrompt;
    a.david = std::move(david);
    writeActive(a);
  }
  std::vector<std::unique_ptr<Child>> others_;
};

TEST_F(Chats, RecordFileKeepsItsKeyOrderAndLeavesEmptyOnesOut) {
  ActiveChat a;
  a.pid = 42;
  a.activated = 10;
  a.lastPrompt = 20.5;
  writeActive(a);
  EXPECT_EQ(readText(file("active/42.json")), R"({"pid":42,"activated":10,"last_prompt":20.5})");
  a.sessionId = "s1";
  a.cwd = "/w";
  a.selected = 30;
  a.david = {{"t2", 2}, {"t1", 1}};
  writeActive(a);
  EXPECT_EQ(
      readText(file("active/42.json")),
      R"({"pid":42,"session_id":"s1","cwd":"/w","activated":10,"last_prompt":20.5,"selected":30,"david":{"t1":1,"t2":2}})");
  EXPECT_EQ(modeOf(file("active/42.json")), 0600u);
}

TEST_F(Chats, UnreadableOrForeignRecordsCountAsAbsent) {
  writeText(file("active/7.json"), R"({"pid":8,"last_prompt":1})");
  EXPECT_FALSE(readActive(7));
  writeText(file("active/7.json"), R"({"pid":"7"})");
  EXPECT_FALSE(readActive(7));
  writeText(file("active/7.json"), "garbage");
  EXPECT_FALSE(readActive(7));
  writeText(file("active/7.json"), R"({"pid":7,"david":{"t":"x"}})");
  EXPECT_FALSE(readActive(7));
  writeText(file("active/7.json"), R"({"pid":7,"cwd":"/x","unknown":true})");
  ASSERT_TRUE(readActive(7));
  EXPECT_EQ(readActive(7)->cwd, "/x");
}

TEST_F(Chats, TouchSessionTurnsOnAndRefreshes) {
  // Off and not asked to turn on: nothing.
  auto [none, newlyOff] = touchSession(self(), "/w", false, "", "", false);
  EXPECT_FALSE(none);
  EXPECT_FALSE(newlyOff);
  EXPECT_FALSE(exists(activeFile(self())));

  auto [rec, newly] = touchSession(self(), "/work/app", true, "team1", "sess-1", false);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(newly);
  EXPECT_EQ(rec->cwd, "/work/app");
  EXPECT_EQ(rec->sessionId, "sess-1");
  EXPECT_EQ(rec->selected, 0);
  double firstTeamUse = rec->david.at("team1");

  // A refresh without turning on keeps the chat, updates its prompt time and
  // leaves an already-known team's time unless the team was addressed.
  auto [again, newly2] = touchSession(self(), "", false, "team1", "", false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(newly2);
  EXPECT_EQ(again->cwd, "/work/app");
  EXPECT_EQ(again->david.at("team1"), firstTeamUse);
  EXPECT_GE(again->lastPrompt, rec->lastPrompt);
  auto [sel, newly3] = touchSession(self(), "", false, "team1", "", true);
  ASSERT_TRUE(sel);
  EXPECT_GT(sel->selected, 0);
  EXPECT_GE(sel->david.at("team1"), firstTeamUse);

  // Another session id in the same process starts a new record.
  auto [fresh, newly4] = touchSession(self(), "", false, "", "sess-2", false);
  EXPECT_FALSE(fresh);
  EXPECT_FALSE(newly4);
}

TEST_F(Chats, ChatPastItsIdleWindowComesBackNewlyOn) {
  put(self(), now() - 8000);
  EXPECT_FALSE(isActive(self()));
  auto [rec, newly] = touchSession(self(), "", false, "", "", false);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(newly);
  EXPECT_TRUE(isActive(self()));
}

TEST_F(Chats, ActivesSkipsAndRemovesDeadProcesses) {
  put(self(), now() - 5);
  put(other(0), now() - 10);
  // A process id that no process has.
  long dead = 4194000;
  while (alive(dead)) --dead;
  put(dead, now());
  writeText(file("active/notes.txt"), "x");
  auto list = actives();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].pid, other(0));
  EXPECT_EQ(list[1].pid, self());
  EXPECT_FALSE(exists(activeFile(dead)));
  EXPECT_TRUE(exists(file("active/notes.txt")));
}

TEST_F(Chats, ChooseSessionOrder) {
  double t = now();
  put(other(0), t - 30, {{"teamA", t - 100}});
  put(other(1), t - 20, {{"teamA", t - 50}});
  put(self(), t - 10);

  // The newest prompt wins without a team.
  EXPECT_EQ(chooseSession(""), self());
  // The latest use of the team wins.
  EXPECT_EQ(chooseSession("teamA"), other(1));
  // Nobody used the team: the newest prompt.
  EXPECT_EQ(chooseSession("teamB"), self());
  // A pinned chat wins while it is live.
  updateState([&](Json& s) { s["receiver"] = other(0); });
  EXPECT_EQ(chooseSession("teamA"), other(0));
  // A pin given as text still counts as a number.
  updateState([&](Json& s) { s["receiver"] = std::to_string(other(0)); });
  EXPECT_EQ(chooseSession(""), other(0));
  // Receiving off: nobody, even with a pin.
  updateState([](Json& s) { s["receiving"] = "off"; });
  EXPECT_EQ(chooseSession(""), 0);
}

TEST_F(Chats, ChooseSessionPassesOverDeadOrIdlePin) {
  double t = now();
  put(other(0), t - 9000);  // outside the idle window
  put(self(), t - 10);
  updateState([&](Json& s) { s["receiver"] = other(0); });
  EXPECT_EQ(chooseSession(""), self());
  long dead = 4194000;
  while (alive(dead)) --dead;
  updateState([&](Json& s) { s["receiver"] = dead; });
  EXPECT_EQ(chooseSession(""), self());
}

TEST_F(Chats, ChooseSessionTieGoesToTheOlderPrompt) {
  double t = now();
  put(other(0), t - 30, {{"teamA", t - 100}});
  put(other(1), t - 20, {{"teamA", t - 100}});
  EXPECT_EQ(chooseSession("teamA"), other(0));
  EXPECT_EQ(chooseSession(""), other(1));
}

TEST_F(Chats, IdleWindowComesFromTheSetting) {
  setEnv("KELVRA_DAVID_IDLE_SECONDS", "5");
  reloadSettings();
  put(self(), now() - 6);
  EXPECT_EQ(chooseSession(""), 0);
  put(self(), now() - 4);
  EXPECT_EQ(chooseSession(""), self());
}

TEST_F(Chats, RunningServers) {
  writeText(file("sessions/" + std::to_string(other(1))), "100.5\n");
  writeText(file("sessions/" + std::to_string(other(0))), "100.5");
  writeText(file("sessions/" + std::to_string(self())), "");
  writeText(file("sessions/notanumber"), "1");
  long dead = 4194000;
  while (alive(dead)) --dead;
  writeText(file("sessions/" + std::to_string(dead)), "1");
  auto list = sessions();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].pid, self());
  EXPECT_EQ(list[0].at, 0);
  long lo = std::min(other(0), other(1)), hi = std::max(other(0), other(1));
  EXPECT_EQ(list[1].pid, lo);
  EXPECT_EQ(list[2].pid, hi);
  EXPECT_FALSE(exists(file("sessions/" + std::to_string(dead))));
  // A file that is not a number is skipped but kept.
  writeText(file("sessions/" + std::to_string(self())), "soon");
  EXPECT_EQ(sessions().size(), 2u);
}

TEST_F(Chats, SessionPidFromTheEnvironment) {
  setEnv("KELVRA_DAVID_SESSION", "4321");
  EXPECT_EQ(sessionPid(), 4321);
  // Not a number: the walk up the process tree, which finds no Claude here
  // and falls back to the parent.
  setEnv("KELVRA_DAVID_SESSION", "abc");
  EXPECT_EQ(sessionPid(), static_cast<long>(::getppid()));
}

TEST_F(Chats, SessionPidFindsClaudeAbove) {
  // A process named "claude" runs a shell that runs the helper: the helper's
  // walk finds the "claude" process two levels up.
  TempDir bin;
  fs::copy_file("/bin/sh", bin / "claude");
  auto env = childEnv();
  env.erase("KELVRA_DAVID_SESSION");
  Ran r = run({bin / "claude", "-c", helperPath("state-helper") + " session-pid; true"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  long reported = std::stol(r.out);
  EXPECT_NE(reported, 0);
  // The reported process is the "claude" shell itself.
  EXPECT_NE(r.err.find("comm=claude"), std::string::npos) << r.err;
}

TEST_F(Chats, InteractiveUnlessPrintMode) {
  // A shell that stays (it does not exec the sleep) with the word as its $0.
  auto chat = [&](const char* word) {
    return std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", "sleep 30; true", word}, childEnv());
  };
  auto print = chat("-p");
  auto longer = chat("-pretty");
  auto printLong = chat("--print");
  for (const auto* c : {print.get(), longer.get(), printLong.get()}) {
    ASSERT_TRUE(eventually([&] { return ps(c->pid(), "args=").rfind("/bin/sh", 0) == 0; }));
  }
  EXPECT_FALSE(interactive(print->pid()));
  EXPECT_FALSE(interactive(printLong->pid()));
  EXPECT_TRUE(interactive(longer->pid()));
  setEnv("KELVRA_DAVID_SESSION", "1");
  EXPECT_TRUE(interactive(print->pid()));
}

TEST_F(Chats, ChatNameAndGuardProgram) {
  EXPECT_EQ(chatName(""), "a Claude session");
  EXPECT_EQ(chatName("/work/app/"), "app");
  EXPECT_EQ(guardProgram("/opt/plugin/bin/kelvra-teams"), "/opt/plugin/bin/run");
}

class Lines : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
  }
};

TEST_F(Lines, ParseLinesKeepsObjectsInOrder) {
  auto got = parseLines("{\"a\":1}\n\n   \nnot json\n[1]\nnull\n{\"b\":2.50} tail\n{\"c\":3}");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["a"], 1);
  EXPECT_EQ(looseText(got[1]["b"]), "2.50");
  EXPECT_EQ(got[2]["c"], 3);
}

TEST_F(Lines, CountLinesKeepsWhatParseLinesKeeps) {
  struct Case {
    std::string line;
    std::size_t kept;
  } cases[] = {
      {"{\"a\":1}", 1},
      {"", 0},
      {" \t\r", 0},
      {"{\"b\":2.50} tail", 1},
      {"{\"a\":1}{\"b\":2}", 1},
      {"not json", 0},
      {"[1]", 0},
      {"null", 0},
      {"\"text\"", 0},
      {"{\"a\":", 0},
      {"{\"a\":1,}", 0},
      {"{\"a\":NaN}", 0},
      {"{\"a\":\"\xff\"}", 1},
      {"\xff{\"a\":1}", 0},
      {"{\"a\":\"\\udc00 lone\"}", 1},
      {"{\"a\":\"\\x\"}", 0},
      {"{\"n\":-0}", 1},
      {"{\"d\":" + std::string(999, '[') + std::string(999, ']') + "}", 1},
      {"{\"d\":" + std::string(1000, '[') + std::string(1000, ']') + "}", 0},
  };
  std::string all;
  std::size_t kept = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(parseLines(c.line).size(), c.kept) << c.line.substr(0, 40);
    EXPECT_EQ(countLines(c.line), c.kept) << c.line.substr(0, 40);
    all += c.line + "\n";
    kept += c.kept;
  }
  EXPECT_EQ(countLines(all), kept);
  EXPECT_EQ(parseLines(all).size(), kept);
}

TEST_F(Lines, AppendAndTake) {
  appendLine("pending.jsonl", "pending", Json{{"id", "1"}, {"t", "<"}});
  appendLine("pending.jsonl", "pending", Json{{"id", "2"}});
  EXPECT_EQ(readText(file("pending.jsonl")), "{\"id\":\"1\",\"t\":\"\\u003c\"}\n{\"id\":\"2\"}\n");
  EXPECT_EQ(modeOf(file("pending.jsonl")), 0600u);
  appendLine("mail/5.jsonl", "mail", Json{{"id", "m"}}, 0644);
  EXPECT_EQ(modeOf(file("mail/5.jsonl")), 0644u);
  auto taken = takeLines("pending.jsonl", "pending");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1]["id"], "2");
  EXPECT_FALSE(exists(file("pending.jsonl")));
  EXPECT_TRUE(takeLines("pending.jsonl", "pending").empty());
}

TEST_F(Lines, ActivityRecordKeepsTruthyExtrasAndTrims) {
  record("session", "Switched", Json{{"pid", 5}, {"thread", ""}, {"team", nullptr}, {"kind", "hand"}});
  auto entries = parseLines(readText(file("activity.jsonl")));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["kind"], "hand");
  EXPECT_EQ(entries[0]["text"], "Switched");
  EXPECT_EQ(entries[0]["pid"], 5);
  EXPECT_FALSE(entries[0].contains("thread"));
  EXPECT_FALSE(entries[0].contains("team"));
  EXPECT_TRUE(entries[0]["at"].is_number() || isExact(entries[0]["at"]));

  // Below 400000 bytes the file grows freely.
  std::string line = std::string(R"({"at":1,"kind":"x","text":")") + std::string(900, 'y') + "\"}\n";
  std::string big;
  for (int i = 0; i < 420; ++i) big += line;  // about 380000 bytes
  writeText(file("activity.jsonl"), big);
  record("ai", "one");
  EXPECT_EQ(parseLines(readText(file("activity.jsonl"))).size(), 421u);
  // Past it, only the last 500 lines stay.
  for (int i = 0; i < 200; ++i) big += line;
  writeText(file("activity.jsonl"), big);
  record("ai", "last");
  std::string after = readText(file("activity.jsonl"));
  auto kept = parseLines(after);
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.back()["text"], "last");
  EXPECT_TRUE(after.ends_with("}\n"));
}

// Entries of about 1000 bytes: from the 400th on, every entry trims the file.
// Two processes add entries while this one reads the file without the lock,
// as a reader of the record may: it must never find the record cut short or
// gone, and in the end the last 500 entries are all there.
TEST_F(Lines, ActivityTrimsNeverEmptyTheRecord) {
  const int count = 350;
  Child a({helperPath("state-helper"), "record", std::to_string(count), "a"}, childEnv());
  Child b({helperPath("state-helper"), "record", std::to_string(count), "b"}, childEnv());
  std::optional<int> endA, endB;
  std::size_t most = 0;  // whole lines seen at once so far, up to 500
  int reads = 0, shortReads = 0;
  while (!endA || !endB) {
    if (!endA) endA = a.wait(0);
    if (!endB) endB = b.wait(0);
    auto bytes = readFile(file("activity.jsonl"));
    if (!bytes) {
      // Missing only until the first entry.
      EXPECT_EQ(most, 0u) << "the record was gone after " << most << " lines";
      continue;
    }
    ++reads;
    // A line being appended may show in part: only ended lines count.
    auto lines = static_cast<std::size_t>(std::count(bytes->begin(), bytes->end(), '\n'));
    if (lines + 1 < most) ++shortReads;
    most = std::max(most, std::min<std::size_t>(lines, 500));
  }
  EXPECT_EQ(*endA, 0);
  EXPECT_EQ(*endB, 0);
  EXPECT_EQ(shortReads, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 10);

  // The last 500 of the 700: of each writer a run of its entries up to its
  // last one, none missing in between.
  auto kept = parseLines(readText(file("activity.jsonl")));
  ASSERT_EQ(kept.size(), 500u);
  std::map<std::string, std::vector<std::int64_t>> numbers;
  for (const auto& e : kept) numbers[stringOrEmpty(e["w"])].push_back(integer(e["n"]).value_or(0));
  for (const auto& [writer, ns] : numbers) {
    ASSERT_FALSE(ns.empty());
    EXPECT_EQ(ns.back(), count) << writer;
    for (std::size_t i = 1; i < ns.size(); ++i) EXPECT_EQ(ns[i], ns[i - 1] + 1) << writer;
  }
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(home())) {
    EXPECT_NE(entry.path().filename().string().rfind(".ombrel-", 0), 0u) << entry.path();
  }
}

}  // namespace
}  // namespace crew
