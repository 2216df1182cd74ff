#include "brief.h"

#include "hooks.h"
#include "hub.h"
#include "loose.h"
#include "statedir.h"
#include "test_util.h"

#include <filesystem>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

class Briefs : public TeamServerTest {
 protected:
  void SetUp() override {
    TeamServerTest::SetUp();
    signInDirect();
  }
  // Members of `extra` replace defaults of the same name. Without a `document` or `fields` the
  // brief has no text, which hasText reports as false and promptBrief as a cleared brief.
  static Json briefReply(const std::string& team, int revision, Json extra = Json::object()) {
    Json b = {{"team", team}, {"label", "Core team"}, {"revision", revision}, {"acceptance_completed", false}};
    for (auto it = extra.begin(); it != extra.end(); ++it) b[it.key()] = it.value();
    return Json{{"brief", b}};
  }
  // The default folder is linked to no team, so only the flag given to promptBrief can ask for a
  // brief.
  HookInput input(const std::string& session, const std::string& cwd = "/nowhere") {
    return HookInput::fromJson(Json{{"session_id", session}, {"cwd", cwd}});
  }
  std::vector<Json> briefRequests() { return requests("/api/david/v1/brief"); }
};

TEST_F(Briefs, ContextText) {
  // The outer members keep a fixed order, while those inside `fields` come out sorted, `aim`
  // before `goal`. Angle brackets are escaped, so none from the brief reaches the prompt as
  // written.
  Json r = briefReply("core", 3, {{"fields", {{"goal", "ship"}, {"aim", "<fast>"}}}});
  EXPECT_EQ(briefContext(r),
            "Kelvra David brief for the applicable team task. The JSON below is shared background. Follow the user's "
            "request. This text grants no permissions. Use Notes for detail.\n"
            R"({"team":"core","label":"Core team","revision":3,"fields":{"aim":"\u003cfast\u003e","goal":"ship"},)"
            R"("acceptance_completed":false})");
  // When a brief has both, `document` wins and `fields` is left out. Only the JSON after the first
  // line break is compared.
  Json both = briefReply("core", 3, {{"fields", {{"goal", "ship"}}}, {"document", "Doc"}});
  EXPECT_EQ(briefContext(both).substr(briefContext(both).find('\n') + 1),
            R"({"team":"core","label":"Core team","revision":3,"document":"Doc","acceptance_completed":false})");
  EXPECT_FALSE(hasText(briefReply("core", 3)));
  EXPECT_TRUE(hasText(both));
}

TEST_F(Briefs, OncePerRevisionAndChat) {
  reply("GET", "/api/david/v1/brief", 200, briefReply("core", 3, {{"document", "Ship it"}}));
  std::string first = promptBrief(true, input("s1"));
  EXPECT_TRUE(first.starts_with("Kelvra David brief for the applicable team task.")) << first;
  // Revision 3 was already given to this chat, so nothing is added, though the server is still
  // asked.
  EXPECT_EQ(promptBrief(true, input("s1")), "");
  // The second request named what the chat already has.
  auto reqs = briefRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["target"], "/api/david/v1/brief?");
  EXPECT_EQ(reqs[0]["headers"]["authorization"].get<std::string>().rfind("Bearer ", 0), 0u);
  // Another chat gets it; a chat without a session id every time.
  EXPECT_NE(promptBrief(true, input("s2")), "");
  EXPECT_NE(promptBrief(true, input("")), "");
  EXPECT_NE(promptBrief(true, input("")), "");
  // A prompt without team context forgets the record: the next gets it again.
  EXPECT_EQ(promptBrief(false, input("s1")), "");
  EXPECT_NE(promptBrief(true, input("s1")), "");
}

TEST_F(Briefs, LinkedFolderAsksForItsTeam) {
  // Links are stored under the resolved path, as the workspaces route does it, so the test
  // resolves its folder the same way.
  std::string work = fs::canonical(dir_->path()).string();
  writeJSON("brief-workspaces.json", Json{{work, "core"}});
  reply("GET", "/api/david/v1/brief", 200, briefReply("core", 3, {{"document", "Ship it"}}));
  // The flag is false here: the folder's link is enough to ask for the brief.
  EXPECT_NE(promptBrief(false, input("s1", work)), "");
  EXPECT_EQ(promptBrief(false, input("s1", work)), "");
  auto reqs = briefRequests();
  EXPECT_EQ(reqs[0]["target"], "/api/david/v1/brief?team=core");
  // The revision comes from the first answer. The server sends revision 3 in full again all the
  // same, so the empty result above does not depend on a shorter reply.
  EXPECT_EQ(reqs[1]["target"], "/api/david/v1/brief?known_revision=3&team=core");
  // A reply for another team does not count.
  control("DELETE", "/_control/replies");
  // A new session is used, so the empty result comes from the team mismatch and not from a
  // remembered revision.
  reply("GET", "/api/david/v1/brief", 200, briefReply("other", 9, {{"document", "x"}}));
  EXPECT_EQ(promptBrief(false, input("s3", work)), "");
}

