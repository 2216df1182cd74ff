/*
 * Exercises the path an event takes from the hub to a chat, mostly by reading back the JSON-lines
 * files it leaves behind. Routing claims each event, holds it if the state is paused or its thread
 * muted, and hands the rest on. These then go to the chat picked by pin, thread binding, team use
 * or activation. A notice ends in that chat's mailbox, or in pending.jsonl when no mailbox can
 * take it, and activity.jsonl records what happened. The tests share that state directory within
 * one run, so many remove a mailbox between steps to count only new notices. Later tests cover
 * hand-overs and batches cut short by a killed process, and a randomized check of the receiver
 * choice.
 */
#include "delivery.h"
#include "ack.h"
#include "hub.h"
#include "hub_process.h"
#include "jsonlines.h"
#include "loose.h"
#include "notices.h"
#include "router.h"
#include "session_routes.h"
#include "statedir.h"
#include "test_util.h"
#include "wording.h"
#include "work_answers.h"

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

// Chats are stood for by living helper processes with active records.
class Delivery : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
  }
  // Registers a chat and returns its pid, which also names its mailbox. The david map holds, by
  // team, the time the chat last used that team. One lastPrompt value sets both the activation and
  // the last prompt.
  long chat(const std::string& cwd, double lastPrompt, const std::string& session = "",
            std::map<std::string, double> david = {}, double selected = 0) {
    // A real process is needed because post() refuses a record whose process is dead. The sleep
    // ends after 60 seconds, so a test has to finish its deliveries before then.
    procs_.push_back(std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "60"}, childEnv()));
    ActiveChat a;
    a.pid = procs_.back()->pid();
    a.cwd = cwd;
    a.sessionId = session;
    a.activated = a.lastPrompt = lastPrompt;
    a.selected = selected;
    a.david = std::move(david);
    writeActive(a);
    return a.pid;
  }
  // These readers return lines in file order and leave out what does not parse as JSON, so the
  // sizes checked below count readable notices only.
  std::vector<Json> activity() { return parseLines(readText(file("activity.jsonl"))); }
  std::vector<Json> pending() { return parseLines(readText(file("pending.jsonl"))); }
  std::vector<Json> mail(long pid) { return parseLines(readText(file(mailbox(pid)))); }
  // Fields in extra are applied last and so override the defaults. The summary is "s" plus the id,
  // which is why event 1 shows up in activity texts as "ana's AI says: s1".
  static Event ev(const std::string& id, const std::string& thread, int seq, Json extra = Json::object()) {
    Json e = {{"id", id}, {"thread", thread}, {"team", "core"}, {"seq", seq}, {"from", "ana"}, {"summary", "s" + id}};
    for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
    return Event::fromJson(e);
  }
  Hub h_{true, "t", HubTimings{}};
  // Holds the helper processes until the fixture goes away, so the pids in the active records stay
  // valid through the test.
  std::vector<std::unique_ptr<Child>> procs_;
};

TEST_F(Delivery, NoticeRecord) {
  // Values are normalized on the way into a notice: the number 7 becomes the text "7" and a
  // reply_requested of 1 becomes "yes". The time keeps its exact spelling, so the trailing zero of
  // 1700000000.50 survives.
  Json n = noticeOf(ev("m1", "th", 7, {{"at", exactNumber("1700000000.50")}, {"reply_requested", 1}})).toJson();
  EXPECT_EQ(n.size(), 10u);
  EXPECT_EQ(n["id"], "m1");
  EXPECT_EQ(n["seq"], "7");
  EXPECT_EQ(n["sender"], "ana");
  EXPECT_EQ(n["reply_requested"], "yes");
  EXPECT_EQ(toJSON(n["at"]), "1700000000.50");
  EXPECT_EQ(n["full_notice"], false);
  // An event that replaces an earlier one is flagged for a full notice; the plain event above is
  // not.
  EXPECT_EQ(noticeOf(ev("m", "t", 1, {{"replaces_seq", "2"}})).toJson()["full_notice"], true);
  // A missing time stays null, while a missing id turns into the text "None".
  EXPECT_TRUE(noticeOf(Event::fromJson(Json::object())).toJson()["at"].is_null());
  EXPECT_EQ(noticeOf(Event::fromJson(Json::object())).toJson()["id"], "None");
}

