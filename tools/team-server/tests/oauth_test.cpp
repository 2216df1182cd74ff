// The sign-in as a client drives it: discovery, registration, the browser
// step, the code exchange and refreshes, with the checks a real
// authorization server makes.
#include "support.h"

#include "codec.h"

namespace teamserver::test {
namespace {

// The steps of a sign-in as small helpers: registerClient gives a SignIn, code turns it into an
// authorization code, exchangeFields and refreshFields build the forms for the token endpoint, and
// signIn runs it all. The helpers that build parameters return complete, valid maps, so a test can
// change or erase one field and know that the refusal comes from it.
class OAuthTest : public ServerTest {
 protected:
  // Registers a public client, one without a secret, and adds a fresh verifier and state. Each
  // call therefore stands for a separate sign-in with its own client id.
  SignIn registerClient(const std::string& redirect = "http://127.0.0.1:5555/callback") {
    auto r = postJson("/oauth/register", {{"client_name", "Kelvra David interrupts"},
                                          {"redirect_uris", {redirect}},
                                          {"grant_types", {"authorization_code", "refresh_token"}},
                                          {"response_types", {"code"}},
                                          {"token_endpoint_auth_method", "none"}});
    EXPECT_EQ(r->status, 201) << r->body;
    return SignIn{json::parse(r->body).value("client_id", ""), redirect, randomToken(48), randomToken(16)};
  }

  // Only the hash of the verifier goes through the browser step; the verifier itself is first sent
  // with the code exchange.
  std::map<std::string, std::string> authorizeParams(const SignIn& s) {
    return {{"client_id", s.clientId},
            {"code_challenge", s256(s.verifier)},
            {"code_challenge_method", "S256"},
            {"redirect_uri", s.redirectUri},
            {"resource", base() + "/mcp"},
            {"response_type", "code"},
            {"scope", "kelvra.david"},
            {"state", s.state}};
  }

  // Keys and values are both encoded, since the redirect URI and the resource contain ":" and "/".
  // The redirect is not followed: callers read the status and the Location header themselves.
  httplib::Result authorize(const std::map<std::string, std::string>& params) {
    std::string target = "/oauth/authorize?";
    for (const auto& [k, v] : params) target += urlEncode(k) + "=" + urlEncode(v) + "&";
    return get(target);
  }

  // Runs the browser step and takes the code out of the redirect. It checks with EXPECT because it
  // has to return a value, so after a failure the caller goes on with whatever code was found.
  std::string code(const SignIn& s) {
    auto r = authorize(authorizeParams(s));
    EXPECT_EQ(r->status, 302) << r->body;
    auto q = locationQuery(r->get_header_value("Location"));
    EXPECT_EQ(q["state"], s.state);
    return q["code"];
  }

  // The redirect URI and the client id repeat those of the authorize step, as the server compares
  // them with what the code was issued for. The verifier is sent in clear so that its hash can be
  // matched with the challenge.
  std::map<std::string, std::string> exchangeFields(const SignIn& s, const std::string& code) {
    return {{"grant_type", "authorization_code"}, {"code", code},
            {"redirect_uri", s.redirectUri},      {"client_id", s.clientId},
            {"code_verifier", s.verifier},        {"resource", base() + "/mcp"}};
  }

  // The whole sign-in; the token endpoint's reply.
  json signIn(const SignIn& s) {
    auto r = postForm("/oauth/token", exchangeFields(s, code(s)));
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body);
  }

  // A refresh carries no verifier or redirect URI; the token is tied to the client id and the
  // resource.
  std::map<std::string, std::string> refreshFields(const SignIn& s, const std::string& refreshToken) {
    return {{"grant_type", "refresh_token"},
            {"refresh_token", refreshToken},
            {"client_id", s.clientId},
            {"resource", base() + "/mcp"}};
  }

  // An ASSERT here ends only this helper, so the calling test runs on with its next line.
  void expectError(const httplib::Result& r, int status, const std::string& error) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << r->body;
    EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", ""), error) << r->body;
  }

  // Any call that needs a token would do; whoami changes nothing, so it can be asked again and
  // again.
  bool tokenWorks(const std::string& token) { return get("/api/david/v1/whoami", bearer(token))->status == 200; }
};

