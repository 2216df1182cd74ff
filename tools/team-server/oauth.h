// The authorization server: dynamic client registration (RFC 7591), the
// authorization code flow with PKCE S256 (RFC 7636), refresh with rotation,
// and the bearer check of the protected routes. The browser step approves at
// once: there is no user to ask.
#pragma once

#include "answer.h"
#include "codec.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace teamserver {

inline constexpr const char* kScope = "kelvra.david";

class OAuth {
 public:
  // Whether a username names a person of the data model: tokens are only
  // ever issued to someone who exists.
  using KnownUser = std::function<bool(const std::string&)>;

  // base: the server base URL; the only accepted resource is base + "/mcp".
  explicit OAuth(std::string base, KnownUser knownUser = [](const std::string&) { return true; });

  json discovery() const;
  Answer registerClient(const std::string& contentType, const std::string& body);
  Answer authorize(const Pairs& query);
  Answer token(const std::string& contentType, const std::string& body);

  // The person of an access token that was issued, is not revoked and has
  // not expired; nothing for any other token.
  std::optional<std::string> userOf(const std::string& token);

  // Test switches: every member given is changed; answers the whole set, or
  // a 400 for a bad value (then nothing changed).
  Answer setSwitches(const json& body);
  json switches();

  // Issues tokens without the browser flow, to a client kept for that.
  // body: optional access_token, expires_in, user.
  Answer mint(const json& body);
  void revokeAccessTokens();
  void reset();

 private:
  using SysClock = std::chrono::system_clock;

  struct Client {
    json metadata;  // as answered at registration
    std::vector<std::string> redirectUris;
  };
  struct Code {
    std::string clientId, redirectUri, challenge, resource, user;
    SysClock::time_point expires;
  };
  struct Access {
    std::string clientId, user;
    SysClock::time_point expires;
  };
  struct Refresh {
    std::string clientId, user;
  };
  struct Switches {
    bool deny = false;
    std::string exchange = "ok";  // "ok", "400", "401", "500"
    std::string refresh = "ok";
    bool omitRefreshToken = false;
    bool omitExpiresIn = false;
    long long expiresIn = 3600;
    long long codeExpiresIn = 600;
    std::string user = "local";  // whom authorizations sign in as
  };

  // Callers hold mu_.
  json issueLocked(const std::string& clientId, const std::string& user, bool withRefresh,
                   std::optional<std::string> accessToken = std::nullopt,
                   std::optional<long long> expiresIn = std::nullopt);
  Answer codeGrantLocked(const Pairs& form);
  Answer refreshGrantLocked(const Pairs& form);
  void resetLocked();
  json switchesJsonLocked() const;

  const std::string base_;
  const std::string resource_;
  const KnownUser knownUser_;
  std::mutex mu_;
  std::map<std::string, Client> clients_;
  std::map<std::string, Code> codes_;
  std::map<std::string, Access> access_;
  std::map<std::string, Refresh> refresh_;
  Switches switches_;
};

// The client that control-minted tokens belong to.
inline constexpr const char* kControlClientId = "local-control-client";

}  // namespace teamserver