TEST_F(Delivery, MailboxPostOnlyToALiveChatAndReturn) {
  long a = chat("/w/app", now());
  EXPECT_TRUE(post(a, Notice::fromJson(Json{{"id", "a"}})));
  EXPECT_EQ(modeOf(file(mailbox(a))), 0644u);
  // A broken last line (a writer killed mid-line) does not swallow the next.
  writeText(file(mailbox(a)), readText(file(mailbox(a))) + "garbage\n\n{\"id\":\"half");
  EXPECT_TRUE(post(a, Notice::fromJson(Json{{"id", "b"}})));
  auto box = mail(a);
  // Both the garbage line and the half-written one are dropped on reading. Only a and b remain,
  // which shows that b started on a line of its own.
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(box[1]["id"], "b");
  // Back to pending.jsonl, work answers left out (their answers stay stored).
  post(a, Notice::fromJson(Json{{"id", "w"}, {"work_answer", true}}));
  // The return value lists the ids of the work answers that were left out. The mailbox itself is
  // removed, so a second return would find nothing to move.
  EXPECT_TRUE(returnMailbox(a) == std::vector<std::string>{"w"});
  EXPECT_FALSE(exists(file(mailbox(a))));
  auto p = pending();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["id"], "a");
  // No record, a dead process, or a mailbox that cannot be written: nothing
  // is written, so the caller keeps the notices.
  fs::remove(activeFile(a));
  EXPECT_FALSE(post(a, Notice::fromJson(Json{{"id", "c"}})));
  EXPECT_FALSE(exists(file(mailbox(a))));
  ActiveChat dead;
  dead.pid = 999999;
  dead.lastPrompt = now();
  writeActive(dead);
  EXPECT_FALSE(post(999999, Notice::fromJson(Json{{"id", "c"}})));
  long b = chat("/w/b", now());
  // A directory at the mailbox path makes opening it for writing fail whatever rights the test
  // runs with, unlike a permission change, which root would bypass.
  fs::create_directories(file(mailbox(b)));
  EXPECT_FALSE(post(b, Notice::fromJson(Json{{"id", "c"}})));
}

// whyHeld() gives the reason an event is held, or an empty text if it may go. A pause is reported
// ahead of a mute, an expired pause leaves the mute in force, and a muted value that is not a list
// is ignored. The pause end may be the word "resume", a number, or a number written as text.
TEST_F(Delivery, Holds) {
  double t = now();
  struct Case {
    Json state;
    const char* want;
  } cases[] = {
      {{{"paused_until", "resume"}}, "paused"},
      {{{"paused_until", t + 100}}, "paused"},
      {{{"paused_until", std::to_string(t + 100)}}, "paused"},
      {{{"paused_until", t - 100}}, ""},
      {{{"paused_until", 0}}, ""},
      {Json::object(), ""},
      {{{"muted", Json::array({"x", "th"})}}, "thread muted"},
      {{{"muted", Json::array({"x", "th"})}, {"paused_until", t - 100}}, "thread muted"},
      {{{"muted", Json::array({"th"})}, {"paused_until", "resume"}}, "paused"},
      {{{"muted", "th"}}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whyHeld(LooseField::of("th"), *State::fromJson(c.state)), c.want) << c.state.dump();
  // Thread values are compared as numbers when both are numbers, so the integer 5 matches 5.0 in
  // the muted list.
  EXPECT_EQ(whyHeld(LooseField::of(5), *State::fromJson(Json{{"muted", Json::array({5.0})}})), "thread muted");
}

// A reservation counts only while its process lives and its time has not run out. The test's own
// pid serves as the living one, so each failing case breaks just one of the two conditions, up to
// the last, which has no reservation at all.
TEST_F(Delivery, CodexReservations) {
  long self = static_cast<long>(::getpid());
  EXPECT_TRUE(
      pendingNoteReserved(Notice::fromJson(Json{{"codex_delivery_pid", self}, {"codex_delivery_until", now() + 30}})));
  EXPECT_FALSE(
      pendingNoteReserved(Notice::fromJson(Json{{"codex_delivery_pid", self}, {"codex_delivery_until", now() - 1}})));
  EXPECT_FALSE(pendingNoteReserved(
      Notice::fromJson(Json{{"codex_delivery_pid", 4194303}, {"codex_delivery_until", now() + 30}})));
  // 1e30 fits no integer pid type, and converting such a double would be undefined behaviour, so
  // it has to be rejected by range before any process lookup.
  EXPECT_FALSE(
      pendingNoteReserved(Notice::fromJson(Json{{"codex_delivery_pid", 1e30}, {"codex_delivery_until", now() + 30}})));
  EXPECT_FALSE(pendingNoteReserved(Notice::fromJson(Json{{"id", "x"}})));
}

TEST_F(Delivery, AckStatesAndFilter) {
  // The two parts of the reply merge into one map: ids in the current list get the state
  // "current", the others keep the state given. Entries of the wrong type, here 3 and 7, are
  // dropped without failing the rest.
  AckStates s = statesOf(Json::parse(R"({"current":["a","b",3],"states":{"b":"read","c":"newer","d":7}})"));
  EXPECT_EQ(s, (AckStates{{"a", "current"}, {"b", "read"}, {"c", "newer"}}));

  std::vector<Notice> notices;
  for (const Json& n : {
           Json{{"id", "a"}, {"line", "la"}, {"thread", "t1"}, {"team", "core"}},
           Json{{"id", "b"}, {"line", "lb"}, {"thread", "t2"}, {"team", "core"}},
           Json{{"kind", "backlog"}, {"ids", Json::array({"x", "c"})}},
           Json{{"kind", "backlog"}, {"ids", Json::array({"y"})}},
           Json{{"kind", "hand"}, {"text", "take it"}},
           Json{{"id", "g"}, {"line", "lg"}},
       }) {
    notices.push_back(Notice::fromJson(n));
  }
  std::vector<std::string> asked;
  // The check is passed in as a function, so the test can record which ids were asked for and
  // choose the answer without a server.
  auto kept = unseenWithCheck(notices, [&](const std::vector<std::string>& ids) {
    asked = ids;
    return std::optional<AckStates>(AckStates{{"a", "current"}, {"b", "read"}, {"c", "newer"}, {"g", "got"}});
  });
  // All ids go out in one call in notice order, with backlogs expanded in place. The hand notice
  // has no id and adds nothing.
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "x", "c", "y", "g"}));
  // An id absent from the answer counts as handled. The first backlog stays because c is still
  // unseen although x is missing; the second goes because y is its only id. The hand notice has
  // nothing to check and is kept.
  ASSERT_EQ(kept.unseen.size(), 3u);
  EXPECT_EQ(kept.unseen[0].toJson()["id"], "a");
  EXPECT_EQ(kept.unseen[1].toJson()["kind"], "backlog");
  EXPECT_EQ(kept.unseen[2].toJson()["kind"], "hand");
  auto lines = activity();
  // Three notices were dropped but only b and g are logged; the dropped backlog writes no activity
  // line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["text"], "Skipped, your AI already read it: lb");
  EXPECT_EQ(lines[0]["thread"], "t2");
  EXPECT_EQ(lines[1]["text"], "Skipped, your AI already saw it in its inbox: lg");

  // A failed check shows everything.
  auto all = unseenWithCheck(notices, [](const std::vector<std::string>&) { return std::optional<AckStates>(); });
  EXPECT_EQ(all.unseen.size(), notices.size());
  // A reply that mentions nothing: every id is already handled.
  auto none = unseenWithCheck(
      {notices[0]}, [](const std::vector<std::string>&) { return std::optional<AckStates>(statesOf(Json::object())); });
  EXPECT_TRUE(none.unseen.empty());
  EXPECT_EQ(activity().back()["text"], "Skipped, already handled: la");
}

