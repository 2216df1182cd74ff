// The decoders of the records read from the stream, the state files and hook
// input: each field follows the loose rules, and what the program does not
// change is written back as it came.
#include "event.h"
#include "hook_input.h"
#include "notice.h"
#include "spaced_queues.h"
#include "work_answers.h"

#include "jsonlines.h"
#include "notices.h"
#include "spaced_notices.h"
#include "statedir.h"
#include "test_util.h"

namespace crew {
namespace {

using namespace crew::test;

// Each row pairs one JSON value with the readings expected of it. The text of a field shows what
// was there, "None" when it is missing or null, while ifSet is empty for values that count as
// unset: id 0 has the text "0" but an ifSet of "". An input that is no object, such as [1,2],
// reads like an empty one.
TEST(EventRecord, LooseReadings) {
  struct Case {
    const char* json;
    std::string id, idIfSet, thread, seq;
    // The number behind seq: " 5 " gives 5 though its text keeps the spaces, true gives 1, and
    // "x", null or a missing field give 0.
    double seqNumber;
    // True for an id that is a number, 0 included, or a string with something in it; false for an
    // empty string, a boolean, an object or no id.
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
    // The rows are parsed with true as the second argument, as are the other cases here that check
    // a number's spelling: 4.50 must come out as "4.50", not "4.5".
    Event e = Event::fromJson(*parseJSON(c.json, true));
    EXPECT_EQ(e.id.text, c.id) << c.json;
    EXPECT_EQ(e.id.ifSet(), c.idIfSet) << c.json;
    EXPECT_EQ(e.ownId, c.ownId) << c.json;
    EXPECT_EQ(e.thread.text, c.thread) << c.json;
    EXPECT_EQ(e.seq, c.seq) << c.json;
    EXPECT_EQ(e.seqNumber, c.seqNumber) << c.json;
  }
}

// Flags go by whether a value is empty or zero, not by what a text says: "no" reads as true, while
// 0 and [] read as false. A missing or null interrupt stays unset, which differs from an explicit
// false.
TEST(EventRecord, FlagsTextsAndTimes) {
  struct Case {
    const char* json;
    std::optional<bool> interrupt;
    bool replyRequested;
    // Unset values give an empty text here, not "None": null, false and 0 all read as "", while 5
    // reads as "5".
    std::string summary, replyToSeq;
    // Numeric texts are converted, so "1700000000" is a time and "2" is 2; "soon" leaves the time
    // unset instead of making it 0, and true counts as 1.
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
  // The text "x" and the null are dropped from the five entries, so index 2 is the fifth one,
  // whose false url reads as empty.
  ASSERT_EQ(e.links.size(), 3u);
  EXPECT_EQ(e.links[0].where + "|" + e.links[0].url + "|" + e.links[0].title, "docs|u|");
  EXPECT_EQ(e.links[1].where, "7");
  EXPECT_EQ(e.links[2].url + "|" + e.links[2].title, "|T");
  // An object in place of the list gives no links, even though it looks like a single link.
  EXPECT_TRUE(Event::fromJson(*parseJSON(R"({"links":{"where":"docs"}})")).links.empty());
}

// The record holds its JSON beside the fields read from it, so members it has no field for, like
// extra and x, survive. The input lists its keys in sorted order because the output does; in
// another order the two texts would differ.
TEST(EventRecord, KeepsItsJsonAndChangesReachIt) {
  std::string text = R"({"extra":{"n":1.50},"id":"m","seq":2,"summary":"s","thread":"t","x":[1,"2"]})";
  Event e = Event::fromJson(*parseJSON(text, true));
  EXPECT_EQ(toJSON(e.toJson()), text);
  // Each setter must change the JSON as well as the field: earlier and reply_requested are checked
  // in both places, needs_decision in the JSON.
  e.setEarlier(3);
  e.setReplyRequested(true);
  e.setNeedsDecision(false);
  EXPECT_EQ(e.earlier, 3);
  EXPECT_TRUE(e.replyRequested);
  EXPECT_EQ(toJSON(e.toJson()),
            R"({"earlier":3,"extra":{"n":1.50},"id":"m","needs_decision":false,"reply_requested":true,"seq":2,)"
            R"("summary":"s","thread":"t","x":[1,"2"]})");
  // A value that is no object takes no member, and does not fail either.
  Event odd = Event::fromJson(Json(5));
  odd.setEarlier(1);
  EXPECT_EQ(odd.toJson(), Json(5));
  EXPECT_EQ(odd.earlier, 1);
}

// Notices are stricter than events in places. Only the exact text "yes" asks for a reply: true and
// "YES" do not, though an event takes any such value as true. The work_answer flag is loose again,
// so 1 and even "no" set it.
TEST(NoticeRecord, LooseReadings) {
  struct Case {
    const char* json;
    std::string id;
    // Taken from the ids list, keeping only strings that are not empty: ["x",3,"","y"] gives x and
    // y. Without a list, as with "ids":"b", the notice's own id stands alone, and with no id
    // either the result is empty.
    std::vector<std::string> ids;
    // Unset when the text is missing or a number, but an empty string is kept as a text that is
    // there.
    std::optional<std::string> text;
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
    EXPECT_EQ(n.thread.ifSet(), c.thread) << c.json;
  }
  // A hold whose fields came as texts still counts; one that is not a
  // number at all does not.
  Notice held = Notice::fromJson(
      *parseJSON(R"({"codex_delivery":"tok","codex_delivery_pid":"123","codex_delivery_until":"soon"})"));
  EXPECT_EQ(held.holdToken, "tok");
  EXPECT_EQ(held.holdPid, 123);
  EXPECT_FALSE(held.holdUntil);
  // The token has to be a string: unlike the pid, which is converted between text and number, a 5
  // here leaves it empty.
  EXPECT_TRUE(Notice::fromJson(*parseJSON(R"({"codex_delivery":5})")).holdToken.empty());
}

// Setting a hold adds three members and clearing it takes the same three away, so the notice
// returns to its first text, with new_field and the spelling 1700000000.50 untouched.
TEST(NoticeRecord, UnknownFieldsStayAndHoldsComeAndGo) {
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
  EXPECT_EQ(toJSON(n.toJson()), text);
  n.setMoved("m");
  EXPECT_EQ(n.toJson()["moved"], "m");
}

// Most fields take strings only, so the number in hook_event_name reads as empty rather than as
// "7". The loose exceptions are checked one by one below.
TEST(HookInputRecord, TypesAndLooseTexts) {
  HookInput in =
      parseHook(R"({"session_id":"s","cwd":"/w","tool_name":"t","hook_event_name":7,"stop_hook_active":true,"more":1,)"
                R"("tool_input":{"team":"core","thread":9,"summary":5,"context":"c","blocking":null,"what":"w",)"
                R"("to":["ana",2,null],"topics":"a","paths":[]},"tool_response":{"thread":"t9"}})");
  EXPECT_EQ(in.sessionId, "s");
  EXPECT_EQ(in.cwd, "/w");
  EXPECT_EQ(in.hookEventName, "");
  EXPECT_TRUE(in.stopHookActive);
  EXPECT_EQ(in.toolResponse, (Json{{"thread", "t9"}}));
  const ToolInput& t = in.toolInput;
  EXPECT_EQ(t.team, "core");
  EXPECT_EQ(t.thread, "");  // a number is no text
  EXPECT_EQ(t.summary, "");
  // The input has no question member: this value comes from summary, which the strict summary
  // field has just refused.
  EXPECT_EQ(t.question, "5");  // but it is a question's loose text
  EXPECT_EQ(t.context, "c");
  EXPECT_EQ(t.blocking, "");
  EXPECT_EQ(t.what, "w");
  // Entries of the list are turned into texts and none is dropped, so 2 becomes "2" and null
  // becomes "None".
  EXPECT_EQ(t.to, (std::vector<std::string>{"ana", "2", "None"}));
  // A field that is no list stays unset, while an empty list, as in paths, is set and empty.
  // Callers can tell the two apart.
  EXPECT_FALSE(t.topics);
  EXPECT_EQ(t.paths, std::vector<std::string>{});
  // Members of the wrong type, a top-level array, no input at all and JSON that is cut off must
  // all give an empty record instead of an exception. The text "yes" does not set stopHookActive
  // either.
  for (const char* bytes : {R"({"tool_input":"no","stop_hook_active":"yes"})", "[1]", "", "{"}) {
    HookInput empty = parseHook(bytes);
    EXPECT_EQ(empty.sessionId + empty.toolInput.team + empty.toolInput.question, "") << bytes;
    EXPECT_FALSE(empty.toolInput.to) << bytes;
    EXPECT_FALSE(empty.stopHookActive) << bytes;
  }
}

// A thread given as an object is kept whole as JSON text in thread, while threadId takes the id
// out of it; for a plain value both are the same. A seq of 0 counts as unset, and asked is loose,
// so "no" is true. In the last row the result is itself JSON text inside a content list, and its
// 1.50 keeps its spelling.
TEST(ToolResultRecord, ThreadSeqAndAsked) {
  struct Case {
    Json response;
    std::string thread, threadId, seq;
    bool asked;
  } cases[] = {
      {Json{{"thread", "t"}, {"seq", 4}, {"asked", true}}, "t", "t", "4", true},
      {Json{{"thread", {{"id", "t2"}}}, {"seq", "5"}, {"asked", "no"}}, R"({"id":"t2"})", "t2", "5", true},
      {Json{{"thread", 9}, {"seq", 0}, {"asked", 0}}, "9", "9", "", false},
      {Json{{"content", Json::array({Json{{"text", R"({"thread":{"id":3},"seq":1.50})"}}})}}, R"({"id":3})", "3",
       "1.50", false},
  };
  for (const auto& c : cases) {
    // The result is optional, so it is asserted before the checks read through it.
    auto r = requestResult(c.response);
    ASSERT_TRUE(r) << c.response.dump();
    EXPECT_EQ(r->thread, c.thread) << c.response.dump();
    EXPECT_EQ(r->threadId, c.threadId) << c.response.dump();
    EXPECT_EQ(r->seq, c.seq) << c.response.dump();
    EXPECT_EQ(r->asked, c.asked) << c.response.dump();
  }
}

// Numbers may come as texts: "77" is the pid 77 and 12.9 is cut to 12. A time that is no number
// becomes 0 here, where a notice's hold leaves it unset. Texts such as subject and the origin's
// session accept strings only, so 7 and 3 read as empty.
TEST(WorkAnswersRecord, EntriesReadLoosely) {
  WorkAnswer a = WorkAnswer::fromJson(Json{{"id", "a1"},
                                           {"thread", 5},
                                           {"subject", 7},
                                           {"at", "1700000000"},
                                           {"target", "claude:s"},
                                           {"target_pid", "77"},
                                           {"delivery", "tok"},
                                           {"delivery_pid", 12.9},
                                           {"delivery_until", "later"},
                                           {"origin", {{"provider", "claude"}, {"session", 3}, {"context", "c"}}},
                                           {"notice", {{"id", "a1"}, {"seq", 6}, {"text", "n"}}}});
  EXPECT_EQ(a.id, "a1");
  EXPECT_EQ(a.thread.value, 5);  // compared with muted threads as it is
  EXPECT_EQ(a.thread.ifString(), "");
  EXPECT_EQ(a.subject, "");
  EXPECT_EQ(a.at, 1700000000);
  EXPECT_EQ(a.targetPid, 77);
  EXPECT_EQ(a.deliveryPid, 12);
  EXPECT_EQ(a.deliveryUntil, 0);
  EXPECT_EQ(a.origin.provider, "claude");
  EXPECT_EQ(a.origin.session, "");
  EXPECT_EQ(a.notice.seq, "6");
  EXPECT_EQ(a.notice.text, "n");

  // Here team is loose and turns 4 into "4", and closed is true for "no" because that text is not
  // empty.
  CodexSession c = CodexSession::fromJson(Json{{"active", "10"}, {"team", 4}, {"closed", "no"}});
  EXPECT_EQ(c.active, 10);
  EXPECT_EQ(c.team, "4");
  EXPECT_TRUE(c.closed);
  // This entry is a bare time rather than an object, so an object holds no time and gives 0.
  EXPECT_EQ(CodexSeen::fromJson(Json("20")).at, 20);
  EXPECT_EQ(CodexSeen::fromJson(Json::object()).at, 0);
  ThreadRoute r = ThreadRoute::fromJson(Json{{"provider", 1}, {"session", "s"}, {"at", true}});
  EXPECT_EQ(r.provider + "|" + r.session, "|s");
  EXPECT_EQ(r.at, 1);
}

// Members without a field of their own, such as version, extra, more and unknown, must come back
// on writing, both at the top level and inside entries.
TEST(WorkAnswersRecord, TheFileRoundTripsAndMalformedMapsEmptyIt) {
  Json file = {{"version", 2},
               {"requests", {{"q:4", {{"provider", "claude"}, {"at", 1.5e9}, {"extra", "x"}}}, {"bad", 5}}},
               {"answers",
                {{"a1", {{"id", "a1"}, {"at", 1.5e9}, {"notice", {{"id", "a1"}, {"new", true}}}, {"more", {1}}}},
                 {"a2", "not an answer"}}},
               {"codex", {{"c1", "1500000000"}, {"c2", Json::array()}}},
               {"codex_sessions", {{"x", {{"active", 1.5e9}, {"unknown", 1}}}, {"y", nullptr}}},
               {"thread_sessions", {{"t", {{"provider", "codex"}, {"at", 1.5e9}}}, {"u", 7}}}};
  // Requests, answers and thread routes that are no objects are dropped: bad, a2 and u. The two
  // codex maps keep all their entries, even the empty list of c2 and the null of y.
  WorkAnswersFile rec = WorkAnswersFile::fromJson(file);
  EXPECT_EQ(rec.requests.size(), 1u);
  EXPECT_EQ(rec.answers.size(), 1u);
  EXPECT_EQ(rec.codex.size(), 2u);
  EXPECT_EQ(rec.codexSessions.size(), 2u);  // one that says nothing still names its chat
  EXPECT_EQ(rec.threadSessions.size(), 1u);
  // The expected output is the input minus the three dropped entries, so any other difference
  // fails the comparison.
  Json back = file;
  back["requests"].erase("bad");
  back["answers"].erase("a2");
  back["thread_sessions"].erase("u");
  EXPECT_EQ(toJSON(rec.toJson()), toJSON(back));
  // Changes reach the file, the rest stays.
  rec.answers.at("a1").setTarget("claude:s", 9);
  rec.answers.at("a1").setHold(Hold{"tok", 3, 4.5});
  back["answers"]["a1"]["target"] = "claude:s";
  back["answers"]["a1"]["target_pid"] = 9;
  back["answers"]["a1"]["delivery"] = "tok";
  back["answers"]["a1"]["delivery_pid"] = 3;
  back["answers"]["a1"]["delivery_until"] = 4.5;
  EXPECT_EQ(toJSON(rec.toJson()), toJSON(back));
  rec.answers.at("a1").clearTarget();
  rec.answers.at("a1").clearHold();
  // Clearing removes the members instead of writing empty values, so the entry equals its first
  // form again.
  back["answers"]["a1"] = file["answers"]["a1"];
  EXPECT_EQ(toJSON(rec.toJson()), toJSON(back));
  // Empty route maps are left out; the others are always written.
  EXPECT_EQ(toJSON(WorkAnswersFile::fromJson(Json::object()).toJson()), R"({"answers":{},"codex":{},"requests":{}})");
  // One map of the wrong type empties the whole record, not just that map: the four good maps and
  // version are gone from the output too.
  for (const char* map : {"requests", "answers", "codex", "codex_sessions", "thread_sessions"}) {
    Json bad = file;
    bad[map] = Json::array();
    EXPECT_EQ(toJSON(WorkAnswersFile::fromJson(bad).toJson()), R"({"answers":{},"codex":{},"requests":{}})") << map;
  }
}

// Entries that cannot be used as queues are still kept and written back as they came, so reading
// and writing again changes nothing, down to 1.50.
TEST(SpacedQueuesRecord, EntriesAndRoundTrip) {
  std::string text =
      R"({"bad":5,"odd":{"items":"x","next":"7"},"t":{"items":[{"id":"1","n":1.50,"seq":2},3],"next":0,"note":"k"}})";
  auto q = SpacedQueues::fromJson(*parseJSON(text, true));
  ASSERT_TRUE(q);
  EXPECT_EQ(toJSON(q->toJson()), text);
  const SpacedThread& bad = q->threads.at("bad");
  // A thread whose value is no object stays in the map, marked by this flag and without items.
  EXPECT_FALSE(bad.object);
  EXPECT_FALSE(bad.items);
  const SpacedThread& odd = q->threads.at("odd");
  EXPECT_TRUE(odd.object);
  // The text "7" is read as 7, yet the output still has "7" because nothing has set it.
  EXPECT_EQ(odd.next, 7);
  EXPECT_FALSE(odd.items);  // not a list: no items
  SpacedThread& t = q->threads.at("t");
  ASSERT_TRUE(t.items);
  ASSERT_EQ(t.items->size(), 2u);
  EXPECT_EQ(t.items->at(0).id.text, "1");
  // The item 3 is no event, but it keeps its place in the list and is written back as 3.
  EXPECT_EQ(t.items->at(1).id.text, "None");
  // The output follows the items list, so erasing the first entry leaves [3], while note beside it
  // stays.
  t.items->erase(t.items->begin());
  t.setNext(1800000000.5);
  EXPECT_EQ(toJSON(q->toJson()),
            R"({"bad":5,"odd":{"items":"x","next":"7"},"t":{"items":[3],"next":1800000000.5,"note":"k"}})");
  // Takes the items member away altogether, which is not the same as leaving an empty list.
  t.dropItems();
  EXPECT_EQ(toJSON(q->toJson()), R"({"bad":5,"odd":{"items":"x","next":"7"},"t":{"next":1800000000.5,"note":"k"}})");
  EXPECT_EQ(toJSON(SpacedThread::fresh().toJson()), R"({"next":0})");
  // An array at the top level gives no value at all, unlike a thread inside that is malformed.
  EXPECT_FALSE(SpacedQueues::fromJson(Json::array()));
}

// Fixture for the tests that change real files in the state folder through the program's own
// functions, not through the record types alone.
class RecordFiles : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
  }
};

// The program changes what it owns in a file and leaves the rest, down to
// the bytes of numbers it never reads.
TEST_F(RecordFiles, SpacedQueueKeepsWhatItDoesNotChange) {
  writeJSON("auth.json", Json{{"base", settings().server}});
  // Kept without its outer braces, so that the same bytes go into both the stored file and the
  // expected one. The 1.50 would show as 1.5 if the number were read and formatted anew.
  std::string other = R"("other":{"items":[{"id":"o","interrupt":false,"seq":1,"x":1.50}],"next":0,"note":"k"})";
  writeText(file("guarded-notices.json"), "{" + other + "}");
  // No queue for thread t exists yet, so one is made with this item and next 0. It lands after
  // "other" because keys are written in sorted order.
  ASSERT_TRUE(queueSpaced({Event::fromJson(Json{{"id", "n"}, {"thread", "t"}, {"interrupt", false}})}));
  EXPECT_EQ(readText(file("guarded-notices.json")),
            "{" + other + R"(,"t":{"items":[{"id":"n","interrupt":false,"thread":"t"}],"next":0}})");
}

// Releasing the hold named by its token may take away only the hold's three members. The unknown
// members future, extra and later must stay at all three depths: file, answer and notice.
TEST_F(RecordFiles, WorkAnswersKeepWhatTheyDoNotChange) {
  // The hold runs until 60 seconds from now, so it has not run out when it is released.
  double t = now();
  Json stored = {{"future", {{"k", 1}}},
                 {"requests", Json::object()},
                 {"answers",
                  {{"a1",
                    {{"id", "a1"},
                     {"at", t},
                     {"extra", "kept"},
                     {"delivery", "tok"},
                     {"delivery_pid", 5},
                     {"delivery_until", t + 60},
                     {"notice", {{"id", "a1"}, {"later", 1}}}}}}},
                 {"codex", Json::object()}};
  writeText(file("work-answers.json"), toJSON(stored));
  releaseWorkAnswers("tok");
  Json want = stored;
  for (const char* key : {"delivery", "delivery_pid", "delivery_until"}) want["answers"]["a1"].erase(key);
  EXPECT_EQ(readText(file("work-answers.json")), toJSON(want));
}

}  // namespace
}  // namespace crew
