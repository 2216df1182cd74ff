// The REST prefix: the bearer check, the built-in route, scripted replies;
// and the control API's request log, token minting and reset.
#include "support.h"

#include <future>

namespace teamserver::test {
namespace {

using ApiTest = ServerTest;

TEST_F(ApiTest, PrefixNeedsAValidBearerToken) {
  std::string good = mintToken();
  // A lifetime of zero makes this access token expired from the moment it is minted, so the
  // expired case needs no waiting. The same answer supplies a refresh token, which must not pass
  // for an access token.
  json minted = control("POST", "tokens", {{"expires_in", 0}});
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no header", {}, 401},
      {"basic scheme", {{"Authorization", "Basic " + good}}, 401},
      {"no space", {{"Authorization", "Bearer" + good}}, 401},
      {"unknown token", {{"Authorization", "Bearer nope"}}, 401},
      {"refresh token", bearer(minted["refresh_token"]), 401},
      {"expired token", bearer(minted["access_token"]), 401},
      {"good token", bearer(good), 200},
      {"scheme in lower case", {{"Authorization", "bearer " + good}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get("/api/david/v1/whoami", c.headers);
    EXPECT_EQ(r->status, c.status) << r->body;
    // Each refusal carries the same body, so a client cannot tell a missing header from an unknown
    // or an expired token.
    if (c.status == 401) {
      EXPECT_EQ(json::parse(r->body), json({{"detail", "Not authenticated"}}));
    }
  }
  // Unknown routes under the prefix are checked before they are looked up.
  EXPECT_EQ(get("/api/david/v1/nothing-here")->status, 401);
  // With a good token the same path gets as far as the route lookup, so the 401 above came from
  // the token check and not from the route.
  EXPECT_EQ(get("/api/david/v1/nothing-here", bearer(good))->status, 404);
}

TEST_F(ApiTest, WhoamiAnswersTheLocalUser) {
  auto r = get("/api/david/v1/whoami", bearer(mintToken()));
  ASSERT_EQ(r->status, 200);
  json me = json::parse(r->body);
  EXPECT_EQ(me["user"], "local");
  EXPECT_TRUE(me["team_ids"].is_array());
}

TEST_F(ApiTest, MintedTokenCanBeFixedAndRefreshed) {
  // The access token's text is chosen by the caller and can be written out in the requests below,
  // while the refresh token and the client id are taken from the answer.
  json minted = control("POST", "tokens", {{"access_token", "fixed-token"}, {"expires_in", 120}});
  EXPECT_EQ(minted["access_token"], "fixed-token");
  EXPECT_EQ(minted["expires_in"], 120);
  EXPECT_EQ(get("/api/david/v1/whoami", bearer("fixed-token"))->status, 200);

  // The refresh sends the client id that came with the minted token and the full URL of the listen
  // path as its resource, so a pair made through the control API passes through the ordinary token
  // endpoint.
  auto r = postForm("/oauth/token", {{"grant_type", "refresh_token"},
                                     {"refresh_token", minted["refresh_token"]},
                                     {"client_id", minted["client_id"]},
                                     {"resource", base() + "/mcp"}});
  ASSERT_EQ(r->status, 200) << r->body;
  // Using the new token at once shows that the prefix accepts what the token endpoint issued; the
  // 200 above does not prove that.
  EXPECT_EQ(get("/api/david/v1/whoami", bearer(json::parse(r->body)["access_token"]))->status, 200);
}

TEST_F(ApiTest, RevokeStopsEveryAccessTokenButNotRefreshing) {
  json minted = control("POST", "tokens");
  // A second, separate mint, so that the revocation is seen to reach more than one token.
  std::string other = mintToken();
  control("POST", "tokens/revoke");
  EXPECT_EQ(get("/api/david/v1/whoami", bearer(minted["access_token"]))->status, 401);
  EXPECT_EQ(get("/api/david/v1/whoami", bearer(other))->status, 401);
  // The refresh token dates from before the revocation and still works. A client that meets a
  // sudden 401 can thus be tested for recovering by a refresh, without a new sign-in.
  auto r = postForm("/oauth/token", {{"grant_type", "refresh_token"},
                                     {"refresh_token", minted["refresh_token"]},
                                     {"client_id", minted["client_id"]},
                                     {"resource", base() + "/mcp"}});
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(get("/api/david/v1/whoami", bearer(json::parse(r->body)["access_token"]))->status, 200);
}

TEST_F(ApiTest, ScriptedReplyMatchesMethodAndExactPath) {
  auto auth = bearer(mintToken());
  // The method is scripted in lower case and still matches the POST below, so its case does not
  // matter.
  control("POST", "replies", {{"method", "post"}, {"path", "/api/david/v1/ack"}, {"status", 200},
                              {"body", {{"current", json::array({"m1"})}}}});
  // The query takes no part in the match: the script names the path alone, and ?x=1 still finds
  // it.
  auto r = client().Post("/api/david/v1/ack?x=1", auth, R"({"ids":["m1"]})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(r->body), json({{"current", {"m1"}}}));

  // Near misses fall through to the server's own routes: first another method on the same path,
  // then a longer path that only begins with the scripted one.
  EXPECT_EQ(get("/api/david/v1/ack", auth)->status, 404);
  EXPECT_EQ(client().Post("/api/david/v1/ack/more", auth, "{}", "application/json")->status, 404);
  // The script is still in place, so a 401 here means that the token is checked before a scripted
  // reply is given.
  EXPECT_EQ(client().Post("/api/david/v1/ack", "{}", "application/json")->status, 401);
}

TEST_F(ApiTest, ScriptedRepliesRunOutAndFallBack) {
  auto auth = bearer(mintToken());
  // Two scripts for one route are used up in the order they were added. Requests 1 and 2 take the
  // 503, request 3 takes the plain text with the default status 200, and request 4 finds nothing
  // left.
  control("POST", "replies", json::array({
                                 {{"method", "GET"}, {"path", "/api/david/v1/brief"}, {"status", 503}, {"times", 2}},
                                 {{"method", "GET"}, {"path", "/api/david/v1/brief"}, {"body", "plain"}, {"times", 1}},
                             }));
  std::vector<int> statuses;
  std::string last;
  for (int i = 0; i < 4; ++i) {
    auto r = get("/api/david/v1/brief", auth);
    statuses.push_back(r->status);
    // Overwritten in each round, so after the loop it holds the body of the fourth answer.
    last = r->body;
  }
  // Used up, they leave the route to the server's own answer.
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200, 200}));
  // The scripted text "plain" is not JSON and would make the parse throw, so this also tells the
  // fourth answer from the third, which has the same status.
  EXPECT_EQ(json::parse(last)["brief"]["team"], "team-local");

