#include "router.h"
#include "delivery.h"
#include "hub.h"
#include "hub_process.h"
#include "jsonlines.h"
#include "loose.h"
#include "notices.h"
#include "sessions.h"
#include "statedir.h"
#include "test_util.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

// The real hub against the local team server, with its delivery windows
// shortened tenfold.
class Pipeline : public TeamServerTest {
 protected:
  void SetUp() override {
    TeamServerTest::SetUp();
    signInDirect();
    chat_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "120"}, childEnv());
  }
  void startHub(const std::string& timings = R"({"scale": 0.1})") {
    hub_ = HubTest::startHub({"hub", "--keep"}, {{"KELVRA_DAVID_TEST_HUB_TIMINGS", timings}});
    waitHubJson(hub_->pid());
    ASSERT_TRUE(eventually([&] { return control("GET", "/_control/streams")["open"] == 1; }));
  }
  void chatOn(const std::string& cwd = "/work/app") { putChat(chat_->pid(), now(), cwd); }
  static Json ev(const std::string& id, const std::string& thread, int seq, Json extra = Json::object()) {
    Json e = {{"id", id},      {"thread", thread},    {"team", "core"},   {"seq", seq},
              {"from", "ana"}, {"summary", "s" + id}, {"subject", "Sub"}, {"kind", "note"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
    return e;
  }
  void send(const std::vector<Json>& events) { control("POST", "/_control/events", Json(events)); }
  std::vector<Json> mail() { return parseLines(readText(file(mailbox(chat_->pid())))); }
  std::vector<Json> pending() { return parseLines(readText(file("pending.jsonl"))); }
  std::vector<Json> activity() { return parseLines(readText(file("activity.jsonl"))); }
  bool activityHas(const std::string& kind, const std::string& text) {
    for (const auto& a : activity()) {
      if (a["kind"] == kind && a["text"] == text) return true;
    }
    return false;
  }
  std::unique_ptr<Child> chat_;
  std::unique_ptr<Child> hub_;
};

TEST_F(Pipeline, BatchOneAckAndDeliverToTheChat) {
  chatOn();
  startHub();
  send({ev("1", "t1", 1), ev("2", "t2", 1), ev("3", "t3", 1, {{"by_person", true}, {"reply_requested", true}})});
  ASSERT_TRUE(eventually([&] { return mail().size() == 3; })) << readText(file("listener.log"));
  Json acks = control("GET", "/_control/ack");
  ASSERT_EQ(acks["asked"].size(), 1u);
  EXPECT_EQ(acks["asked"][0], Json::array({"1", "2", "3"}));
  auto box = mail();
  EXPECT_EQ(box[0]["id"], "3");  // kept whole: posted first
  EXPECT_EQ(box[0]["full_notice"], true);
  EXPECT_TRUE(std::string(box[0]["text"]).starts_with("Kelvra David: ana (in person, not their AI) asks you: s3"));
  // The activity line follows the notice.
  EXPECT_TRUE(eventually([&] { return activityHas("handed", "Sent to your AI in app: ana's AI says: s1"); }));
  // The same events again: claimed already, ignored.
  send({ev("1", "t1", 1)});
  EXPECT_TRUE(eventually([&] { return control("GET", "/_control/streams")["queued"] == 0; }));
  usleep(500000);
  EXPECT_EQ(mail().size(), 3u);
}

TEST_F(Pipeline, WithoutAChatNoticesWait) {
  startHub();
  send({ev("1", "t1", 1)});
  ASSERT_TRUE(eventually([&] { return pending().size() == 1; }));
  EXPECT_TRUE(
      eventually([&] { return activityHas("waiting", "Waiting for a session with David on: ana's AI says: s1"); }));
}

TEST_F(Pipeline, FoldingAndBacklog) {
  chatOn();
  control("POST", "/_control/ack", Json{{"states", {{"a", "newer"}}}});
  startHub();
  send({ev("a", "t", 4), ev("b", "t", 5), ev("c", "u1", 1), ev("d", "u2", 1), ev("e", "u3", 1), ev("f", "u4", 1)});
  ASSERT_TRUE(eventually([&] { return !mail().empty(); }));
  usleep(300000);
  auto box = mail();
  // a folded into b; b..f are five ordinary notices: one backlog.
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["kind"], "backlog");
  EXPECT_EQ(box[0]["count"], "5");
  EXPECT_EQ(box[0]["ids"], Json::array({"b", "c", "d", "e", "f"}));
  EXPECT_TRUE(activityHas("folded", "Folded into the newest message of its thread: ana's AI says: sa"));
}