TEST_F(Delivery, HookCheckNeedsAFreshSignInForThisServer) {
  // No sign-in, an expired one, one for another server: no call, no answer.
  EXPECT_FALSE(ackStatesInHook({"a"}));
  writeJSON("auth.json", Json{{"access_token", "x"}, {"expires_at", now() - 5}, {"base", "http://127.0.0.1:9"}});
  EXPECT_FALSE(ackStatesInHook({"a"}));
  writeJSON("auth.json", Json{{"access_token", "x"}, {"expires_at", now() + 500}, {"base", "https://other"}});
  EXPECT_FALSE(ackStatesInHook({"a"}));
  // With no ids there is nothing to ask, so the result is an empty map, not a failed check, even
  // though the sign-in on disk is for another server.
  EXPECT_EQ(ackStatesInHook({}), AckStates{});
}

TEST_F(Delivery, MarkDelivered) {
  // Empty ids are skipped, since a line without an id would mark nothing.
  markDelivered({"a", "", "b"});
  EXPECT_EQ(readText(file("delivered.jsonl")), "{\"id\":\"a\"}\n{\"id\":\"b\"}\n");
}

// A claim is a directory named after the id, and only the first claim of an id succeeds. The names
// "." and ".." always exist as directories, and 300 characters exceed the usual file name limit,
// so such ids need another name.
TEST_F(Delivery, ClaimsOfOddIdsStillWorkOnce) {
  for (const std::string& id : std::vector<std::string>{"..", ".", std::string(300, 'x'), "#sha256-abc", "plain-id"}) {
    EXPECT_TRUE(claim(id)) << id;
    EXPECT_FALSE(claim(id)) << id;
  }
  EXPECT_TRUE(fs::is_directory(file("claims/plain-id")));
  // The replacement name is a fixed prefix plus 64 characters, so its length does not depend on
  // the id. The two dot names must still differ, or one would use up the claim of the other.
  EXPECT_EQ(claimName("..").size(), std::string(kHashedClaim).size() + 64);
  EXPECT_NE(claimName(".."), claimName("."));
}