// The URLs are compared with base(), so the document has to name the address at which this server
// is reached. The lists are compared whole: offering "plain" beside S256 would fail.
TEST_F(OAuthTest, DiscoveryNamesTheEndpointsUnderTheBase) {
  auto r = get("/.well-known/oauth-authorization-server");
  ASSERT_EQ(r->status, 200);
  json d = json::parse(r->body);
  EXPECT_EQ(d["issuer"], base());
  EXPECT_EQ(d["authorization_endpoint"], base() + "/oauth/authorize");
  EXPECT_EQ(d["token_endpoint"], base() + "/oauth/token");
  EXPECT_EQ(d["registration_endpoint"], base() + "/oauth/register");
  EXPECT_EQ(d["code_challenge_methods_supported"], json({"S256"}));
  EXPECT_EQ(d["grant_types_supported"], json({"authorization_code", "refresh_token"}));
  EXPECT_EQ(d["response_types_supported"], json({"code"}));
  EXPECT_EQ(d["scopes_supported"], json({"kelvra.david"}));
}

// No grant or response types are sent, so both may be left out of a registration.
TEST_F(OAuthTest, RegistrationEchoesTheClient) {
  auto r = postJson("/oauth/register", {{"client_name", "Kelvra David interrupts"},
                                        {"redirect_uris", {"http://127.0.0.1:4321/callback"}},
                                        {"token_endpoint_auth_method", "none"}});
  ASSERT_EQ(r->status, 201) << r->body;
  json c = json::parse(r->body);
  EXPECT_FALSE(c.value("client_id", "").empty());
  EXPECT_EQ(c["client_name"], "Kelvra David interrupts");
  EXPECT_EQ(c["redirect_uris"], json({"http://127.0.0.1:4321/callback"}));
  EXPECT_EQ(c["token_endpoint_auth_method"], "none");
  // Two registrations never share a client id, even with the same client name.
  EXPECT_NE(registerClient().clientId, c["client_id"]);
}