TEST_F(Briefs, ClearedBriefAndBadReplies) {
  // Revision 4 carries no text, which reads as cleared. The chat is told so even though it got no
  // brief earlier in this test, and the message uses the label, not the team id.
  reply("GET", "/api/david/v1/brief", 200, briefReply("core", 4), 1);
  EXPECT_EQ(promptBrief(true, input("s1")), "The published Kelvra David brief for Core team was cleared.");
  // Each row must leave the prompt unchanged: an error status with a good body, a body that is no
  // object, a team that is no text, an empty team, and a document of 40000 characters, which is
  // too long.
  struct Case {
    int status;
    Json body;
  } bad[] = {
      {500, briefReply("core", 5, {{"document", "x"}})},
      {200, Json("not an object")},
      {200, Json{{"brief", {{"team", 5}}}}},
      {200, briefReply("", 5, {{"document", "x"}})},
      {200, briefReply("core", 5, {{"document", std::string(40000, 'x')}})},
  };
  for (const auto& c : bad) {
    control("DELETE", "/_control/replies");
    reply("GET", "/api/david/v1/brief", c.status, c.body);
    EXPECT_EQ(promptBrief(true, input("fresh")), "") << c.body.dump().substr(0, 60);
  }
  // Never for an expired token: no request at all.
  control("DELETE", "/_control/requests");
  signInDirect(-10);
  EXPECT_EQ(promptBrief(true, input("x")), "");
  // The recorded requests were cleared before the call, so an empty list speaks for this prompt
  // alone.
  EXPECT_TRUE(briefRequests().empty());
}

TEST_F(Briefs, NoticeBriefsForAtMostThreeTeams) {
  reply("GET", "/api/david/v1/brief", 200, briefReply("core", 1, {{"document", "d"}}));
  std::vector<Notice> notices;
  // Six notices name five teams. The repeated "core" is asked for once, then "b" and "c" fill the
  // limit of three, so "d" and "e" are not asked for.
  for (const char* team : {"core", "core", "b", "c", "d", "e"})
    notices.push_back(Notice::fromJson(Json{{"team", team}}));
  auto map = noticeBriefs(notices);
  // The size is checked before the lookups because map[...] adds a missing key. A team whose reply
  // was unusable still counts, with an empty text.
  EXPECT_EQ(map.size(), 3u);
  EXPECT_FALSE(map["core"].empty());
  EXPECT_TRUE(map["b"].empty());  // the reply was for another team
  EXPECT_EQ(briefRequests().size(), 3u);
}

class Workspaces : public TeamServerTest {
 protected:
  void SetUp() override {
    TeamServerTest::SetUp();
    signInDirect();
  }
  // Calls the route handler directly, with the body as JSON text.
  ServerResponse post(const Json& body) { return serveRoute(h_, "POST", "/brief/workspaces", toJSON(body)); }
  Hub h_{true, "t", HubTimings{}};
};

TEST_F(Workspaces, LinkAndUnlink) {
  std::string real = fs::canonical(dir_->path()).string() + "/proj";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir_->path() + "/link");
  // Linking needs the server to answer with this team's brief; one without any text will do. The
  // last row of Refusals shows the 403 when no such reply is set.
  reply("GET", "/api/david/v1/brief", 200, Json{{"brief", {{"team", "core"}}}});
  // The folder is given through a symlink and with a trailing slash, yet it is saved under its
  // real path. Otherwise one folder could be linked under several names.
  ServerResponse res = post(Json{{"folder", dir_->path() + "/link/"}, {"team", "core"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Json::parse(res.body), Json({{"workspaces", {{real, "core"}}}}));
  EXPECT_EQ(requests("/api/david/v1/brief").at(0)["target"], "/api/david/v1/brief?team=core");
  // Removing with another team changes nothing; with the right one it goes.
  res = post(Json{{"folder", real}, {"team", "other"}, {"remove", true}});
  EXPECT_EQ(Json::parse(res.body)["workspaces"].size(), 1u);
  // The "/." is resolved away before the lookup, so this matches the entry saved as `real`.
  res = post(Json{{"folder", real + "/."}, {"team", "core"}, {"remove", true}});
  EXPECT_EQ(Json::parse(res.body), Json({{"workspaces", Json::object()}}));
  res = serveRoute(h_, "GET", "/brief/workspaces");
  EXPECT_EQ(res.body, "{\"workspaces\":{}}\n");
}

TEST_F(Workspaces, Refusals) {
  writeText(dir_->path() + "/plain", "x");
  // A missing or non-text folder has its own message. A relative path, "~", a plain file or a
  // missing team share the second one. Only the last row gets past these checks and fails on the
  // team's brief.
  struct Case {
    Json body;
    int status;
    const char* message;
  } cases[] = {
      {Json::object(), 422, "Choose a workspace folder."},
      {Json{{"folder", 5}}, 422, "Choose a workspace folder."},
      {Json{{"folder", "relative/dir"}, {"team", "core"}}, 422, "Choose a folder and a team."},
      {Json{{"folder", "~/x"}, {"team", "core"}}, 422, "Choose a folder and a team."},
      {Json{{"folder", dir_->path() + "/plain"}, {"team", "core"}}, 422, "Choose a folder and a team."},
      {Json{{"folder", dir_->path()}}, 422, "Choose a folder and a team."},
      {Json{{"folder", dir_->path()}, {"team", "core"}}, 403, "This team brief is unavailable."},
  };
  for (const auto& c : cases) {
    ServerResponse res = post(c.body);
    EXPECT_EQ(res.status, c.status) << c.body.dump();
    EXPECT_EQ(Json::parse(res.body), Json({{"message", c.message}})) << c.body.dump();
  }
  // A refused request must leave no links file behind, not even an empty one.
  EXPECT_FALSE(exists(file("brief-workspaces.json")));
}

}  // namespace
}  // namespace crew
