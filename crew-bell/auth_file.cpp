/*
 * Reads and writes auth.json as an AuthRecord and judges whether its access token can be used.
 * readAuth decodes through fromJson, which keeps the whole object in raw, and writeAuth encodes
 * through toJson, which starts from that copy. An object without a token still gives a record, so
 * callers must ask tokenUsable.
 */
#include "auth_file.h"

#include "loose.h"
#include "settings.h"
#include "statedir.h"

namespace crew {

namespace {

std::optional<std::string> textOf(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

bool AuthRecord::signedInHere() const { return base && *base == settings().server; }

// The expiry is exclusive: with expiresAt 100 the token is refused at t = 100. A missing expiry
// reads as 0 and so counts as expired.
bool AuthRecord::tokenUsable(double t) const { return !accessToken.empty() && expiresAt > t && signedInHere(); }

std::optional<AuthRecord> AuthRecord::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  AuthRecord a;
  a.clientId = stringOrEmpty(member(v, "client_id"));
  a.accessToken = stringOrEmpty(member(v, "access_token"));
  a.refreshToken = textOf(member(v, "refresh_token"));
  a.expiresAt = numberOr(member(v, "expires_at"), 0);
  a.base = textOf(member(v, "base"));
  a.raw = v;
  return a;
}

Json AuthRecord::toJson() const {
  Json o = raw.is_object() ? raw : Json::object();
  o["client_id"] = clientId;
  o["access_token"] = accessToken;
  o["refresh_token"] = refreshToken ? Json(*refreshToken) : Json(nullptr);
  o["expires_at"] = expiresAt;
  o["base"] = base ? Json(*base) : Json(nullptr);
  return o;
}

std::optional<AuthRecord> readAuth() {
  auto v = readJSON("auth.json");
  if (!v) return std::nullopt;
  return AuthRecord::fromJson(*v);
}

bool writeAuth(const AuthRecord& rec) { return writeJSON("auth.json", rec.toJson()); }

}  // namespace crew
