/*
 * Checks the typed record of state.json: how it reads loosely typed fields, what its changes
 * write, and how it gets to disk. The tests build a State from raw JSON, ask it questions or
 * change it, and turn it back with toJson to compare the text. Typed changes are measured against
 * plain edits of the same raw object, so fields the record does not know must survive. The last
 * test goes through readState and updateState, which need the state directory made by prepare.
 */
#include "state_file.h"

#include "loose.h"
#include "statedir.h"
#include "test_util.h"

#include <filesystem>
#include <functional>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

class StateFile : public StateTest {};

// For fixtures that are objects; value() throws on anything else, which fails the test at once.
State stateOf(const Json& v) { return State::fromJson(v).value(); }

// Everything the record answers, in one text.
std::string answers(const State& s) {
  // One text lets two records be compared in a single check. A missing pause time prints as "-",
  // so it cannot be mistaken for the number 0.
  return std::to_string(s.receiving()) + " " + std::to_string(s.receiver()) + " " + std::to_string(s.pinned()) + " " +
         std::to_string(s.pausedUntilResumed()) + " " + (s.pausedUntil() ? formatNumber(*s.pausedUntil()) : "-") + " " +
         Json(s.muted()).dump() + " " + formatNumber(s.held()) + " " + s.authProblem() + " " +
         formatNumber(s.autoSignInAt());
}

TEST_F(StateFile, OnlyAnObjectIsAState) {
  for (const Json& v : {Json(nullptr), Json::array(), Json("off"), Json(3)}) {
    EXPECT_FALSE(State::fromJson(v).has_value()) << v.dump();
  }
  EXPECT_TRUE(State::fromJson(Json::object()).has_value());
}

TEST_F(StateFile, ReceivingAndThePin) {
  // The receiver's number and being pinned are separate answers. "someone" and the text "0" give
  // receiver 0 but still count as pinned, while the number 0, empty text and null do not.
  // Fractions are cut, so 12.9 gives 12 and 0.5 gives 0, and 1e300 stops at INT64_MAX instead of
  // overflowing.
  struct Case {
    Json state;
    bool receiving;
    std::int64_t receiver;
    bool pinned;
  } cases[] = {
      {Json::object(), true, 0, false},
      {{{"receiving", "off"}}, false, 0, false},
      // "off" only as that exact text.
      {{{"receiving", "OFF"}}, true, 0, false},
      {{{"receiving", " off"}}, true, 0, false},
      {{{"receiving", false}}, true, 0, false},
      {{{"receiving", Json::array({"off"})}}, true, 0, false},
      {{{"receiving", "off"}, {"receiver", 12}}, false, 12, true},
      {{{"receiver", 12}}, true, 12, true},
      {{{"receiver", "12"}}, true, 12, true},
      {{{"receiver", " 12 "}}, true, 12, true},
      {{{"receiver", 12.9}}, true, 12, true},
      {{{"receiver", 0.5}}, true, 0, true},
      {{{"receiver", "0"}}, true, 0, true},
      {{{"receiver", "someone"}}, true, 0, true},
      {{{"receiver", 0}}, true, 0, false},
      {{{"receiver", ""}}, true, 0, false},
      {{{"receiver", nullptr}}, true, 0, false},
      {{{"receiver", 1e300}}, true, INT64_MAX, true},
  };
  for (const auto& c : cases) {
    State s = stateOf(c.state);
    EXPECT_EQ(s.receiving(), c.receiving) << c.state.dump();
    EXPECT_EQ(s.receiver(), c.receiver) << c.state.dump();
    EXPECT_EQ(s.pinned(), c.pinned) << c.state.dump();
  }
}

