/*
 * Runs the real program's wake command against the test server and checks which notices it hands
 * over, with which text and exit status. A sleeping child process stands for the chat: its pid
 * names both the mailbox that post writes to and the session that wake looks up. Mail is posted
 * before wake starts, or while it waits, and wake asks the server about it before handing it over.
 * A handover shows as exit status 2, and where the tests read the text they take it from standard
 * error.
 */
#include "jsonlines.h"
#include "loose.h"
#include "notices.h"
#include "sessions.h"
#include "statedir.h"
#include "test_util.h"

#include <chrono>
#include <filesystem>
#include <sstream>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

class WakeWithServer : public TeamServerTest {
 protected:
  void SetUp() override {
    TeamServerTest::SetUp();
    signInDirect();
    claude_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "120"}, childEnv());
    putChat(claude_->pid(), now());
  }
  std::map<std::string, std::string> env() {
    auto e = childEnv();
    // Names the session outright, so wake uses the sleeping child's mailbox and not that of a
    // process above the test.
    e["KELVRA_DAVID_SESSION"] = std::to_string(claude_->pid());
    return e;
  }
  std::unique_ptr<Child> claude_;
};

TEST_F(WakeWithServer, StaleMailIsDroppedAndWaitingGoesOn) {
  control("POST", "/_control/ack", Json{{"states", {{"old", "read"}}}});
  Child waiter({programPath(), "wake"}, env());
  std::string wfile = file("waiters/" + std::to_string(claude_->pid()));
  // The waiter has written its pid here once it is waiting. Posting earlier would test mail found
  // at the start instead of mail that arrives during the wait.
  ASSERT_TRUE(eventually([&] { return readText(wfile) == std::to_string(waiter.pid()); }));
  post(claude_->pid(), Notice::fromJson(Json{{"id", "old"}, {"text", "Kelvra David: old"}, {"line", "old line"}}));
  // The mailbox disappears when the waiter takes the mail, so the next check, that it still runs,
  // comes after it has dealt with the old notice.
  ASSERT_TRUE(eventually([&] { return !exists(file(mailbox(claude_->pid()))); }));
  EXPECT_FALSE(waiter.wait(1.0).has_value());  // still waiting
  post(claude_->pid(), Notice::fromJson(Json{{"id", "new"}, {"text", "Kelvra David: new"}}));
  EXPECT_EQ(waiter.wait(10), 2);
  auto lines = parseLines(readText(file("activity.jsonl")));
  ASSERT_FALSE(lines.empty());
  // The entry uses the short line of the notice, not its full text.
  EXPECT_EQ(lines[0]["text"], "Skipped, your AI already read it: old line");
}

TEST_F(WakeWithServer, BriefOnceBeforeTheTeamsFirstNotice) {
  reply("GET", "/api/david/v1/brief", 200,
        Json{{"brief", {{"team", "core"}, {"label", "Core"}, {"revision", 2}, {"document", "Ship on Friday"}}}});
  post(claude_->pid(), Notice::fromJson(Json{{"id", "a"}, {"team", "core"}, {"text", "Kelvra David: first"}}));
  post(claude_->pid(), Notice::fromJson(Json{{"id", "b"}, {"team", "core"}, {"text", "Kelvra David: second"}}));
  Ran r = run({programPath(), "wake"}, env());
  EXPECT_EQ(r.status, 2);
  std::string prefix = "Kelvra David brief for the applicable team task.";
  ASSERT_TRUE(r.err.starts_with(prefix)) << r.err;
  // The search starts at 1 to pass over the brief at the very beginning; finding no other shows
  // that two notices of one team bring it once.
  EXPECT_EQ(r.err.find(prefix, 1), std::string::npos);
  // Both notices come in one run, in the order posted, with a blank line between them.
  EXPECT_TRUE(r.err.ends_with("\n\nKelvra David: first\n\nKelvra David: second\n")) << r.err;
}

// A host gives a hook a few seconds; a server slow to answer the check must
// not eat them, so wake gives it up as soon as the other hooks do and hands
// the notice over unchecked.
TEST_F(WakeWithServer, SlowAckCheckIsGivenUpLikeTheOtherHooksDo) {
  control("POST", "/_control/ack", Json{{"delay_ms", 5000}});
  post(claude_->pid(), Notice::fromJson(Json{{"id", "m1"}, {"text", "Kelvra David: in time"}}));
  auto start = std::chrono::steady_clock::now();
  Ran r = run({programPath(), "wake"}, env());
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Kelvra David: in time\n");
  // The server would answer after 5 seconds, so ending in under 3 shows that wake did not wait for
  // it.
  EXPECT_LT(took, 3.0);
  auto delivered = parseLines(readText(file("delivered.jsonl")));
  // A notice handed over unchecked is still recorded as delivered, and just once.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["id"], "m1");
  // It did ask, and gave up on the answer.
  EXPECT_EQ(requests("/api/david/v1/ack").size(), 1u);
}

}  // namespace
}  // namespace crew
