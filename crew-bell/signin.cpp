/*
 * Signs this computer in through the browser and keeps the resulting tokens usable. signIn finds
 * the server's endpoints, binds a loopback port, registers a client for that port, waits for the
 * redirect and trades its code for tokens. accessToken later serves the stored token or refreshes
 * it, and api puts it on each call. Both paths that obtain tokens write them through saveTokens
 * under the lock "auth", and both keep the sign-in problem in the shared state up to date.
 */
#include "signin.h"

#include "auth_file.h"
#include "client.h"
#include "digest.h"
#include "loose.h"
#include "platform.h"
#include "settings.h"
#include "state_file.h"
#include "statedir.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace crew {

namespace {

// Either code is set, or problem says in words why there is none.
struct Outcome {
  std::optional<std::string> code;
  std::string problem;
};

// The one-slot queue between the callback server and the waiting sign-in:
// only the first outcome counts.
class OneSlot {
 public:
  void offer(Outcome o) {
    {
      std::lock_guard<std::mutex> g(mu_);
      // A browser may send further requests after the redirect, for an icon say; without this
      // check their "cancelled" would replace the good code.
      if (slot_) return;
      slot_ = std::move(o);
    }
    cv_.notify_all();
  }
  std::optional<Outcome> wait(double seconds) {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate is tested before sleeping, so an outcome offered before the wait began is
    // found at once. After the time has passed the slot is still empty and nullopt is returned.
    cv_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return slot_.has_value(); });
    return slot_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Outcome> slot_;
};

struct Endpoints {
  std::string registration, authorization, token;
};

// Asks the server's OAuth metadata afresh on each call, for a sign-in as for a refresh. One
// missing endpoint fails the whole lookup, even where the caller needs only the token endpoint.
Result<Endpoints> discover() {
  Result<Json> d =
      callJSON("GET", settings().server + "/.well-known/oauth-authorization-server", std::nullopt, std::nullopt);
  if (!d.ok()) return d.status();
  auto reg = field(*d, "registration_endpoint");
  if (!reg.ok()) return reg.status();
  auto auth = field(*d, "authorization_endpoint");
  if (!auth.ok()) return auth.status();
  auto tok = field(*d, "token_endpoint");
  if (!tok.ok()) return tok.status();
  return Endpoints{*reg, *auth, *tok};
}

Status notSignedIn() { return Status(ErrorCode::signedOut, "not signed in"); }

}  // namespace

void FirstMessage::offer(const std::string& text) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The first text stays for good, and a text that comes after end() is dropped, so a waiter
    // already told "nothing" is not contradicted later.
    if (text_ || ended_) return;
    text_ = text;
  }
  cv_.notify_all();
}

void FirstMessage::end() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Leaves text_ alone: a link offered before the end is still returned by a later wait.
    ended_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> FirstMessage::wait(double seconds) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return text_ || ended_; });
  return text_;
}

std::string oauthResource() { return settings().server + "/mcp"; }

void openBrowser(const std::string& url) {
  std::string exe = findOnPath("xdg-open");
  // xdg-open is the Linux desktop's opener and open is the macOS one. With neither on the path
  // nothing happens, and the user is left with the link that signIn reported.
  if (exe.empty()) exe = findOnPath("open");
  if (exe.empty()) return;
  startDetached(exe, {exe, url}, {}, false);
}

void saveTokens(const Json& reply, const std::string& clientId, const std::optional<std::string>& sentRefresh) {
  // A new record: nothing of the one it replaces stays.
  AuthRecord rec;
  rec.clientId = clientId;
  rec.accessToken = stringOrEmpty(member(reply, "access_token"));
  const Json& refresh = member(reply, "refresh_token");
  // OAuth lets a server answer a refresh without a new refresh token. A null here therefore
  // carries on the one that was sent, which is nullopt after a first sign-in; a value of another
  // type leaves the record without one.
  if (refresh.is_string()) {
    rec.refreshToken = refresh.get<std::string>();
  } else if (refresh.is_null()) {
    rec.refreshToken = sentRefresh;
  }
  // Stored as a point in time, with an hour assumed when the reply names no lifetime. A reply at
  // 1000 with expires_in 3600 gives 4600, and accessToken starts refreshing at 4480.
  rec.expiresAt = now() + number(member(reply, "expires_in")).value_or(3600);
  rec.base = settings().server;
  writeAuth(rec);
}