TEST_F(Pipeline, FoldedNoticeTellsOfTheEarlierOnes) {
  chatOn();
  control("POST", "/_control/ack", Json{{"states", {{"a", "newer"}}}});
  startHub();
  send({ev("a", "t", 4), ev("b", "t", 5)});
  ASSERT_TRUE(eventually([&] { return mail().size() == 1; }));
  EXPECT_NE(std::string(mail()[0]["text"]).find("The newest of 2 messages in this thread"), std::string::npos);
}

TEST_F(Pipeline, HeldMutedAndStale) {
  chatOn();
  control("POST", "/_control/ack", Json{{"states", {{"r", "read"}, {"m", "missing"}}}});
  updateState([](Json& s) { s["muted"] = Json::array({"quiet"}); });
  startHub();
  send({ev("h", "quiet", 1), ev("r", "t1", 1), ev("m", "t2", 1), ev("ok", "t3", 1)});
  ASSERT_TRUE(eventually([&] { return mail().size() == 1; }));
  EXPECT_EQ(mail()[0]["id"], "ok");
  EXPECT_TRUE(activityHas("held", "Held (thread muted): ana's AI says: sh"));
  EXPECT_TRUE(activityHas("skipped", "Skipped, your AI already read it: ana's AI says: sr"));
  EXPECT_TRUE(activityHas("skipped", "Skipped, already handled: ana's AI says: sm"));
  EXPECT_EQ(member(readJSON("state.json").value(), "held"), 1);
  updateState([](Json& s) { s["paused_until"] = "resume"; });
  send({ev("p", "t4", 1)});
  ASSERT_TRUE(eventually([&] { return activityHas("held", "Held (paused): ana's AI says: sp"); }));
  EXPECT_EQ(member(readJSON("state.json").value(), "held"), 2);
}

TEST_F(Pipeline, FailedAckDeliversEverything) {
  chatOn();
  control("POST", "/_control/ack", Json{{"fail", 503}, {"states", {{"b", "read"}}}});
  startHub();
  send({ev("a", "t", 4), ev("b", "t", 5)});
  ASSERT_TRUE(eventually([&] { return mail().size() == 2; }));
  EXPECT_NE(readText(file("listener.log")).find("ack check failed: HTTP 503"), std::string::npos);
}

TEST_F(Pipeline, UnreadableEventsAreSkipped) {
  chatOn();
  startHub();
  send({Json{{"raw", "event: message\ndata: [1,2]\n\n"}}, Json{{"raw", "event: message\ndata: {oops\n\n"}},
        ev("fine", "t", 1)});
  ASSERT_TRUE(eventually([&] { return mail().size() == 1; }));
  std::string log = readText(file("listener.log"));
  auto first = log.find("unreadable event skipped");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("unreadable event skipped", first + 1), std::string::npos);
}

TEST_F(Pipeline, ASlowAcknowledgementDropsNothing) {
  chatOn();
  // The router is held up by a slow acknowledgement while events pile up:
  // the queue is drained meanwhile, so none of them falls to "hub busy".
  control("POST", "/_control/replies",
          Json{{"method", "POST"},
               {"path", "/api/david/v1/ack"},
               {"status", 200},
               {"body", Json{{"current", Json::array({"first"})}}},
               {"delay_ms", 3000},
               {"times", 1}});
  startHub();
  send({ev("first", "t", 1)});
  // The router waits in the acknowledgement call.
  ASSERT_TRUE(eventually([&] { return !requests("/api/david/v1/ack").empty(); }));
  std::vector<Json> many;
  for (int i = 0; i < 600; ++i) many.push_back(ev("q" + std::to_string(i), "t" + std::to_string(i), 1));
  send(many);
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t n = 0;
        for (const auto& m : mail()) n += m.contains("ids") ? m["ids"].size() : 1;
        return n == 601;
      },
      20))
      << readText(file("listener.log"));
  EXPECT_EQ(readText(file("listener.log")).find("hub busy"), std::string::npos);
}

