/*
 * Puts quiet events into guarded-notices.json with queueSpaced, lets them go with releaseSpaced or
 * route, and reads the outcome back from the queue file and the chat's mailbox. The fixture signs
 * in to the test server and registers a sleeping child process as the chat that gets the mail. The
 * tests share one Hub per case, whose timings give the spacing, and the files of the state
 * directory. A case first sets what the server answers or what the files hold, then queues, then
 * releases; where the spacing is measured, a manual clock moves the time.
 */
#include "spaced_notices.h"
#include "clock.h"
#include "hub.h"
#include "jsonlines.h"
#include "loose.h"
#include "notices.h"
#include "router.h"
#include "sessions.h"
#include "statedir.h"
#include "test_util.h"

#include <filesystem>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

class Spaced : public TeamServerTest {
 protected:
  void SetUp() override {
    TeamServerTest::SetUp();
    signInDirect();
    chat_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "120"}, childEnv());
    putChat(chat_->pid(), now(), "/work/app");
  }
  // Extra fields are written last, so they add to the defaults or replace one: quiet("3", "t", 3,
  // {{"earlier", 2}}) has summary "s3", interrupt false and earlier 2.
  static Event quiet(const std::string& id, const std::string& thread, int seq, Json extra = Json::object()) {
    Json e = {{"id", id},      {"thread", thread},    {"team", "core"},    {"seq", seq},
              {"from", "ai1"}, {"summary", "s" + id}, {"interrupt", false}};
    for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
    return Event::fromJson(e);
  }
  // A file that is missing or holds no object reads as an empty object, so a test can look up a
  // thread without checking first.
  Json queues() { return readJSON("guarded-notices.json").value_or(Json::object()); }
  std::vector<Json> mail() { return parseLines(readText(file(mailbox(chat_->pid())))); }
  std::unique_ptr<Child> chat_;
  Hub h_{true, "t", HubTimings{}};
};

TEST_F(Spaced, FirstGoesAtOnceThenTheThreadWaits) {
  ManualClock clock;
  UseClock use(clock);
  queueSpaced({quiet("1", "t", 1)});
  EXPECT_TRUE(releaseSpaced(h_));
  auto box = mail();
  ASSERT_EQ(box.size(), 1u);
  EXPECT_NE(std::string(box[0]["text"]).find("Ombrel is spacing notices from this AI-only conversation."),
            std::string::npos);
  double next = numberOr(queues()["t"]["next"], 0);
  EXPECT_NEAR(next, now() + 120, 5);
  // Once the last item has gone the items field is removed, but the thread's entry stays, because
  // its next time must still hold back later events.
  EXPECT_FALSE(queues()["t"].contains("items"));
  queueSpaced({quiet("2", "t", 2)});
  EXPECT_FALSE(releaseSpaced(h_));
  EXPECT_EQ(mail().size(), 1u);
  EXPECT_EQ(queues()["t"]["items"].size(), 1u);
  // The next one once the spacing has passed, and not before.
  clock.advance(h_.timings.spacing - 1);
  // One second short of the spacing nothing goes. The two seconds added next put the clock one
  // second past it, and the item leaves.
  EXPECT_FALSE(releaseSpaced(h_));
  clock.advance(2);
  EXPECT_TRUE(releaseSpaced(h_));
  box = mail();
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(box[1]["id"], "2");
  EXPECT_FALSE(queues()["t"].contains("items"));
  EXPECT_NEAR(numberOr(queues()["t"]["next"], 0), now() + h_.timings.spacing, 1);
}