TEST_F(OAuthTest, RegistrationRefusesBadMetadata) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    const char* error;
  };
  // A braced list handed to this lambda becomes a JSON array, so with({7}) sends
  // {"redirect_uris":[7]}.
  auto with = [](const json& uris) { return json{{"redirect_uris", uris}}.dump(); };
  const Case cases[] = {
      {"not JSON", "application/json", "client_name=x", "invalid_client_metadata"},
      {"not an object", "application/json", "[]", "invalid_client_metadata"},
      {"not sent as JSON", "text/plain", with({"http://127.0.0.1:1/cb"}), "invalid_client_metadata"},
      {"no redirect_uris", "application/json", R"({"client_name":"x"})", "invalid_redirect_uri"},
      {"empty redirect_uris", "application/json", with(json::array()), "invalid_redirect_uri"},
      {"redirect not a text", "application/json", with({7}), "invalid_redirect_uri"},
      {"https", "application/json", with({"https://127.0.0.1:1/cb"}), "invalid_redirect_uri"},
      {"remote host", "application/json", with({"http://example.com/cb"}), "invalid_redirect_uri"},
      {"loopback-looking host", "application/json", with({"http://127.0.0.1.example.com/cb"}),
       "invalid_redirect_uri"},
      {"user part", "application/json", with({"http://127.0.0.1@example.com/cb"}), "invalid_redirect_uri"},
      {"fragment", "application/json", with({"http://127.0.0.1:1/cb#x"}), "invalid_redirect_uri"},
      {"one bad among good", "application/json", with({"http://127.0.0.1:1/cb", "http://10.0.0.1/cb"}),
       "invalid_redirect_uri"},
      {"confidential client", "application/json",
       R"({"redirect_uris":["http://127.0.0.1:1/cb"],"token_endpoint_auth_method":"client_secret_basic"})",
       "invalid_client_metadata"},
      {"implicit grant", "application/json",
       R"({"redirect_uris":["http://127.0.0.1:1/cb"],"grant_types":["implicit"]})", "invalid_client_metadata"},
      {"token response type", "application/json",
       R"({"redirect_uris":["http://127.0.0.1:1/cb"],"response_types":["token"]})", "invalid_client_metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client().Post("/oauth/register", c.body, c.contentType);
    expectError(r, 400, c.error);
  }
}

// Goes through the steps by hand and not with signIn, because the form of the redirect and the
// headers of the token reply are checked too.
TEST_F(OAuthTest, FullSignInIssuesWorkingTokens) {
  SignIn s = registerClient();
  auto r = authorize(authorizeParams(s));
  ASSERT_EQ(r->status, 302);
  std::string location = r->get_header_value("Location");
  // rfind with position 0 looks only at the start of the text, so this says that the location
  // begins with the client's redirect URI and a query.
  EXPECT_EQ(location.rfind(s.redirectUri + "?", 0), 0u) << location;
  auto q = locationQuery(location);
  EXPECT_EQ(q["state"], s.state);
  ASSERT_FALSE(q["code"].empty());

  auto t = postForm("/oauth/token", exchangeFields(s, q["code"]));
  ASSERT_EQ(t->status, 200) << t->body;
  // The reply carries tokens, and OAuth asks that caches do not keep it.
  EXPECT_EQ(t->get_header_value("Cache-Control"), "no-store");
  json tokens = json::parse(t->body);
  EXPECT_EQ(tokens["token_type"], "Bearer");
  EXPECT_EQ(tokens["expires_in"], 3600);
  EXPECT_EQ(tokens["scope"], "kelvra.david");
  EXPECT_FALSE(tokens.value("refresh_token", "").empty());
  EXPECT_TRUE(tokenWorks(tokens["access_token"]));
}

// The second exchange has everything right and is still refused: the failed try already used the
// code up, so a code allows one guess at its verifier.
TEST_F(OAuthTest, WrongVerifierIsRefusedAndSpendsTheCode) {
  SignIn s = registerClient();
  std::string c = code(s);
  auto fields = exchangeFields(s, c);
  fields["code_verifier"] = randomToken(48);
  expectError(postForm("/oauth/token", fields), 400, "invalid_grant");
  expectError(postForm("/oauth/token", exchangeFields(s, c)), 400, "invalid_grant");
}

// The same form is sent twice, so only the earlier use of the code can explain the refusal.
TEST_F(OAuthTest, CodeIsSingleUse) {
  SignIn s = registerClient();
  std::string c = code(s);
  ASSERT_EQ(postForm("/oauth/token", exchangeFields(s, c))->status, 200);
  expectError(postForm("/oauth/token", exchangeFields(s, c)), 400, "invalid_grant");
}

TEST_F(OAuthTest, ExchangeRefusesMismatches) {
  SignIn s = registerClient();
  // A client that really is registered. With it the "other client" case tests that a code belongs
  // to its client, and gets 400, where an unknown id gets 401.
  SignIn other = registerClient("http://127.0.0.1:6666/callback");
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, std::string>&)> change;
    int status;
    const char* error;
  };
  // Sending the challenge as the verifier would pass if the server compared the two without
  // hashing. The short verifier has 42 characters, one below the minimum of 43 that PKCE sets.
  const Case cases[] = {
      {"other redirect_uri", [](auto& f) { f["redirect_uri"] = "http://127.0.0.1:5556/callback"; }, 400,
       "invalid_grant"},
      {"other client", [&](auto& f) { f["client_id"] = other.clientId; }, 400, "invalid_grant"},
      {"unknown client", [](auto& f) { f["client_id"] = "nobody"; }, 401, "invalid_client"},
      {"unknown code", [](auto& f) { f["code"] = "made-up"; }, 400, "invalid_grant"},
      {"challenge sent as verifier", [&](auto& f) { f["code_verifier"] = s256(s.verifier); }, 400,
       "invalid_grant"},
      {"verifier too short", [&](auto& f) { f["code_verifier"] = s.verifier.substr(0, 42); }, 400,
       "invalid_grant"},
      {"no verifier", [](auto& f) { f.erase("code_verifier"); }, 400, "invalid_request"},
      {"no code", [](auto& f) { f.erase("code"); }, 400, "invalid_request"},
      {"other resource", [&](auto& f) { f["resource"] = base() + "/other"; }, 400, "invalid_target"},
      {"no resource", [](auto& f) { f.erase("resource"); }, 400, "invalid_target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new code for each case, since a refused exchange can spend the code and would then hide
    // the reason under test.
    auto fields = exchangeFields(s, code(s));
    c.change(fields);
    expectError(postForm("/oauth/token", fields), c.status, c.error);
  }
}

