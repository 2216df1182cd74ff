/*
 * Runs sign-in and token handling against a local team server whose replies are steered through
 * its /_control paths. The SignIn tests go through the browser flow with a script in place of the
 * browser, while the Tokens tests start from a record that signInDirect leaves in auth.json.
 * Results are checked from three sides: the returned status or program output, the files
 * auth.json, state.json and listener.log, and the requests the server recorded. Changed
 * environment variables reach the code in this process only after reloadSettings.
 */
#include "signin.h"
#include "client.h"
#include "hub.h"
#include "loose.h"
#include "statedir.h"
#include "stream.h"
#include "test_util.h"

#include <atomic>
#include <filesystem>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

// Tests that start the program pass it the environment from browserEnv, so the link it opens goes
// to the script and no real browser or person is needed.
class SignIn : public TeamServerTest {
 protected:
  // A browser stand-in first on PATH: it follows the link and its redirect to
  // the loopback callback, as a browser would (optionally spoiling the state).
  std::map<std::string, std::string> browserEnv(const std::string& mangle = "") {
    fs::create_directories(dir_->path() + "/bin");
    std::string script = "#!/bin/sh\nurl=\"$1\"\n";
    // With mangle "forged", sed turns state=abc&x=1 into state=forged&x=1. The rest of the link
    // stays valid, so the state alone is wrong when the callback is reached.
    if (!mangle.empty()) script += "url=$(printf '%s' \"$url\" | sed 's/state=[^&]*/state=" + mangle + "/')\n";
    // -L matters here: the authorize page answers with a redirect, and without following it the
    // loopback callback would never be called and the program would keep waiting.
    script += "exec curl -s -L -o /dev/null \"$url\"\n";
    writeText(dir_->path() + "/bin/xdg-open", script);
    fs::permissions(dir_->path() + "/bin/xdg-open", fs::perms(0755));
    auto env = childEnv();
    // Put in front rather than in place of the old PATH, because the script itself still has to
    // find curl and sed.
    env["PATH"] = dir_->path() + "/bin:" + env["PATH"];
    return env;
  }
};

TEST_F(SignIn, ThroughTheBrowserEndToEnd) {
  // Plants an old problem so that the later check on state.json proves a successful sign-in
  // removes it.
  updateState([](Json& s) { s["auth_problem"] = "Sign in again: run sign-in."; });
  Ran r = run({programPath(), "sign-in"}, browserEnv());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      r.out.starts_with("Open this link to sign in to Kelvra David interrupts:\n" + base_ + "/oauth/authorize?"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nSigned in. Interrupts start with the next Claude session.\n")) << r.out;
  // The query names are in order.
  std::string link = r.out.substr(r.out.find(base_));
  // The link runs from the first occurrence of the server address to the end of that line; cutting
  // it there keeps later output out of the query checks.
  link = link.substr(0, link.find('\n'));
  EXPECT_NE(link.find("?client_id="), std::string::npos);
  // The "=" in the first search keeps it from matching code_challenge_method, which begins with
  // the same letters.
  EXPECT_LT(link.find("code_challenge="), link.find("code_challenge_method=S256"));
  EXPECT_LT(link.find("resource="), link.find("response_type=code"));
  EXPECT_NE(link.find("scope=kelvra.david"), std::string::npos);

  auto auth = readJSON("auth.json");
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["base"], base_);
  EXPECT_FALSE(stringOrEmpty((*auth)["access_token"]).empty());
  EXPECT_FALSE(stringOrEmpty((*auth)["refresh_token"]).empty());
  EXPECT_NEAR(numberOr((*auth)["expires_at"], 0), now() + 3600, 60);
  EXPECT_EQ(modeOf(file("auth.json")), 0600u);
  EXPECT_FALSE(readJSON("state.json").value().contains("auth_problem"));
  // Registration as a public client.
  auto regs = requests("/oauth/register");
  // One sign-in registers exactly once. The recorded body is text, so it has to be parsed before
  // its fields can be compared.
  ASSERT_EQ(regs.size(), 1u);
  Json body = Json::parse(std::string(regs[0]["body"]));
  EXPECT_EQ(body["client_name"], "Kelvra David interrupts");
  EXPECT_EQ(body["token_endpoint_auth_method"], "none");
  EXPECT_EQ(regs[0]["headers"]["user-agent"], "kelvra-crew-bell/2.6.0");
  // The token works.
  Result<Json> who = api("GET", "/whoami", std::nullopt);
  EXPECT_TRUE(who.ok()) << who.status().message();
}

