#include "signin.h"

#include "auth_file.h"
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
      if (slot_) return;
      slot_ = std::move(o);
    }
    cv_.notify_all();
  }
  std::optional<Outcome> wait(double seconds) {
    std::unique_lock<std::mutex> l(mu_);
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

std::optional<Endpoints> discover(Failure& error) {
  JsonResult d =
      callJSON("GET", settings().server + "/.well-known/oauth-authorization-server", std::nullopt, std::nullopt);
  if (!d.ok()) {
    error = d.error;
    return std::nullopt;
  }
  Endpoints e;
  auto reg = field(d.value, "registration_endpoint", error);
  if (!reg) return std::nullopt;
  auto auth = field(d.value, "authorization_endpoint", error);
  if (!auth) return std::nullopt;
  auto tok = field(d.value, "token_endpoint", error);
  if (!tok) return std::nullopt;
  return Endpoints{*reg, *auth, *tok};
}

}  // namespace

std::string oauthResource() { return settings().server + "/mcp"; }

void openBrowser(const std::string& url) {
  std::string exe = findOnPath("xdg-open");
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
  if (refresh.is_string()) {
    rec.refreshToken = refresh.get<std::string>();
  } else if (refresh.is_null()) {
    rec.refreshToken = sentRefresh;
  }
  rec.expiresAt = now() + number(member(reply, "expires_in")).value_or(3600);
  rec.base = settings().server;
  writeAuth(rec);
}

SignInResult signIn(bool openBrowserFlag, const std::function<void(const std::string&)>& report, double waitSeconds) {
  SignInResult out;
  prepare();
  auto endpoints = discover(out.error);
  if (!endpoints) return out;
  // The link goes to the user's browser: only a web link is ever opened.
  if (!parseUrl(endpoints->authorization)) {
    out.error.message = "unsupported authorization endpoint";
    return out;
  }

  auto server = net().server();
  int port = server ? server->bindAnyPort("127.0.0.1") : -1;
  if (port <= 0) {
    out.error.message = server ? "could not listen on 127.0.0.1" : "network module missing";
    return out;
  }
  std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";

  JsonResult reg = callJSON("POST", endpoints->registration, std::nullopt,
                            Json{{"client_name", "Kelvra David interrupts"},
                                 {"redirect_uris", Json::array({redirect})},
                                 {"grant_types", Json::array({"authorization_code", "refresh_token"})},
                                 {"response_types", Json::array({"code"})},
                                 {"token_endpoint_auth_method", "none"}});
  if (!reg.ok()) {
    out.error = reg.error;
    return out;
  }
  auto clientId = field(reg.value, "client_id", out.error);
  if (!clientId) return out;

  std::string verifier = token(48);
  std::string state = token(16);
  std::string challenge = base64url(sha256(verifier));
  if (verifier.empty() || state.empty()) {
    out.error.message = "no secure random bytes";
    return out;
  }
  std::string link = endpoints->authorization + "?" +
                     formEncode({{"client_id", *clientId},
                                 {"code_challenge", challenge},
                                 {"code_challenge_method", "S256"},
                                 {"redirect_uri", redirect},
                                 {"resource", oauthResource()},
                                 {"response_type", "code"},
                                 {"scope", "kelvra.david"},
                                 {"state", state}});

  OneSlot slot;
  server->setHeaderTimeout(10);
  server->setKeepAlive(false);
  std::thread serving([&] {
    server->serve([&](const ServerRequest& req, ServerResponse& res) {
      auto error = req.param("error");
      auto got = req.param("state");
      auto code = req.param("code");
      Outcome o;
      std::string page;
      if (got && *got == state && code) {
        o.code = *code;
        page = "Signed in to Kelvra David interrupts. You can close this tab.";
      } else {
        o.problem = error ? *error : "cancelled";
        page = "Sign-in did not finish. Run sign-in again.";
      }
      res.status = 200;
      res.contentType = "text/html; charset=utf-8";
      res.body = "<!doctype html><meta charset=utf-8><p>" + page + "</p>";
      slot.offer(std::move(o));
    });
  });

  report("Open this link to sign in to Kelvra David interrupts:\n" + link);
  if (openBrowserFlag) openBrowser(link);

  Outcome outcome = slot.wait(waitSeconds).value_or(Outcome{std::nullopt, "timed out"});
  server->stop();
  serving.join();

  if (!outcome.code || outcome.code->empty()) {
    report("Sign-in did not finish: " + outcome.problem);
    return out;
  }
  JsonResult tok = callJSON("POST", endpoints->token,
                            std::vector<std::pair<std::string, std::string>>{{"grant_type", "authorization_code"},
                                                                             {"code", *outcome.code},
                                                                             {"redirect_uri", redirect},
                                                                             {"client_id", *clientId},
                                                                             {"code_verifier", verifier},
                                                                             {"resource", oauthResource()}},
                            std::nullopt);
  if (!tok.ok()) {
    out.error = tok.error;
    return out;
  }
  if (!field(tok.value, "access_token", out.error)) return out;
  locked("auth", [&] { saveTokens(tok.value, *clientId, std::nullopt); });
  updateState([](State& s) { s.clearAuthProblem(); });
  report("Signed in. Interrupts start with the next Claude session.");
  out.signedIn = true;
  return out;
}

TokenResult accessToken(bool force) {
  TokenResult out;
  locked("auth", [&] {
    auto rec = readAuth();
    if (!rec || !rec->signedInHere()) return;
    if (!force && now() < rec->expiresAt - 120) {
      out.token = rec->accessToken;
      return;
    }
    std::string refresh = rec->refreshToken.value_or("");
    if (refresh.empty()) return;
    auto endpoints = discover(out.error);
    if (!endpoints) return;
    std::string clientId = rec->clientId;
    JsonResult r = callJSON("POST", endpoints->token,
                            std::vector<std::pair<std::string, std::string>>{{"grant_type", "refresh_token"},
                                                                             {"refresh_token", refresh},
                                                                             {"client_id", clientId},
                                                                             {"resource", oauthResource()}},
                            std::nullopt);
    if (r.error.code == 400 || r.error.code == 401) {
      logf("refresh refused (%d); sign in again", r.error.code);
      updateState([](State& s) { s.setAuthProblem("Sign in again: run sign-in."); });
      return;
    }
    if (!r.ok()) {
      out.error = r.error;
      return;
    }
    if (!field(r.value, "access_token", out.error)) return;
    saveTokens(r.value, clientId, refresh);
    out.token = stringOrEmpty(member(r.value, "access_token"));
    // A refresh that works again ends the problem an earlier refusal reported.
    if (readState().storedAuthProblem()) updateState([](State& s) { s.clearAuthProblem(); });
  });
  return out;
}

}  // namespace crew