// While the client or its redirect URI is not confirmed, the server has no address it may send the
// browser to. The error must therefore stay on a plain 400 without a Location.
TEST_F(OAuthTest, AuthorizeNeverRedirectsToAnUnregisteredUri) {
  SignIn s = registerClient();
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, std::string>&)> change;
  };
  // The URI has to match the registered one exactly: port 5556 is not 5555, and a longer path that
  // begins with the registered one is refused as well.
  const Case cases[] = {
      {"unknown client", [](auto& p) { p["client_id"] = "nobody"; }},
      {"no client", [](auto& p) { p.erase("client_id"); }},
      {"other port", [](auto& p) { p["redirect_uri"] = "http://127.0.0.1:5556/callback"; }},
      {"other path", [](auto& p) { p["redirect_uri"] = "http://127.0.0.1:5555/callback/x"; }},
      {"no redirect", [](auto& p) { p.erase("redirect_uri"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = authorizeParams(s);
    c.change(params);
    auto r = authorize(params);
    EXPECT_EQ(r->status, 400);
    EXPECT_FALSE(r->has_header("Location"));
  }
}

// The counterpart of the test above: client and redirect URI are right, so errors in the rest of
// the request travel back in the redirect, with the state that lets the client match them to its
// request.
TEST_F(OAuthTest, AuthorizeSendsRequestErrorsBackToTheClient) {
  SignIn s = registerClient();
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, std::string>&)> change;
    const char* error;
  };
  // Without a method PKCE means "plain", which is not offered, so leaving it out is refused too.
  // An S256 challenge is base64url without padding, so one added "=" makes it invalid.
  const Case cases[] = {
      {"token response", [](auto& p) { p["response_type"] = "token"; }, "unsupported_response_type"},
      {"plain method", [](auto& p) { p["code_challenge_method"] = "plain"; }, "invalid_request"},
      {"no method", [](auto& p) { p.erase("code_challenge_method"); }, "invalid_request"},
      {"no challenge", [](auto& p) { p.erase("code_challenge"); }, "invalid_request"},
      {"padded challenge", [](auto& p) { p["code_challenge"] += "="; }, "invalid_request"},
      {"other scope", [](auto& p) { p["scope"] = "openid"; }, "invalid_scope"},
      {"no scope", [](auto& p) { p.erase("scope"); }, "invalid_scope"},
      {"resource is the base", [&](auto& p) { p["resource"] = base(); }, "invalid_target"},
      {"no resource", [](auto& p) { p.erase("resource"); }, "invalid_target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = authorizeParams(s);
    c.change(params);
    auto r = authorize(params);
    ASSERT_EQ(r->status, 302);
    auto q = locationQuery(r->get_header_value("Location"));
    EXPECT_EQ(q["error"], c.error);
    EXPECT_EQ(q["state"], s.state);
    // An error must not come with a usable code.
    EXPECT_FALSE(q.contains("code"));
  }
}

TEST_F(OAuthTest, DenySwitchAnswersAccessDenied) {
  SignIn s = registerClient();
  // Plays a person who refuses on the sign-in page. The request itself is valid, so the switch is
  // the only cause of the error.
  control("POST", "oauth", {{"deny", true}});
  auto r = authorize(authorizeParams(s));
  ASSERT_EQ(r->status, 302);
  auto q = locationQuery(r->get_header_value("Location"));
  EXPECT_EQ(q["error"], "access_denied");
  EXPECT_EQ(q["state"], s.state);
  EXPECT_FALSE(q.contains("code"));
}

TEST_F(OAuthTest, ExpiredCodeIsRefused) {
  SignIn s = registerClient();
  // Set before the code is made, so that the code has expired by the time it is exchanged and the
  // test need not wait.
  control("POST", "oauth", {{"code_expires_in", 0}});
  expectError(postForm("/oauth/token", exchangeFields(s, code(s))), 400, "invalid_grant");
}

TEST_F(OAuthTest, TokenEndpointTakesOnlyKnownGrantsAsForms) {
  SignIn s = registerClient();
  // The fields are a valid exchange with a fresh code; only the JSON body is wrong, as the token
  // endpoint takes forms.
  auto asJson = postJson("/oauth/token", json(exchangeFields(s, code(s))));
  expectError(asJson, 400, "invalid_request");
  // A missing grant_type is a malformed request, while one that is given but not known has an
  // error of its own.
  expectError(postForm("/oauth/token", {{"code", "x"}}), 400, "invalid_request");
  expectError(postForm("/oauth/token", {{"grant_type", "password"}}), 400, "unsupported_grant_type");
  EXPECT_EQ(get("/oauth/token")->status, 405);
}

TEST_F(OAuthTest, RefreshRotatesTheRefreshToken) {
  SignIn s = registerClient();
  json first = signIn(s);
  auto r = postForm("/oauth/token", refreshFields(s, first["refresh_token"]));
  ASSERT_EQ(r->status, 200) << r->body;
  json second = json::parse(r->body);
  EXPECT_NE(second["access_token"], first["access_token"]);
  EXPECT_NE(second["refresh_token"], first["refresh_token"]);
  EXPECT_EQ(second["expires_in"], 3600);
  EXPECT_TRUE(tokenWorks(second["access_token"]));

  // The first refresh token ended with its use. Trying it again does not harm its successor, which
  // still works on the next line.
  expectError(postForm("/oauth/token", refreshFields(s, first["refresh_token"])), 400, "invalid_grant");
  EXPECT_EQ(postForm("/oauth/token", refreshFields(s, second["refresh_token"]))->status, 200);
}

// The refusals come first and the good refresh last, with the same token throughout; were a
// refused try to use it up, the last line would fail.
TEST_F(OAuthTest, RefreshChecksClientAndResource) {
  SignIn s = registerClient();
  SignIn other = registerClient("http://127.0.0.1:6666/callback");
  std::string refresh = signIn(s)["refresh_token"];
  auto fields = refreshFields(s, refresh);
  fields["client_id"] = other.clientId;
  expectError(postForm("/oauth/token", fields), 400, "invalid_grant");
  fields = refreshFields(s, refresh);
  fields["resource"] = base();
  expectError(postForm("/oauth/token", fields), 400, "invalid_target");
  // Neither refusal used the token up.
  EXPECT_EQ(postForm("/oauth/token", refreshFields(s, refresh))->status, 200);
}

TEST_F(OAuthTest, RefreshSwitchesRefuseWithoutSpendingTheToken) {
  SignIn s = registerClient();
  std::string refresh = signIn(s)["refresh_token"];
  struct Case {
    const char* setting;
    int status;
    const char* error;
  };
  // Each setting makes the endpoint fail in one way, with 401 still saying invalid_grant. The
  // token sent is valid every time, so the error comes from the switch alone.
  for (const Case& c : {Case{"400", 400, "invalid_grant"}, Case{"401", 401, "invalid_grant"},
                        Case{"500", 500, "server_error"}}) {
    SCOPED_TRACE(c.setting);
    control("POST", "oauth", {{"refresh", c.setting}});
    expectError(postForm("/oauth/token", refreshFields(s, refresh)), c.status, c.error);
  }
  control("POST", "oauth", {{"refresh", "ok"}});
  EXPECT_EQ(postForm("/oauth/token", refreshFields(s, refresh))->status, 200);
}

TEST_F(OAuthTest, ExchangeSwitchFailsTheCodeExchange) {
  SignIn s = registerClient();
  std::string c = code(s);
  // Set after the code was issued, so only the exchange fails. Unlike a wrong verifier, this
  // failure leaves the code unspent: once the switch is back to "ok", the same code goes through.
  control("POST", "oauth", {{"exchange", "500"}});
  expectError(postForm("/oauth/token", exchangeFields(s, c)), 500, "server_error");
  control("POST", "oauth", {{"exchange", "ok"}});
  EXPECT_EQ(postForm("/oauth/token", exchangeFields(s, c))->status, 200);
}

TEST_F(OAuthTest, ReplyWithoutRefreshTokenKeepsTheOldOneValid) {
  SignIn s = registerClient();
  std::string refresh = signIn(s)["refresh_token"];
  control("POST", "oauth", {{"omit_refresh_token", true}});
  // Two rounds with the same token: the second shows that the first did not retire it. When no new
  // refresh token is handed out, the client has nothing else to go on with.
  for (int i = 0; i < 2; ++i) {
    auto r = postForm("/oauth/token", refreshFields(s, refresh));
    ASSERT_EQ(r->status, 200) << r->body;
    json reply = json::parse(r->body);
    EXPECT_FALSE(reply.contains("refresh_token"));
    EXPECT_TRUE(tokenWorks(reply["access_token"]));
  }
}

TEST_F(OAuthTest, ExpiresInSwitches) {
  SignIn s = registerClient();
  control("POST", "oauth", {{"expires_in", 90}});
  json tokens = signIn(s);
  EXPECT_EQ(tokens["expires_in"], 90);
  // Leaves the field out of the reply only; the token still has to work.
  control("POST", "oauth", {{"omit_expires_in", true}});
  auto r = postForm("/oauth/token", refreshFields(s, tokens["refresh_token"]));
  ASSERT_EQ(r->status, 200);
  json refreshed = json::parse(r->body);
  EXPECT_FALSE(refreshed.contains("expires_in"));
  EXPECT_TRUE(tokenWorks(refreshed["access_token"]));
}

TEST_F(OAuthTest, AccessTokenStopsWorkingAtItsExpiry) {
  SignIn s = registerClient();
  // A lifetime of one second keeps the test short, but the first check below has to run within
  // that second.
  control("POST", "oauth", {{"expires_in", 1}});
  std::string token = signIn(s)["access_token"];
  EXPECT_TRUE(tokenWorks(token));
  EXPECT_TRUE(eventually([&] { return !tokenWorks(token); }, 3));
}

// "deny" is valid and "refresh" is not. All values must be checked before any is set, or deny
// would stay on after the 400.
TEST_F(OAuthTest, SwitchesRefuseBadValuesWhole) {
  auto r = client().Post("/_control/oauth", R"({"deny":true,"refresh":"maybe"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(control("GET", "oauth")["deny"], false);
}

// The person is fixed when the authorization is given. The "user" switch decides for later
// sign-ins only, and a refresh token carries its person along.
TEST_F(OAuthTest, AuthorizationsSignInAsTheChosenPersonAndRefreshesKeepIt) {
  control("POST", "people", json::array({{{"username", "ann"}}, {{"username", "cy"}}}));
  auto userOf = [&](const std::string& token) {
    return json::parse(get("/api/david/v1/whoami", bearer(token))->body).value("user", "");
  };
  SignIn s = registerClient();
  EXPECT_EQ(userOf(signIn(s)["access_token"]), "local");
  EXPECT_EQ(control("POST", "oauth", {{"user", "ann"}})["user"], "ann");
  json ann = signIn(s);
  EXPECT_EQ(userOf(ann["access_token"]), "ann");

  // Switching on does not move sign-ins made before.
  control("POST", "oauth", {{"user", "cy"}});
  // The switch says "cy" by now, yet ann's refresh token still yields a token for ann.
  auto r = postForm("/oauth/token", refreshFields(s, ann["refresh_token"]));
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(userOf(json::parse(r->body)["access_token"]), "ann");
  EXPECT_EQ(userOf(signIn(s)["access_token"]), "cy");
  // Tokens made directly do not look at the switch: the first names its person, and mintToken
  // gives "local" while the switch stays on "cy".
  EXPECT_EQ(userOf(control("POST", "tokens", {{"user", "ann"}})["access_token"]), "ann");
  EXPECT_EQ(userOf(mintToken()), "local");

  // An unknown person and a value that is not a text are both refused, and neither replaces the
  // "cy" set before.
  for (const char* bad : {R"({"user":"nobody"})", R"({"user":5})"}) {
    SCOPED_TRACE(bad);
    auto refused = client().Post("/_control/oauth", bad, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
  }
  EXPECT_EQ(control("GET", "oauth")["user"], "cy");
}

}  // namespace
}  // namespace teamserver::test