TEST_F(SignIn, DeniedOrTamperedEndsWithoutSignIn) {
  // The server refuses at the authorize step, and its error code must reach the user's last line
  // unchanged. It's switched back before the second run, so that the forged state is the only
  // cause of that failure.
  control("POST", "/_control/oauth", Json{{"deny", true}});
  Ran r = run({programPath(), "sign-in"}, browserEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("\nSign-in did not finish: access_denied\n")) << r.out;
  EXPECT_FALSE(exists(file("auth.json")));
  control("POST", "/_control/oauth", Json{{"deny", false}});
  r = run({programPath(), "sign-in"}, browserEnv("forged"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("\nSign-in did not finish: cancelled\n")) << r.out;
  // Both are in the log too, for the callers that pass on only the link.
  std::string log = readText(file("listener.log"));
  EXPECT_NE(log.find("sign-in could not start: Sign-in did not finish: access_denied\n"), std::string::npos) << log;
  EXPECT_NE(log.find("sign-in could not start: Sign-in did not finish: cancelled\n"), std::string::npos) << log;
}

// In this process too, a sign-in stopped while it waits for the browser says
// so in the log.
TEST_F(SignIn, AStoppedSignInIsLogged) {
  // Shared between the test and signIn: the callback cancels as soon as the first text arrives, so
  // the wait ends without any browser answering.
  auto stop = std::make_shared<Cancel>();
  std::vector<std::string> reported;
  Status done = signIn(
      false,
      [&](const std::string& text) {
        reported.push_back(text);
        stop->cancel();
      },
      600, stop);
  EXPECT_EQ(done.code(), ErrorCode::cancelled);
  // The callback gets one text before the stop and one with the outcome. The outcome is "stopped"
  // here, unlike the "cancelled" of a forged state, though the error code is cancelled.
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1], "Sign-in did not finish: stopped");
  EXPECT_NE(readText(file("listener.log")).find("sign-in could not start: Sign-in did not finish: stopped\n"),
            std::string::npos);
}