TEST_F(Delivery, ChatRoutesChoice) {
  double t = now();
  long a = chat("/w/a", t - 100, "sa", {{"core", t - 50}});
  long b = chat("/w/b", t - 10, "sb");
  State state;
  // The chat that used the team wins over a newer one without it.
  EXPECT_EQ(receivingChats(state).receiver("th", "core").pid, a);
  // Without a team: the later activation.
  EXPECT_EQ(receivingChats(state).receiver("th", "").pid, b);
  // Pinned wins.
  state.pin(b);
  EXPECT_EQ(receivingChats(state).receiver("th", "core").pid, b);
  // A recent binding wins over the pin; an old one does not.
  bindThread("bound", "claude", "sa", a, false);
  EXPECT_EQ(receivingChats(state).receiver("bound", "core").pid, a);
  // Ages the binding to 31 days, 2678400 seconds, by rewriting its stored time. It then no longer
  // counts and the pinned chat b is chosen.
  withWorkAnswers([&](WorkAnswersFile& rec) {
    Json bound = rec.threadSessions.at("bound").toJson();
    bound["at"] = t - 31 * 86400.0;
    rec.threadSessions.insert_or_assign("bound", ThreadRoute::fromJson(bound));
    return true;
  });
  EXPECT_EQ(receivingChats(state).receiver("bound", "core").pid, b);
  // Receiving off: nobody.
  EXPECT_EQ(receivingChats(*State::fromJson(Json{{"receiving", "off"}})).receiver("th", "core").pid, 0);
  EXPECT_TRUE(receivingChats(*State::fromJson(Json{{"receiving", "off"}})).off);
}

TEST_F(Delivery, BindingsAreNotStolenAndFollowTheSession) {
  double t = now();
  long a = chat("/w/a", t - 100, "sa");
  chat("/w/b", t - 10, "sb");
  bindThread("th", "claude", "sa", a, false);
  bindThread("th", "claude", "sb", 0, false);  // no force: kept
  // sb was activated later and would win without a binding, so getting sa proves that the first
  // binding held.
  EXPECT_EQ(receivingChats(State{}).receiver("th", "").session, "sa");
  bindThread("th", "claude", "sb", 0, true);
  EXPECT_EQ(receivingChats(State{}).receiver("th", "").session, "sb");
  // A binding to a session with no live process: chosen anew.
  bindThread("gone", "claude", "nobody", 0, true);
  EXPECT_EQ(receivingChats(State{}).receiver("gone", "").session, "sb");
}

// Codex sessions compete with the Claude chats in one choice. The closed and the stale session
// both carry a later selection than cx, which shows that a late selection does not help a session
// that is closed or was last active 9000 seconds ago.
TEST_F(Delivery, CodexChatsInTheChoice) {
  double t = now();
  chat("/w/a", t - 100, "sa", {}, t - 500);
  withWorkAnswers([&](WorkAnswersFile& rec) {
    rec.codexSessions.insert_or_assign(
        "cx",
        CodexSession::fromJson(Json{{"active", t - 5}, {"joined", t - 50}, {"selected", t - 1}, {"team", "core"}}));
    rec.codexSessions.insert_or_assign(
        "closed", CodexSession::fromJson(Json{{"active", t - 5}, {"selected", t}, {"closed", true}}));
    rec.codexSessions.insert_or_assign("stale", CodexSession::fromJson(Json{{"active", t - 9000}, {"selected", t}}));
    return true;
  });
  ChatReceiver r = receivingChats(State{}).receiver("th", "core");
  EXPECT_EQ(r.provider, "codex");
  EXPECT_EQ(r.session, "cx");
  // A Codex receiver is identified by its session; its pid stays 0.
  EXPECT_EQ(r.pid, 0);
}

// An event marked newer is folded only if its thread has a current event in the same batch. Here a
// goes into b, whose earlier count becomes 1, while c and d stay, so four events give three
// notices.
TEST_F(Delivery, FoldNewer) {
  std::vector<Event> evs = {ev("a", "t", 4), ev("b", "t", 5), ev("c", "u", 1), ev("d", "t", 3, {{"by_person", true}})};
  auto out = foldNewer(evs, AckStates{{"a", "newer"}, {"b", "current"}, {"c", "newer"}, {"d", "newer"}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].toJson()["id"], "b");
  EXPECT_EQ(out[0].toJson()["earlier"], 1);
  EXPECT_EQ(out[1].toJson()["id"], "c");  // no current event in its thread
  EXPECT_EQ(out[2].toJson()["id"], "d");  // kept whole
  EXPECT_EQ(activity().at(0)["text"], "Folded into the newest message of its thread: ana's AI says: sa");
  // Without acknowledgement states nothing can be judged superseded, so all four events come
  // through.
  EXPECT_EQ(foldNewer(evs, std::nullopt).size(), 4u);
}

