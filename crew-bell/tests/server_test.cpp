/*
 * Exercises the client side of sign-in, token refresh, API calls, the event stream, proxy choice
 * and URL parsing, mostly against a local team server that the tests steer through its /_control
 * paths. A typical test sets the server's behaviour, makes one client call, then checks the result
 * together with the requests the server recorded and the files in the state folder. auth.json
 * carries the tokens from one step to the next, while state.json and listener.log show what the
 * client noted about a failure. Settings are taken from the environment, so a test that changes a
 * variable for code in its own process calls reloadSettings() before using it.
 */
#include "client.h"
#include "hub.h"
#include "loose.h"
#include "signin.h"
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

class SignIn : public TeamServerTest {
 protected:
  // A browser stand-in first on PATH: it follows the link and its redirect to
  // the loopback callback, as a browser would (optionally spoiling the state).
  std::map<std::string, std::string> browserEnv(const std::string& mangle = "") {
    fs::create_directories(dir_->path() + "/bin");
    std::string script = "#!/bin/sh\nurl=\"$1\"\n";
    // Swaps the state value up to the next "&": with "forged", "state=abc&x=1" becomes
    // "state=forged&x=1". The value is pasted into a sed expression, so it must not contain "/",
    // "&" or quotes.
    if (!mangle.empty()) script += "url=$(printf '%s' \"$url\" | sed 's/state=[^&]*/state=" + mangle + "/')\n";
    script += "exec curl -s -L -o /dev/null \"$url\"\n";
    writeText(dir_->path() + "/bin/xdg-open", script);
    // Without the execute bit the script could not be started from PATH.
    fs::permissions(dir_->path() + "/bin/xdg-open", fs::perms(0755));
    auto env = childEnv();
    // Goes in front so that it hides a real xdg-open; the old PATH stays because the script itself
    // needs curl and sed.
    env["PATH"] = dir_->path() + "/bin:" + env["PATH"];
    return env;
  }
};

TEST_F(SignIn, ThroughTheBrowserEndToEnd) {
  // Planted so that the check on auth_problem further down proves that a successful sign-in clears
  // it.
  updateState([](Json& s) { s["auth_problem"] = "Sign in again: run sign-in."; });
  Ran r = run({programPath(), "sign-in"}, browserEnv());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      r.out.starts_with("Open this link to sign in to Kelvra David interrupts:\n" + base_ + "/oauth/authorize?"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nSigned in. Interrupts start with the next Claude session.\n")) << r.out;
  // The query names are in order.
  std::string link = r.out.substr(r.out.find(base_));
  // The link runs from the first occurrence of the server's base to the end of that line of
  // output.
  link = link.substr(0, link.find('\n'));
  EXPECT_NE(link.find("?client_id="), std::string::npos);
  // The "=" keeps the first search from matching code_challenge_method. A missing code_challenge
  // would give npos, the largest value, and fail the comparison.
  EXPECT_LT(link.find("code_challenge="), link.find("code_challenge_method=S256"));
  EXPECT_LT(link.find("resource="), link.find("response_type=code"));
  EXPECT_NE(link.find("scope=kelvra.david"), std::string::npos);

  auto auth = readJSON("auth.json");
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["base"], base_);
  EXPECT_FALSE(stringOrEmpty((*auth)["access_token"]).empty());
  EXPECT_FALSE(stringOrEmpty((*auth)["refresh_token"]).empty());
  // expires_at is an absolute time, not a duration; the 60 seconds of slack cover the time the
  // sign-in run takes.
  EXPECT_NEAR(numberOr((*auth)["expires_at"], 0), now() + 3600, 60);
  // The file holds both tokens, so its owner alone may read or write it.
  EXPECT_EQ(modeOf(file("auth.json")), 0600u);
  EXPECT_FALSE(readJSON("state.json").value().contains("auth_problem"));
  // Registration as a public client.
  auto regs = requests("/oauth/register");
  ASSERT_EQ(regs.size(), 1u);
  // The server records the body as text, so it has to be parsed a second time.
  Json body = Json::parse(std::string(regs[0]["body"]));
  EXPECT_EQ(body["client_name"], "Kelvra David interrupts");
  EXPECT_EQ(body["token_endpoint_auth_method"], "none");
  EXPECT_EQ(regs[0]["headers"]["user-agent"], "kelvra-crew-bell/2.6.0");
  // The token works.
  Result<Json> who = api("GET", "/whoami", std::nullopt);
  EXPECT_TRUE(who.ok()) << who.status().message();
}