TEST_F(SignIn, CannotStart) {
  // Relies on nothing answering at this loopback port. The failure then comes before a link
  // exists, so the message opens the output instead of following the link.
  setEnv("KELVRA_DAVID_URL", "http://127.0.0.1:9");
  reloadSettings();
  Ran r = run({programPath(), "sign-in"}, childEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Sign-in could not start: ")) << r.out;
}

// The number given to signInDirect is how many seconds the access token has left, which lets a
// test place it on either side of the refresh margin.
class Tokens : public TeamServerTest {};

TEST_F(Tokens, RefreshedShortlyBeforeExpiry) {
  // 121 seconds left returns the stored token and 119 fetches a new one, which puts the margin at
  // about two minutes. The values are close to it, so the call must follow the sign-in promptly.
  signInDirect(121);
  std::string first = stringOrEmpty(readJSON("auth.json").value()["access_token"]);
  EXPECT_EQ(accessToken(false).valueOr(""), first);
  signInDirect(119);
  std::string expiring = stringOrEmpty(readJSON("auth.json").value()["access_token"]);
  Result<std::string> t = accessToken(false);
  ASSERT_TRUE(t.ok()) << t.status().message();
  EXPECT_NE(*t, expiring);
  auto refreshes = requests("/oauth/token");
  // A single token request also proves that the first call, with 121 seconds left, didn't contact
  // the token endpoint.
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_NE(std::string(refreshes[0]["body"]).find("grant_type=refresh_token"), std::string::npos);
  EXPECT_NE(std::string(refreshes[0]["body"]).find("resource=" + urlEncode(base_ + "/mcp")), std::string::npos);
}

TEST_F(Tokens, RefusedRefreshAndRecovery) {
  // 60 seconds is inside the margin, so accessToken(false) has to try a refresh although the token
  // hasn't expired yet.
  signInDirect(60);
  control("POST", "/_control/oauth", Json{{"refresh", "400"}});
  Result<std::string> t = accessToken(false);
  // Refused for good: not signed in, rather than an error to retry.
  EXPECT_EQ(t.status().code(), ErrorCode::signedOut);
  EXPECT_EQ(t.status().message(), "not signed in");
  EXPECT_EQ(readJSON("state.json").value()["auth_problem"], "Sign in again: run sign-in.");
  // The record must survive the refusal: its refresh token is what the later, successful refresh
  // uses.
  EXPECT_TRUE(exists(file("auth.json")));
  EXPECT_NE(readText(file("listener.log")).find("refresh refused (400); sign in again"), std::string::npos);
  // A later refresh that works ends the problem.
  control("POST", "/_control/oauth", Json{{"refresh", "ok"}});
  t = accessToken(false);
  EXPECT_FALSE(t.valueOr("").empty());
  EXPECT_FALSE(readJSON("state.json").value().contains("auth_problem"));
}

TEST_F(Tokens, RefreshRepliesWithoutOptionalFields) {
  signInDirect(60);
  std::string oldRefresh = stringOrEmpty(readJSON("auth.json").value()["refresh_token"]);
  // Without a new refresh token the old one must be carried over, or the next refresh would have
  // nothing to send. Without a lifetime, 3600 seconds is assumed.
  control("POST", "/_control/oauth", Json{{"omit_refresh_token", true}, {"omit_expires_in", true}});
  EXPECT_FALSE(accessToken(true).valueOr("").empty());
  Json auth = readJSON("auth.json").value();
  EXPECT_EQ(auth["refresh_token"], oldRefresh);
  EXPECT_NEAR(numberOr(auth["expires_at"], 0), now() + 3600, 60);
  // A server error keeps the record and is an error.
  control("POST", "/_control/oauth", Json{{"refresh", "500"}});
  // The token now has about an hour left, so accessToken(false) would return it. Passing true
  // forces the refresh, which is how the 500 is reached.
  Result<std::string> t = accessToken(true);
  EXPECT_EQ(t.status().message(), "HTTP 500");
  EXPECT_EQ(t.status().httpStatus(), 500);
  EXPECT_EQ(readJSON("auth.json").value()["refresh_token"], oldRefresh);
}

TEST_F(Tokens, OtherServersSignInIsIgnored) {
  signInDirect();
  Json auth = readJSON("auth.json").value();
  // A record counts only for the server it was made for; otherwise one server's token would be
  // sent to another.
  auth["base"] = "https://elsewhere.example";
  writeJSON("auth.json", auth);
  EXPECT_EQ(accessToken(false).status().code(), ErrorCode::signedOut);
  Result<Json> r = api("GET", "/whoami", std::nullopt);
  EXPECT_EQ(r.status().code(), ErrorCode::signedOut);
  EXPECT_EQ(r.status().message(), "not signed in");
  // The refusal is decided locally, before any request goes out.
  EXPECT_TRUE(requests("/api/david/v1/whoami").empty());
}

TEST_F(Tokens, ApiRepeatsOnceAfterARefusedToken) {
  signInDirect();
  control("POST", "/_control/tokens/revoke");
  Result<Json> r = api("GET", "/whoami", std::nullopt);
  EXPECT_TRUE(r.ok()) << r.status().message();  // refreshed and repeated
  // The stored expiry still looks good after the revocation, so only the server's 401 reveals it:
  // one refused request, a refresh, then one that succeeds.
  EXPECT_EQ(requests("/api/david/v1/whoami").size(), 2u);
  // 401 twice: the second 401 is the answer.
  reply("GET", "/api/david/v1/always401", 401, Json{{"detail", "no"}});
  r = api("GET", "/always401", std::nullopt);
  EXPECT_EQ(r.status().httpStatus(), 401);
  EXPECT_EQ(requests("/api/david/v1/always401").size(), 2u);
  // 403: at once.
  reply("GET", "/api/david/v1/forbidden", 403, Json{{"detail", "no"}});
  r = api("GET", "/forbidden", std::nullopt);
  EXPECT_EQ(r.status().message(), "HTTP 403");
  EXPECT_EQ(requests("/api/david/v1/forbidden").size(), 1u);
}

TEST_F(Tokens, HostOverrideAndLimits) {
  // The override changes only the Host header; the connection still goes to base_, which is why
  // the local server sees the request.
  setEnv("KELVRA_DAVID_HOST_HEADER", "david.inside.example");
  reloadSettings();
  signInDirect();
  api("GET", "/whoami", std::nullopt);
  EXPECT_EQ(requests("/api/david/v1/whoami").at(0)["headers"]["host"], "david.inside.example");

  std::string tok = stringOrEmpty(readJSON("auth.json").value()["access_token"]);
  reply("GET", "/api/david/v1/exact", 200, std::string(kRawReplyLimit, 'x'));
  // rawCall is given the full address and the token, and returns the bytes as they are, so a body
  // that isn't JSON can test the limit. Exactly kRawReplyLimit bytes are still accepted.
  Result<RawReply> whole = rawCall("GET", base_ + "/api/david/v1/exact", tok, std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.status().message();
  EXPECT_EQ(whole->body.size(), kRawReplyLimit);
  // One byte more is an error, never a cut reply taken for whole.
  reply("GET", "/api/david/v1/over", 200, std::string(kRawReplyLimit + 1, 'x'));
  Result<RawReply> over = rawCall("GET", base_ + "/api/david/v1/over", tok, std::nullopt);
  EXPECT_FALSE(over.ok());
  EXPECT_EQ(over.status().code(), ErrorCode::parse);
}

// autoSignInOnce runs inside the test process, so PATH is changed here with setEnv rather than in
// a child's environment.
class AutoSignIn : public TeamServerTest {};

TEST_F(AutoSignIn, AtMostOnceADay) {
  fs::create_directories(dir_->path() + "/bin");
  writeText(dir_->path() + "/bin/xdg-open", "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n");
  fs::permissions(dir_->path() + "/bin/xdg-open", fs::perms(0755));
  setEnv("PATH", dir_->path() + "/bin:" + std::string(std::getenv("PATH")));
  setEnv("KELVRA_DAVID_AUTO_SIGN_IN", "1");
  reloadSettings();
  // True comes back only after the whole flow: auth.json is already there on the next line, with
  // no waiting in between.
  EXPECT_TRUE(autoSignInOnce());
  EXPECT_TRUE(exists(file("auth.json")));
  EXPECT_NEAR(numberOr(readJSON("state.json").value()["auto_sign_in_at"], 0), now(), 60);
  EXPECT_NE(readText(file("listener.log")).find("not signed in: opening the browser sign-in"), std::string::npos);
  // Not again within a day.
  fs::remove(file("auth.json"));
  // With auth.json removed the computer is signed out again, so only the auto_sign_in_at time in
  // state.json holds back a second attempt.
  EXPECT_FALSE(autoSignInOnce());
  EXPECT_FALSE(exists(file("auth.json")));
  // Never when switched off.
  updateState([](Json& s) { s.erase("auto_sign_in_at"); });
  setEnv("KELVRA_DAVID_AUTO_SIGN_IN", "0");
  reloadSettings();
  EXPECT_FALSE(autoSignInOnce());
  // A switched-off call leaves no time behind, so it doesn't use up the day's attempt.
  EXPECT_FALSE(readJSON("state.json").value().contains("auto_sign_in_at"));
}

}  // namespace
}  // namespace crew
