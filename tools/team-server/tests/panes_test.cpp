// What the panes show, modelled rather than scripted: receipts that move per
// person and only by that person's own actions, the request and shared-answer
// fields of threads, the environment's switches and notes, files deleted,
// taken by their first download or past their time, the brief's holds and
// faults, and the level rules of /manage with the words of their refusals.
#include "model_support.h"

#include <set>

namespace teamserver::test {
namespace {

// The helpers split in two: some decode a person's replies into the app's own ombrel types, so the
// tests check what the app would see, while the others read or provoke the control API as raw
// JSON. Each test builds the world first, then sets the state it needs through control calls, and
// then acts with people's tokens.
class PanesTest : public ModelTest {
 protected:
  // A control call expected to be refused; its status.
  int refusedControl(const std::string& route, const json& body) {
    // Posts directly because the refusal's status is what matters here. A request that got no
    // response gives 0, so a comparison with 400 fails instead of dereferencing an empty result.
    auto r = client().Post("/_control/" + route, body.dump(), "application/json");
    return r ? r->status : 0;
  }

  // The token decides whose view comes back: the same thread read as ann and as dee carries a
  // different seenSeq.
  std::optional<ombrel::ThreadView> threadOf(const std::string& id, const std::string& token) {
    return decoded<ombrel::ThreadView>(call("GET", "/thread/" + id, token));
  }

  // The receipt of one participant, as the app decodes it.
  ombrel::Receipt receiptOf(const ombrel::ThreadView& view, const char* user) {
    // Compared as QString because the decoded name is one; the tests pass plain UTF-8 literals.
    for (const auto& r : view.receipts) {
      if (r.username == QString::fromUtf8(user)) return r;
    }
    // ADD_FAILURE records the failure and lets the function go on. An ASSERT macro returns without
    // a value, so it cannot stand in a function that returns a Receipt.
    ADD_FAILURE() << "no receipt for " << user;
    return {};
  }

  // The pointer goes into the caller's list, so that list must outlive it and must not be
  // reassigned while it is in use. This is why the tests look an item up again after fetching a
  // list anew. It is null when no team holds the thread.
  const ombrel::ThreadItem* itemOf(const ombrel::Threads& threads, const char* id) {
    for (const auto& t : threads.david) {
      for (const auto& i : t.threads) {
        if (i.id == QString::fromUtf8(id)) return &i;
      }
    }
    return nullptr;
  }

  // Returns a copy, since the decoded reply dies with this call. An undecodable reply and a team
  // that the person's environment does not list both give nullopt.
  std::optional<ombrel::EnvironmentTeam> placeOf(const std::string& token, const char* team) {
    auto env = decoded<ombrel::EnvironmentReply>(call("GET", "/environment", token));
    if (!env) return std::nullopt;
    for (const auto& t : env->david) {
      if (t.id == QString::fromUtf8(team)) return t;
    }
    return std::nullopt;
  }

  // The ids of the files a person's environment lists in a team.
  std::vector<std::string> filesListed(const std::string& token, const char* team) {
    // The order is the one the server lists, and the tests compare it as such. A team that is not
    // found gives an empty list too.
    std::vector<std::string> ids;
    if (auto place = placeOf(token, team)) {
      for (const auto& f : place->files) ids.push_back(f.id.toStdString());
    }
    return ids;
  }

  Reply files(const std::string& token, const json& body) { return post("/files", token, body); }

