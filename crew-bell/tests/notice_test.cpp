// The notice record: loose readings, unknown fields kept, holds set and removed.
#include "notice.h"

#include "notices.h"
#include "test_util.h"

namespace crew {
namespace {

using namespace crew::test;

// Each row feeds one JSON object through Notice::fromJson and lists every field expected back, so
// a change to how one field is read shows up beside the others. Fields of the wrong type never
// fail the read; they fall back or convert, each by its own rule.
TEST(NoticeRecord, LooseReadings) {
  struct Case {
    const char* json;
    std::string id;
    // Entries that are empty or not strings are dropped, so ["x",3,"","y"] gives x and y. Without
    // a usable list, the id stands in as the only entry.
    std::vector<std::string> ids;
    // Empty text stays distinct from no text: "" is kept, while a missing key or the number 7
    // gives nullopt.
    std::optional<std::string> text;
    // The flags differ in strictness: replyRequested needs exactly "yes", so true and "YES" fail,
    // while workAnswer accepts 1 and even "no".
    bool replyRequested, fullNotice, workAnswer;
    std::string thread;
  } cases[] = {
      {R"({"id":"a","text":"t","reply_requested":"yes","full_notice":true,"thread":"th"})",
       "a",
       {"a"},
       "t",
       true,
       true,
       false,
       "th"},
      {R"({"id":5,"ids":["x",3,"","y"],"text":7,"reply_requested":true})",
       "",
       {"x", "y"},
       std::nullopt,
       false,
       false,
       false,
       ""},
      {R"({"id":"a","ids":"b","text":"","reply_requested":"YES","work_answer":1})",
       "a",
       {"a"},
       "",
       false,
       false,
       true,
       ""},
      {R"({"kind":"backlog","ids":["b","c"],"full_notice":0,"work_answer":"no","thread":5})",
       "",
       {"b", "c"},
       std::nullopt,
       false,
       false,
       true,
       "5"},
      {R"({})", "", {}, std::nullopt, false, false, false, ""},
  };
  for (const auto& c : cases) {
    Notice n = Notice::fromJson(*parseJSON(c.json, true));
    EXPECT_EQ(n.id, c.id) << c.json;
    EXPECT_EQ(n.ids, c.ids) << c.json;
    EXPECT_EQ(n.text, c.text) << c.json;
    EXPECT_EQ(n.replyRequested, c.replyRequested) << c.json;
    EXPECT_EQ(n.fullNotice, c.fullNotice) << c.json;
    EXPECT_EQ(n.workAnswer, c.workAnswer) << c.json;
    // A numeric thread is kept as its digits, 5 becoming "5", whereas a numeric id reads as empty.
    EXPECT_EQ(n.thread.ifSet(), c.thread) << c.json;
  }
  // A hold whose fields came as texts still counts; one that is not a
  // number at all does not.
  Notice held = Notice::fromJson(
      *parseJSON(R"({"codex_delivery":"tok","codex_delivery_pid":"123","codex_delivery_until":"soon"})"));
  EXPECT_EQ(held.holdToken, "tok");
  EXPECT_EQ(held.holdPid, 123);
  EXPECT_FALSE(held.holdUntil);
  // The token must be a string; unlike the pid, it is not converted from another type.
  EXPECT_TRUE(Notice::fromJson(*parseJSON(R"({"codex_delivery":5})")).holdToken.empty());
}

TEST(NoticeRecord, UnknownFieldsStayAndHoldsComeAndGo) {
  // Keys are in sorted order because the output is compared byte for byte, and the trailing zero
  // in 1700000000.50 shows whether numbers keep their spelling.
  std::string text = R"({"at":1700000000.50,"id":"a","line":"l","new_field":{"k":[1,2]},"text":"t"})";
  Notice n = Notice::fromJson(*parseJSON(text, true));
  EXPECT_EQ(toJSON(n.toJson()), text);
  n.setHold(Hold{"tok", 42, 1800000000.25});
  EXPECT_EQ(n.holdToken, "tok");
  EXPECT_EQ(toJSON(n.toJson()),
            R"({"at":1700000000.50,"codex_delivery":"tok","codex_delivery_pid":42,)"
            R"("codex_delivery_until":1800000000.25,"id":"a","line":"l","new_field":{"k":[1,2]},"text":"t"})");
  n.clearHold();
  EXPECT_FALSE(n.holdPid);
  // Clearing has to remove all three hold keys; one left behind as null would break this match.
  EXPECT_EQ(toJSON(n.toJson()), text);
  n.setMoved("m");
  EXPECT_EQ(n.toJson()["moved"], "m");
}

}  // namespace
}  // namespace crew
