// The spaced queues of guarded-notices.json: entries read loosely, the rest kept as it came.
#include "spaced_queues.h"

#include "jsonlines.h"
#include "spaced_notices.h"
#include "statedir.h"
#include "test_util.h"

namespace crew {
namespace {

using namespace crew::test;

TEST(SpacedQueuesRecord, EntriesAndRoundTrip) {
  // The keys are in sorted order and one number is spelled 1.50, so an equal text shows that odd
  // entries, unknown fields and the spelling of numbers all come through.
  std::string text =
      R"({"bad":5,"odd":{"items":"x","next":"7"},"t":{"items":[{"id":"1","n":1.50,"seq":2},3],"next":0,"note":"k"}})";
  auto q = SpacedQueues::fromJson(*parseJSON(text, true));
  ASSERT_TRUE(q);
  EXPECT_EQ(toJSON(q->toJson()), text);
  const SpacedThread& bad = q->threads.at("bad");
  EXPECT_FALSE(bad.object);
  EXPECT_FALSE(bad.items);
  const SpacedThread& odd = q->threads.at("odd");
  EXPECT_TRUE(odd.object);
  // The text "7" is read as the number 7 but written back as text as long as nobody sets a new
  // time.
  EXPECT_EQ(odd.next, 7);
  EXPECT_FALSE(odd.items);  // not a list: no items
  SpacedThread& t = q->threads.at("t");
  ASSERT_TRUE(t.items);
  ASSERT_EQ(t.items->size(), 2u);
  EXPECT_EQ(t.items->at(0).id.text, "1");
  // The second item is the bare number 3: it has no id, answers "None" for it, and is still kept
  // in the list.
  EXPECT_EQ(t.items->at(1).id.text, "None");
  t.items->erase(t.items->begin());
  // Setting the time replaces that one field; the remaining item and the note are written as they
  // came.
  t.setNext(1800000000.5);
  EXPECT_EQ(toJSON(q->toJson()),
            R"({"bad":5,"odd":{"items":"x","next":"7"},"t":{"items":[3],"next":1800000000.5,"note":"k"}})");
  // The items field itself goes, not just its contents, so no empty list is left in the file.
  t.dropItems();
  EXPECT_EQ(toJSON(q->toJson()), R"({"bad":5,"odd":{"items":"x","next":"7"},"t":{"next":1800000000.5,"note":"k"}})");
  EXPECT_EQ(toJSON(SpacedThread::fresh().toJson()), R"({"next":0})");
  EXPECT_FALSE(SpacedQueues::fromJson(Json::array()));
}

class SpacedQueuesFile : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
  }
};

// The program changes what it owns in a file and leaves the rest, down to

TEST_F(SpacedQueuesFile, SpacedQueueKeepsWhatItDoesNotChange) {
  // queueSpaced takes events only when the stored sign-in matches the server in the settings.
  writeJSON("auth.json", Json{{"base", settings().server}});
  std::string other = R"("other":{"items":[{"id":"o","interrupt":false,"seq":1,"x":1.50}],"next":0,"note":"k"})";
  writeText(file("guarded-notices.json"), "{" + other + "}");
  // Adding thread t rewrites the whole file, yet the other thread must keep its 1.50 and its note.
  ASSERT_TRUE(queueSpaced({Event::fromJson(Json{{"id", "n"}, {"thread", "t"}, {"interrupt", false}})}));
  EXPECT_EQ(readText(file("guarded-notices.json")),
            "{" + other + R"(,"t":{"items":[{"id":"n","interrupt":false,"thread":"t"}],"next":0}})");
}

}  // namespace
}  // namespace crew
