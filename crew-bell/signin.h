// Sign-in of this computer to the team server (OAuth 2.0 authorization code
// with PKCE, a dynamically registered public client and a loopback redirect),
// and the tokens all processes share in auth.json.
#pragma once

#include "client.h"
#include "json.h"

#include <functional>
#include <string>

namespace crew {

struct SignInResult {
  bool signedIn = false;
  Failure error;
};

struct TokenResult {
  std::string token;  // empty without error: not signed in
  Failure error;
};

// The whole browser sign-in. Progress texts go to report; waitSeconds bounds
// the wait for the browser's redirect.
SignInResult signIn(bool openBrowserFlag, const std::function<void(const std::string&)>& report,
                    double waitSeconds = 600);
// Writes auth.json from a token reply; the caller holds the lock "auth".
void saveTokens(const Json& reply, const std::string& clientId, const std::optional<std::string>& sentRefresh);
// The current access token, refreshed when it expires within two minutes or
// when forced.
TokenResult accessToken(bool force);
// Opens the link in the user's browser without waiting.
void openBrowser(const std::string& url);
// The resource indicator of every token request.
std::string oauthResource();

}  // namespace crew
