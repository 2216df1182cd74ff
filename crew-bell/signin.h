// Sign-in of this computer to the team server (OAuth 2.0 authorization code
// with PKCE, a dynamically registered public client and a loopback redirect),
// the tokens all processes share in auth.json, and the API calls made with
// them.
#pragma once

#include "json.h"
#include "net.h"
#include "result.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace crew {

// The whole browser sign-in. Progress texts go to report; waitSeconds bounds
// the wait for the browser's redirect, and stop, when given, cuts it short.
// Ok once signed in; cancelled when the browser step did not finish
// (declined, stopped, or no redirect in time), which report has already been
// told and the log has as "sign-in could not start: …"; any other failure
// kept the sign-in from starting or from finishing, and is the caller's to
// tell.
Status signIn(bool openBrowserFlag, const std::function<void(const std::string&)>& report, double waitSeconds = 600,
              const std::shared_ptr<Cancel>& stop = nullptr);
// A sign-in's first message (its link), handed from the task that runs the
// sign-in to the one that started it: room for one, later ones dropped. The
// task also says when the sign-in ends, so that one that failed before its
// link is answered at once rather than after the whole wait.
class FirstMessage {
 public:
  void offer(const std::string& text);
  void end();
  // The message, or nothing when the sign-in ended without one or none came
  // within the seconds.
  std::optional<std::string> wait(double seconds);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
  bool ended_ = false;
};
// Writes auth.json from a token reply; the caller holds the lock "auth".
void saveTokens(const Json& reply, const std::string& clientId, const std::optional<std::string>& sentRefresh);
// The current access token, refreshed when it expires within two minutes or
// when forced. signedOut ("not signed in") when there is none to use: no
// tokens for this server, no refresh token, or the refresh refused; other
// codes when the refresh could not be done.
Result<std::string> accessToken(bool force);
// An authenticated call of the server's /api/david/v1 followed by the path,
// repeated once with a refreshed token after a 401.
Result<Json> api(const std::string& method, const std::string& path, const std::optional<Json>& body);
// Opens the link in the user's browser without waiting.
void openBrowser(const std::string& url);
// The resource indicator of every token request.
std::string oauthResource();

}  // namespace crew
