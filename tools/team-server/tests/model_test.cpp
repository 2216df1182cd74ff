// The team data behind the REST prefix: every body decodes with the desktop
// app's strict records (their one real consumer), each person sees their own
// teams and threads, writes change what later reads show, bad bodies and
// foreign data are refused without a change, scripted replies still win, and
// the control API builds worlds and queues their stream events.
#include "model_support.h"

namespace teamserver::test {
namespace {

// No world is built here, so these reads show what a server holds before any control call: one
// person, "local", alone in "team-local", with no threads. Tests that use a bare token rely on
// exactly this.
TEST_F(ModelTest, StartStateKeepsTheLocalPerson) {
  std::string token = mintToken();
  // Compares the raw text, not parsed JSON, so the key order and the absence of spaces are pinned
  // too.
  EXPECT_EQ(call("GET", "/whoami", token).text, R"({"team_ids":["team-local"],"user":"local"})");
  auto threads = decoded<ombrel::Threads>(call("GET", "/threads", token));
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->me, QStringLiteral("local"));
  // ASSERT, because the lines below index david[0]; an EXPECT would carry on and read past the end
  // of an empty list.
  ASSERT_EQ(threads->david.size(), 1);
  EXPECT_EQ(threads->david[0].id, QStringLiteral("team-local"));
  EXPECT_EQ(threads->david[0].members.size(), 1);
  EXPECT_TRUE(threads->david[0].threads.isEmpty());
  // Only the decoding is checked for these two: an optional with a value means the strict record
  // accepted the whole body.
  EXPECT_TRUE(decoded<ombrel::EnvironmentReply>(call("GET", "/environment", token)));
  EXPECT_TRUE(decoded<ombrel::PartsReply>(call("GET", "/parts", token)));
  // A team that never had a brief: revision 0 and nothing to say.
  EXPECT_EQ(call("GET", "/brief?team=team-local", token).body["brief"],
            json({{"team", "team-local"}, {"label", "Local team"}, {"revision", 0}, {"fields", json::object()},
                  {"acceptance_completed", false}}));
}

// Reads each kind of body once, as ann, and decodes it. The two writes come first so that the
// environment also has a note and a brief hold to decode, which buildWorld does not provide.
TEST_F(ModelTest, EveryBodyDecodesWithTheAppRecords) {
  buildWorld();
  std::string ann = tokenOf("ann");
  // Makes ann the holder of core's brief, which the environment check below reads back as
  // hold->editor. Taking the hold leaves the revision alone: details still says 1.
  ASSERT_EQ(post("/brief", ann, {{"action", "acquire"}, {"team", "core"}}).status, 200);
  ASSERT_EQ(post("/notes", ann, {{"team", "core"}, {"kind", "decision"}, {"text", "Use SQLite"}}).status, 200);

  auto threads = decoded<ombrel::Threads>(call("GET", "/threads", ann));
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->me, QStringLiteral("ann"));
  // Both messages of t-1 are from bob and ann has marked nothing seen, so the total equals the
  // thread's own count: 2.
  EXPECT_EQ(threads->unseen, 2);
  ASSERT_EQ(threads->david.size(), 1);
  const auto& core = threads->david[0];
  EXPECT_EQ(core.label, QStringLiteral("Core"));
  ASSERT_EQ(core.members.size(), 2);
  EXPECT_EQ(core.members[0],
            (ombrel::Member{"ann", QStringLiteral("busy"), QStringLiteral("the cache"), QStringList{"storage"}}));
  EXPECT_EQ(core.members[1].areas, (QStringList{"api", "docs"}));
  ASSERT_EQ(core.threads.size(), 1);
  const auto& item = core.threads[0];
  EXPECT_EQ(item.id, QStringLiteral("t-1"));
  EXPECT_EQ(item.unseen, 2);
  // The time of the newest message, 1002, not the 1000 the thread itself was given.
  EXPECT_EQ(item.updated, 1002);
  EXPECT_TRUE(item.aiUnread);
  EXPECT_FALSE(item.asksYou);  // the newest message asks no one
  ASSERT_TRUE(item.latest);
  EXPECT_EQ(item.latest->seq, 2);
  EXPECT_EQ(item.latest->summary, QStringLiteral("Decide today"));
  // The reply may leave invitations out altogether; value_or lets a missing list and an empty one
  // both count as none.
  EXPECT_EQ(threads->invitations.value_or(QList<ombrel::Invitation>{}).size(), 0);