TEST_F(StateFile, PausesMutesAndNotes) {
  double t = 1000000;
  // The end of a pause is exclusive: t + 1 is still paused at t, but t itself is not. The value
  // true reads as the time 1, long past, while 0, empty text and an object give no time. "resume"
  // counts only in that exact spelling and has no end time.
  struct Case {
    Json state;
    bool paused;
    bool untilResumed;
    std::optional<double> until;
  } pauses[] = {
      {Json::object(), false, false, std::nullopt},
      {{{"paused_until", "resume"}}, true, true, std::nullopt},
      {{{"paused_until", "Resume"}}, false, false, std::nullopt},
      {{{"paused_until", t + 1}}, true, false, t + 1},
      {{{"paused_until", std::to_string(t + 1)}}, true, false, t + 1},
      {{{"paused_until", t}}, false, false, t},
      {{{"paused_until", 0}}, false, false, std::nullopt},
      {{{"paused_until", ""}}, false, false, std::nullopt},
      {{{"paused_until", true}}, false, false, 1},
      {{{"paused_until", Json::object()}}, false, false, std::nullopt},
  };
  for (const auto& c : pauses) {
    State s = stateOf(c.state);
    EXPECT_EQ(s.paused(t), c.paused) << c.state.dump();
    EXPECT_EQ(s.pausedUntilResumed(), c.untilResumed) << c.state.dump();
    EXPECT_EQ(s.pausedUntil(), c.until) << c.state.dump();
  }

  // Threads are compared by value and type: 5 matches 5.0 but not the text "5", and a null in the
  // list mutes the null thread.
  State muted = stateOf({{"muted", Json::array({"th", 5, nullptr, Json::array()})}});
  EXPECT_EQ(muted.muted().size(), 4u);
  EXPECT_TRUE(muted.mutes("th"));
  EXPECT_TRUE(muted.mutes(5.0));
  EXPECT_FALSE(muted.mutes("5"));
  EXPECT_TRUE(muted.mutes(nullptr));
  EXPECT_FALSE(muted.mutes("other"));
  // A list only: anything else mutes nothing.
  EXPECT_FALSE(stateOf({{"muted", "th"}}).mutes("th"));
  EXPECT_FALSE(stateOf({{"muted", {{"th", 1}}}}).mutes("th"));

  // Numbers may come as text, so "3" gives 3, and text that is no number gives 0. The other way
  // round, a problem stored as 5 reads as "5", and false reads as no problem.
  struct Note {
    Json state;
    double held;
    std::string problem;
    double autoSignInAt;
  } notes[] = {
      {Json::object(), 0, "", 0},
      {{{"held", 3}, {"auth_problem", "Sign in again"}, {"auto_sign_in_at", 17.5}}, 3, "Sign in again", 17.5},
      {{{"held", "3"}, {"auth_problem", 5}, {"auto_sign_in_at", "17.5"}}, 3, "5", 17.5},
      {{{"held", "many"}, {"auth_problem", ""}, {"auto_sign_in_at", Json::array()}}, 0, "", 0},
      {{{"held", true}, {"auth_problem", false}, {"auto_sign_in_at", nullptr}}, 1, "", 0},
  };
  for (const auto& c : notes) {
    State s = stateOf(c.state);
    EXPECT_EQ(s.held(), c.held) << c.state.dump();
    EXPECT_EQ(s.authProblem(), c.problem) << c.state.dump();
    EXPECT_EQ(s.autoSignInAt(), c.autoSignInAt) << c.state.dump();
  }

  // The status report's view: the fields as they are, missing told apart
  // from null.
  State stored = stateOf({{"muted", "th"}, {"held", nullptr}});
  ASSERT_NE(stored.storedMuted(), nullptr);
  EXPECT_EQ(*stored.storedMuted(), "th");
  ASSERT_NE(stored.storedHeld(), nullptr);
  EXPECT_TRUE(stored.storedHeld()->is_null());
  EXPECT_EQ(stored.storedAuthProblem(), nullptr);
}