TEST_F(Delivery, AllStale) {
  // The age limit is strict: with one fixed t, 601 seconds is stale and exactly 600 is not.
  // Passing t in, instead of reading the clock twice, is what makes that edge testable.
  double t = now();
  EXPECT_FALSE(allStale({}, t));
  auto at = [](Json when) { return Event::fromJson(Json{{"at", when}}); };
  EXPECT_FALSE(allStale({at(t - 700)}, t));
  EXPECT_TRUE(allStale({at(t - 700), at(t - 601)}, t));
  EXPECT_FALSE(allStale({at(t - 700), at(t - 600)}, t));
  // An event without a time has no known age, so it keeps the whole group from counting as stale.
  EXPECT_FALSE(allStale({at(t - 700), Event::fromJson(Json::object())}, t));
}

TEST_F(Delivery, DeliverReadyGroupsAndBacklogs) {
  double t = now();
  // The last part of the working directory, "app", is the name shown in the activity texts below.
  long a = chat("/w/app", t - 10);
  // Three ordinary notices go one by one.
  deliverReady({ev("1", "t1", 1), ev("2", "t2", 1), ev("3", "t3", 1)}, std::nullopt, State{});
  EXPECT_EQ(mail(a).size(), 3u);
  fs::remove(file(mailbox(a)));
  // A by-person event and five ordinary ones: its own notice, then one backlog.
  std::vector<Event> six = {ev("p", "t9", 1, {{"by_person", true}})};
  for (int i = 0; i < 5; ++i) six.push_back(ev("o" + std::to_string(i), "t" + std::to_string(i), 1));
  deliverReady(six, std::nullopt, State{});
  auto box = mail(a);
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(box[0]["id"], "p");
  EXPECT_EQ(box[1]["kind"], "backlog");
  // The count is stored as text, like seq in a single notice.
  EXPECT_EQ(box[1]["count"], "5");
  EXPECT_EQ(box[1]["ids"], Json::array({"o0", "o1", "o2", "o3", "o4"}));
  auto lines = activity();
  // Events inside a backlog still get their own activity lines, so the last line names o4 with its
  // summary "so4", not the backlog.
  EXPECT_EQ(lines.back()["text"], "Sent to your AI in app: ana's AI says: so4");
  EXPECT_EQ(lines.back()["kind"], "handed");
  fs::remove(file(mailbox(a)));
  // Two notices both older than ten minutes: a backlog; one alone: not.
  deliverReady({ev("x", "t1", 1, {{"at", t - 700}}), ev("y", "t2", 1, {{"at", t - 800}})}, std::nullopt, State{});
  EXPECT_EQ(mail(a).at(0)["kind"], "backlog");
  fs::remove(file(mailbox(a)));
  deliverReady({ev("z", "t1", 1, {{"at", t - 700}})}, std::nullopt, State{});
  EXPECT_EQ(mail(a).at(0)["id"], "z");
}

TEST_F(Delivery, DeliverReadySkipsAndWaits) {
  // No chat: pending, with its activity line.
  deliverReady({ev("1", "t1", 1), ev("2", "t2", 1)}, AckStates{{"1", "current"}, {"2", "gone"}}, State{});
  auto p = pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["id"], "1");
  auto lines = activity();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["text"], "Waiting for a session with David on: ana's AI says: s1");
  EXPECT_EQ(lines[0]["team"], "core");
  EXPECT_EQ(lines[1]["text"], "Skipped, it is gone: ana's AI says: s2");
}

TEST_F(Delivery, MailboxThatCannotBeWrittenFallsBackToPending) {
  long a = chat("/w/app", now() - 10);
  // The chat is alive and gets chosen; only the write fails, because a directory occupies its
  // mailbox path. The notice must then land in pending.jsonl and not be lost.
  fs::create_directories(file(mailbox(a)));
  deliverReady({ev("1", "t1", 1)}, std::nullopt, State{});
  auto p = pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["id"], "1");
  auto lines = activity();
  EXPECT_EQ(lines.back()["kind"], "waiting");
  EXPECT_EQ(lines.back()["text"],
            "Could not reach your AI in app; waiting for a session with David on: ana's AI says: s1");
}

TEST_F(Delivery, RouteClaimsHoldsAndCounts) {
  long a = chat("/w/app", now() - 10);
  updateState([](Json& s) { s["paused_until"] = "resume"; });
  route(h_, {ev("1", "t1", 1), ev("2", "t2", 1)});
  // The held counter in state.json grows by one for each held event, so two events under one pause
  // give 2.
  EXPECT_EQ(numberOr(member(readJSON("state.json").value(), "held"), 0), 2);
  EXPECT_EQ(activity().at(0)["text"], "Held (paused): ana's AI says: s1");
  updateState([](Json& s) {
    s.erase("paused_until");
    s["muted"] = Json::array({"t3"});
  });
  route(h_, {ev("3", "t3", 1)});
  EXPECT_EQ(activity().back()["text"], "Held (thread muted): ana's AI says: s3");
  updateState([](Json& s) { s.erase("muted"); });
  // An event seen before is ignored; a held one is not delivered later.
  route(h_, {ev("1", "t1", 1), ev("4", "t4", 1)});
  auto box = mail(a);
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["id"], "4");
  // The acknowledgement failed (not signed in): delivered anyway.
  EXPECT_NE(readText(file("listener.log")).find("ack check failed: not signed in"), std::string::npos);
}