namespace {

// Registers this computer as a public client that redirects to the loopback
// address; its client id.
Result<std::string> registerClient(const Endpoints& endpoints, const std::string& redirect) {
  // The redirect holds a port picked for this sign-in, so each sign-in registers anew. Method
  // "none" means the client has no secret; the PKCE verifier proves instead that the code is
  // redeemed by whoever asked for it.
  Result<Json> reg = callJSON("POST", endpoints.registration, std::nullopt,
                              Json{{"client_name", "Kelvra David interrupts"},
                                   {"redirect_uris", Json::array({redirect})},
                                   {"grant_types", Json::array({"authorization_code", "refresh_token"})},
                                   {"response_types", Json::array({"code"})},
                                   {"token_endpoint_auth_method", "none"}});
  if (!reg.ok()) return reg.status();
  return field(*reg, "client_id");
}

// The secrets of one sign-in: the PKCE verifier and the state that the
// redirect must bring back.
struct Pkce {
  std::string verifier, state, challenge;
};

Result<Pkce> newPkce() {
  Pkce p{token(48), token(16), {}};
  // Even an empty verifier hashes to a normal-looking challenge, so the check below must look at
  // the verifier and the state themselves.
  p.challenge = base64url(sha256(p.verifier));
  if (p.verifier.empty() || p.state.empty()) return Status(ErrorCode::io, "no secure random bytes");
  return p;
}

std::string authorizationLink(const Endpoints& endpoints, const std::string& clientId, const Pkce& pkce,
                              const std::string& redirect) {
  return endpoints.authorization + "?" +
         formEncode({{"client_id", clientId},
                     {"code_challenge", pkce.challenge},
                     {"code_challenge_method", "S256"},
                     {"redirect_uri", redirect},
                     {"resource", oauthResource()},
                     {"response_type", "code"},
                     {"scope", "kelvra.david"},
                     {"state", pkce.state}});
}

// Serves the loopback redirect until the browser comes back (or the time
// passes); what it brought.
Outcome awaitRedirect(HttpServer& server, const std::string& state, double waitSeconds,
                      const std::shared_ptr<Cancel>& stop, const std::function<void()>& started) {
  // Shared with the stop's callback, which may still run after the return.
  auto shared = std::make_shared<OneSlot>();
  OneSlot& slot = *shared;
  // The join below waits for serve to return, so a silent client or a connection kept open should
  // not occupy the server for long.
  server.setHeaderTimeout(10);
  server.setKeepAlive(false);
  std::thread serving([&] {
    server.serve([&](const ServerRequest& req, ServerResponse& res) {
      auto error = req.param("error");
      auto got = req.param("state");
      auto code = req.param("code");
      Outcome o;
      std::string page;
      // A code counts only together with the state this sign-in sent out. A request with a wrong
      // or absent state ends as a problem, even if it carries a code.
      if (got && *got == state && code) {
        o.code = *code;
        page = "Signed in to Kelvra David interrupts. You can close this tab.";
      } else {
        o.problem = error ? *error : "cancelled";
        // The page shows fixed text; the error from the redirect goes into the outcome alone.
        page = "Sign-in did not finish. Run sign-in again.";
      }
      res.status = 200;
      res.contentType = "text/html; charset=utf-8";
      res.body = "<!doctype html><meta charset=utf-8><p>" + page + "</p>";
      slot.offer(std::move(o));
    });
  });
  // Called on this thread once the serving thread has been created, so the link is not shown
  // before there is something to answer it.
  started();
  if (stop) stop->onCancel([shared] { shared->offer(Outcome{std::nullopt, "stopped"}); });
  Outcome outcome = slot.wait(waitSeconds).value_or(Outcome{std::nullopt, "timed out"});
  if (stop) stop->clear();
  // The handler refers to slot and state in this frame, so the serving thread must be stopped and
  // joined before the function returns.
  server.stop();
  serving.join();
  return outcome;
}

// Trades the redirect's code for tokens and stores them.
Status exchangeCode(const Endpoints& endpoints, const std::string& code, const std::string& redirect,
                    const std::string& clientId, const Pkce& pkce) {
  // The server compares these with the authorization request: redirect and client id must be the
  // same values, and the verifier must hash to the challenge in the link.
  Result<Json> tok = callJSON("POST", endpoints.token,
                              std::vector<std::pair<std::string, std::string>>{{"grant_type", "authorization_code"},
                                                                               {"code", code},
                                                                               {"redirect_uri", redirect},
                                                                               {"client_id", clientId},
                                                                               {"code_verifier", pkce.verifier},
                                                                               {"resource", oauthResource()}},
                              std::nullopt);
  if (!tok.ok()) return tok.status();
  // Checked before saving, because saveTokens would store a missing token as an empty string over
  // the existing record.
  if (auto access = field(*tok, "access_token"); !access.ok()) return access.status();
  // The network call is already over, so the lock is held just for the write. Passing nullopt
  // keeps a refresh token of an earlier sign-in from being carried over.
  locked("auth", [&] { saveTokens(*tok, clientId, std::nullopt); });
  updateState([](State& s) { s.clearAuthProblem(); });
  return {};
}

}  // namespace