  json listed = control("GET", "replies");
  // Used-up scripts stay in the list with their counts until they are deleted, so a test can check
  // afterwards how often each one answered.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["used"], 2);
  EXPECT_EQ(listed[1]["used"], 1);
  control("DELETE", "replies");
  EXPECT_TRUE(control("GET", "replies").empty());
}

TEST_F(ApiTest, ScriptedRepliesWinOnTheSignInPaths) {
  // None of the requests below carries a token: a client calls these paths before it has one, and
  // scripts on them answer without the bearer check that the prefix makes.
  control("POST", "replies",
          json::array({
              {{"method", "GET"}, {"path", "/.well-known/oauth-authorization-server"}, {"status", 500}, {"times", 1}},
              {{"method", "POST"}, {"path", "/oauth/token"}, {"body", {{"access_token", "x"}}}, {"times", 1}},
          }));
  EXPECT_EQ(get("/.well-known/oauth-authorization-server")->status, 500);
  EXPECT_EQ(get("/.well-known/oauth-authorization-server")->status, 200);
  httplib::Client c(base());
  // The form names a grant but no refresh token, which the server's own endpoint refuses, as the
  // last check shows. The first answer can therefore only be the script's.
  auto r = c.Post("/oauth/token", "grant_type=refresh_token", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body), (json{{"access_token", "x"}}));
  // Used up: the server's own answer.
  r = c.Post("/oauth/token", "grant_type=refresh_token", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST_F(ApiTest, ScriptedReplyCarriesTextHeadersAndDelay) {
  auto auth = bearer(mintToken());
  // The body is a string and is sent as it stands, not as a quoted JSON value, and the
  // Content-Type among the headers is the one the client receives.
  control("POST", "replies", {{"method", "GET"},
                              {"path", "/api/david/v1/files/f1"},
                              {"status", 201},
                              {"body", "raw bytes"},
                              {"headers", {{"Content-Type", "application/octet-stream"}, {"X-Extra", "yes"}}},
                              {"delay_ms", 300}});
  auto start = std::chrono::steady_clock::now();
  auto r = get("/api/david/v1/files/f1", auth);
  // Only the lower bound is checked, since a busy machine may take longer. The steady clock keeps
  // a change of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "raw bytes");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r->get_header_value("X-Extra"), "yes");
}

TEST_F(ApiTest, ScriptedReplyOnTheListenPathNeedsATokenToo) {
  control("POST", "replies", {{"method", "POST"}, {"path", "/mcp"}, {"body", {{"jsonrpc", "2.0"}}}});
  // The listen path lies outside /api/david/, yet the same rule holds: the script is reached only
  // with a valid token.
  EXPECT_EQ(client().Post("/mcp", "{}", "application/json")->status, 401);
  auto r = client().Post("/mcp", bearer(mintToken()), "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ApiTest, BadScriptedRepliesAreRefusedWhole) {
  // Each entry breaks one rule: no method, no path, a path without its leading slash, a status
  // below 100, a use count of zero, a header value that is not a string, and a list whose second
  // entry has no path.
  const json cases[] = {
      {{"path", "/api/david/v1/x"}},
      {{"method", "GET"}},
      {{"method", "GET"}, {"path", "relative"}},
      {{"method", "GET"}, {"path", "/x"}, {"status", 99}},
      {{"method", "GET"}, {"path", "/x"}, {"times", 0}},
      {{"method", "GET"}, {"path", "/x"}, {"headers", {{"X", 1}}}},
      json::array({{{"method", "GET"}, {"path", "/ok"}}, {{"method", "GET"}}}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump());
    auto r = client().Post("/_control/replies", c.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  // The first entry of the last case is valid by itself, so an empty list here means that nothing
  // of a list is kept when one of its entries is bad.
  EXPECT_TRUE(control("GET", "replies").empty());
}

TEST_F(ApiTest, RequestLogRecordsEveryRequestButControlOnes) {
  std::string token = mintToken();
  auto auth = bearer(token);
  auth.emplace("X-Custom", "one");
  client().Post("/api/david/v1/ack?team=t1&team=t2&q=a%20b", auth, R"({"ids":[]})", "application/json");
  get("/.well-known/oauth-authorization-server");

  json log = control("GET", "requests");
  // Only the two requests made just above count; minting the token and reading the log leave no
  // entry.
  ASSERT_EQ(log.size(), 2u) << log.dump();
  const json& first = log[0];
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/api/david/v1/ack");
  // The target keeps the request line's text undecoded, repeated names included, for tests that
  // need more than the decoded query.
  EXPECT_EQ(first["target"], "/api/david/v1/ack?team=t1&team=t2&q=a%20b");
  // A repeated name keeps its first value, so team is t1 and t2 is seen only in the target. Values
  // are decoded: a%20b becomes "a b".
  EXPECT_EQ(first["query"], json({{"team", "t1"}, {"q", "a b"}}));
  EXPECT_EQ(first["headers"]["authorization"], "Bearer " + token);
  // Header names are logged in lower case, so tests look them up that way however the client
  // spelled them.
  EXPECT_EQ(first["headers"]["x-custom"], "one");
  EXPECT_FALSE(first["headers"].contains("REMOTE_ADDR"));
  EXPECT_EQ(first["body"], R"({"ids":[]})");
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The time is in seconds since the epoch. The wide margin only has to catch a wrong unit or a
  // wrong clock.
  EXPECT_NEAR(first["at"].get<double>(), now, 60);
  EXPECT_EQ(log[1]["path"], "/.well-known/oauth-authorization-server");

  EXPECT_EQ(control("GET", "requests?method=GET").size(), 1u);
  // The path filter compares without the query: the logged request had one and is still found.
  EXPECT_EQ(control("GET", "requests?path=/api/david/v1/ack").size(), 1u);
  control("DELETE", "requests");
  EXPECT_TRUE(control("GET", "requests").empty());
}

TEST_F(ApiTest, ResetReturnsToTheStartState) {
  std::string token = mintToken();
  control("POST", "replies", {{"method", "GET"}, {"path", "/api/david/v1/x"}});
  control("POST", "oauth", {{"deny", true}});
  control("POST", "stream", {{"mode", "503"}});
  // This takes the first event id, which gives the check for ev-1 after the reset its meaning.
  control("POST", "events", {{"a", 1}});
  get("/api/david/v1/x", bearer(token));

  control("POST", "reset");
  // The log has to be read before the next check, whose request to the prefix would add an entry
  // to it.
  EXPECT_TRUE(control("GET", "requests").empty());
  EXPECT_EQ(get("/api/david/v1/whoami", bearer(token))->status, 401);
  EXPECT_TRUE(control("GET", "replies").empty());
  EXPECT_EQ(control("GET", "oauth")["deny"], false);
  EXPECT_EQ(control("GET", "stream")["mode"], "normal");
  EXPECT_EQ(control("GET", "streams")["queued"], 0);
  // The event ids start again.
  EXPECT_EQ(control("POST", "events", {{"a", 1}})["ids"], json({"ev-1"}));
  // The reset drops the old tokens but leaves the server able to mint new ones at once.
  EXPECT_EQ(get("/api/david/v1/whoami", bearer(mintToken()))->status, 200);
}

TEST_F(ApiTest, UnknownRoutesAnswerNotFound) {
  auto r = get("/nowhere");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(json::parse(r->body), json({{"detail", "Not Found"}}));
  EXPECT_EQ(get("/_control/nowhere")->status, 404);
  EXPECT_EQ(client().Post("/_control/events", "{not json", "application/json")->status, 400);
}

}  // namespace
}  // namespace teamserver::test

namespace teamserver::test {
namespace {

class AckTest : public ServerTest {};

TEST_F(AckTest, StatesFailuresAndReports) {
  std::string token = mintToken();
  auto ask = [&](const json& body) { return postJson("/api/david/v1/ack", body, bearer(token)); };
  // With no states scripted, each id asked about counts as current and appears in both parts of
  // the answer.
  auto r = ask(json{{"ids", {"a", "b"}}, {"delivered", false}});
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body), (json{{"current", {"a", "b"}}, {"states", {{"a", "current"}, {"b", "current"}}}}));

  // The state "missing" leaves b out of the answer altogether, while a and c are listed with
  // theirs. None of the three is current, so that list is empty.
  control("POST", "ack", json{{"states", {{"a", "read"}, {"b", "missing"}, {"c", "newer"}}}});
  r = ask(json{{"ids", {"a", "b", "c"}}});
  EXPECT_EQ(json::parse(r->body), (json{{"current", json::array()}, {"states", {{"a", "read"}, {"c", "newer"}}}}));

  // A request with delivered set is recorded apart from the questions, as one list of ids per
  // request. The two earlier ones, with the flag false or absent, make up the count under "asked".
  ask(json{{"ids", {"x"}}, {"delivered", true}});
  json seen = control("GET", "ack");
  EXPECT_EQ(seen["delivered"], json::array({json::array({"x"})}));
  EXPECT_EQ(seen["asked"].size(), 2u);

  control("POST", "ack", json{{"fail", 503}});
  EXPECT_EQ(ask(json{{"ids", {"a"}}})->status, 503);
  // The failure is switched off first, so that the 422 below comes from the check of the body: ids
  // is a string there instead of a list.
  control("POST", "ack", json{{"fail", 0}, {"clear", true}});
  EXPECT_EQ(ask(json{{"ids", "a"}})->status, 422);
  EXPECT_EQ(postJson("/api/david/v1/ack", json{{"ids", {"a"}}})->status, 401);
}


TEST_F(AckTest, DelayHoldsOnlyTheAcknowledgements) {
  std::string token = mintToken();
  EXPECT_EQ(control("GET", "ack")["delay_ms"], 0);
  for (const json& bad : {json(-1), json(1.5), json("10"), json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    // The valid "fail" beside each bad delay is there for the check after the loop, which would
    // see it if part of a refused body were applied.
    auto r = client().Post("/_control/ack", json{{"delay_ms", bad}, {"fail", 503}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  EXPECT_EQ(control("GET", "ack")["fail"], 0);  // a refused body changes nothing
  // A minute is far longer than the rest of the test needs, so the checks below run while the
  // acknowledgement is still held.
  EXPECT_EQ(control("POST", "ack", {{"delay_ms", 60000}})["delay_ms"], 60000);
  EXPECT_EQ(control("GET", "ack")["delay_ms"], 60000);

  // The held request needs a thread of its own. A future from std::async waits for its thread when
  // destroyed, so leaving the test early still lasts until this request ends.
  auto ack = std::async(std::launch::async, [&] {
    auto c = client();
    // Longer than the delay, so that the client does not give up before the server answers.
    c.set_read_timeout(120);
    return c.Post("/api/david/v1/ack", bearer(token), R"({"ids":["m1"]})", "application/json");
  });
  // The request is logged on arrival, before its answer, so its entry shows that the server is now
  // holding it. Without this wait the checks below could run before it got there.
  ASSERT_TRUE(eventually([&] { return control("GET", "requests?path=/api/david/v1/ack").size() == 1; }));
  // While it waits, other requests and the stream go on.
  EXPECT_EQ(get("/api/david/v1/whoami", bearer(token))->status, 200);
  EXPECT_EQ(control("GET", "ack")["asked"].size(), 0u);  // not answered yet
  StreamReader stream(port(), "/mcp?listen=1", bearer(token));
  control("POST", "events", {{"n", 1}});
  EXPECT_TRUE(stream.waitForText("data: {\"n\":1}\n\n")) << stream.text();
  EXPECT_EQ(ack.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // A stopping server does not sit the wait out; the answer still comes.
  stream.close();
  // stop() waits for the serving to end, so a server that sat the delay out would block here for
  // the rest of the minute.
  server_->stop();
  auto r = ack.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["current"], json({"m1"}));
}

}  // namespace
}  // namespace teamserver::test
