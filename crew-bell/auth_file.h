// auth.json: this computer's sign-in to the team server, which all processes
// of the program share.
#pragma once

#include "json.h"

#include <optional>
#include <string>

namespace crew {

// The file as a record; a field of another type reads as missing.
struct AuthRecord {
  std::string clientId;
  std::string accessToken;
  std::optional<std::string> refreshToken;
  double expiresAt = 0;             // of the access token; 0 when missing or no number
  std::optional<std::string> base;  // the server signed in to
  // The object read: fields unknown here are written back with it.
  Json raw = Json::object();

  // Signed in to the server this program is set to use: tokens of another
  // server are never sent to this one.
  bool signedInHere() const;
  // Signed in here with an access token that has not expired at t: what the
  // hooks use, which never take the time to refresh one.
  bool tokenUsable(double t) const;

  // Nothing for a value that is no object.
  static std::optional<AuthRecord> fromJson(const Json& v);
  // Every field known here laid over the object read (a missing refresh
  // token or server as null).
  Json toJson() const;
};

// auth.json now; nothing when it is missing or unreadable.
std::optional<AuthRecord> readAuth();
// Replaces auth.json atomically; logs a failure. True on success.
bool writeAuth(const AuthRecord& rec);

}  // namespace crew