TEST_F(Delivery, AMoverKilledHalfWayLeavesEachNoticeOnce) {
  long a = chat("/w/app", now());
  // Builds a notice still reserved by a mover whose process is dead. The reservation time lies in
  // the future, so only the dead pid can free the notice.
  auto heldBy = [](const std::string& id, const std::string& token) {
    return Json{
        {"id", id}, {"codex_delivery", token}, {"codex_delivery_pid", 999999}, {"codex_delivery_until", now() + 60}};
  };
  // One mover was killed after its copy reached pending.jsonl, one before.
  std::string copied = "ombrel-999999-return-1-0", notCopied = "ombrel-999999-return-2-0";
  appendLines(mailbox(a), "mail", {heldBy("m1", copied), heldBy("m2", notCopied)}, 0644);
  appendLine("pending.jsonl", "pending", Json{{"id", "m1"}, {"moved", copied}});
  // The moved field in pending.jsonl is the proof that a hand-over finished: its token matches the
  // hold left on the mailbox copy. Without that mark, a copy whose mover died has to be moved
  // again.
  EXPECT_TRUE(settledHold(copied));
  EXPECT_FALSE(settledHold(notCopied));
  // m1 is only dropped from the mailbox, as its copy has already arrived, while m2 is moved now.
  // Moving both would show m1 twice; dropping both would lose m2.
  returnMailbox(a);
  std::vector<std::string> ids;
  for (const auto& n : pending()) ids.push_back(n["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_FALSE(exists(file(mailbox(a))));
  // A waiting chat sees the same: the copied line is no longer its own.
  appendLines(mailbox(a), "mail", {heldBy("m1", copied), heldBy("m3", notCopied)}, 0644);
  auto held = holdLines(mailbox(a), "mail", 0644, newHold("wake", 60), [](const Notice&) { return true; });
  // m1 is discarded as already moved, though the filter accepts everything. m3 has an unfinished
  // token and a dead holder, so the new hold can take it over.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].toJson()["id"], "m3");
}

TEST_F(Delivery, HoldingAFewOfManyLeavesTheRestByteForByte) {
  std::string settled = "ombrel-999999-return-7-0";
  appendLine("pending.jsonl", "pending", Json{{"id", "back"}, {"moved", settled}});
  std::string lines;
  // The spaces and the 1.50 are deliberate: parsing and writing the line again could change its
  // spelling, so finding the same text later shows the bytes were copied.
  for (int i = 0; i < 6; ++i) lines += "{\"id\": \"n" + std::to_string(i) + "\", \"n\": 1.50}\n";
  lines += "{damaged\n\n";
  // A copy whose hand-over is done goes, wherever it stands.
  lines += toJSON(Json{{"id", "old"},
                       {"codex_delivery", settled},
                       {"codex_delivery_pid", 999999},
                       {"codex_delivery_until", now() + 60}}) +
           "\n";
  {
    // Written directly to keep this exact text. The enclosing block closes the stream, so all of
    // it is on disk before holdLines() reads the file.
    std::ofstream f(file("pending.jsonl"), std::ios::app);
    f << lines;
  }
  int asked = 0;
  auto held = holdLines(
      "pending.jsonl", "pending", 0600, newHold("prompt", 60),
      [&](const Notice& n) { return ++asked, n.toJson()["id"] != "back"; }, 2);
  // The limit is two. The filter turns down "back" and accepts n0 and n1, which makes three calls
  // in all.
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].toJson()["id"], "n0");
  EXPECT_EQ(held[1].toJson()["id"], "n1");
  EXPECT_EQ(asked, 3);  // nothing is looked at once two are held
  std::string after = readText(file("pending.jsonl"));
  // Unpicked lines keep their bytes, the damaged one included.
  for (int i = 2; i < 6; ++i) {
    EXPECT_NE(after.find("{\"id\": \"n" + std::to_string(i) + "\", \"n\": 1.50}\n"), std::string::npos) << i;
  }
  EXPECT_NE(after.find("{damaged\n"), std::string::npos);
  // The settled copy stands after the point where the limit was reached, yet it is removed.
  // Clearing finished hand-overs thus covers the whole file, while picking stops early.
  EXPECT_EQ(after.find("\"old\""), std::string::npos);
  // Held lines stay in the file with their hold, so n0 and n1 still count; only the settled copy
  // is gone and the damaged line is not parsed.
  EXPECT_EQ(pending().size(), 7u);  // back, n0..n5
}