TEST_F(Pipeline, DeliveredIdsAreReportedAndKeptOnFailure) {
  startHub();
  appendLine("delivered.jsonl", "delivered", Json{{"id", "d1"}});
  appendLine("delivered.jsonl", "delivered", Json{{"id", ""}});
  ASSERT_TRUE(eventually([&] { return control("GET", "/_control/ack")["delivered"].size() == 1; }));
  EXPECT_EQ(control("GET", "/_control/ack")["delivered"][0], Json::array({"d1"}));
  EXPECT_FALSE(exists(file("delivered.jsonl")));
  // A failed report puts the ids back and waits before the next.
  control("POST", "/_control/ack", Json{{"fail", 500}});
  appendLine("delivered.jsonl", "delivered", Json{{"id", "d2"}});
  ASSERT_TRUE(eventually(
      [&] { return readText(file("listener.log")).find("ack check failed: HTTP 500") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return readText(file("delivered.jsonl")) == "{\"id\":\"d2\"}\n"; }));
  control("POST", "/_control/ack", Json{{"fail", 0}});
  // Not before the pause (3 s scaled, plus the 0.3 s period).
  usleep(1500000);
  EXPECT_TRUE(exists(file("delivered.jsonl")));
  EXPECT_TRUE(eventually([&] { return control("GET", "/_control/ack")["delivered"].size() == 2; }, 10));
  EXPECT_EQ(control("GET", "/_control/ack")["delivered"].back(), Json::array({"d2"}));
  EXPECT_FALSE(exists(file("delivered.jsonl")));
}