TEST_F(Spaced, OrdinaryMessagesFoldRepliesJumpTheQueue) {
  updateState([](Json& s) { s["paused_until"] = "resume"; });  // hold releases while queuing
  queueSpaced({quiet("1", "t", 1), quiet("2", "t", 2, {{"reply_requested", true}}),
               quiet("3", "t", 3, {{"earlier", 2}}), quiet("r", "t", 4, {{"reply_to_seq", 9}})});
  Json items = queues()["t"]["items"];
  // The three ordinary messages fold into one item under the newest id, while the event with
  // reply_to_seq keeps an item of its own.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], "3");
  EXPECT_EQ(items[0]["earlier"], 4);  // 2 own + 1 + 1
  // The request came with event 2, which was folded away; the flag has to pass to the surviving
  // item or nobody would learn of it.
  EXPECT_EQ(items[0]["reply_requested"], true);
  EXPECT_EQ(items[1]["id"], "r");
  // Held: nothing goes.
  EXPECT_FALSE(releaseSpaced(h_));
  EXPECT_EQ(queues()["t"]["items"].size(), 2u);
  updateState([](Json& s) { s.erase("paused_until"); });
  EXPECT_TRUE(releaseSpaced(h_));
  auto box = mail();
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["id"], "r");  // the guarded request first
}

TEST_F(Spaced, StaleItemsLeaveWithoutDelay) {
  // The server will answer "gone" for g, so the release drops the item instead of mailing it.
  control("POST", "/_control/ack", Json{{"states", {{"g", "gone"}}}});
  queueSpaced({quiet("g", "t", 1)});
  EXPECT_FALSE(releaseSpaced(h_));
  EXPECT_TRUE(mail().empty());
  // A dropped item costs no spacing: next stays 0 and a later event could go at once. The fallback
  // of -1 tells a missing field from a stored 0.
  EXPECT_EQ(numberOr(queues()["t"]["next"], -1), 0);
  // The empty thread leaves at the next pass.
  releaseSpaced(h_);
  EXPECT_FALSE(queues().contains("t"));
}

TEST_F(Spaced, FailedAckKeepsTheQueue) {
  control("POST", "/_control/ack", Json{{"fail", 502}});
  queueSpaced({quiet("1", "t", 1)});
  // With a 502 the state of the item is unknown, so it is neither counted as sent nor dropped but
  // waits for another pass.
  EXPECT_FALSE(releaseSpaced(h_));
  EXPECT_EQ(queues()["t"]["items"].size(), 1u);
}

TEST_F(Spaced, OnlyWhileSignedInHereAndWithAReadableFile) {
  Json auth = readJSON("auth.json").value();
  // The sign-in now belongs to another server than the one in use, and queueSpaced then adds
  // nothing.
  auth["base"] = "https://elsewhere";
  writeJSON("auth.json", auth);
  queueSpaced({quiet("1", "t", 1)});
  EXPECT_TRUE(queues().empty());
  writeJSON("auth.json", Json{{"base", base_}});
  // A damaged file is set aside and the queues start anew, for every way
  // of being damaged.
  for (std::string damaged : {"", "{damaged", "{\"t\":{\"next\":0,\"items\":[", "[1,2]", "garbage"}) {
    // Copies set aside in an earlier round are removed first, so the one found below must come
    // from this round's damage.
    for (const auto& e : fs::directory_iterator(home())) {
      if (e.path().filename().string().rfind("guarded-notices.json.damaged-", 0) == 0) fs::remove(e.path());
    }
    writeText(file("guarded-notices.json"), damaged);
    EXPECT_TRUE(queueSpaced({quiet("1", "t", 1)})) << damaged;
    EXPECT_EQ(queues()["t"]["items"].size(), 1u) << damaged;
    bool asideKept = false;
    for (const auto& e : fs::directory_iterator(home())) {
      if (e.path().filename().string().rfind("guarded-notices.json.damaged-", 0) == 0) {
        // The copy must equal the damaged text byte for byte, including the empty file.
        asideKept = readText(e.path().string()) == damaged;
      }
    }
    EXPECT_TRUE(asideKept) << damaged;
  }
  EXPECT_NE(readText(file("listener.log")).find("could not read spaced notices: "), std::string::npos);
}

TEST_F(Spaced, RouteSendsQuietEventsThroughTheQueues) {
  // Both events are queued before anything is released, so the newest id goes out and its text
  // counts 2 messages.
  route(h_, {quiet("1", "t", 1), quiet("2", "t", 2)});
  // Both arrived together: folded into one notice, released at once.
  auto box = mail();
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["id"], "2");
  EXPECT_NE(std::string(box[0]["text"]).find("The newest of 2 messages"), std::string::npos);
}

}  // namespace
}  // namespace crew