  // A team as the control API's model view holds it.
  json teamView(const char* id) {
    // Reads the model through the control API instead of a person's environment, so the check
    // needs no token and sees the stored levels and invitations directly.
    const json model = control("GET", "model");
    for (const json& t : model["teams"]) {
      if (t["id"] == id) return t;
    }
    // The recorded failure names the missing team, and the empty object gives the caller something
    // to return with.
    ADD_FAILURE() << "no team " << id;
    return json::object();
  }
};

// --- Receipts --------------------------------------------------------------

TEST_F(PanesTest, ReceiptsMoveForEachPersonByTheirOwnActionsOnly) {
  // The marks in a Receipt come after the name in the order got, read, seen. A mark is the number
  // of the newest message reached, counted from 1, with 0 for none.
  buildWorld();
  control("POST", "teams", {{"id", "core"}, {"members", {"ann", "bob", "dee"}}});
  // Three messages take the numbers 1 to 3, which are the bounds that the marks below are measured
  // against.
  control("POST", "threads",
          {{"id", "t-2"},
           {"team", "core"},
           {"messages",
            {{{"from", "bob"}, {"text", "one"}},
             {{"from", "bob"}, {"text", "two"}},
             {{"from", "bob"}, {"text", "three"}}}}});
  std::string ann = tokenOf("ann"), bob = tokenOf("bob"), dee = tokenOf("dee");
  // The lambda returns a value, so it uses EXPECT and falls back to an empty list. That list then
  // fails the comparison at the call instead of crashing the test.
  auto receipts = [&](const std::string& token) {
    auto view = threadOf("t-2", token);
    EXPECT_TRUE(view);
    return view ? view->receipts : QList<ombrel::Receipt>{};
  };
  // Nothing has reached ann or dee yet; bob wrote all three.
  EXPECT_EQ(receipts(ann), (QList<ombrel::Receipt>{{"ann", 0, 0, 0}, {"bob", 3, 3, 3}, {"dee", 0, 0, 0}}));

  // Two people see the thread to different messages: each one's own mark.
  EXPECT_EQ(post("/seen", ann, {{"thread", "t-2"}, {"seq", 1}}).body["seen_seq"], 1);
  // The number in the reply is the caller's own mark: ann's stays at 1 although dee is now at 3.
  EXPECT_EQ(post("/seen", dee, {{"thread", "t-2"}, {"seq", 3}}).body["seen_seq"], 3);
  // A delivered report moves only the reporter's got mark; ids of threads
  // the reporter cannot see and unknown ids change nothing.
  control("POST", "threads", {{"id", "side-1"}, {"team", "side"}, {"messages", {{{"from", "cy"}, {"text", "x"}}}}});
  // Threads stand in the model in order of creation: the one from buildWorld() is at 0, t-2 at 1
  // and side-1 at 2. Another thread made before this point would shift both indexes.
  json sideMessage = control("GET", "model")["threads"][2]["messages"][0]["id"];
  json ids = control("GET", "model")["threads"][1]["messages"];
  // Stops here if the index picked another thread, before ids[1] and ids[2] are read. The array
  // counts from 0, so ids[1] is message 2.
  ASSERT_EQ(ids.size(), 3u);
  // One call mixes a good id with a foreign and an unknown one, so the odd ones must neither fail
  // the call nor keep the good one from counting.
  auto acked = post("/ack", ann, {{"ids", {ids[1]["id"], sideMessage, "msg-999"}}, {"delivered", true}});
  EXPECT_EQ(acked.status, 200) << acked.text;
  // Asking (not reporting) moves nothing.
  post("/ack", dee, {{"ids", {ids[2]["id"]}}, {"delivered", false}});

  // Ann saw message 1 and reported message 2, which gives got 2 and seen 1. Dee reported nothing,
  // yet seeing message 3 also puts her got mark at 3. Neither has a read mark, because seeing a
  // thread does not move it.
  QList<ombrel::Receipt> both = {{"ann", 2, 0, 1}, {"bob", 3, 3, 3}, {"dee", 3, 0, 3}};
  EXPECT_EQ(receipts(ann), both);
  EXPECT_EQ(receipts(dee), both) << "every participant's reply shows everyone's receipts";
  EXPECT_EQ(threadOf("t-2", ann)->seenSeq, 1);
  EXPECT_EQ(threadOf("t-2", dee)->seenSeq, 3);

  // The app's ticks follow: message 2 reached ann and was seen by dee.
  auto ticks = ombrel::deliveries(2, both);
  // The ticks follow the order of the receipts: ann, bob, dee. For message 2, ann's got mark of 2
  // suffices for delivered but her seen mark of 1 does not reach it. Dee's seen mark of 3 makes it
  // read, although her read mark is 0.
  ASSERT_EQ(ticks.size(), 3);
  EXPECT_EQ(ticks[0].tick, ombrel::Tick::delivered);
  EXPECT_EQ(ticks[2].tick, ombrel::Tick::read);

  // The control API sets them exactly, within the thread.
  control("POST", "receipts",
          json::array({{{"thread", "t-2"}, {"username", "ann"}, {"read_seq", 3}},
                       {{"thread", "t-2"}, {"username", "dee"}, {"seen_seq", 2}}}));
  // The got mark follows the one that was set. Ann's read mark of 3 lifts her got mark from 2 to 3
  // and leaves seen at 1; dee's seen mark of 2 takes her got mark down from 3 to 2.
  EXPECT_EQ(receipts(bob), (QList<ombrel::Receipt>{{"ann", 3, 3, 1}, {"bob", 3, 3, 3}, {"dee", 2, 0, 2}}))
      << "set down, shown down";
  // One fault in each: a mark beyond the three messages, a person who is not in the thread, an
  // unknown thread and a negative mark.
  for (const json& bad : {json{{"thread", "t-2"}, {"username", "ann"}, {"got_seq", 4}},
                          json{{"thread", "t-2"}, {"username", "cy"}, {"got_seq", 1}},
                          json{{"thread", "nope"}, {"username", "ann"}, {"got_seq", 1}},
                          json{{"thread", "t-2"}, {"username", "ann"}, {"seen_seq", -1}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(refusedControl("receipts", bad), 400);
  }

  // Writing is reading: dee's reply puts her at the newest message.
  ASSERT_EQ(post("/reply", dee, {{"thread", "t-2"}, {"text", "four"}}).status, 200);
  // The reply is message 4, and writing it moves the got, read and seen marks of its author
  // together.
  EXPECT_EQ(receiptOf(*threadOf("t-2", ann), "dee"), (ombrel::Receipt{"dee", 4, 4, 4}));
  // The new message leaves ann's marks where the control call put them, since she has done nothing
  // about it herself.
  EXPECT_EQ(receiptOf(*threadOf("t-2", ann), "ann"), (ombrel::Receipt{"ann", 3, 3, 1}));
}

// --- Threads: requests, outcomes, shared answers -------------------------------

TEST_F(PanesTest, RequestFieldsAndOutcomesAreServedAsSetPerPerson) {
  // Request state and acceptance are kept per person, so the same thread is fetched as ann and as
  // bob and must read differently in each list.
  buildWorld();
  std::string ann = tokenOf("ann"), bob = tokenOf("bob");
  control("POST", "settings", {{"request_workflows", true}});
  // t-1 already exists, so this changes it instead of making a thread. The depth of the braces
  // matters in these JSON values: a list of pairs that each begin with a string becomes an object,
  // as in request_state, while the further level in waiting_for makes an array of objects.
  control("POST", "threads",
          {{"id", "t-1"},
           {"outcome", "Went with SQLite"},
           {"request_state", {{"ann", "needs_decision"}, {"bob", "waiting_on_teammate"}}},
           {"waiting_for", {{{"username", "ann"}}, {{"username", "bob"}, {"accepted", true}}}},
           {"accepted", {{"bob", true}}},
           {"messages", {{{"from", "ann"}, {"text", "Short"}, {"body", "Short, and long."}}}}});

  auto annList = decoded<ombrel::Threads>(call("GET", "/threads", ann));
  ASSERT_TRUE(annList);
  EXPECT_EQ(annList->requestWorkflows, true);
  const ombrel::ThreadItem* mine = itemOf(*annList, "t-1");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->request(), ombrel::RequestState::needsDecision);
  // Nothing was set for ann under accepted, and she is served false, not bob's value.
  EXPECT_EQ(mine->youAccepted, false);
  ASSERT_TRUE(mine->waitingFor);
  // The entry for ann was given without accepted and arrives as false, so leaving the key out
  // means not yet accepted.
  EXPECT_EQ(*mine->waitingFor, (QList<ombrel::ReplyOwner>{{"ann", false}, {"bob", true}}));
  auto bobList = decoded<ombrel::Threads>(call("GET", "/threads", bob));
  ASSERT_TRUE(bobList);
  // The state set as waiting_on_teammate is what the app's request() turns into waiting.
  EXPECT_EQ(itemOf(*bobList, "t-1")->request(), ombrel::RequestState::waiting);
  EXPECT_EQ(itemOf(*bobList, "t-1")->youAccepted, true);

  auto view = threadOf("t-1", ann);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->thread.outcome, QStringLiteral("Went with SQLite"));
  EXPECT_FALSE(view->thread.canReturnToParent) << "not linked from anywhere";
  EXPECT_EQ(view->messages.back().body, QStringLiteral("Short, and long."));

  // One state for everyone; null clears what was set.
  control("POST", "threads",
          {{"id", "t-1"},
           {"request_state", "ai_handling"},
           {"outcome", nullptr},
           {"waiting_for", nullptr},
           {"accepted", {{"bob", nullptr}}}});
  // The earlier control call gave one string instead of an object of names, and bob now gets that
  // state in place of the one that was his own.
  bobList = decoded<ombrel::Threads>(call("GET", "/threads", bob));
  EXPECT_EQ(itemOf(*bobList, "t-1")->requestState, QStringLiteral("ai_handling"));
  EXPECT_EQ(itemOf(*bobList, "t-1")->youAccepted, false);
  // This asks for no value at all: waitingFor is an optional, so one that held an empty list would
  // still fail here.
  EXPECT_FALSE(itemOf(*bobList, "t-1")->waitingFor);
  EXPECT_FALSE(threadOf("t-1", ann)->thread.outcome);
  control("POST", "threads", {{"id", "t-1"}, {"request_state", nullptr}});
  bobList = decoded<ombrel::Threads>(call("GET", "/threads", bob));
  EXPECT_FALSE(itemOf(*bobList, "t-1")->requestState);
  EXPECT_FALSE(itemOf(*bobList, "t-1")->youAccepted);

  // The faults in turn: a state that is neither text nor an object of names, a waiting entry that
  // names nobody, an acceptance that is not true or false, and a move of an existing thread to
  // another team.
  for (const json& bad :
       {json{{"id", "t-1"}, {"request_state", 3}}, json{{"id", "t-1"}, {"waiting_for", {{{"accepted", true}}}}},
        json{{"id", "t-1"}, {"accepted", {{"ann", "yes"}}}}, json{{"id", "t-1"}, {"team", "side"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(refusedControl("threads", bad), 400);
  }
}

// Two threads are followed side by side. Messages are numbered within each thread, so an answer
// and its copy carry different numbers, and each correction must point at the number used in its
// own thread.
TEST_F(PanesTest, ASharedAnswerAndItsCorrectionReachTheOriginalConversation) {
  buildWorld();
  std::string ann = tokenOf("ann"), bob = tokenOf("bob");
  // linked_from ties the new thread to t-1. The question is message 1 of the new thread, so bob's
  // answer will be message 2.
  Reply asked =
      post("/send", ann, {{"team", "core"}, {"to", {"bob"}}, {"text", "Which port?"}, {"linked_from", "t-1"}});
  ASSERT_EQ(asked.status, 200) << asked.text;
  std::string child = asked.body["thread"];
  auto view = threadOf(child, bob);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->thread.linkedQuestion, true);
  EXPECT_EQ(view->thread.canReturnToParent, true);
  EXPECT_FALSE(view->thread.linkedAnswerSeq);

  // Shared: this thread's linked answer, and a copy in t-1 (which had two).
  ASSERT_EQ(post("/reply", bob, {{"thread", child}, {"text", "8080"}, {"return_to_parent", true}}).status, 200);
  view = threadOf(child, ann);
  // linkedAnswerSeq is a message number counted from 1, while messages is indexed from 0: answer 2
  // is messages[1].
  EXPECT_EQ(view->thread.linkedAnswerSeq, 2);
  EXPECT_EQ(view->messages[1].linkedAnswer, true);
  auto parent = threadOf("t-1", ann);
  // The two messages t-1 had plus the copy make three, so the copy is number 3 there while the
  // answer is number 2 in its own thread.
  ASSERT_EQ(parent->messages.size(), 3);
  EXPECT_EQ(parent->messages[2].summary, QStringLiteral("8080"));
  EXPECT_EQ(parent->messages[2].linkedAnswer, true);
  // A first answer replaces nothing, which tells it apart from the correction that follows.
  EXPECT_FALSE(parent->messages[2].replacesSeq);

  // Corrected: the correction replaces the answer here and its copy there.
  ASSERT_EQ(post("/reply", bob, {{"thread", child}, {"text", "8081"}, {"replace_linked_answer", 2}}).status, 200);
  view = threadOf(child, ann);
  // The request named answer 2 by its number in this thread. The correction becomes message 3,
  // takes over as the linked answer, and the two point at each other.
  EXPECT_EQ(view->thread.linkedAnswerSeq, 3);
  EXPECT_EQ(view->messages[1].supersededBy, 3);
  EXPECT_EQ(view->messages[2].replacesSeq, 2);
  EXPECT_EQ(view->messages[2].linkedAnswer, true);
  parent = threadOf("t-1", ann);
  ASSERT_EQ(parent->messages.size(), 4);
  // The same correction in the numbers of t-1: it arrives as message 4 and replaces the copy at 3,
  // not the 2 that the request named.
  EXPECT_EQ(parent->messages[3].replacesSeq, 3);
  EXPECT_EQ(parent->messages[2].supersededBy, 4);

  // A plain reply shares nothing; where there is no way back, a reply asked
  // to share stays a plain one.
  ASSERT_EQ(post("/reply", ann, {{"thread", child}, {"text", "Thanks"}}).status, 200);
  // Still the two first messages, the answer and its correction.
  EXPECT_EQ(threadOf("t-1", ann)->messages.size(), 4);
  // t-1 has no parent, so the request to share is not refused. The reply is stored as an ordinary
  // message, the fifth in t-1, which the count further down relies on.
  ASSERT_EQ(post("/reply", ann, {{"thread", "t-1"}, {"text", "x"}, {"return_to_parent", true}}).status, 200);
  EXPECT_FALSE(threadOf("t-1", ann)->messages.back().linkedAnswer);
  // A test can close the way back.
  control("POST", "threads", {{"id", child}, {"can_return_to_parent", false}});
  EXPECT_EQ(threadOf(child, ann)->thread.canReturnToParent, false);
  // The reply itself is still accepted with 200 after the way back is closed; what is dropped is
  // the sharing.
  ASSERT_EQ(post("/reply", bob, {{"thread", child}, {"text", "y"}, {"return_to_parent", true}}).status, 200);
  EXPECT_EQ(threadOf("t-1", ann)->messages.size(), 5) << "nothing more reached the original";
  // Two later replies, "Thanks" as message 4 and "y" as message 5, leave the linked answer at the
  // correction.
  EXPECT_EQ(threadOf(child, ann)->thread.linkedAnswerSeq, 3);
}

// --- Environment ----------------------------------------------------------------

TEST_F(PanesTest, EnvironmentSwitchesSpacesAndNotesAreServedAndObeyed) {
  // The values before any setting are checked first, so that each change below is seen to come
  // from the control calls.
  buildWorld();
  std::string ann = tokenOf("ann");
  auto env = decoded<ombrel::EnvironmentReply>(call("GET", "/environment", ann));
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->filesOn);
  EXPECT_EQ(env->canCreate, true);
  // This is 5 × 1024 × 1024 × 1024 bytes. It does not fit in 32 bits, so the check also shows that
  // the limit is decoded into a wider type.
  EXPECT_EQ(env->fileLimit, 5368709120LL);
  EXPECT_FALSE(env->storage);

  control("POST", "settings",
          {{"files_on", false},
           {"can_create", false},
           {"file_limit", 100},
           {"storage", {{"plan", "team"}, {"name", "Team plan"}, {"used", 10}, {"total", 1000}}}});
  // Keys left out keep their values: no members are given here, yet ann still finds core in her
  // environment below.
  control("POST", "teams",
          {{"id", "core"},
           {"space", {{"used", 5}, {"total", 50}}},
           {"notes",
            {{{"kind", "rule"}, {"text", "No force pushes"}},
             {{"id", "n-ann"},
              {"kind", "fact"},
              {"text", "CI runs nightly"},
              {"author", "ann"},
              {"created", 1000},
              {"area", "ci"},
              {"stale", true}}}}});
  env = decoded<ombrel::EnvironmentReply>(call("GET", "/environment", ann));
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->filesOn);
  EXPECT_EQ(env->canCreate, false);
  EXPECT_EQ(env->fileLimit, 100);
  ASSERT_TRUE(env->storage);
  EXPECT_EQ(env->storage->name, QStringLiteral("Team plan"));
  EXPECT_EQ(env->storage->total, 1000);
  auto core = placeOf(ann, "core");
  // Both must be there before the space is read: the team may be missing from the reply, or listed
  // without a space.
  ASSERT_TRUE(core && core->space);
  EXPECT_EQ(core->space->used, 5);
  ASSERT_EQ(core->notes.size(), 2);
  EXPECT_FALSE(core->notes[0].author) << "an authorless note stays authorless";
  // An id given with a note is kept as it is, and the notes stay in the order they were set.
  EXPECT_EQ(core->notes[1].id, QStringLiteral("n-ann"));
  EXPECT_EQ(core->notes[1].author, QStringLiteral("ann"));
  EXPECT_EQ(core->notes[1].stale, true);
  // The space was set for core alone, and side must not pick it up.
  EXPECT_FALSE(placeOf(tokenOf("cy"), "side")->space);

  // The switches hold: no team made, no file announced.
  EXPECT_EQ(post("/manage", ann, {{"action", "create"}, {"name", "New"}}).status, 403);
  // Teams can be made by this call as well as by the create action of /manage, so the switch has
  // to close both.
  EXPECT_EQ(post("/david", ann, {{"name", "New"}}).status, 403);
  // Ten bytes is within the limit of 100 set above, so the refusal can come from the switch and
  // not from the size.
  Reply off = files(ann, {{"action", "upload"}, {"team", "core"}, {"name", "a.txt"}, {"size", 10}});
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.body["detail"], "File sharing is off.");
  // The switches open again while the limit of 100 stays, so the next uploads test the size alone.
  control("POST", "settings", {{"files_on", true}, {"can_create", true}});
  // The limit is inclusive: 101 bytes is refused with 413 and exactly 100 is accepted.
  EXPECT_EQ(files(ann, {{"action", "upload"}, {"team", "core"}, {"name", "a.txt"}, {"size", 101}}).status, 413);
  EXPECT_EQ(files(ann, {{"action", "upload"}, {"team", "core"}, {"name", "a.txt"}, {"size", 100}}).status, 200);
  EXPECT_EQ(post("/manage", ann, {{"action", "create"}, {"name", "New"}}).status, 200);