// The router is held up in its acknowledgement call, with the batch claimed
// and nothing written yet.
class Interrupted : public Pipeline {
 protected:
  void slowAck(const std::vector<std::string>& ids, int ms = 3000) {
    control("POST", "/_control/replies",
            Json{{"method", "POST"},
                 {"path", "/api/david/v1/ack"},
                 {"status", 200},
                 {"body", Json{{"current", ids}}},
                 {"delay_ms", ms},
                 {"times", 1}});
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& m : mail()) out.push_back(m["id"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  void waitForClaims() {
    ASSERT_TRUE(eventually([&] { return exists(file("routing.jsonl")) && exists(file("claims/e3")); }))
        << readText(file("listener.log"));
  }
  std::vector<Json> batch() { return {ev("e1", "t1", 1), ev("e2", "t2", 1), ev("e3", "t3", 1)}; }
};

TEST_F(Interrupted, AHubKilledMidBatchFinishesItAtItsNextStart) {
  chatOn();
  slowAck({"e1", "e2", "e3"});
  startHub();
  send(batch());
  waitForClaims();
  hub_->signal(SIGKILL);
  hub_->wait(5);
  EXPECT_TRUE(mail().empty());
  startHub();
  ASSERT_TRUE(eventually([&] { return ids().size() == 3; })) << readText(file("listener.log"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_TRUE(eventually([&] { return !exists(file("routing.jsonl")); }));
  EXPECT_NE(readText(file("listener.log")).find("finishing 3 events of an interrupted batch"), std::string::npos);
  // Nothing comes twice afterwards either.
  usleep(500000);
  EXPECT_EQ(ids().size(), 3u);
}

TEST_F(Interrupted, AStoppedHubFinishesItsBatchFirst) {
  chatOn();
  // Within the time a stopped hub gives its batch.
  slowAck({"e1", "e2", "e3"}, 1500);
  startHub();
  send(batch());
  waitForClaims();
  hub_->signal(SIGTERM);
  EXPECT_EQ(hub_->wait(10), 0);
  EXPECT_EQ(ids(), (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_FALSE(exists(file("routing.jsonl")));
}

// A hub on a new state folder has no stream position yet, and the server
// sends a reconnecting hub nothing it wrote before: the events that hub has
// read are its own to keep from the moment they arrive, also when it ends
// inside its first batch window.
class FirstWindow : public Interrupted {
 protected:
  // A window of 3 s, long enough to end the hub inside it on a loaded
  // machine.
  static constexpr const char* kTimings = R"({"scale": 2})";
  void endInsideTheFirstWindow(int sig) {
    chatOn();
    ASSERT_FALSE(exists(file("cursor.json")));
    startHub(kTimings);
    send(batch());
    ASSERT_TRUE(eventually([&] { return control("GET", "/_control/streams")["sent"] == 3; }));
    // Read by now; still waiting for the window to close.
    usleep(300000);
    ASSERT_TRUE(mail().empty() && pending().empty() && !exists(file("routing.jsonl")))
        << "the first batch was routed before the hub ended";
    hub_->signal(sig);
    auto status = hub_->wait(10);
    ASSERT_TRUE(status.has_value());
    if (sig == SIGTERM) {
      EXPECT_EQ(*status, 0);
    }
    EXPECT_TRUE(mail().empty());
    startHub(kTimings);
    ASSERT_TRUE(eventually([&] { return ids().size() == 3; })) << readText(file("listener.log"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"e1", "e2", "e3"}));
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(eventually([&] { return !exists(file("incoming.jsonl")) && !exists(file("routing.jsonl")); }));
    // Later events go on as usual, and none of the first comes twice.
    send({ev("e4", "t4", 1, {{"by_person", true}})});
    ASSERT_TRUE(eventually([&] { return ids().size() == 4; })) << readText(file("listener.log"));
    usleep(500000);
    EXPECT_EQ(ids(), (std::vector<std::string>{"e1", "e2", "e3", "e4"}));
  }
};

TEST_F(FirstWindow, AHubKilledInsideItsFirstWindowLosesNothing) { endInsideTheFirstWindow(SIGKILL); }

TEST_F(FirstWindow, AHubStoppedInsideItsFirstWindowLosesNothing) { endInsideTheFirstWindow(SIGTERM); }

TEST_F(Pipeline, APositionTheServerRefusesIsDropped) {
  writeText(file("cursor.json"), "{\"cursor\":\"gone-long-ago\"}");
  control("POST", "/_control/stream", Json{{"unknown_last_event_id", "refuse"}});
  startHub();
  auto asked = requests("/mcp");
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0]["headers"]["last-event-id"], "gone-long-ago");
  EXPECT_FALSE(asked[1]["headers"].contains("last-event-id"));
  EXPECT_FALSE(exists(file("cursor.json")));
  // An id too long for a header is never saved, so it is never sent back.
  chatOn();
  control("POST", "/_control/events",
          Json{{"_id", std::string(9000, 'i')},
               {"id", "long"},
               {"thread", "t"},
               {"from", "ana"},
               {"summary", "s"},
               {"by_person", true}});
  ASSERT_TRUE(eventually([&] { return mail().size() == 1; }));
  EXPECT_FALSE(exists(file("cursor.json")));
}

TEST_F(Pipeline, MailboxesOfEndedChatsGoBackToPending) {
  writeText(file("mail/999999.jsonl"), "{\"id\":\"orphan\",\"text\":\"t\"}\n");
  startHub();
  ASSERT_TRUE(eventually([&] { return !exists(file("mail/999999.jsonl")); }));
  auto p = pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["id"], "orphan");
}

TEST_F(Pipeline, ALoneSurrogateInAnEventIsReplaced) {
  chatOn();
  startHub();
  send({Json{{"raw",
              "id: s1\nevent: message\ndata: {\"id\":\"sur\",\"thread\":\"t\",\"from\":\"ana\","
              "\"by_person\":true,\"summary\":\"cut \\ud83d\"}\n\n"}}});
  ASSERT_TRUE(eventually([&] { return mail().size() == 1; })) << readText(file("listener.log"));
  EXPECT_NE(std::string(mail()[0]["line"]).find("cut \xEF\xBF\xBD"), std::string::npos);
}

// The arrival journal on its own, and what the next hub's start makes of it.
class Arrivals : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
  }
  static Event ev(const std::string& id) {
    return Event::fromJson(Json{{"id", id}, {"thread", "t" + id}, {"from", "ana"}, {"summary", "s" + id}});
  }
  using Left = std::vector<std::pair<std::uint64_t, std::string>>;
  static Left left(ArrivalJournal& j) {
    Left out;
    for (const auto& [n, e] : j.recover()) out.emplace_back(n, e.id.text);
    return out;
  }
  std::string journal() const { return file("incoming.jsonl"); }
  std::vector<std::string> pendingIds() {
    std::vector<std::string> out;
    for (const auto& n : parseLines(readText(file("pending.jsonl")))) out.push_back(n["id"]);
    return out;
  }
};