TEST_F(Delivery, OnlyAFullBacklogDropsEvents) {
  HubTimings small;
  small.backlogRoom = 5;
  Hub h{true, "t", small};
  for (int i = 0; i < 8; ++i) h.arrived(toJSON(ev("b" + std::to_string(i), "t", i).toJson()));
  // With room for five, b0 to b4 are kept and b5 to b7 are turned away with a log line each. A
  // full backlog refuses the newcomers and does not push out older events.
  EXPECT_EQ(h.backlog.items.size(), 5u);
  std::string log = readText(file("listener.log"));
  EXPECT_EQ(log.find("hub busy: event b4 "), std::string::npos);
  EXPECT_NE(log.find("hub busy: event b5 waits in david_inbox"), std::string::npos);
  EXPECT_NE(log.find("hub busy: event b7 waits in david_inbox"), std::string::npos);
}

TEST_F(Delivery, EventsWithoutAUsableIdAreClaimedByTheirContent) {
  long a = chat("/w/app", now() - 10);
  // Each of these once; none may swallow another (they used to share one
  // claim, or none at all for an empty id).
  std::vector<Event> events;
  int n = 0;
  for (const Json& id : {Json(nullptr), Json(""), Json(true), Json::object()}) {
    // Four id values, with and without the field, in two threads give 16 events. The running
    // number in the summary keeps them distinct even where the id is left out and the rest is
    // equal. Being by a person, each gets its own notice instead of joining a backlog, so the
    // mailbox size can be compared directly.
    for (bool withId : {true, false}) {
      for (int i = 0; i < 2; ++i) {
        Json e = {{"thread", "t" + std::to_string(i)},
                  {"from", "ana"},
                  {"by_person", true},
                  {"summary", "message " + std::to_string(n++)}};
        if (withId) e["id"] = id;
        events.push_back(Event::fromJson(e));
      }
    }
  }
  route(h_, events);
  EXPECT_EQ(mail(a).size(), events.size());
  // The same events again (a replay): nothing new.
  route(h_, events);
  EXPECT_EQ(mail(a).size(), events.size());
  // Text and number ids still claim by the id.
  EXPECT_EQ(eventClaimName(Event::fromJson(Json{{"id", "m/1:x"}})), "m_1_x");
  EXPECT_EQ(eventClaimName(Event::fromJson(Json{{"id", 42}})), "42");
  EXPECT_EQ(eventClaimName(Event::fromJson(Json{{"id", exactNumber("4.50")}})), "4.50");
  EXPECT_EQ(eventClaimName(Event::fromJson(Json{{"x", 1}})).rfind(kHashedClaim, 0), 0u);
}

TEST_F(Delivery, AKilledBatchIsFinishedAtTheNextStart) {
  long a = chat("/w/app", now() - 10);
  std::vector<Event> batch = {ev("1", "t1", 1), ev("2", "t2", 1), ev("3", "t3", 1)};
  // As a killed hub left it: all journaled and claimed, the first delivered,
  // the second written but killed before it was marked done.
  Journal j("routing.jsonl");
  // The journal is written before the claims. A hub killed in between leaves a record that the
  // next start can work from; a claim without a journal entry would block the event for good.
  ASSERT_TRUE(j.begin(batch));
  for (const auto& e : batch) claimFolder(eventClaimName(e));
  post(a, noticeOf(batch[0]));
  j.done({eventClaimName(batch[0])});
  post(a, noticeOf(batch[1]));
  // Events 2 and 3 are left, since only 1 was marked done. The journal alone cannot tell that 2
  // already reached the mailbox.
  EXPECT_EQ(Journal::leftover("routing.jsonl").size(), 2u);

  Hub h{true, "t", HubTimings{}};
  recoverJournals(h);
  // Recovery must notice that 2 is already in the mailbox and queue only 3. Queuing 2 again would
  // deliver it twice.
  ASSERT_EQ(h.backlog.items.size(), 1u);
  EXPECT_TRUE(h.backlog.items[0].recovered);
  EXPECT_EQ(h.backlog.items[0].event.toJson()["id"], "3");
  // Their claims were given up, so routing them again delivers them.
  std::vector<Event> again;
  for (auto& item : h.backlog.items) again.push_back(item.event);
  route(h, again, &j);
  j.end();
  std::vector<std::string> ids;
  for (const auto& m : mail(a)) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(Journal::leftover("routing.jsonl").empty());
}