// Each change writes what the edit of the raw object it stands for wrote,
// byte for byte, from files in the forms this program writes and in others
// (fields unknown here, known ones of other types).
TEST_F(StateFile, ChangesWriteWhatTheRawEditsWrote) {
  Json thread = "th";
  // The two functions make the same change, one through the record and one on the plain object, so
  // a step left out on either side shows as a difference in the text.
  struct Change {
    const char* name;
    std::function<void(State&)> typed;
    std::function<void(Json&)> raw;
  } changes[] = {
      {"switch off", [](State& s) { s.switchOff(); },
       [](Json& s) {
         // Switching off also drops the pin, so a later return to receiving does not bring back an
         // old receiver.
         s["receiving"] = "off";
         s.erase("receiver");
       }},
      {"pin", [](State& s) { s.pin(4242); },
       [](Json& s) {
         // Pinning removes "receiving" as well, which turns receiving on again after it was
         // switched off.
         s["receiver"] = 4242L;
         s.erase("receiving");
       }},
      {"unpin", [](State& s) { s.unpin(); },
       [](Json& s) {
         s.erase("receiver");
         s.erase("receiving");
       }},
      {"pause until resumed", [](State& s) { s.pauseUntilResumed(); }, [](Json& s) { s["paused_until"] = "resume"; }},
      {"pause for a while", [](State& s) { s.pauseUntil(1700000000.25); },
       [](Json& s) { s["paused_until"] = 1700000000.25; }},
      {"resume", [](State& s) { s.resume(); },
       [](Json& s) {
         // Resuming writes held as 0 rather than removing it, so the field is there afterwards
         // even if it was missing before.
         s.erase("paused_until");
         s["held"] = 0;
       }},
      {"mute", [&](State& s) { s.mute(thread, true); },
       [&](Json& s) {
         // The thread is taken out before it is added at the end, so it cannot appear twice and
         // the newest mute stands last. A "muted" that is not a list is replaced by a new one:
         // "th" becomes ["th"].
         Json list = Json::array();
         if (member(s, "muted").is_array()) {
           for (const auto& m : s["muted"]) {
             if (!sameValue(m, thread)) list.push_back(m);
           }
         }
         list.push_back(thread);
         s["muted"] = list;
       }},
      {"unmute", [&](State& s) { s.mute(thread, false); },
       [&](Json& s) {
         Json list = Json::array();
         if (member(s, "muted").is_array()) {
           for (const auto& m : s["muted"]) {
             if (!sameValue(m, thread)) list.push_back(m);
           }
         }
         // Unmuting writes the list even when it is empty or the thread was not in it.
         s["muted"] = list;
       }},
      {"held", [](State& s) { s.addHeld(3); }, [](Json& s) { s["held"] = numberOr(member(s, "held"), 0) + 3; }},
      {"auth problem", [](State& s) { s.setAuthProblem("Sign in again: run sign-in."); },
       [](Json& s) { s["auth_problem"] = "Sign in again: run sign-in."; }},
      {"auth problem gone", [](State& s) { s.clearAuthProblem(); }, [](Json& s) { s.erase("auth_problem"); }},
      {"auto sign-in", [](State& s) { s.setAutoSignInAt(1700000000.5); },
       [](Json& s) { s["auto_sign_in_at"] = 1700000000.5; }},
  };
  // The starts are an empty object, one with the usual types, and one with an unknown field and
  // known fields of the wrong type. From the last, adding 3 to held "x" gives 3, since text that
  // is no number counts as 0.
  const Json starts[] = {
      Json::object(),
      {{"receiving", "off"},
       {"receiver", 7},
       {"paused_until", 1e300},
       {"muted", {"a", "th", 5}},
       {"held", 2},
       {"auth_problem", "p"},
       {"auto_sign_in_at", 1.5}},
      {{"later_version", {{"nested", Json::array({1, "x"})}}},
       {"receiving", "on"},
       {"receiver", "12"},
       {"paused_until", "soon"},
       {"muted", "th"},
       {"held", "x"},
       {"auth_problem", nullptr},
       {"auto_sign_in_at", Json::array()}},
  };
  for (const auto& start : starts) {
    // Read back unchanged, the object is what was read.
    EXPECT_EQ(toJSON(stateOf(start).toJson()), toJSON(start));
    for (const auto& c : changes) {
      // Each change begins from a fresh record, so the effects of earlier ones do not add up.
      State s = stateOf(start);
      c.typed(s);
      Json want = start;
      c.raw(want);
      // The comparison is on the written text, so the form of numbers counts and not just their
      // value.
      EXPECT_EQ(toJSON(s.toJson()), toJSON(want)) << c.name << " from " << start.dump();
      // The record answers from what it will write.
      EXPECT_EQ(answers(s), answers(stateOf(s.toJson()))) << c.name << " from " << start.dump();
    }
  }
}