Status signIn(bool openBrowserFlag, const std::function<void(const std::string&)>& report, double waitSeconds,
              const std::shared_ptr<Cancel>& stop) {
  prepare();
  auto endpoints = discover();
  if (!endpoints.ok()) return endpoints.status();
  // The link goes to the user's browser: only a web link is ever opened.
  if (!parseUrl(endpoints->authorization)) return Status(ErrorCode::invalid, "unsupported authorization endpoint");

  auto server = net().server();
  int port = server ? server->bindAnyPort("127.0.0.1") : -1;
  if (port <= 0) return Status(ErrorCode::io, server ? "could not listen on 127.0.0.1" : "network module missing");
  std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";

  auto clientId = registerClient(*endpoints, redirect);
  if (!clientId.ok()) return clientId.status();
  auto pkce = newPkce();
  if (!pkce.ok()) return pkce.status();
  std::string link = authorizationLink(*endpoints, *clientId, *pkce, redirect);

  Outcome outcome = awaitRedirect(*server, pkce->state, waitSeconds, stop, [&] {
    // Reported before the browser is tried, so the link is at hand even when no browser opens.
    report("Open this link to sign in to Kelvra David interrupts:\n" + link);
    if (openBrowserFlag) openBrowser(link);
  });
  if (!outcome.code || outcome.code->empty()) {
    std::string unfinished = "Sign-in did not finish: " + outcome.problem;
    report(unfinished);
    // Most callers pass on only the link: without this line a sign-in
    // cancelled in the browser, stopped or timed out would leave no trace.
    logf("sign-in could not start: %s", unfinished.c_str());
    return Status(ErrorCode::cancelled, unfinished);
  }
  if (Status saved = exchangeCode(*endpoints, *outcome.code, redirect, *clientId, *pkce); saved.failed()) return saved;
  report("Signed in. Interrupts start with the next Claude session.");
  return {};
}

Result<std::string> accessToken(bool force) {
  Result<std::string> out = notSignedIn();
  // The lock covers reading, refreshing and saving together. Were it released in between, two
  // callers could send the same refresh token, which a server that replaces it on use may refuse
  // the second time. Early returns leave out at "not signed in" unless they set it.
  locked("auth", [&] {
    auto rec = readAuth();
    if (!rec || !rec->signedInHere()) return;
    // The two minutes' margin keeps a token from expiring on its way to the server. force skips
    // this test for a token the server has already refused.
    if (!force && now() < rec->expiresAt - 120) {
      if (!rec->accessToken.empty()) out = rec->accessToken;
      return;
    }
    std::string refresh = rec->refreshToken.value_or("");
    if (refresh.empty()) return;
    auto endpoints = discover();
    if (!endpoints.ok()) {
      out = endpoints.status();
      return;
    }
    std::string clientId = rec->clientId;
    Result<Json> r = callJSON("POST", endpoints->token,
                              std::vector<std::pair<std::string, std::string>>{{"grant_type", "refresh_token"},
                                                                               {"refresh_token", refresh},
                                                                               {"client_id", clientId},
                                                                               {"resource", oauthResource()}},
                              std::nullopt);
    // These two codes mean the refresh token itself is no longer accepted, so the user is told to
    // sign in again and out stays signedOut. Other failures below return their own status and
    // leave the stored problem as it is.
    if (int refused = r.status().httpStatus(); refused == 400 || refused == 401) {
      logf("refresh refused (%d); sign in again", refused);
      updateState([](State& s) { s.setAuthProblem("Sign in again: run sign-in."); });
      return;
    }
    if (!r.ok()) {
      out = r.status();
      return;
    }
    auto access = field(*r, "access_token");
    if (!access.ok()) {
      out = access.status();
      return;
    }
    // The old refresh token goes along so that it survives a reply that brings none.
    saveTokens(*r, clientId, refresh);
    out = std::move(access);
    // A refresh that works again ends the problem an earlier refusal reported.
    if (readState().storedAuthProblem()) updateState([](State& s) { s.clearAuthProblem(); });
  });
  return out;
}

Result<Json> api(const std::string& method, const std::string& path, const std::optional<Json>& body) {
  std::string url = settings().server + "/api/david/v1" + path;
  Result<std::string> token = accessToken(false);
  if (!token.ok()) return token.status();
  Result<Json> r = callAuthedContext(nullptr, method, url, *token, body);
  // Anything but a 401, success or failure, goes straight back to the caller. The second call's
  // result is returned whatever it is, so a repeated 401 does not loop.
  if (r.status().httpStatus() != 401) return r;
  // The server refused the token before it expired: once more with a
  // refreshed one.
  token = accessToken(true);
  if (!token.ok()) return token.status();
  return callAuthedContext(nullptr, method, url, *token, body);
}

}  // namespace crew