  auto view = decoded<ombrel::ThreadView>(call("GET", "/thread/t-1", ann));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->thread.team, QStringLiteral("core"));
  // buildWorld names no participants for t-1, so the members of core take part, including ann, who
  // has written nothing.
  EXPECT_EQ(view->thread.participants, (QStringList{"ann", "bob"}));
  ASSERT_EQ(view->messages.size(), 2);
  EXPECT_EQ(view->messages[0].seq, 1);
  EXPECT_EQ(view->messages[1].needsDecision, true);
  EXPECT_EQ(view->messages[1].links->at(0).title, QStringLiteral("X"));
  EXPECT_EQ(view->seenSeq, 0);
  ASSERT_EQ(view->receipts.size(), 2);
  // bob wrote both messages, so all of his numbers stand at 2, the last seq in the thread.
  EXPECT_EQ(view->receipts[1], (ombrel::Receipt{"bob", 2, 2, 2}));

  auto parts = decoded<ombrel::PartsReply>(call("GET", "/parts", ann));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->david[0].parts.size(), 2);
  // This flag depends on who asks: p1 names ann as its person, while p2 names no one and so is not
  // hers.
  EXPECT_EQ(parts->david[0].parts[0].yours, true);
  EXPECT_FALSE(parts->david[0].parts[1].yours);

  auto env = decoded<ombrel::EnvironmentReply>(call("GET", "/environment", ann));
  ASSERT_TRUE(env);
  const auto& team = env->david.at(0);
  // ann is listed first in core without a level of her own, and still has to read as a lead.
  EXPECT_TRUE(team.lead);
  EXPECT_EQ(team.notes.at(0).text, QStringLiteral("Use SQLite"));
  EXPECT_EQ(team.invited->at(0).email, QStringLiteral("cy@example.com"));
  EXPECT_EQ(team.brief->document, QStringLiteral("Ship the cache."));
  EXPECT_EQ(team.brief->hold->editor, QStringLiteral("ann"));

  auto details = decoded<ombrel::BriefDetails>(post("/brief", ann, {{"action", "details"}, {"team", "core"}}));
  ASSERT_TRUE(details);
  // A brief given when the team is built starts at revision 1; revision 0 is kept for a team that
  // never had one.
  EXPECT_EQ(details->brief.revision, 1);
  EXPECT_EQ(details->proposals.at(0).proposedDocument, QStringLiteral("Ship it all."));

  // cy sees only "side", and the invitation to "core".
  auto cys = decoded<ombrel::Threads>(call("GET", "/threads", tokenOf("cy")));
  ASSERT_TRUE(cys);
  ASSERT_EQ(cys->david.size(), 1);
  EXPECT_EQ(cys->david[0].id, QStringLiteral("side"));
  ASSERT_EQ(cys->invitations->size(), 1);
  // The invitation carries the team's label, "Core", and not its id, "core", so that it can be
  // shown to someone outside the team. The sender is a name with "@" in front.
  EXPECT_EQ(cys->invitations->at(0).team, QStringLiteral("Core"));
  EXPECT_EQ(cys->invitations->at(0).from, QStringLiteral("@ann"));
}