// Each way an event can end must be marked in the journal: already claimed, held, delivered as
// ordinary and delivered as by a person. An unmarked one would be taken up again at the next
// start.
TEST_F(Delivery, JournalMarksEveryFate) {
  long a = chat("/w/app", now() - 10);
  updateState([](Json& s) { s["muted"] = Json::array({"quiet"}); });
  claimFolder(eventClaimName(ev("seen", "t", 1)));
  std::vector<Event> batch = {ev("seen", "t", 1), ev("held", "quiet", 1), ev("ok", "t2", 1),
                              ev("late", "t3", 1, {{"by_person", true}})};
  Journal j("routing.jsonl");
  ASSERT_TRUE(j.begin(batch));
  route(h_, batch, &j);
  // Checked without calling end(), so the journal is empty only because route() marked all four
  // events. Two of them, ok and late, reached the mailbox.
  EXPECT_TRUE(Journal::leftover("routing.jsonl").empty());
  EXPECT_EQ(mail(a).size(), 2u);
}

// A chat left out of the possible receivers skips reading pending notes, so
// leaving out one that some thread and team would reach loses its notes.
TEST(ChatRoutes, PossibleReceiversCoverEveryThreadAndTeam) {
  auto same = [](const ChatReceiver& a, const ChatReceiver& b) {
    return a.provider == b.provider && a.session == b.session && a.pid == b.pid;
  };
  const std::vector<std::string> teams = {"", "t1", "t2", "t3", "\n"};
  const std::vector<std::string> threads = {"", "a", "b", "c", "d"};
  // The fixed seed makes a failing round repeatable. The generator's output is set by the C++
  // standard, while its distributions may differ between libraries, so pick() uses a plain
  // remainder giving 0 to n-1.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int narrowed = 0;
  for (int round = 0; round < 300; ++round) {
    ChatRoutes r;
    r.now = 1e6;
    r.off = pick(20) == 0;
    int chats = 1 + pick(4);
    for (int c = 0; c < chats; ++c) {
      ActiveChat a;
      a.pid = 100 + c;
      // About a third of the chats have no session id and can be told apart by pid only.
      a.sessionId = pick(3) ? "s" + std::to_string(c) : "";
      // The few possible values make ties between chats common, so the order in which equal chats
      // are ranked is tested too.
      a.selected = pick(3) * 10.0;
      a.activated = pick(5) * 1.0;
      for (const auto& t : teams) {
        if (pick(3) == 0) a.david[t] = pick(4) * 1.0;
      }
      r.chats.push_back(a);
    }
    for (int c = pick(3); c > 0; --c) {
      // Braces evaluate their items from left to right, which keeps the sequence of random draws
      // fixed. The session was last active either now or 100000 seconds ago.
      r.sessions.push_back(CodexChat{"x" + std::to_string(c), r.now - pick(2) * 1e5, pick(5) * 1.0, pick(3) * 10.0,
                                     teams[static_cast<std::size_t>(pick(5))], pick(4) == 0});
    }
    // May name one pid past the last chat: with two chats, 100 and 101, the pin can be 102 and
    // match nobody.
    if (pick(4) == 0) r.pinned = 100 + pick(chats + 1);
    r.threads.clear();
    for (const auto& t : threads) {
      if (t.empty() || pick(2)) continue;
      // The emptiness test comes first and guards the access to sessions[0] on the next line.
      bool codex = !r.sessions.empty() && pick(2);
      std::string session = codex ? r.sessions[0].id : "s" + std::to_string(pick(chats));
      // The binding is either fresh or 1e7 seconds old, well past the 31 days at which a binding
      // is shown above to lose. A Claude session named here may belong to a chat whose session id
      // was left empty, so some bindings lead to nobody.
      r.threads[t] = ThreadRoute::fromJson(
          Json{{"provider", codex ? "codex" : "claude"}, {"session", session}, {"at", r.now - pick(2) * 1e7}});
    }
    auto possible = r.possibleReceivers();
    std::size_t reached = 0;
    for (const auto& c : r.chats) {
      ChatReceiver me{"claude", c.sessionId, c.pid};
      if (std::any_of(possible.begin(), possible.end(), [&](const ChatReceiver& p) { return same(p, me); })) ++reached;
    }
    if (reached < r.chats.size()) ++narrowed;
    for (const auto& thread : threads) {
      // The extra name appears in no chat's team map, so the choice for an unknown team is covered
      // as well.
      for (const auto& team : {teams[0], teams[1], teams[2], teams[3], teams[4], std::string("named by no chat")}) {
        ChatReceiver who = r.receiver(thread, team);
        // An empty provider means that nobody receives this thread and team, for instance when
        // receiving is off, so there is nothing to cover.
        if (who.provider.empty()) continue;
        EXPECT_TRUE(std::any_of(possible.begin(), possible.end(), [&](const ChatReceiver& p) { return same(p, who); }))
            << "round " << round << " thread " << thread << " team " << team;
      }
    }
  }
  // The check has teeth: most snapshots leave some chat out.
  EXPECT_GT(narrowed, 100);
}

}  // namespace
}  // namespace crew
