/*
 * Checks the in-memory list of file transfers, the limit on how many run at once, the watch that
 * cuts off a stalled one, the hub's routes over the list, and which words and statuses of a
 * refusal count. The list shares each transfer with the test through its pointer, so a change made
 * here shows in the next view. Tests that depend on times put a manual clock in place first, and
 * ages then grow only when the test advances it.
 */
#include "transfers.h"

#include "clock.h"
#include "hub.h"
#include "test_util.h"

#include <future>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;

TransferPtr made(const std::string& id, const std::string& state = "waiting") {
  auto t = std::make_shared<Transfer>();
  t->id = id;
  t->kind = "upload";
  t->team = "t1";
  t->name = id + ".txt";
  t->state = state;
  return t;
}

class Transfers : public StateTest {};

TEST_F(Transfers, ViewIsNewestFirstWithTheFieldsInOrder) {
  ManualClock clock;
  UseClock use(clock);
  TransferList list;
  auto a = made("a"), b = made("b"), c = made("c");
  list.add(a);
  list.add(b);  // same start as a: kept after it
  clock.advance(5);
  // All three were made before the clock moved, so c comes out newest only because a start is
  // taken when the transfer is added.
  list.add(c);
  c->size = 10;
  c->moved(4);
  list.update([&] { c->file = "f1"; });
  list.set(a, "failed", "Not today");
  OrderedJson v = list.view();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0]["id"], "c");
  EXPECT_EQ(v[1]["id"], "a");
  EXPECT_EQ(v[2]["id"], "b");
  // Fields without a value are left out: c has no path, error or end, so none of them appears.
  EXPECT_EQ(toJSON(v[0]), R"({"id":"c","kind":"upload","team":"t1","name":"c.txt","size":10,"done":4,)"
                          R"("state":"waiting","file":"f1","started":)" +
                              formatNumber(c->started) + "}");
  EXPECT_EQ(v[1]["error"], "Not today");
  EXPECT_EQ(v[1]["ended"], clock.wall());
  EXPECT_FALSE(v[2].contains("ended"));
  // Waiting counts as active, so b and c do and the failed a does not.
  EXPECT_EQ(list.active(), 2u);
}

TEST_F(Transfers, ClearingAndPruningTakeOnlyFinishedTransfers) {
  ManualClock clock;
  UseClock use(clock);
  TransferList list;
  auto running = made("run", "sending"), done = made("done"), failed = made("failed");
  for (const auto& t : {running, done, failed}) list.add(t);
  list.set(done, "done");
  list.set(failed, "failed", "x");

  list.clear("run");  // running: stays
  list.clear("done");
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& v : list.view()) out.push_back(v["id"]);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"run", "failed"}));
  // An empty id takes every finished transfer; run is still sending and stays.
  list.clear("");
  EXPECT_EQ(ids(), (std::vector<std::string>{"run"}));

  // A new transfer prunes those that ended 600 seconds or more before it.
  auto old = made("old"), recent = made("recent");
  list.add(old);
  list.add(recent);
  list.set(old, "done");
  clock.advance(300);
  list.set(recent, "done");
  clock.advance(300);
  // By now old ended 600 seconds ago and goes, while recent ended 300 ago and stays. Run never
  // ended, so its age does not matter.
  list.add(made("new"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"new", "run", "recent"}));
}

TEST_F(Transfers, TwoSlotsAndTheThirdWaits) {
  TransferList list;
  auto first = std::make_unique<TransferList::Slot>(list);
  auto second = std::make_unique<TransferList::Slot>(list);
  std::promise<void> got;
  std::thread third([&] {
    TransferList::Slot s(list);
    got.set_value();
  });
  auto f = got.get_future();
  // The third constructor blocks while both slots are held, so the promise is still unset after
  // this wait.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  first.reset();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  third.join();
}

TEST_F(Transfers, TheStallWatchCutsOffAStepWithoutProgress) {
  ManualClock clock;
  UseClock use(clock);
  TransferTimings timings;
  timings.stallLimit = 60;
  timings.stallCheck = 0.01;
  Transfer t;
  auto cancel = std::make_shared<Cancel>();
  {
    StallWatch watch(t, timings, cancel);
    clock.advance(59);
    t.moved(1);  // progress: the limit counts from here
    clock.advance(59);
    // 118 seconds have passed since the watch began, but only 59 since the progress, under the
    // limit of 60. The real sleep gives the watch time to check and wrongly fire.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(watch.fired());
    EXPECT_FALSE(cancel->cancelled());
    // Now 59 + 2 = 61 seconds without progress, past the limit.
    clock.advance(2);
    EXPECT_TRUE(eventually([&] { return watch.fired(); }));
    EXPECT_TRUE(cancel->cancelled());
  }
  // A step that ends first is never cut off.
  auto other = std::make_shared<Cancel>();
  { StallWatch quick(t, timings, other); }
  // The watch ended with its scope, so going past the limit afterwards must leave its cancel
  // untouched.
  clock.advance(120);
  EXPECT_FALSE(other->cancelled());
}

TEST_F(Transfers, TheRoutes) {
  Hub h(true, "tok", HubTimings{});
  auto running = made("run", "sending"), done = made("done"), failed = made("failed");
  for (const auto& t : {running, done, failed}) h.transfers.add(t);
  h.transfers.set(done, "done");
  h.transfers.set(failed, "failed", "x");
  auto listed = [&](const ServerResponse& r) {
    std::vector<std::string> ids;
    Json reply = parseJSON(r.body).value_or(Json());
    for (const auto& v : reply["transfers"]) ids.push_back(v["id"]);
    return ids;
  };
  ServerResponse r = serveRoute(h, "GET", "/transfers");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parseJSON(r.body).value()["active"], 1);
  EXPECT_EQ(listed(r).size(), 3u);
  // The clear route answers with what is left. No manual clock is set here, so failed, added last,
  // has the later start and comes first.
  EXPECT_EQ(listed(serveRoute(h, "POST", "/transfers/clear", R"({"id":"done"})")),
            (std::vector<std::string>{"failed", "run"}));
  // An unreadable body counts as no id.
  EXPECT_EQ(listed(serveRoute(h, "POST", "/transfers/clear", "not json")), (std::vector<std::string>{"run"}));
}

TEST(ServerSays, TheFirstWordsFound) {
  // The order of the search matters: message wins over detail, an empty message is passed over,
  // and a detail that is neither text nor an object with a message falls back to the status.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"message":"Too big","detail":"no"})", "Too big"},
      {R"({"message":"","error":{"message":"Quota"}})", "Quota"},
      {R"({"detail":{"message":"Denied"}})", "Denied"},
      {R"({"detail":"Not a member"})", "Not a member"},
      {R"({"detail":["a"]})", "Kelvra David answered 413"},
      {"<html>413</html>", "Kelvra David answered 413"},
      {"", "Kelvra David answered 413"},
  };
  for (const auto& [reply, words] : cases) EXPECT_EQ(serverSays(413, reply), words) << reply;
  for (int s : {408, 409, 416, 429, 500, 502, 503, 504}) EXPECT_TRUE(resumable(s)) << s;
  // 501 shows that not every 5xx may be resumed.
  for (int s : {400, 401, 403, 404, 413, 501}) EXPECT_FALSE(resumable(s)) << s;
}

}  // namespace
}  // namespace crew