// Whole whoami bodies are compared, so an extra team in either list fails the test just as a
// missing one does.
TEST_F(ModelTest, TokensOfTwoPeopleSeeTheirOwnTeams) {
  buildWorld();
  std::string ann = tokenOf("ann");
  std::string cy = tokenOf("cy");
  EXPECT_EQ(call("GET", "/whoami", ann).body, json({{"user", "ann"}, {"team_ids", {"core"}}}));
  EXPECT_EQ(call("GET", "/whoami", cy).body, json({{"user", "cy"}, {"team_ids", {"side"}}}));
  EXPECT_EQ(call("GET", "/threads", cy).body["me"], "cy");
  EXPECT_EQ(call("GET", "/environment", cy).body["david"][0]["id"], "side");

  // Posted with the plain client because the status of a refusal is what counts here. A token can
  // only be made for a person the model knows.
  auto refused = client().Post("/_control/tokens", R"({"user":"nobody"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
}

// A file arrives in two steps: POST /files announces its name and size and answers an upload_url,
// then a PUT to that URL brings the bytes. The environment lists a file only after the second
// step, and only to members of its team.
TEST_F(ModelTest, StoredFilesShowInTheirTeamsEnvironment) {
  buildWorld();
  std::string ann = tokenOf("ann");
  std::string bob = tokenOf("bob");
  // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda has to return the
  // reply's body.
  auto uploaded = [&](const std::string& token, const json& body) {
    Reply r = post("/files", token, body);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  };
  // An ASSERT in here leaves only the lambda; the test itself goes on, and a file that was not
  // stored then shows up as a wrong list below.
  auto store = [&](const json& up, const std::string& bytes) {
    std::string url = up["upload_url"];
    httplib::Client c(server_->storageBase());
    // The upload URL is absolute and starts with the storage base. Cutting off as many characters
    // as the base has leaves the path and query, which is what Put takes.
    auto r = c.Put(url.substr(server_->storageBase().size()), bytes, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  };
  json plan = uploaded(ann, {{"action", "upload"}, {"team", "core"}, {"name", "plan.txt"}, {"size", 4},
                             {"note", "read first"}});
  // The bytes match the announced size: "plan" is 4 long, as "png" is 3 and "cy" is 2 further
  // down.
  store(plan, "plan");
  // Announced but never stored. It sits between plan.txt and logo.png, so if unfinished files were
  // listed it would turn up as listed[1].
  json half = uploaded(bob, {{"action", "upload"}, {"team", "core"}, {"name", "half.bin"}, {"size", 10}});
  store(uploaded(bob, {{"action", "upload"}, {"team", "core"}, {"name", "logo.png"}, {"size", 3}}), "png");
  store(uploaded(tokenOf("cy"), {{"action", "upload"}, {"team", "side"}, {"name", "cy.txt"}, {"size", 2}}), "cy");

  auto env = decoded<ombrel::EnvironmentReply>(call("GET", "/environment", ann));
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->filesOn);
  // 5 * 1024 * 1024 * 1024 bytes, too large for 32 bits, hence the LL.
  EXPECT_EQ(env->fileLimit, 5368709120LL);
  ASSERT_EQ(env->david.size(), 1);
  // Only complete files, in the order they were announced.
  const auto& listed = env->david[0].files;
  // Four files were announced. half.bin has no bytes and cy.txt belongs to "side", which leaves
  // plan.txt and logo.png for ann.
  ASSERT_EQ(listed.size(), 2);
  const ombrel::TeamFile& first = listed[0];
  EXPECT_EQ(first.id, QString::fromStdString(plan["file"]["id"]));
  EXPECT_EQ(first.name, QStringLiteral("plan.txt"));
  EXPECT_EQ(first.bytes, 4);
  EXPECT_EQ(first.by, QStringLiteral("ann"));
  EXPECT_EQ(first.note, QStringLiteral("read first"));
  EXPECT_EQ(first.yours, true);
  // A double that has been through JSON text, so it is compared with a small margin and not for
  // equality.
  EXPECT_NEAR(first.created, plan["file"]["created"].get<double>(), 0.001);
  EXPECT_EQ(listed[1].name, QStringLiteral("logo.png"));
  EXPECT_FALSE(listed[1].yours);
  // bob announced logo.png without a note, and it has to decode as no note at all.
  EXPECT_FALSE(listed[1].note);
  // Shows that half.bin really was announced and got an id, so its absence from the list comes
  // from the missing bytes.
  EXPECT_NE(half["file"]["id"], nullptr);

  // What the file calls answer is the same record.
  auto down = post("/files", bob, {{"action", "download"}, {"file", plan["file"]["id"]}});
  ASSERT_EQ(down.status, 200) << down.text;
  // The decoder takes bytes, so the "file" part of the reply is turned back into text to be read
  // as a record of its own.
  auto fromCall = ombrel::decode<ombrel::TeamFile>(QByteArray::fromStdString(down.body["file"].dump()));
  ASSERT_TRUE(fromCall) << fromCall.error().message().toStdString();
  EXPECT_EQ(fromCall.value().name, first.name);
  // The same file was "yours" when ann asked; for bob it is not, so the flag is worked out per
  // caller and not stored with the file.
  EXPECT_FALSE(fromCall.value().yours);

  auto cys = decoded<ombrel::EnvironmentReply>(call("GET", "/environment", tokenOf("cy")));
  ASSERT_TRUE(cys);
  ASSERT_EQ(cys->david[0].files.size(), 1);
  EXPECT_EQ(cys->david[0].files[0].name, QStringLiteral("cy.txt"));
}

// The path is split before it is decoded. "a%2Fb" is therefore one segment that names the thread
// "a/b", while a plain "a/b" is two segments and matches nothing.
TEST_F(ModelTest, ThreadIdsAreOneDecodedSegmentAndForeignThreadsAreHidden) {
  buildWorld();
  control("POST", "threads", json::array({{{"id", "a/b"}, {"team", "core"}}, {{"id", "x y"}, {"team", "core"}},
                                          {{"id", "s-1"}, {"team", "side"}}}));
  std::string ann = tokenOf("ann");
  struct Case {
    const char* path;
    int status;
    const char* id;  // the thread answered
  };
  // Both spellings of the escape, %2F and %2f, must reach the same thread. The 404 rows cover an
  // extra segment, an unknown id, a thread of another team and an empty id.
  const Case cases[] = {
      {"/thread/t-1", 200, "t-1"},
      {"/thread/a%2Fb", 200, "a/b"},
      {"/thread/a%2fb", 200, "a/b"},
      {"/thread/x%20y", 200, "x y"},
      {"/thread/a/b", 404, nullptr},
      {"/thread/nope", 404, nullptr},
      {"/thread/s-1", 404, nullptr},  // cy's team
      {"/thread/", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = call("GET", c.path, ann);
    EXPECT_EQ(r.status, c.status) << r.text;
    if (c.id) {
      EXPECT_EQ(r.body["thread"]["id"], c.id);
    } else {
      // A thread that exists in another team gets word for word the same answer as one that does
      // not exist, so the reply does not tell ann that s-1 is there.
      EXPECT_EQ(r.body, json({{"detail", "Not Found"}}));
    }
  }
  // Writes to a foreign thread are refused the same way.
  EXPECT_EQ(post("/reply", ann, {{"thread", "s-1"}, {"text", "hi"}}).body, json({{"detail", "Not Found"}}));
  EXPECT_EQ(post("/seen", ann, {{"thread", "s-1"}, {"seq", 1}}).status, 404);
  // cy can read s-1, which shows that the refusals above depend on who asks and not on a missing
  // thread.
  EXPECT_EQ(call("GET", "/thread/s-1", tokenOf("cy")).status, 200);
}

// Follows one thread from both ends: ann sends, bob lists and replies, ann marks it seen, and a
// third person is added. After each write the other side's view or the counts are read again.
TEST_F(ModelTest, SendReplyAndSeenChangeWhatBothSidesRead) {
  buildWorld();
  std::string ann = tokenOf("ann");
  std::string bob = tokenOf("bob");
  Reply sent = post("/send", ann, {{"team", "core"}, {"to", {"bob"}}, {"text", "Cache plan\nsecond line"},
                                   {"ask", {"bob"}}, {"linked_from", "t-1"}});
  ASSERT_EQ(sent.status, 200) << sent.text;
  std::string id = sent.body["thread"];
  EXPECT_EQ(sent.body["seq"], 1);

  auto list = decoded<ombrel::Threads>(call("GET", "/threads", bob));
  ASSERT_TRUE(list);
  const auto& first = list->david[0].threads[0];  // newest first
  EXPECT_EQ(first.id, QString::fromStdString(id));
  // No subject was sent, so it is taken from the first line of the text: "Cache plan\nsecond line"
  // gives "Cache plan".
  EXPECT_EQ(first.subject, QStringLiteral("Cache plan"));
  EXPECT_EQ(first.unseen, 1);
  EXPECT_TRUE(first.asksYou);
  EXPECT_EQ(list->unseen, 1);  // bob wrote t-1's messages himself

  Reply replied = post("/reply", bob, {{"thread", id}, {"text", "On it"}});
  ASSERT_EQ(replied.status, 200) << replied.text;
  EXPECT_EQ(replied.body, json({{"thread", id}, {"seq", 2}}));
  // A seq past the end is cut to the last message: 99 becomes 2, since the thread holds only ann's
  // message and bob's reply.
  EXPECT_EQ(post("/seen", ann, {{"thread", id}, {"seq", 99}}).body, json({{"thread", id}, {"seen_seq", 2}}));
  // Seen never goes back.
  EXPECT_EQ(post("/seen", ann, {{"thread", id}, {"seq", 1}}).body["seen_seq"], 2);

  auto view = decoded<ombrel::ThreadView>(call("GET", "/thread/" + id, ann));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->thread.linkedFrom, QStringLiteral("t-1"));
  EXPECT_EQ(view->seenSeq, 2);
  ASSERT_EQ(view->messages.size(), 2);
  EXPECT_EQ(view->messages[1].from, QStringLiteral("bob"));
  // bob's reply came through the REST call with his own token, and such a message reads as written
  // in person.
  EXPECT_EQ(view->messages[1].inPerson, true);
  // The two receipts differ in their second number: it is 1 for ann, whose only message is seq 1,
  // and 2 for bob, whose reply is seq 2.
  EXPECT_EQ(view->receipts[0], (ombrel::Receipt{"ann", 2, 1, 2}));
  EXPECT_EQ(view->receipts[1], (ombrel::Receipt{"bob", 2, 2, 2}));
  EXPECT_EQ(call("GET", "/threads", ann).body["unseen"], 2);  // t-1's two messages

  // A teammate added by a reply takes part from then on.
  control("POST", "teams", {{"id", "core"}, {"members", {"ann", "bob", "dee"}}});
  // Being in core does not put dee in this older thread; "add" does. The empty ask is spelled
  // json::array() because bare braces would make a null and not an empty list.
  ASSERT_EQ(post("/reply", ann, {{"thread", id}, {"text", "Dee?"}, {"ask", json::array()}, {"add", {"dee"}}}).status,
            200);
  EXPECT_EQ(call("GET", "/thread/" + id, ann).body["thread"]["participants"], json({"ann", "bob", "dee"}));
}

// Sends one bad body after another as ann, then compares the whole model with a copy taken before
// the first. The comparison runs once at the end, so when it fails, the case that changed
// something has to be searched for.
TEST_F(ModelTest, BadBodiesAreRefusedAndChangeNothing) {
  buildWorld();
  std::string ann = tokenOf("ann");
  json before = control("GET", "model");
  struct Case {
    const char* path;
    std::string body;
    int status;
  };
  // The statuses follow a pattern. 422 is a body that cannot be read or breaks a rule, such as
  // writing to cy, who is not in core. 404 is something unknown or not ann's. 409 is a clash with
  // the current state: a save based on revision 0 when the brief is at 1. 403 is the brief of a
  // team she is not in.
  const Case cases[] = {
      {"/send", "", 422},
      {"/send", "not json", 422},
      {"/seen", "null", 422},
      {"/seen", "[]", 422},
      {"/send", R"({"to":["bob"],"text":"x"})", 422},
      {"/send", R"({"team":"side","to":["cy"],"text":"x"})", 404},
      {"/send", R"({"team":"core","to":["cy"],"text":"x"})", 422},
      {"/send", R"({"team":"core","to":[],"text":"x"})", 422},
      {"/send", R"({"team":"core","to":["bob"],"text":"  "})", 422},
      {"/send", R"({"team":"core","to":["bob"],"text":"x","subject":5})", 422},
      {"/reply", R"({"thread":"t-1"})", 422},
      {"/reply", R"({"thread":"t-1","text":"x","add":["cy"]})", 422},
      {"/reply", R"({"thread":"t-1","text":"x","replace_linked_answer":7})", 404},
      {"/seen", R"({"thread":"t-1","seq":"2"})", 422},
      {"/manage", R"({"action":"fly","team":"core"})", 422},
      {"/manage", R"({"team":"core"})", 422},
      {"/manage", R"({"action":"leave","team":"side"})", 404},
      {"/manage", R"({"action":"create"})", 422},
      {"/manage", R"({"action":"join","invitation":"inv-1"})", 404},  // cy's, not ann's
      {"/manage", R"({"action":"remove","team":"core","member":"zed"})", 404},
      {"/david", R"({"name":""})", 422},
      {"/notes", R"({"team":"core","text":"x"})", 422},
      {"/notes", R"({"team":"core","kind":"fact","text":"x","replaces":"note-9"})", 404},
      {"/notes/forget", R"({"note":"note-9"})", 404},
      {"/brief", R"({"team":"core"})", 422},
      {"/brief", R"({"action":"save","team":"core","base_revision":0,"document":"x"})", 409},
      {"/brief", R"({"action":"save","team":"core","fields":{"purpose":1}})", 422},
      {"/brief", R"({"action":"approve","team":"core","proposal":"pr-9"})", 404},
      {"/brief", R"({"action":"details","team":"side"})", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    Reply r = call("POST", c.path, ann, c.body);
    EXPECT_EQ(r.status, c.status) << r.text;
    // is_object comes first because indexing by key throws on an array or on text that did not
    // parse; the && stops before that.
    EXPECT_TRUE(r.body.is_object() && r.body["detail"].is_string()) << r.text;
  }
  EXPECT_EQ(control("GET", "model"), before);
  // Known paths with another method.
  EXPECT_EQ(call("POST", "/threads", ann, "{}").status, 405);
  EXPECT_EQ(call("GET", "/send", ann).status, 405);
}

// ann makes two teams by two routes, cy answers two invitations in opposite ways, and ann leaves a
// team. The lists both people read afterwards show the effect of each step.
TEST_F(ModelTest, TeamsAreCreatedJoinedAndLeft) {
  buildWorld();
  std::string ann = tokenOf("ann");
  std::string cy = tokenOf("cy");
  // The invitation is addressed by email and reaches cy because buildWorld gave cy that same
  // address.
  Reply made = post("/manage", ann, {{"action", "create"}, {"name", "Ops"}, {"emails", {"cy@example.com"}},
                                     {"areas", {"infra"}}});
  ASSERT_EQ(made.status, 200) << made.text;
  std::string ops = made.body["team"]["id"];
  EXPECT_EQ(made.body["team"]["label"], "Ops");
  Reply older = post("/david", ann, {{"name", "Lab"}});
  ASSERT_EQ(older.status, 200) << older.text;
  // Teams are listed in the order ann came to them: core from the start, then Ops, then Lab. The
  // index 1 used below for Ops rests on this order.
  EXPECT_EQ(call("GET", "/whoami", ann).body["team_ids"], json({"core", ops, older.body["team"]["id"]}));
  EXPECT_EQ(call("GET", "/threads", ann).body["david"][1]["members"][0]["areas"], json({"infra"}));

  // cy answers the two invitations: joins Ops, declines Core.
  auto invitations = decoded<ombrel::Threads>(call("GET", "/threads", cy))->invitations.value();
  // One invitation to Core from buildWorld and one to Ops from the create call above.
  ASSERT_EQ(invitations.size(), 2);
  for (const auto& inv : invitations) {
    // The server makes the invitation ids, so the two are told apart by the team's label.
    bool join = inv.team == QStringLiteral("Ops");
    Reply answer = post("/manage", cy, {{"action", join ? "join" : "decline"}, {"invitation", inv.id.toStdString()}});
    ASSERT_EQ(answer.status, 200) << answer.text;
    if (join) {
      EXPECT_EQ(answer.body["team"]["id"], ops);
    }
  }
  EXPECT_EQ(call("GET", "/whoami", cy).body["team_ids"], json({"side", ops}));
  // Joining and declining both use an invitation up, so neither is left.
  EXPECT_EQ(call("GET", "/threads", cy).body["invitations"], json::array());
  // The whole object is compared: cy joins as a plain member, and neither the email nor any unset
  // field such as areas appears.
  EXPECT_EQ(call("GET", "/environment", ann).body["david"][1]["members"][1],
            json({{"username", "cy"}, {"level", "member"}}));

  Reply left = post("/manage", ann, {{"action", "leave"}, {"team", "core"}});
  EXPECT_EQ(left.status, 200);
  EXPECT_EQ(left.text, R"({"left":"core"})");
  // Leaving the team also closes its threads to ann, even t-1, in which she took part.
  EXPECT_EQ(call("GET", "/thread/t-1", ann).status, 404);
  // Once she is out, core is a foreign team to her, so a second leave is answered like any team
  // that is not hers.
  EXPECT_EQ(post("/manage", ann, {{"action", "leave"}, {"team", "core"}}).status, 404);
}

// Two parts that share one world: notes are replaced and forgotten, then the brief goes from
// revision 1 to 2 by a save, to 3 by an approval, and finally back to its first text. The later
// checks count on these numbers, so the order of the calls matters.
TEST_F(ModelTest, NotesAndTheBriefFollowTheirRules) {
  buildWorld();
  std::string ann = tokenOf("ann");
  std::string bob = tokenOf("bob");
  std::string first = post("/notes", ann, {{"team", "core"}, {"kind", "fact"}, {"text", "A"}}).body["note"]["id"];
  std::string second =
      post("/notes", bob, {{"team", "core"}, {"kind", "goal"}, {"text", "B"}, {"replaces", first}}).body["note"]["id"];
  json notes = call("GET", "/environment", ann).body["david"][0]["notes"];
  // bob's note takes the place of ann's, though its author and kind differ; the old one does not
  // stay beside it.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["id"], second);
  EXPECT_EQ(notes[0]["author"], "bob");
  // ann can forget a note that bob wrote: membership of the team is enough.
  EXPECT_EQ(post("/notes/forget", ann, {{"note", second}}).body, json({{"forgot", second}}));
  EXPECT_TRUE(call("GET", "/environment", ann).body["david"][0]["notes"].empty());

  // The hold: one editor at a time; a save ends it and makes a revision.
  std::string hold = post("/brief", ann, {{"action", "acquire"}, {"team", "core"}, {"base_revision", 1}}).body["hold"];
  // While ann holds the brief, bob can neither take the hold nor save without one.
  EXPECT_EQ(post("/brief", bob, {{"action", "acquire"}, {"team", "core"}}).status, 409);
  EXPECT_EQ(post("/brief", bob, {{"action", "save"}, {"team", "core"}, {"document", "x"}}).status, 409);
  // Renewing needs the value that acquire gave out, which shows that the caller is the holder.
  EXPECT_EQ(post("/brief", ann, {{"action", "renew"}, {"team", "core"}, {"hold", hold}}).status, 200);
  Reply saved = post("/brief", ann, {{"action", "save"}, {"team", "core"}, {"hold", hold}, {"base_revision", 1},
                                     {"document", "Ship the cache by Friday."}, {"reason", "Edited in Ombrel"}});
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body["brief"]["revision"], 2);
  // The save has ended ann's hold, so this 409 has another cause than the one above: bob starts
  // from revision 1 while the brief is at 2.
  EXPECT_EQ(post("/brief", bob, {{"action", "acquire"}, {"team", "core"}, {"base_revision", 1}}).status, 409);
  // Approving needs no hold, only the current base revision. It puts the proposed text in place as
  // revision 3.
  EXPECT_EQ(post("/brief", bob, {{"action", "approve"}, {"team", "core"}, {"proposal", "pr-1"}, {"base_revision", 2}})
                .status,
            200);

  // What the hub reads of GET /brief?team=, and who may read it.
  json brief = call("GET", "/brief?team=core&known_revision=1", bob).body["brief"];
  EXPECT_EQ(brief["team"], "core");
  EXPECT_EQ(brief["label"], "Core");
  // The caller says it knows revision 1, which is behind 3, so the full document comes along.
  EXPECT_EQ(brief["revision"], 3);
  EXPECT_EQ(brief["document"], "Ship it all.");
  EXPECT_EQ(brief["editor"], "bob");
  EXPECT_EQ(brief["acceptance_completed"], false);
  EXPECT_EQ(call("GET", "/brief", ann).body["brief"]["team"], "core");  // the person's first team
  // Unlike threads, briefs tell the two cases apart: a team that exists but is not ann's is 403,
  // an unknown one is 404.
  EXPECT_EQ(call("GET", "/brief?team=side", ann).status, 403);
  EXPECT_EQ(call("GET", "/brief?team=none", ann).status, 404);
  control("POST", "people", {{"username", "dee"}});
  EXPECT_EQ(call("GET", "/brief", tokenOf("dee")).status, 404);  // in no team

  auto details = decoded<ombrel::BriefDetails>(post("/brief", ann, {{"action", "details"}, {"team", "core"}}));
  ASSERT_TRUE(details);
  EXPECT_EQ(details->brief.revision, 3);
  // History holds the earlier revisions, 2 and 1; the current one, 3, is not repeated in it.
  ASSERT_EQ(details->history.size(), 2);
  EXPECT_EQ(details->history[0].revision, 2);  // newest first
  EXPECT_EQ(details->history[0].reason, QStringLiteral("Edited in Ombrel"));
  // pr-1 was the only proposal, and approving it took it off the list.
  EXPECT_TRUE(details->proposals.isEmpty());
  // Restoring is a save that names an old revision in place of a text. Nobody holds the brief at
  // this point, so it goes through without a hold.
  Reply restored = post("/brief", ann, {{"action", "save"}, {"team", "core"}, {"restore_revision", 1}});
  EXPECT_EQ(restored.body["brief"]["document"], "Ship the cache.");
}

// A scripted reply is matched by method and path, stands in for the real handler, and is used up
// after "times" answers. From then on the model answers again, which each pair of calls below
// shows.
TEST_F(ModelTest, ScriptedRepliesStillWin) {
  buildWorld();
  std::string ann = tokenOf("ann");
  control("POST", "replies",
          json::array({
              {{"method", "POST"}, {"path", "/api/david/v1/manage"}, {"status", 404},
               {"body", {{"detail", "Not Found"}}}, {"times", 1}},
              {{"method", "GET"}, {"path", "/api/david/v1/threads"}, {"status", 401},
               {"body", {{"detail", "Not authenticated"}}}, {"times", 2}},
              {{"method", "GET"}, {"path", "/api/david/v1/thread/t-1"}, {"status", 403},
               {"body", {{"detail", "Forbidden"}}}, {"times", 1}},
              {{"method", "GET"}, {"path", "/api/david/v1/parts"}, {"body", {{"david", json::array()}}},
               {"delay_ms", 200}, {"times", 1}},
          }));
  Reply create = post("/manage", ann, {{"action", "create"}, {"name", "Ops"}});
  EXPECT_EQ(create.status, 404);
  EXPECT_EQ(create.body, json({{"detail", "Not Found"}}));
  // The scripted 404 was sent in place of the handler's answer, so no team "Ops" came into being.
  EXPECT_EQ(call("GET", "/whoami", ann).body["team_ids"], json({"core"}));  // nothing was made
  // This reply has times 2: two calls get the 401 and the third reads the real list.
  EXPECT_EQ(call("GET", "/threads", ann).status, 401);
  EXPECT_EQ(call("GET", "/threads", ann).status, 401);
  EXPECT_EQ(call("GET", "/threads", ann).body["me"], "ann");
  EXPECT_EQ(call("GET", "/thread/t-1", ann).status, 403);
  EXPECT_EQ(call("GET", "/thread/t-1", ann).status, 200);
  // A steady clock, since the wall clock may be set while the test runs. Only the lower bound is
  // checked, so a slow machine cannot fail it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/parts", ann).body, json({{"david", json::array()}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(call("GET", "/parts", ann).body["david"][0]["id"], "core");
  // The same create call as at the top now reaches the handler, because its one scripted reply is
  // spent.
  EXPECT_EQ(post("/manage", ann, {{"action", "create"}, {"name", "Ops"}}).status, 200);
}

// Messages added through the control API can also send an event to an open stream. "event": true
// builds it from the message; an object does the same, then changes single fields. The second half
// checks that a refused request leaves no trace in the model or in the queue.
TEST_F(ModelTest, ControlBuildsWorldsAndQueuesMessageEvents) {
  buildWorld();
  std::string ann = tokenOf("ann");
  StreamReader stream(port(), "/mcp?listen=1", bearer(ann));
  // Waits until the stream has answered, so that it is open before the first event is made.
  ASSERT_EQ(stream.waitStatus(), 200);

  json added = control("POST", "messages",
                       json::array({{{"thread", "t-1"}, {"from", "ann"}, {"text", "Postgres"}, {"event", true}},
                                    {{"thread", "t-1"}, {"from", "bob"}, {"text", "Fine"}, {"at", 2000},
                                     {"by_person", true}, {"event", {{"_id", "e-7"}, {"interrupt", false},
                                                                     {"team", nullptr}}}}}));
  ASSERT_EQ(added["messages"].size(), 2u);
  EXPECT_EQ(added["messages"][0]["seq"], 3);
  EXPECT_EQ(added["messages"][1]["seq"], 4);
  // ev-1 is an id the server made; e-7 was given in "_id".
  EXPECT_EQ(added["events"], json({"ev-1", "e-7"}));
  // e-7 is the later of the two, so both events are looked up only after it has arrived.
  ASSERT_TRUE(stream.waitForText("id: e-7\n")) << stream.text();
  // Finds the event by its id line and parses the rest of its data line. The 6 is the length of
  // "data: "; the JSON ends at the next line break.
  auto dataOf = [&](const std::string& id) {
    std::string text = stream.text();
    auto at = text.find("id: " + id + "\nevent: message\ndata: ");
    EXPECT_NE(at, std::string::npos);
    auto start = text.find("data: ", at) + 6;
    return json::parse(text.substr(start, text.find('\n', start) - start));
  };
  json first = dataOf("ev-1");
  EXPECT_EQ(first["id"], added["messages"][0]["id"]);
  EXPECT_EQ(first["thread"], "t-1");
  EXPECT_EQ(first["team"], "core");
  EXPECT_EQ(first["seq"], 3);
  EXPECT_EQ(first["from"], "ann");
  EXPECT_EQ(first["summary"], "Postgres");
  EXPECT_EQ(first["subject"], "Cache");
  EXPECT_EQ(first["kind"], "message");
  EXPECT_EQ(first["by_person"], false);
  json second = dataOf("e-7");
  // Fields of the event object win over those taken from the message, and a null removes a field,
  // here "team". "_id" only names the event and is not sent in its data.
  EXPECT_EQ(second["interrupt"], false);
  EXPECT_EQ(second["at"], 2000);
  EXPECT_FALSE(second.contains("team"));
  EXPECT_FALSE(second.contains("_id"));

  // The model shows the new messages and who has seen what.
  json t1 = control("GET", "model")["threads"][0];
  EXPECT_EQ(t1["messages"].size(), 4u);
  // Writing a message marks the thread seen up to it: ann wrote seq 3 and bob seq 4. For ann this
  // also covers bob's first two, which she never marked.
  EXPECT_EQ(t1["seen"], json({{"ann", 3}, {"bob", 4}}));

  // A bad entry anywhere changes nothing and queues nothing.
  json before = control("GET", "model");
  // In the first case a good entry that asks for an event comes before the bad one. The whole list
  // has to be checked before anything is applied, or "ok" would be left behind.
  const json bad[] = {
      json::array({{{"thread", "t-1"}, {"from", "bob"}, {"text", "ok"}, {"event", true}},
                   {{"thread", "t-1"}, {"from", "cy"}, {"text", "not a member"}}}),
      {{"thread", "nope"}, {"from", "bob"}, {"text", "x"}},
      {{"thread", "t-1"}, {"from", "bob"}, {"text", "x"}, {"event", "yes"}},
      {{"thread", "t-1"}, {"from", "bob"}, {"text", "x"}, {"event", {{"_id", ""}}}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.dump());
    auto r = client().Post("/_control/messages", b.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  // The same rule for the other routes: an existing thread cannot move to another team,
  // participants must be members, members may not repeat, and the valid "eve" must not stay when
  // "fay" is refused.
  for (const auto& [route, b] : std::vector<std::pair<std::string, json>>{
           {"threads", {{"id", "t-1"}, {"team", "side"}}},
           {"threads", {{"team", "core"}, {"participants", {"cy"}}}},
           {"threads", {{"team", "nope"}}},
           {"teams", {{"id", "x"}, {"members", {"ann", "ann"}}}},
           {"teams", {{"id", "x"}, {"parts", {{{"id", "p"}}}}}},
           {"people", {{"username", ""}}},
           {"people", json::array({{{"username", "eve"}}, {{"username", "fay"}, {"areas", "x"}}})},
       }) {
    SCOPED_TRACE(route + " " + b.dump());
    auto r = client().Post("/_control/" + route, b.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  EXPECT_EQ(control("GET", "model"), before);
  // The two earlier events have gone out, so anything still queued would come from a refused
  // request.
  EXPECT_EQ(control("GET", "streams")["queued"], 0);

  // A thread made whole, with every team member taking part by default.
  json made = control("POST", "threads", {{"team", "core"}, {"messages", {{{"from", "ann"}, {"text", "Hi"}}}}});
  // t-1 was named by hand, so this is the first thread id the server makes itself.
  EXPECT_EQ(made["threads"], json({"th-1"}));
  EXPECT_EQ(call("GET", "/thread/th-1", ann).body["thread"]["participants"], json({"ann", "bob"}));
}

// The start state is copied before anything is built, then compared as a whole after the reset, so
// a part of the model that reset forgets shows up here without being named.
TEST_F(ModelTest, ResetReturnsTheModelToItsStartState) {
  json start = control("GET", "model");
  buildWorld();
  std::string ann = tokenOf("ann");
  post("/send", ann, {{"team", "core"}, {"to", {"bob"}}, {"text", "x"}});
  // The chosen sign-in person is read from another route than the model, so it is changed and
  // checked on its own.
  control("POST", "oauth", {{"user", "ann"}});
  control("POST", "reset");
  EXPECT_EQ(control("GET", "model"), start);
  EXPECT_EQ(control("GET", "oauth")["user"], "local");
  // ann went with the world, so a token for her is refused again.
  auto r = client().Post("/_control/tokens", R"({"user":"ann"})", "application/json");
  EXPECT_EQ(r->status, 400);
  // Numbering starts again too.
  control("POST", "teams", {{"id", "core"}, {"members", {"local"}}});
  // The /send above had already made a thread with an id from the server, before the reset.
  EXPECT_EQ(control("POST", "threads", {{"team", "core"}})["threads"], json({"th-1"}));
}

}  // namespace
}  // namespace teamserver::test