TEST_F(Arrivals, WhatWasNotTakenIsThereAtTheNextStart) {
  {
    ArrivalJournal j;
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(j.add(ev("a" + std::to_string(i))), static_cast<std::uint64_t>(i));
    j.taken(2);
    j.taken(1);  // an older mark says nothing new
  }
  ArrivalJournal again;
  EXPECT_EQ(left(again), (Left{{3, "a3"}, {4, "a4"}, {5, "a5"}}));
  // Only they stay in the file, and the numbers go on after them.
  EXPECT_EQ(countLines(readText(journal())), 3u);
  EXPECT_EQ(again.add(ev("a6")), 6u);
  again.taken(5);
  EXPECT_EQ(left(again), (Left{{6, "a6"}}));
  // All taken: the file goes.
  again.taken(6);
  EXPECT_FALSE(exists(journal()));
  EXPECT_TRUE(left(again).empty());
  EXPECT_EQ(again.add(ev("a7")), 7u);
}

TEST_F(Arrivals, ALineCutByAKillSwallowsNothing) {
  {
    ArrivalJournal j;
    j.add(ev("a1"));
  }
  writeText(journal(), readText(journal()) + R"({"event":{"id":"ha)");
  {
    // Written after the cut line, on a line of its own.
    ArrivalJournal j;
    j.add(ev("a2"));
  }
  ArrivalJournal again;
  EXPECT_EQ(left(again), (Left{{1, "a1"}, {1, "a2"}}));
  EXPECT_EQ(parseLines(readText(journal())).size(), 2u);
}

TEST_F(Arrivals, TakenLinesDoNotPileUp) {
  // As under a steady stream: one event always waits while the router takes
  // the ones before it.
  ArrivalJournal j;
  std::uint64_t waiting = j.add(ev("w0"));
  const std::size_t rounds = 3 * ArrivalJournal::kRewriteAfter;
  for (std::size_t i = 1; i <= rounds; ++i) {
    std::uint64_t next = j.add(ev("w" + std::to_string(i)));
    j.taken(waiting);
    waiting = next;
  }
  EXPECT_LE(countLines(readText(journal())), ArrivalJournal::kRewriteAfter + 2);
  ArrivalJournal again;
  EXPECT_EQ(left(again), (Left{{rounds + 1, "w" + std::to_string(rounds)}}));
}

TEST_F(Arrivals, TheNextHubRoutesWhatWaitedForItsBatch) {
  {
    // A hub read these and ended before their batch began.
    Hub before{true, "t", HubTimings{}};
    for (const char* id : {"w1", "old", "w2"}) before.arrived(toJSON(ev(id).toJson()));
    ASSERT_EQ(before.backlog.items.size(), 3u);
    for (const auto& a : before.backlog.items) {
      EXPECT_NE(a.written, 0u);
      EXPECT_EQ(a.ticket, 0u);  // the stream position need not wait for it
    }
  }
  // "old" is a replay of an event an earlier hub routed; "k1" is of a batch
  // that hub claimed and was killed in.
  claimFolder(eventClaimName(ev("old")));
  Journal killed("routing.jsonl");
  ASSERT_TRUE(killed.begin({ev("k1")}));
  claimFolder(eventClaimName(ev("k1")));

  // A window no test waits for: what waited has had its window.
  HubTimings slow;
  slow.batch = 60;
  Hub h{true, "t", slow};
  recoverJournals(h);
  std::vector<std::string> order;
  for (const auto& a : h.backlog.items) order.push_back(a.event.id.text);
  EXPECT_EQ(order, (std::vector<std::string>{"k1", "w1", "old", "w2"}));
  std::thread r([&h] { router(h); });
  bool routed = eventually([&] { return pendingIds().size() == 3 && !exists(journal()); });
  h.stop();
  r.join();
  ASSERT_TRUE(routed) << readText(file("listener.log"));
  EXPECT_EQ(pendingIds(), (std::vector<std::string>{"k1", "w1", "w2"}));
  EXPECT_FALSE(exists(file("routing.jsonl")));
  EXPECT_NE(readText(file("listener.log")).find("routing 3 events that waited for their batch when the hub stopped"),
            std::string::npos);
}

}  // namespace
}  // namespace crew