TEST_F(StateFile, ChangesTellTheirEffect) {
  State s;
  s.pin(77);
  EXPECT_TRUE(s.receiving());
  EXPECT_EQ(s.receiver(), 77);
  s.switchOff();
  EXPECT_FALSE(s.receiving());
  EXPECT_FALSE(s.pinned());
  // Receiving was off and nothing was pinned, but unpinning still removes "receiving" and so turns
  // it on.
  s.unpin();
  EXPECT_TRUE(s.receiving());
  s.pauseUntil(50);
  EXPECT_TRUE(s.paused(49));
  // At the very second the pause ends it is already over.
  EXPECT_FALSE(s.paused(50));
  s.addHeld(2);
  s.addHeld(1);
  EXPECT_EQ(s.held(), 3);
  s.resume();
  EXPECT_FALSE(s.paused(0));
  EXPECT_EQ(s.held(), 0);
  // Only the latest 200 threads stay muted.
  for (int i = 0; i < 205; ++i) s.mute(i, true);
  // Threads 0 to 204 were muted, 205 in all, so the five oldest, 0 to 4, fell off and 5 to 204
  // remain.
  EXPECT_EQ(s.muted().size(), 200u);
  EXPECT_FALSE(s.mutes(4));
  EXPECT_TRUE(s.mutes(5));
  s.mute(5, false);
  EXPECT_FALSE(s.mutes(5));
  s.mute(204, true);  // muted again: moves to the end, no double
  // 200 less the unmuted 5 is 199; muting 204 again must not raise that.
  EXPECT_EQ(s.muted().size(), 199u);
  EXPECT_EQ(s.muted().back(), 204);
}

TEST_F(StateFile, UpdateKeepsTheFileAndItsUnknownFields) {
  prepare();
  // Without a file the state is an empty object, which means receiving is on.
  EXPECT_TRUE(readState().receiving());
  EXPECT_EQ(readState().toJson(), Json::object());
  writeText(file("state.json"), R"({"future":{"b":1,"a":[2]},"held":"x","receiving":"on"})");
  auto after = updateState([](State& s) { s.resume(); });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->held(), 0);
  // The unknown field stays, with its keys now in sorted order, and the unreadable "x" in held has
  // become 0.
  EXPECT_EQ(readText(file("state.json")), R"({"future":{"a":[2],"b":1},"held":0,"receiving":"on"})");
  EXPECT_EQ(modeOf(file("state.json")), 0600u);
  EXPECT_EQ(readState().toJson(), after->toJson());

  // A damaged file reads as empty and is replaced.
  writeText(file("state.json"), "{damaged");
  EXPECT_EQ(readState().toJson(), Json::object());
  ASSERT_TRUE(updateState([](State& s) { s.switchOff(); }));
  EXPECT_EQ(readText(file("state.json")), R"({"receiving":"off"})");

  // A directory with something in it cannot be replaced by a file, so the write fails. The caller
  // then gets no state at all, rather than one that never reached the disk.
  fs::remove(file("state.json"));
  fs::create_directories(file("state.json/blocker"));
  EXPECT_FALSE(updateState([](State& s) { s.switchOff(); }).has_value());
}

}  // namespace
}  // namespace crew
