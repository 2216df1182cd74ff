// The event record: each field follows the loose rules, and changes reach its JSON.
#include "event.h"

#include "test_util.h"

namespace crew {
namespace {

using namespace crew::test;

// Each row is one JSON text and the readings expected of it. Only the id, thread and seq members
// vary; the last two rows show that an empty object and a list read alike, with nothing set.
TEST(EventRecord, LooseReadings) {
  struct Case {
    const char* json;
    // `id` is the plain text of the value, `idIfSet` the same text unless the value counts as
    // unset. The number 0 gives "0" but an empty `idIfSet`, and a missing id gives "None" and an
    // empty one.
    std::string id, idIfSet, thread, seq;
    // Text around a number is tolerated only as blanks: " 5 " gives 5, while "x", null and a
    // missing seq give 0, and true gives 1.
    double seqNumber;
    // True for a number, even 0, and for a non-empty string; an empty string, a boolean, an object
    // or no id gives false.
    bool ownId;
  } cases[] = {
      {R"({"id":"m1","thread":"t","seq":3})", "m1", "m1", "t", "3", 3, true},
      {R"({"id":42,"thread":7,"seq":"4"})", "42", "42", "7", "4", 4, true},
      {R"({"id":0,"seq":" 5 "})", "0", "", "None", " 5 ", 5, true},
      {R"({"id":4.50,"seq":"x"})", "4.50", "4.50", "None", "x", 0, true},
      {R"({"id":"","thread":"","seq":null})", "", "", "", "None", 0, false},
      {R"({"id":true,"thread":false,"seq":true})", "True", "True", "False", "True", 1, false},
      {R"({"id":{"a":1},"thread":["x"]})", R"({"a":1})", R"({"a":1})", R"(["x"])", "None", 0, false},
      {R"({})", "None", "", "None", "None", 0, false},
      {R"([1,2])", "None", "", "None", "None", 0, false},
  };
  for (const auto& c : cases) {
    // The `true` keeps numbers as they were written, so that 4.50 comes out as "4.50".
    Event e = Event::fromJson(*parseJSON(c.json, true));
    EXPECT_EQ(e.id.text, c.id) << c.json;
    EXPECT_EQ(e.id.ifSet(), c.idIfSet) << c.json;
    EXPECT_EQ(e.ownId, c.ownId) << c.json;
    EXPECT_EQ(e.thread.text, c.thread) << c.json;
    EXPECT_EQ(e.seq, c.seq) << c.json;
    EXPECT_EQ(e.seqNumber, c.seqNumber) << c.json;
  }
}

TEST(EventRecord, FlagsTextsAndTimes) {
  struct Case {
    const char* json;
    // Three states: missing or null is unset, 0 and false are false, and the non-empty string "no"
    // is true.
    std::optional<bool> interrupt;
    bool replyRequested;
    std::string summary, replyToSeq;
    // Numeric strings count as times and true as 1, but "soon" leaves the field unset.
    std::optional<double> at, earlier;
  } cases[] = {
      {R"({})", std::nullopt, false, "", "", std::nullopt, std::nullopt},
      {R"({"interrupt":null,"reply_requested":0,"summary":null})", std::nullopt, false, "", "", std::nullopt,
       std::nullopt},
      {R"({"interrupt":false,"reply_requested":"no","summary":5,"reply_to_seq":9})", false, true, "5", "9",
       std::nullopt, std::nullopt},
      {R"({"interrupt":0,"reply_requested":[],"summary":"","reply_to_seq":0})", false, false, "", "", std::nullopt,
       std::nullopt},
      {R"({"interrupt":"no","summary":false,"at":"1700000000","earlier":"2"})", true, false, "", "", 1700000000, 2},
      {R"({"interrupt":1,"at":"soon","earlier":true})", true, false, "", "", std::nullopt, 1},
      {R"({"at":1700000000.50})", std::nullopt, false, "", "", 1700000000.5, std::nullopt},
  };
  for (const auto& c : cases) {
    Event e = Event::fromJson(*parseJSON(c.json, true));
    EXPECT_EQ(e.interrupt, c.interrupt) << c.json;
    EXPECT_EQ(e.replyRequested, c.replyRequested) << c.json;
    EXPECT_EQ(e.summary, c.summary) << c.json;
    EXPECT_EQ(e.replyToSeq, c.replyToSeq) << c.json;
    EXPECT_EQ(e.atSeconds, c.at) << c.json;
    EXPECT_EQ(e.earlier, c.earlier) << c.json;
  }
  // The time goes on as it came: an exact number stays exact.
  EXPECT_EQ(toJSON(Event::fromJson(*parseJSON(R"({"at":1700000000.50})", true)).at), "1700000000.50");
  // Links: only objects, their parts as set texts.
  Event e = Event::fromJson(*parseJSON(
      R"({"links":[{"where":"docs","url":"u","title":""},"x",{"where":7},null,{"title":"T","url":false}]})"));
  // Of five entries the string and the null are dropped; the indexes below rely on three being
  // left.
  ASSERT_EQ(e.links.size(), 3u);
  EXPECT_EQ(e.links[0].where + "|" + e.links[0].url + "|" + e.links[0].title, "docs|u|");
  EXPECT_EQ(e.links[1].where, "7");
  EXPECT_EQ(e.links[2].url + "|" + e.links[2].title, "|T");
  EXPECT_TRUE(Event::fromJson(*parseJSON(R"({"links":{"where":"docs"}})")).links.empty());
}

TEST(EventRecord, KeepsItsJsonAndChangesReachIt) {
  // The keys stand in sorted order, the order `toJSON` writes, so the texts can be compared
  // directly.
  std::string text = R"({"extra":{"n":1.50},"id":"m","seq":2,"summary":"s","thread":"t","x":[1,"2"]})";
  Event e = Event::fromJson(*parseJSON(text, true));
  EXPECT_EQ(toJSON(e.toJson()), text);
  e.setEarlier(3);
  e.setReplyRequested(true);
  e.setNeedsDecision(false);
  EXPECT_EQ(e.earlier, 3);
  EXPECT_TRUE(e.replyRequested);
  // The false decision is written out, and unknown members keep their values, 1.50 included.
  EXPECT_EQ(toJSON(e.toJson()),
            R"({"earlier":3,"extra":{"n":1.50},"id":"m","needs_decision":false,"reply_requested":true,"seq":2,)"
            R"("summary":"s","thread":"t","x":[1,"2"]})");
  // A value that is no object takes no member, and does not fail either.
  Event odd = Event::fromJson(Json(5));
  // The field takes the value although the JSON stays 5.
  odd.setEarlier(1);
  EXPECT_EQ(odd.toJson(), Json(5));
  EXPECT_EQ(odd.earlier, 1);
}

}  // namespace
}  // namespace crew