// Both ways of failing exit with 1 but end differently: a denial passes on the server's error
// word, while a callback whose state does not match the one sent out counts as cancelled.
TEST_F(SignIn, DeniedOrTamperedEndsWithoutSignIn) {
  control("POST", "/_control/oauth", Json{{"deny", true}});
  Ran r = run({programPath(), "sign-in"}, browserEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("\nSign-in did not finish: access_denied\n")) << r.out;
  EXPECT_FALSE(exists(file("auth.json")));
  control("POST", "/_control/oauth", Json{{"deny", false}});
  r = run({programPath(), "sign-in"}, browserEnv("forged"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("\nSign-in did not finish: cancelled\n")) << r.out;
}

TEST_F(SignIn, CannotStart) {
  // Nothing is expected to listen on this loopback port, so the failure comes before there is a
  // link to print.
  setEnv("KELVRA_DAVID_URL", "http://127.0.0.1:9");
  reloadSettings();
  Ran r = run({programPath(), "sign-in"}, childEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Sign-in could not start: ")) << r.out;
}

class Tokens : public TeamServerTest {};

// The two lifetimes lie on either side of a two-minute margin: with 121 seconds left the stored
// token is returned as it is, with 119 it is exchanged first.
TEST_F(Tokens, RefreshedShortlyBeforeExpiry) {
  signInDirect(121);
  std::string first = stringOrEmpty(readJSON("auth.json").value()["access_token"]);
  EXPECT_EQ(accessToken(false).valueOr(""), first);
  signInDirect(119);
  std::string expiring = stringOrEmpty(readJSON("auth.json").value()["access_token"]);
  Result<std::string> t = accessToken(false);
  ASSERT_TRUE(t.ok()) << t.status().message();
  EXPECT_NE(*t, expiring);
  auto refreshes = requests("/oauth/token");
  // A single request for both calls also proves that the first one did not contact the token
  // endpoint.
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_NE(std::string(refreshes[0]["body"]).find("grant_type=refresh_token"), std::string::npos);
  EXPECT_NE(std::string(refreshes[0]["body"]).find("resource=" + urlEncode(base_ + "/mcp")), std::string::npos);
}

TEST_F(Tokens, RefusedRefreshAndRecovery) {
  // 60 seconds is inside the refresh margin, so accessToken(false) has to ask the server.
  signInDirect(60);
  control("POST", "/_control/oauth", Json{{"refresh", "400"}});
  Result<std::string> t = accessToken(false);
  // Refused for good: not signed in, rather than an error to retry.
  EXPECT_EQ(t.status().code(), ErrorCode::signedOut);
  EXPECT_EQ(t.status().message(), "not signed in");
  EXPECT_EQ(readJSON("state.json").value()["auth_problem"], "Sign in again: run sign-in.");
  // The record survives the refusal; its refresh token is what lets the later attempt succeed
  // without a new sign-in.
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
  control("POST", "/_control/oauth", Json{{"omit_refresh_token", true}, {"omit_expires_in", true}});
  EXPECT_FALSE(accessToken(true).valueOr("").empty());
  Json auth = readJSON("auth.json").value();
  // A reply that brings no new refresh token must not erase the old one, or the next refresh would
  // have nothing to send.
  EXPECT_EQ(auth["refresh_token"], oldRefresh);
  // With no expires_in in the reply, a lifetime of one hour is assumed.
  EXPECT_NEAR(numberOr(auth["expires_at"], 0), now() + 3600, 60);
  // A server error keeps the record and is an error.
  control("POST", "/_control/oauth", Json{{"refresh", "500"}});
  // The stored token now has about an hour left, so passing true is what forces this refresh.
  Result<std::string> t = accessToken(true);
  EXPECT_EQ(t.status().message(), "HTTP 500");
  EXPECT_EQ(t.status().httpStatus(), 500);
  EXPECT_EQ(readJSON("auth.json").value()["refresh_token"], oldRefresh);
}

TEST_F(Tokens, OtherServersSignInIsIgnored) {
  signInDirect();
  Json auth = readJSON("auth.json").value();
  // A sign-in belongs to the server named in its base. With another base the record counts as not
  // signed in, and the empty request list at the end shows that its token was never sent here.
  auth["base"] = "https://elsewhere.example";
  writeJSON("auth.json", auth);
  EXPECT_EQ(accessToken(false).status().code(), ErrorCode::signedOut);
  Result<Json> r = api("GET", "/whoami", std::nullopt);
  EXPECT_EQ(r.status().code(), ErrorCode::signedOut);
  EXPECT_EQ(r.status().message(), "not signed in");
  EXPECT_TRUE(requests("/api/david/v1/whoami").empty());
}

TEST_F(Tokens, ApiRepeatsOnceAfterARefusedToken) {
  signInDirect();
  // The local record still looks valid for a while, so the client learns of the revocation from
  // the server's 401 alone.
  control("POST", "/_control/tokens/revoke");
  Result<Json> r = api("GET", "/whoami", std::nullopt);
  EXPECT_TRUE(r.ok()) << r.status().message();  // refreshed and repeated
  EXPECT_EQ(requests("/api/david/v1/whoami").size(), 2u);
  // 401 twice: the second 401 is the answer.
  reply("GET", "/api/david/v1/always401", 401, Json{{"detail", "no"}});
  r = api("GET", "/always401", std::nullopt);
  EXPECT_EQ(r.status().httpStatus(), 401);
  // One call and one repeat: a fresh token that is refused as well must not lead to an endless
  // loop.
  EXPECT_EQ(requests("/api/david/v1/always401").size(), 2u);
  // 403: at once.
  reply("GET", "/api/david/v1/forbidden", 403, Json{{"detail", "no"}});
  r = api("GET", "/forbidden", std::nullopt);
  EXPECT_EQ(r.status().message(), "HTTP 403");
  // A 403 says the token was recognised but is not allowed this, so a refresh would not help and
  // no repeat is made.
  EXPECT_EQ(requests("/api/david/v1/forbidden").size(), 1u);
}

TEST_F(Tokens, HostOverrideAndLimits) {
  setEnv("KELVRA_DAVID_HOST_HEADER", "david.inside.example");
  reloadSettings();
  signInDirect();
  api("GET", "/whoami", std::nullopt);
  // The override changes the Host header alone; the connection still goes to the local server's
  // address.
  EXPECT_EQ(requests("/api/david/v1/whoami").at(0)["headers"]["host"], "david.inside.example");

  std::string tok = stringOrEmpty(readJSON("auth.json").value()["access_token"]);
  // A body of exactly the limit must still pass, which fixes the boundary as inclusive.
  reply("GET", "/api/david/v1/exact", 200, std::string(kRawReplyLimit, 'x'));
  Result<RawReply> whole = rawCall("GET", base_ + "/api/david/v1/exact", tok, std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.status().message();
  EXPECT_EQ(whole->body.size(), kRawReplyLimit);
  // One byte more is an error, never a cut reply taken for whole.
  reply("GET", "/api/david/v1/over", 200, std::string(kRawReplyLimit + 1, 'x'));
  Result<RawReply> over = rawCall("GET", base_ + "/api/david/v1/over", tok, std::nullopt);
  EXPECT_FALSE(over.ok());
  EXPECT_EQ(over.status().code(), ErrorCode::parse);
}

TEST(ClientField, MissingValues) {
  EXPECT_EQ(field(Json{{"a", "x"}}, "a").value(), "x");
  // A wrong type, an empty string and an absent key all give the same error, so callers need not
  // tell them apart.
  for (const Json& obj : {Json{{"a", 5}}, Json{{"a", ""}}, Json::object()}) {
    Result<std::string> e = field(obj, "a");
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(e.status().code(), ErrorCode::parse);
    EXPECT_EQ(e.status().message(), "missing a");
  }
}

class Stream : public TeamServerTest {
 protected:
  // Kept across several listen() calls in one test, so a reconnect sees the live state the earlier
  // connection left.
  Hub h_{true, "t", HubTimings{}};
  std::vector<std::string> events_;
  // Blocks until the stream ends, so a test must have the server close or refuse the stream, or
  // run this on a thread of its own.
  ListenResult listen() {
    std::string tok = stringOrEmpty(readJSON("auth.json").value()["access_token"]);
    return listenOnce(tok, h_, [&](const std::string& e) { events_.push_back(e); });
  }
};

TEST_F(Stream, EventsPositionAndEnd) {
  signInDirect();
  control("POST", "/_control/events",
          Json::array({Json{{"raw",
                             "id: 41\nevent: message\ndata: {\"id\": \"m1\",\n"
                             "data:    \"n\": 1.50}\n\n"}},
                       Json{{"raw", "id: 42\ndata: {}\n\n"}}, Json{{"raw", "event: message\ndata: {broken\n\n"}}}));
  // The server closes the stream once the queued events are sent, which lets listen() return.
  control("POST", "/_control/stream", Json{{"mode", "end"}});
  ListenResult r = listen();
  EXPECT_EQ(r.end, ListenEnd::closed) << r.error.message();
  ASSERT_EQ(events_.size(), 1u);
  // The two data lines are joined and parsed as one object. Spacing goes, but the number keeps its
  // spelling: 1.50 does not become 1.5.
  EXPECT_EQ(events_[0], R"({"id":"m1","n":1.50})");
  // The second event reaches no callback yet still moves the position to 42; the broken third one
  // has no id and leaves it there.
  EXPECT_EQ(readText(file("cursor.json")), R"({"cursor":"42"})");
  EXPECT_FALSE(h_.live.get().connected);
  EXPECT_NE(readText(file("listener.log")).find("unreadable event skipped"), std::string::npos);
  // The position goes back to the server on the next connection.
  listen();
  auto conns = requests("/mcp");
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_FALSE(conns[0]["headers"].contains("last-event-id"));
  EXPECT_EQ(conns[1]["headers"]["last-event-id"], "42");
  EXPECT_EQ(conns[1]["headers"]["accept"], "text/event-stream");
  EXPECT_EQ(conns[1]["target"], "/mcp?listen=1");
}

TEST_F(Stream, Refusals) {
  signInDirect();
  control("POST", "/_control/stream", Json{{"mode", "503"}, {"retry_after", "120"}});
  ListenResult r = listen();
  EXPECT_EQ(r.end, ListenEnd::retry);
  // Retry-After is taken as a number of seconds; the date form, tried next, counts as 0, leaving
  // the wait to the caller's own back-off.
  EXPECT_EQ(r.retryAfter, 120);
  EXPECT_EQ(h_.live.get().lastError, "HTTP 503");
  control("POST", "/_control/stream", Json{{"mode", "503"}, {"retry_after", "Wed, 21 Oct 2015 07:28:00 GMT"}});
  EXPECT_EQ(listen().retryAfter, 0);
  control("POST", "/_control/stream", Json{{"mode", "401"}});
  EXPECT_EQ(listen().end, ListenEnd::unauthorized);
}

TEST_F(Stream, ConnectedWhileOpen) {
  signInDirect();
  // listen() does not return while the stream is open, so it runs beside the checks; ending the
  // streams from the server is what makes the join possible.
  std::thread t([&] { listen(); });
  EXPECT_TRUE(eventually([&] { return h_.live.get().connected; }));
  EXPECT_EQ(h_.live.get().lastError, "");
  control("POST", "/_control/events", Json{{"id", "live"}});
  EXPECT_TRUE(eventually([&] { return events_.size() == 1; }));
  control("POST", "/_control/streams/end");
  t.join();
  EXPECT_FALSE(h_.live.get().connected);
}

TEST_F(Stream, LeaderBacksOffAndRefreshesAfter401) {
  signInDirect();
  control("POST", "/_control/stream", Json{{"mode", "503"}, {"retry_after", "7"}});
  std::atomic<bool> stop{false};
  std::vector<double> sleeps;
  LeaderHooks hooks;
  hooks.random = [] { return 0.5; };
  hooks.stop = &stop;
  // Stands in for real waiting and also drives the scenario: the fourth wait switches the server
  // from 503 to 401, and the sixth ends the loop.
  hooks.sleep = [&](double s) {
    sleeps.push_back(s);
    if (sleeps.size() == 4) control("POST", "/_control/stream", Json{{"mode", "401"}});
    if (sleeps.size() >= 6) stop = true;
  };
  lead(
      h_, [](const std::string&) {}, hooks);
  ASSERT_GE(sleeps.size(), 6u);
  // 503 with Retry-After 7: the larger of that and the back-off.
  EXPECT_DOUBLE_EQ(sleeps[0], 7);
  // By the fourth attempt the back-off has grown from 0.5 to 4 seconds, still under the server's
  // 7, so 7 wins again.
  EXPECT_DOUBLE_EQ(sleeps[3], 7);
  // After 401 the token is refreshed and the stream tried again.
  EXPECT_FALSE(requests("/oauth/token").empty());
  EXPECT_TRUE(h_.live.get().leader);
  // Signed out: 30 seconds between checks, no browser.
  fs::remove(file("auth.json"));
  sleeps.clear();
  // The hooks still point at this flag, so it must be cleared or the second run would be told to
  // stop from the outset.
  stop = false;
  hooks.sleep = [&](double s) {
    sleeps.push_back(s);
    stop = true;
  };
  lead(
      h_, [](const std::string&) {}, hooks);
  EXPECT_EQ(sleeps, std::vector<double>{30});
  EXPECT_EQ(h_.live.get().lastError, "not signed in");
}

TEST_F(Stream, RetryWaitsGrow) {
  signInDirect();
  control("POST", "/_control/stream", Json{{"mode", "503"}});
  std::atomic<bool> stop{false};
  std::vector<double> sleeps;
  LeaderHooks hooks;
  hooks.random = [] { return 0.5; };  // factor 1.0
  hooks.stop = &stop;
  hooks.sleep = [&](double s) {
    sleeps.push_back(s);
    // Twelve waits are enough to reach the upper limit and show that it holds.
    if (sleeps.size() >= 12) stop = true;
  };
  lead(
      h_, [](const std::string&) {}, hooks);
  // The wait doubles from 0.5 to 256 seconds; the next doubling would be 512 and is cut to 300.
  std::vector<double> want = {0.5, 1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  EXPECT_EQ(sleeps, want);
}

TEST_F(Stream, ServerOutOfReachShowsAsConnectionFailed) {
  // The network layer's code, not its wording, names the problem in /status.
  const std::string gone = "http://127.0.0.1:9";
  setEnv("KELVRA_DAVID_URL", gone);
  reloadSettings();
  // The base matches the new address and the token has an hour left, so neither the check for
  // another server nor a refresh gets in first: the failure is that of the stream connection.
  writeJSON("auth.json",
            Json{{"access_token", "t"}, {"refresh_token", "r"}, {"expires_at", now() + 3600}, {"base", gone}});
  std::atomic<bool> stop{false};
  LeaderHooks hooks;
  hooks.random = [] { return 0.5; };
  hooks.stop = &stop;
  hooks.sleep = [&](double) { stop = true; };
  lead(
      h_, [](const std::string&) {}, hooks);
  EXPECT_EQ(h_.live.get().lastError, "connection failed");
  EXPECT_NE(readText(file("listener.log")).find("connection problem: could not connect"), std::string::npos);
}

}  // namespace
}  // namespace crew

namespace crew {
namespace {

class Proxies : public StateTest {};

TEST_F(Proxies, FromTheEnvironment) {
  // The machine running the tests may have its own proxy settings, and both spellings are read, so
  // all six are cleared first.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
    setEnv(v, std::nullopt);
  }
  auto proxyOf = [](const std::string& url) {
    auto p = proxyFor(parseUrl(url).value());
    return p ? p->host + ":" + std::to_string(p->port) : std::string("direct");
  };
  EXPECT_EQ(proxyOf("https://team.example/x"), "direct");
  setEnv("HTTPS_PROXY", "proxy.corp:3128");
  setEnv("http_proxy", "http://plain.corp");
  EXPECT_EQ(proxyOf("https://team.example/x"), "proxy.corp:3128");
  // The URL's scheme picks the variable, and a proxy given without a port gets 80. The HTTPS one
  // above shows that a bare host and port is accepted too.
  EXPECT_EQ(proxyOf("http://team.example/x"), "plain.corp:80");
  // Loopback never goes through a proxy.
  EXPECT_EQ(proxyOf("http://127.0.0.1:4000/status"), "direct");
  EXPECT_EQ(proxyOf("http://localhost:4000/"), "direct");
  // Covers three forms of entry: a plain host, a domain with a leading dot, and a host with a
  // port. The space after the comma is ignored.
  setEnv("no_proxy", "internal.example, .corp.example,other:8443");
  EXPECT_EQ(proxyOf("https://internal.example/"), "direct");
  EXPECT_EQ(proxyOf("https://a.corp.example/"), "direct");
  // The entry ".corp.example" covers the domain itself as well as the hosts below it.
  EXPECT_EQ(proxyOf("https://corp.example/"), "direct");
  EXPECT_EQ(proxyOf("https://other:8443/"), "direct");
  // Without a port in the URL, https means 443, which does not match the entry's 8443, so the
  // proxy is used.
  EXPECT_EQ(proxyOf("https://other/"), "proxy.corp:3128");
  // A match has to begin at a dot or at the start of the name; merely ending in "internal.example"
  // is not enough.
  EXPECT_EQ(proxyOf("https://notinternal.example/"), "proxy.corp:3128");
  setEnv("no_proxy", "*");
  EXPECT_EQ(proxyOf("https://team.example/"), "direct");
}

TEST(Urls, OnlyWebLinksParse) {
  EXPECT_FALSE(parseUrl("file:///etc/passwd"));
  EXPECT_FALSE(parseUrl("javascript:alert(1)"));
  EXPECT_FALSE(parseUrl("https://"));
  // 99999 is above 65535, the highest port, so the whole URL is refused rather than the number
  // being cut down.
  EXPECT_FALSE(parseUrl("https://host:99999/"));
  // One URL checks several steps: the scheme is lowercased, the user name and the fragment are
  // dropped, and the IPv6 address loses its brackets.
  auto u = parseUrl("HTTPS://user@[::1]:8443/p?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->target, "/p?q=1");
  // A query straight after the host gets the "/" that a request target must start with.
  EXPECT_EQ(parseUrl("http://h?x")->target, "/?x");
}

class AutoSignIn : public TeamServerTest {};

TEST_F(AutoSignIn, AtMostOnceADay) {
  fs::create_directories(dir_->path() + "/bin");
  writeText(dir_->path() + "/bin/xdg-open", "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n");
  fs::permissions(dir_->path() + "/bin/xdg-open", fs::perms(0755));
  setEnv("PATH", dir_->path() + "/bin:" + std::string(std::getenv("PATH")));
  setEnv("KELVRA_DAVID_AUTO_SIGN_IN", "1");
  reloadSettings();
  EXPECT_TRUE(autoSignInOnce());
  EXPECT_TRUE(exists(file("auth.json")));
  EXPECT_NEAR(numberOr(readJSON("state.json").value()["auto_sign_in_at"], 0), now(), 60);
  EXPECT_NE(readText(file("listener.log")).find("not signed in: opening the browser sign-in"), std::string::npos);
  // Not again within a day.
  fs::remove(file("auth.json"));
  // There is no sign-in left, so what holds this call back is the auto_sign_in_at stamp written
  // moments ago.
  EXPECT_FALSE(autoSignInOnce());
  EXPECT_FALSE(exists(file("auth.json")));
  // Never when switched off.
  updateState([](Json& s) { s.erase("auto_sign_in_at"); });
  setEnv("KELVRA_DAVID_AUTO_SIGN_IN", "0");
  reloadSettings();
  // The stamp was erased just before, so the daily limit cannot be the reason for this refusal;
  // the switch is.
  EXPECT_FALSE(autoSignInOnce());
  // A switched-off attempt leaves no stamp, so it does not use up the day's one try.
  EXPECT_FALSE(readJSON("state.json").value().contains("auto_sign_in_at"));
}

}  // namespace
}  // namespace crew