  // Null takes the limit and the storage out of the reply again.
  control("POST", "settings", {{"file_limit", nullptr}, {"storage", nullptr}});
  env = decoded<ombrel::EnvironmentReply>(call("GET", "/environment", ann));
  EXPECT_FALSE(env->fileLimit);
  EXPECT_FALSE(env->storage);
  // A limit of 0 is refused, so null is the way to have no limit. The others are a switch that is
  // not true or false, a storage lacking most of its fields, and a setting that does not exist.
  for (const json& bad : {json{{"files_on", "yes"}}, json{{"file_limit", 0}}, json{{"storage", {{"used", 1}}}},
                          json{{"colour", "red"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(refusedControl("settings", bad), 400);
  }
  EXPECT_EQ(refusedControl("teams", {{"id", "core"}, {"notes", {{{"text", "no kind"}}}}}), 400);
}

// --- Files ----------------------------------------------------------------------

TEST_F(PanesTest, FilesAreDeletedByTheirSharerOrAManagerOnly) {
  // One file is left for each of the three grounds for deleting: being the sharer, an admin or the
  // lead. The refusals are tried first, while the files are all still there.
  buildWorld();
  control("POST", "teams",
          {{"id", "core"},
           {"members",
            {{{"username", "ann"}, {"level", "lead"}},
             {{"username", "bob"}, {"level", "member"}},
             {{"username", "dee"}, {"level", "admin"}},
             {{"username", "eve"}, {"level", "guest"}}}}});
  json made = control("POST", "files",
                      json::array({{{"team", "core"}, {"name", "a.txt"}, {"by", "bob"}, {"content", "a"}},
                                   {{"team", "core"}, {"name", "b.txt"}, {"by", "bob"}, {"content", "b"}},
                                   {{"team", "core"}, {"name", "c.txt"}, {"by", "eve"}, {"content", "c"}}}));
  // File ids are handed out in order of creation, and the rest of the test names the files by
  // them.
  ASSERT_EQ(made["files"], json({"file-1", "file-2", "file-3"}));
  std::string ann = tokenOf("ann"), bob = tokenOf("bob"), dee = tokenOf("dee"), eve = tokenOf("eve"),
              cy = tokenOf("cy");
  auto del = [&](const std::string& token, const char* id) {
    return files(token, {{"action", "delete"}, {"file", id}});
  };

  Reply refused = del(eve, "file-1");
  EXPECT_EQ(refused.status, 403) << "a guest cannot delete a member's file";
  EXPECT_EQ(refused.body["detail"], "Only the person who shared a file and the team's lead and admins can delete it.");
  // Levels do not decide here: bob stands above eve as a member over a guest, yet he neither
  // shared the file nor is lead or admin.
  EXPECT_EQ(del(bob, "file-3").status, 403) << "nor a member a guest's";
  EXPECT_EQ(del(cy, "file-1").status, 403) << "nor someone outside the team";
  // Even the lead gets 404 for a file that does not exist, so 403 is kept for files that do.
  EXPECT_EQ(del(ann, "file-9").status, 404);
  // The refusals above have left the list as it was.
  EXPECT_EQ(filesListed(ann, "core"), (std::vector<std::string>{"file-1", "file-2", "file-3"}));

  // Bob deletes his own file; dee then deletes one shared by eve and ann one shared by bob, so
  // neither of those two can pass as the sharer.
  EXPECT_EQ(del(bob, "file-1").body, json({{"deleted", "file-1"}})) << "the sharer";
  EXPECT_EQ(del(dee, "file-3").status, 200) << "an admin";
  EXPECT_EQ(del(ann, "file-2").status, 200) << "the lead";
  EXPECT_TRUE(filesListed(bob, "core").empty());
  // The sharer gets 404 as well: a deleted file is treated like one that never was.
  EXPECT_EQ(del(bob, "file-1").status, 404) << "gone for everyone";
  EXPECT_EQ(files(bob, {{"action", "download"}, {"file", "file-1"}}).status, 404);
}

TEST_F(PanesTest, AFirstDownloadFileGoesAwayForEveryoneElse) {
  // The order of the downloads is the point: the sharer's comes first and must leave the file in
  // place, then ann's takes it.
  buildWorld();
  control("POST", "teams", {{"id", "core"}, {"members", {"ann", "bob", "dee"}}});
  control("POST", "files",
          {{"team", "core"},
           {"name", "once.txt"},
           {"by", "bob"},
           {"content", "secret"},
           {"keep", "first_download"},
           {"to", {"ann"}},
           {"note", "for ann"}});
  std::string ann = tokenOf("ann"), bob = tokenOf("bob"), dee = tokenOf("dee");
  // Looked at as dee, who is not among those the file is meant for: the "to" list is shown to her
  // but does not hide the file.
  auto shown = placeOf(dee, "core");
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->files.size(), 1);
  EXPECT_EQ(shown->files[0].keep, QStringLiteral("first_download"));
  EXPECT_EQ(shown->files[0].to, QStringList{"ann"});

  // The sharer's own download takes nothing.
  ASSERT_EQ(files(bob, {{"action", "download"}, {"file", "file-1"}}).status, 200);
  // Dee still sees the file after bob's download, so the first download that counts is one by
  // somebody else.
  EXPECT_EQ(filesListed(dee, "core"), std::vector<std::string>{"file-1"});

  Reply taken = files(ann, {{"action", "download"}, {"file", "file-1"}});
  ASSERT_EQ(taken.status, 200) << taken.text;
  // The url is a full address, while the client is made for the storage's base and wants a path,
  // so the base is cut off the front. The url is all the request carries; no token is sent with
  // it.
  auto bytes = httplib::Client(server_->storageBase())
                   .Get(taken.body["url"].get<std::string>().substr(server_->storageBase().size()));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body, "secret");
  EXPECT_TRUE(filesListed(dee, "core").empty());
  EXPECT_TRUE(filesListed(bob, "core").empty()) << "the sharer is someone else too";
  // Dee is told 404 and not 403, just as for a file that was deleted.
  EXPECT_EQ(files(dee, {{"action", "download"}, {"file", "file-1"}}).status, 404);
  // The one who took it may fetch it again, to finish a broken transfer.
  EXPECT_EQ(filesListed(ann, "core"), std::vector<std::string>{"file-1"});
  EXPECT_EQ(files(ann, {{"action", "download"}, {"file", "file-1"}}).status, 200);
  // The file is still in the storage with the name of its taker, which is how it can be hidden
  // from the others and served to ann again.
  EXPECT_EQ(control("GET", "storage")["files"][0]["taken_by"], "ann");
}

TEST_F(PanesTest, AFilePastItsTimeIsNoLongerListedNorServed) {
  buildWorld();
  // A fixed time set on the server's clock makes the times below exact sums, with no waiting and
  // no tolerance.
  const double now = 1'800'000'000;
  control("POST", "clock", {{"now", now}});
  std::string ann = tokenOf("ann"), bob = tokenOf("bob");
  // Announced through the REST call, with its keeping members.
  Reply up = files(bob, {{"action", "upload"},
                         {"team", "core"},
                         {"name", "soon.txt"},
                         {"size", 4},
                         {"until", now + 60},
                         {"to", {"ann"}}});
  ASSERT_EQ(up.status, 200) << up.text;
  EXPECT_EQ(up.body["file"]["until"], now + 60);
  // The creation time comes from the server's clock, which has not moved since it was set.
  EXPECT_EQ(up.body["file"]["created"], now);
  // Sharing takes two steps: the upload action announces the file and answers with an address, and
  // the bytes are then put there. "abcd" matches the announced size of 4.
  auto put = httplib::Client(server_->storageBase())
                 .Put(up.body["upload_url"].get<std::string>().substr(server_->storageBase().size()), "abcd",
                      "application/octet-stream");
  ASSERT_TRUE(put && put->status == 200);
  // A second file without an end stays listed throughout and shows that only the one with a time
  // goes away.
  control("POST", "files", {{"team", "core"}, {"name", "kept.txt"}, {"by", "bob"}, {"content", "k"}});

  auto listed = placeOf(ann, "core");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->files.size(), 2);
  EXPECT_EQ(listed->files[0].until, now + 60);
  Reply link = files(ann, {{"action", "download"}, {"file", "file-1"}});
  ASSERT_EQ(link.status, 200);
  // The path is kept for later, so that the link can be tried again once the file's time is up.
  std::string path = link.body["url"].get<std::string>().substr(server_->storageBase().size());

  // One second before the end the file is still listed. One second later the clock stands exactly
  // at "until" and the file is gone, so that moment no longer belongs to its time.
  control("POST", "clock", {{"advance", 59}});
  EXPECT_EQ(filesListed(ann, "core"), (std::vector<std::string>{"file-1", "file-2"}));
  control("POST", "clock", {{"advance", 1}});
  EXPECT_EQ(filesListed(ann, "core"), std::vector<std::string>{"file-2"});
  EXPECT_EQ(filesListed(bob, "core"), std::vector<std::string>{"file-2"}) << "its sharer's list too";
  EXPECT_EQ(files(ann, {{"action", "download"}, {"file", "file-1"}}).status, 404);
  // Goes to the storage itself instead of asking for a new link, since the storage must check the
  // time when the bytes are fetched.
  auto late = httplib::Client(server_->storageBase()).Get(path);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 404) << "a link given before its time is up no longer works";

  // The control API changes a file's time: given back an hour.
  control("POST", "files", {{"file", "file-1"}, {"until", now + 3600}});
  // The clock is at now + 60 and the new end at now + 3600, so the file is back in its old place.
  // Running out of time hides a file but does not discard it.
  EXPECT_EQ(filesListed(ann, "core"), (std::vector<std::string>{"file-1", "file-2"}));
  // The faults in turn: an unknown file, a time that is not a number, a sharer from outside the
  // team, and a new file without content.
  for (const json& bad : {json{{"file", "file-9"}}, json{{"file", "file-1"}, {"until", "soon"}},
                          json{{"team", "core"}, {"name", "x"}, {"by", "cy"}, {"content", "x"}},
                          json{{"team", "core"}, {"name", "x"}, {"by", "bob"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(refusedControl("files", bad), 400);
  }
  // A single name must still come in a list. A person's call is refused with 422 where the control
  // API answers 400.
  EXPECT_EQ(files(bob, {{"action", "upload"}, {"team", "core"}, {"name", "x"}, {"size", 1}, {"to", "ann"}}).status,
            422);
}

// --- Brief ----------------------------------------------------------------------

TEST_F(PanesTest, EachBriefActionCanBeMadeToFailOnce) {
  // Each action is sent twice with the same body: once into the fault and once after it. The
  // second answer of 200 shows that the request was sound and that a fault without "times" is
  // spent after one use.
  buildWorld();
  std::string ann = tokenOf("ann");
  struct Case {
    const char* action;
    json body;
  };
  // The fixed ids rest on a fresh world: pr-1 is a proposal it holds, and hold-1 is the first hold
  // handed out in it.
  const Case cases[] = {
      {"acquire", {{"base_revision", 1}}}, {"save", {{"document", "Changed"}}}, {"renew", {{"hold", "hold-1"}}},
      {"release", {{"hold", "hold-1"}}},   {"approve", {{"proposal", "pr-1"}}}, {"reject", {{"proposal", "pr-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Starting over in each round restores what the last one used up: approve and reject both need
    // pr-1 still open, and the first hold must be hold-1 again. The token is fetched anew because
    // the world is built anew.
    control("POST", "reset");
    buildWorld();
    ann = tokenOf("ann");
    json body = c.body;
    body["action"] = c.action;
    body["team"] = "core";
    // These two act on a hold, so one is taken first. It is taken before the model is recorded and
    // so belongs to the state that the fault must leave alone.
    if (std::string(c.action) == "renew" || std::string(c.action) == "release") {
      ASSERT_EQ(post("/brief", ann, {{"action", "acquire"}, {"team", "core"}}).body["hold"], "hold-1");
    }
    json before = control("GET", "model");
    control("POST", "brief",
            {{"faults", {{{"action", c.action}, {"status", 503}, {"message", "The brief is down."}}}}});
    Reply failed = post("/brief", ann, body);
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.body, json({{"detail", "The brief is down."}}));
    // The whole model is compared, so even a partial effect of the failed action would show.
    EXPECT_EQ(control("GET", "model"), before) << "a fault changes nothing";
    // Used up: the same request now does what it does.
    Reply done = post("/brief", ann, body);
    EXPECT_EQ(done.status, 200) << done.text;
  }

  // A fault for one team, several times, leaves other actions alone.
  control("POST", "brief", {{"faults", {{{"action", "save"}, {"team", "side"}, {"status", 409}, {"times", 2}}}}});
  EXPECT_EQ(post("/brief", ann, {{"action", "details"}, {"team", "core"}}).status, 200);
  // The same action as the fault but for another team, so it must go through.
  EXPECT_EQ(post("/brief", ann, {{"action", "save"}, {"team", "core"}, {"document", "x"}}).status, 200);
  // An empty body sets nothing and answers with the faults that remain. Both uses are left, so
  // neither call above spent one.
  json left = control("POST", "brief", json::object())["faults"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["left"], 2);
  // No message was given with this fault, so the text is made from its status.
  EXPECT_EQ(left[0]["message"], "The brief answered 409");
  // The faults in turn: an action that does not exist, a status below the HTTP range, a hold
  // without a team, and a source that is not known.
  for (const json& bad : {json{{"faults", {{{"action", "erase"}, {"status", 500}}}}},
                          json{{"faults", {{{"action", "save"}, {"status", 99}}}}}, json{{"hold", {{"editor", "bob"}}}},
                          json{{"team", "core"}, {"hold", {{"editor", "bob"}, {"source", "robot"}}}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(refusedControl("brief", bad), 400);
  }
}

TEST_F(PanesTest, TheHoldsSourceAndLengthAreSetAndKept) {
  // The clock moves from now to now + 30 and then to now + 35, and the expected ends are counted
  // from those moments.
  buildWorld();
  const double now = 1'800'000'000;
  control("POST", "clock", {{"now", now}});
  std::string ann = tokenOf("ann");
  control("POST", "brief", {{"team", "core"}, {"hold", {{"editor", "bob"}, {"source", "agent"}, {"seconds", 30}}}});
  auto place = placeOf(ann, "core");
  ASSERT_TRUE(place && place->brief && place->brief->hold);
  EXPECT_EQ(place->brief->hold->source, QStringLiteral("agent"));
  EXPECT_EQ(place->brief->hold->editor, QStringLiteral("bob"));
  EXPECT_EQ(place->brief->hold->expires, now + 30);
  // The hold has its full 30 seconds left, so a request by somebody else is a conflict.
  EXPECT_EQ(post("/brief", ann, {{"action", "acquire"}, {"team", "core"}}).status, 409) << "bob's AI holds it";

  // The clock now stands exactly at the hold's end, and that is enough for it to have run out.
  control("POST", "clock", {{"advance", 30}});
  control("POST", "brief", {{"team", "core"}, {"hold_seconds", 10}});
  Reply mine = post("/brief", ann, {{"action", "acquire"}, {"team", "core"}});
  ASSERT_EQ(mine.status, 200) << "the AI's hold has run out";
  // The acquisition happens at now + 30 and the length was set to 10, which gives now + 40.
  EXPECT_EQ(mine.body["expires"], now + 40);
  place = placeOf(ann, "core");
  // A hold taken through /brief has the source "person", so nothing of the earlier hold carries
  // over.
  EXPECT_EQ(place->brief->hold->source, QStringLiteral("person"));
  control("POST", "clock", {{"advance", 5}});
  // Renewing counts from the current time: at now + 35 the new end is now + 45, not ten seconds on
  // top of the old end at now + 40. The hold still has 5 seconds left when it is renewed.
  EXPECT_EQ(post("/brief", ann, {{"action", "renew"}, {"team", "core"}, {"hold", mine.body["hold"]}}).body["expires"],
            now + 45);
  // Null takes the hold away although it has not run out.
  control("POST", "brief", {{"team", "core"}, {"hold", nullptr}});
  EXPECT_FALSE(placeOf(ann, "core")->brief->hold);
}

// --- Levels -----------------------------------------------------------------------

// The level rules, written out as the app states them, independently of the
// server's code.
const std::vector<std::string> kLevels = {"lead", "admin", "member", "guest"};
// Pairs of the acting level and the target's level. Equal levels are missing on purpose for the
// check: an admin may not act on another admin, and members and guests act on nobody.
const std::set<std::pair<std::string, std::string>> kOutranks = {
    {"lead", "admin"}, {"lead", "member"}, {"lead", "guest"}, {"admin", "member"}, {"admin", "guest"}};
// Pairs of the acting level and the level to be given. The pairs are the same as above, but the
// question is another one, so the two stay apart: a level change has to pass both, a removal the
// first and an invitation the second.
const std::set<std::pair<std::string, std::string>> kGives = {
    {"lead", "admin"}, {"lead", "member"}, {"lead", "guest"}, {"admin", "member"}, {"admin", "guest"}};

// Four levels for the actor, the target and the wish make 64 rounds. The lead may do 3 × 3 of them
// and an admin 2 × 2, so 13 are allowed and 51 refused.
TEST_F(PanesTest, LevelChangesFollowTheRulesForEveryActorTargetAndLevel) {
  buildWorld();
  std::string actor = tokenOf("ann");
  for (const auto& mine : kLevels) {
    for (const auto& theirs : kLevels) {
      for (const auto& wanted : kLevels) {
        SCOPED_TRACE(mine + " sets a " + theirs + " to " + wanted);
        // Setting the member list anew in each round undoes the change of the last one. Bob is
        // second in it, which is why his level is read at index 1 below.
        control("POST", "teams",
                {{"id", "core"},
                 {"members", {{{"username", "ann"}, {"level", mine}}, {{"username", "bob"}, {"level", theirs}}}}});
        Reply r = post("/manage", actor, {{"action", "level"}, {"team", "core"}, {"member", "bob"}, {"level", wanted}});
        // An admin may turn a guest into a member. The same admin may not make a member an admin:
        // the target is outranked, but the level is not the admin's to give.
        bool allowed = kOutranks.contains({mine, theirs}) && kGives.contains({mine, wanted});
        EXPECT_EQ(r.status, allowed ? 200 : 403) << r.text;
        // Read from the model and not from the reply, so a refusal that changed the level all the
        // same would be caught.
        EXPECT_EQ(teamView("core")["members"][1]["level"], allowed ? wanted : theirs);
        if (!allowed) {
          ASSERT_TRUE(r.body["detail"].is_string());
          // A bare "Forbidden" would tell the app's user nothing, so it is ruled out for each
          // refused combination.
          EXPECT_NE(r.body["detail"], "Forbidden") << "the refusal names the rule";
        }
      }
    }
  }
}

TEST_F(PanesTest, RemovalsAndInvitationsFollowTheRules) {
  buildWorld();
  std::string actor = tokenOf("ann");
  for (const auto& mine : kLevels) {
    for (const auto& theirs : kLevels) {
      SCOPED_TRACE(mine + " removes a " + theirs);
      // Bob and the invitation get the same level, so one expected answer serves both removals.
      control("POST", "teams",
              {{"id", "core"},
               {"members", {{{"username", "ann"}, {"level", mine}}, {{"username", "bob"}, {"level", theirs}}}},
               {"invites", {{{"email", "x@example.com"}, {"level", theirs}}}}});
      bool allowed = kOutranks.contains({mine, theirs});
      Reply r = post("/manage", actor, {{"action", "remove"}, {"team", "core"}, {"member", "bob"}});
      EXPECT_EQ(r.status, allowed ? 200 : 403) << r.text;
      // Ann alone remains after a removal; both are there after a refusal.
      EXPECT_EQ(teamView("core")["members"].size(), allowed ? 1u : 2u);
      // Cancelling an invitation is removing it: the same rule.
      r = post("/manage", actor, {{"action", "remove"}, {"team", "core"}, {"member", "X@example.com"}});
      EXPECT_EQ(r.status, allowed ? 200 : 403) << r.text;
      EXPECT_EQ(teamView("core")["invites"].size(), allowed ? 0u : 1u);
    }
    for (const auto& wanted : kLevels) {
      SCOPED_TRACE(mine + " invites as " + wanted);
      // Emptying the invitations first makes the count below exact: one if this invitation was
      // accepted, none if it was refused.
      control("POST", "teams",
              {{"id", "core"}, {"members", {{{"username", "ann"}, {"level", mine}}}}, {"invites", json::array()}});
      Reply r = post(
          "/manage", actor,
          {{"action", "invite"}, {"team", "core"}, {"invites", {{{"email", "new@example.com"}, {"level", wanted}}}}});
      bool allowed = kGives.contains({mine, wanted});
      EXPECT_EQ(r.status, allowed ? 200 : 403) << r.text;
      EXPECT_EQ(teamView("core")["invites"].size(), allowed ? 1u : 0u);
    }
  }
}

TEST_F(PanesTest, LevelRefusalsSayWhichRuleRefused) {
  buildWorld();
  // The control API stores even "captain", which is no known level. This is how the test gets a
  // member whose level the rules do not cover.
  control("POST", "teams",
          {{"id", "core"},
           {"members",
            {{{"username", "ann"}, {"level", "lead"}},
             {{"username", "bob"}, {"level", "member"}},
             {{"username", "dee"}, {"level", "admin"}},
             {{"username", "eve"}, {"level", "guest"}},
             {{"username", "fay"}, {"level", "captain"}}}},
           {"invites", {{{"email", "lead@example.com"}, {"level", "admin"}}}}});
  std::string ann = tokenOf("ann"), bob = tokenOf("bob"), dee = tokenOf("dee");
  // A null detail marks a case that is expected to succeed, and then no text is compared.
  struct Case {
    const char* name;
    std::string token;
    json body;
    int status;
    const char* detail;
  };
  // The target can be a username or the address of an invitation, since the same action changes
  // both.
  auto level = [](const char* who, const char* to) {
    return json{{"action", "level"}, {"team", "core"}, {"member", who}, {"level", to}};
  };
  auto remove = [](const char* who) { return json{{"action", "remove"}, {"team", "core"}, {"member", who}}; };
  // In the cases where an admin is refused, the rest of the request is permitted, so the text can
  // only come from the rule named. Making bob an admin fails on the level given, as a member is
  // within an admin's reach; making the lead a member fails on the target, as that level is one an
  // admin may give.
  const Case cases[] = {
      {"a member changes the lead", bob, level("ann", "guest"), 403, "Only the lead and admins can change levels."},
      {"a member removes a guest", bob, remove("eve"), 403, "Only the lead and admins can remove people."},
      {"a member invites",
       bob,
       {{"action", "invite"}, {"team", "core"}, {"emails", {"a@example.com"}}},
       403,
       "Only the lead and admins can invite people."},
      {"the lead's own level", ann, level("ann", "admin"), 403, "You cannot change your own level."},
      {"an admin's own level", dee, level("dee", "member"), 403, "You cannot change your own level."},
      {"the lead removes herself", ann, remove("ann"), 403, "You cannot remove yourself; leave the team instead."},
      {"an admin changes the lead", dee, level("ann", "member"), 403, "An admin cannot change the level of the lead."},
      {"an admin removes the lead", dee, remove("ann"), 403, "An admin cannot remove the lead."},
      {"an admin makes an admin", dee, level("bob", "admin"), 403, "An admin cannot make admins."},
      {"an admin's invitation", dee, level("lead@example.com", "guest"), 403,
       "An admin cannot change the level of an invitation as admin."},
      {"the lead makes a lead", ann, level("bob", "lead"), 403, "Nobody can be made lead."},
      {"the lead invites a lead",
       ann,
       {{"action", "invite"}, {"team", "core"}, {"invites", {{{"email", "b@example.com"}, {"level", "lead"}}}}},
       403,
       "Nobody can be invited as lead."},
      {"an admin invites an admin",
       dee,
       {{"action", "invite"}, {"team", "core"}, {"invites", {{{"email", "b@example.com"}, {"level", "admin"}}}}},
       403,
       "An admin cannot invite people as admins."},
      {"no such level", ann, level("bob", "captain"), 422, "level must be lead, admin, member or guest"},
      {"no such member", ann, level("zed", "guest"), 404, "Not Found"},
      // A level the rules do not know counts as member.
      {"an admin changes an unknown level", dee, level("fay", "guest"), 200, nullptr},
      {"an admin invites members",
       dee,
       {{"action", "invite"}, {"team", "core"}, {"emails", {"c@example.com"}}},
       200,
       nullptr},
  };
  // The cases share one team and are not set up again in between. That works because a refusal
  // changes nothing and the two that succeed stand last, where no other case depends on fay's
  // level or the invitations.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post("/manage", c.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.text;
    if (c.detail) {
      EXPECT_EQ(r.body["detail"], c.detail);
    }
  }
}

}  // namespace
}  // namespace teamserver::test
