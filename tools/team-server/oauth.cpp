/*
 * Acts as an in-memory OAuth authorization server for public clients using PKCE, with switches
 * that make it refuse or shorten things on demand. A client registers, authorize turns its request
 * into a short-lived code, token trades that code for access and refresh tokens, and userOf maps
 * an access token back to the person it was issued for. Both grants and the control-side mint end
 * in issueLocked, so tokens have one form whatever their source. Clients, codes, tokens and
 * switches share the mutex mu_; methods ending in Locked expect the caller to hold it already.
 */
#include "oauth.h"

#include <algorithm>

namespace teamserver {
namespace {

// The text goes into the markup as it stands, so pass fixed wording, as authorize does, and not a
// value from the request.
Answer htmlPage(int status, const std::string& text) {
  Answer a;
  a.status = status;
  a.contentType = "text/html; charset=utf-8";
  a.body = "<!doctype html><meta charset=utf-8><p>" + text + "</p>";
  return a;
}

Answer redirectTo(const std::string& uri, const Pairs& params) {
  std::string target = uri;
  char sep = uri.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : params) {
    target += sep;
    target += urlEncode(k) + "=" + urlEncode(v);
    sep = '&';
  }
  Answer a;
  a.status = 302;
  a.contentType = "text/plain";
  a.headers.emplace_back("Location", target);
  return a;
}

// Token endpoint answers must never be cached (RFC 6749 5.1).
Answer tokenAnswer(int status, const json& j) {
  Answer a = jsonAnswer(status, j);
  a.headers.emplace_back("Cache-Control", "no-store");
  a.headers.emplace_back("Pragma", "no-cache");
  return a;
}

// An empty description leaves error_description out of the reply altogether.
Answer tokenError(int status, const std::string& error, const std::string& description = "") {
  json j{{"error", error}};
  if (!description.empty()) j["error_description"] = description;
  return tokenAnswer(status, j);
}

// A switch that refuses a grant, or nothing when the grant goes ahead.
std::optional<Answer> refusal(const std::string& setting) {
  // 400 and 401 carry the same error code and differ only in status, so a client can be tested on
  // each. "ok" falls through to nothing; setSwitches admits no values beyond these four.
  if (setting == "400") return tokenError(400, "invalid_grant", "refused by the test switch");
  if (setting == "401") return tokenError(401, "invalid_grant", "refused by the test switch");
  if (setting == "500") return tokenError(500, "server_error", "failure set by the test switch");
  return std::nullopt;
}

// The media type of a Content-Type value, in lower case, without parameters.
std::string mediaType(const std::string& contentType) {
  // Without a ";" find gives npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" is cut to "application/json " and the loop below then drops the trailing space.
  std::string t = toLower(contentType.substr(0, contentType.find(';')));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// A list of texts, each one of the allowed values.
bool textsWithin(const json& j, std::initializer_list<const char*> allowed) {
  // An empty list passes, since no element breaks the rule; a null or a lone text does not.
  if (!j.is_array()) return false;
  for (const auto& v : j) {
    if (!v.is_string()) return false;
    bool ok = false;
    for (const char* a : allowed) ok = ok || v.get<std::string>() == a;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// resource_ is built from base_, so base_ has to stay declared before it in the class. Calling
// resetLocked without the mutex is fine here because no other thread can hold the object yet.
OAuth::OAuth(std::string base, KnownUser knownUser)
    : base_(std::move(base)), resource_(base_ + "/mcp"), knownUser_(std::move(knownUser)) {
  resetLocked();
}

// Takes no lock: it reads only base_, which these methods leave alone after construction. The
// lists have to agree with what registerClient, authorize and token accept.
json OAuth::discovery() const {
  return json{
      {"issuer", base_},
      {"authorization_endpoint", base_ + "/oauth/authorize"},
      {"token_endpoint", base_ + "/oauth/token"},
      {"registration_endpoint", base_ + "/oauth/register"},
      {"code_challenge_methods_supported", {"S256"}},
      {"grant_types_supported", {"authorization_code", "refresh_token"}},
      {"response_types_supported", {"code"}},
      {"scopes_supported", {kScope}},
      {"token_endpoint_auth_methods_supported", {"none"}},
  };
}

// Checks the whole request before touching shared state, so a refused registration leaves nothing
// behind. Absent optional fields take defaults, and the reply shows the values actually
// registered.
Answer OAuth::registerClient(const std::string& contentType, const std::string& body) {
  if (mediaType(contentType) != "application/json") {
    return jsonAnswer(400, {{"error", "invalid_client_metadata"},
                            {"error_description", "the body must be application/json"}});
  }
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so gets the same 400 as a list or a number would.
  json req = json::parse(body, nullptr, false);
  if (!req.is_object()) {
    return jsonAnswer(400, {{"error", "invalid_client_metadata"},
                            {"error_description", "the body is not a JSON object"}});
  }
  auto bad = [](const std::string& error, const std::string& why) {
    return jsonAnswer(400, {{"error", error}, {"error_description", why}});
  };
  auto uris = req.find("redirect_uris");
  if (uris == req.end() || !uris->is_array() || uris->empty()) {
    return bad("invalid_redirect_uri", "redirect_uris must be a non-empty list");
  }
  // One bad URI refuses the whole list; the good ones are not registered on their own.
  std::vector<std::string> redirectUris;
  for (const auto& u : *uris) {
    if (!u.is_string() || !isLoopbackHttpUri(u.get<std::string>())) {
      return bad("invalid_redirect_uri", "redirect URIs must be loopback http URIs");
    }
    redirectUris.push_back(u.get<std::string>());
  }
  json grantTypes = req.value("grant_types", json::array({"authorization_code"}));
  if (!textsWithin(grantTypes, {"authorization_code", "refresh_token"})) {
    return bad("invalid_client_metadata", "unsupported grant_types");
  }
  json responseTypes = req.value("response_types", json::array({"code"}));
  if (!textsWithin(responseTypes, {"code"})) {
    return bad("invalid_client_metadata", "unsupported response_types");
  }
  // Absence counts as "none". Compared as JSON, so a value of another type, null included, is
  // refused too.
  json method = req.value("token_endpoint_auth_method", json("none"));
  if (method != "none") {
    return bad("invalid_client_metadata", "only public clients (token_endpoint_auth_method none)");
  }
  if (req.contains("client_name") && !req["client_name"].is_string()) {
    return bad("invalid_client_metadata", "client_name must be a text");
  }

  // The lock starts only now because everything above works on the request alone.
  std::lock_guard<std::mutex> g(mu_);
  std::string id = randomToken(16);
  json meta{
      {"client_id", id},
      {"client_id_issued_at", std::chrono::duration_cast<std::chrono::seconds>(
                                  SysClock::now().time_since_epoch())
                                  .count()},
      {"redirect_uris", redirectUris},
      {"grant_types", grantTypes},
      {"response_types", responseTypes},
      {"token_endpoint_auth_method", "none"},
  };
  if (req.contains("client_name")) meta["client_name"] = req["client_name"];
  // The URIs are kept beside the metadata as plain strings, which is the list authorize searches.
  clients_[id] = Client{meta, redirectUris};
  return jsonAnswer(201, meta);
}

Answer OAuth::authorize(const Pairs& query) {
  // Keeps a missing parameter (nothing) apart from one sent empty.
  auto param = [&](const char* name) {
    const std::string* v = firstValue(query, name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  auto clientId = param("client_id");
  auto redirectUri = param("redirect_uri");

  std::lock_guard<std::mutex> g(mu_);
  // Until client and redirect URI are known good, errors stay on this page:
  // sending the browser to an unregistered URI would leak the answer.
  auto client = clientId ? clients_.find(*clientId) : clients_.end();
  if (client == clients_.end()) return htmlPage(400, "Unknown client.");
  const auto& allowed = client->second.redirectUris;
  // The match is on the exact string, so another port, path or trailing slash counts as a
  // different URI.
  if (!redirectUri || std::find(allowed.begin(), allowed.end(), *redirectUri) == allowed.end()) {
    return htmlPage(400, "The redirect URI is not registered for this client.");
  }

  Pairs out;
  // Used only once the redirect URI has been matched above. The state goes back with errors as
  // well, so the client can tie the answer to its request.
  auto fail = [&](const std::string& error, const std::string& why) {
    out.emplace_back("error", error);
    out.emplace_back("error_description", why);
    if (auto s = param("state")) out.emplace_back("state", *s);
    return redirectTo(*redirectUri, out);
  };
  // Comparing an optional with a text makes a missing parameter unequal too, so these checks
  // refuse absent and wrong values alike.
  if (param("response_type") != "code") return fail("unsupported_response_type", "response_type must be code");
  if (param("code_challenge_method") != "S256") return fail("invalid_request", "code_challenge_method must be S256");
  auto challenge = param("code_challenge");
  if (!challenge || !isPkceText(*challenge)) return fail("invalid_request", "a code_challenge is required");
  if (param("scope") != kScope) return fail("invalid_scope", std::string("scope must be ") + kScope);
  if (param("resource") != resource_) return fail("invalid_target", "resource must be " + resource_);
  // Tested after the request itself, so a malformed request still gets its own error while deny is
  // on.
  if (switches_.deny) return fail("access_denied", "the user denied access");

  std::string code = randomToken(32);
  // The code remembers everything the exchange must match, plus the person signed in at this
  // moment. Changing the user switch later does not change whom this code signs in.
  codes_[code] = Code{*clientId, *redirectUri, *challenge, resource_, switches_.user,
                      SysClock::now() + std::chrono::seconds(switches_.codeExpiresIn)};
  out.emplace_back("code", code);
  if (auto s = param("state")) out.emplace_back("state", *s);
  return redirectTo(*redirectUri, out);
}

Answer OAuth::token(const std::string& contentType, const std::string& body) {
  if (mediaType(contentType) != "application/x-www-form-urlencoded") {
    return tokenError(400, "invalid_request", "the body must be application/x-www-form-urlencoded");
  }
  Pairs form = parseForm(body);
  const std::string* grant = firstValue(form, "grant_type");
  // Held across the whole grant, so looking up a code or refresh token and erasing it is one step:
  // two simultaneous exchanges of the same code cannot both succeed.
  std::lock_guard<std::mutex> g(mu_);
  if (!grant) return tokenError(400, "invalid_request", "grant_type is missing");
  if (*grant == "authorization_code") return codeGrantLocked(form);
  if (*grant == "refresh_token") return refreshGrantLocked(form);
  return tokenError(400, "unsupported_grant_type");
}

// The switch, the required fields and the client are checked before the code is looked up, so a
// failure in any of these leaves the code usable. Failures after the lookup cost the client its
// code.
Answer OAuth::codeGrantLocked(const Pairs& form) {
  if (auto refused = refusal(switches_.exchange)) return *refused;
  const std::string* code = firstValue(form, "code");
  const std::string* redirectUri = firstValue(form, "redirect_uri");
  const std::string* clientId = firstValue(form, "client_id");
  const std::string* verifier = firstValue(form, "code_verifier");
  const std::string* resource = firstValue(form, "resource");
  if (!code || !redirectUri || !clientId || !verifier) {
    return tokenError(400, "invalid_request", "code, redirect_uri, client_id and code_verifier are required");
  }
  if (!clients_.contains(*clientId)) return tokenError(401, "invalid_client");

  auto it = codes_.find(*code);
  if (it == codes_.end()) return tokenError(400, "invalid_grant", "unknown or used code");
  // A code is spent by the first exchange that names it, whatever the outcome.
  Code issued = it->second;
  // The entry was copied first because erasing invalidates the iterator, and the checks below
  // still need its values.
  codes_.erase(it);
  // The expiry instant itself is already too late, so code_expires_in 0 gives codes that have
  // expired by the time they are exchanged.
  if (SysClock::now() >= issued.expires) return tokenError(400, "invalid_grant", "the code has expired");
  if (issued.clientId != *clientId) return tokenError(400, "invalid_grant", "the code belongs to another client");
  if (issued.redirectUri != *redirectUri) return tokenError(400, "invalid_grant", "redirect_uri differs");
  // authorize accepts only S256, so there is one transform to compare and no plain form to allow
  // for.
  if (!isPkceText(*verifier) || s256(*verifier) != issued.challenge) {
    return tokenError(400, "invalid_grant", "code_verifier does not match the challenge");
  }
  // A missing resource is refused like a differing one, although it is not among the required
  // fields above.
  if (!resource || *resource != issued.resource) return tokenError(400, "invalid_target", "resource differs");
  return tokenAnswer(200, issueLocked(*clientId, issued.user, !switches_.omitRefreshToken));
}

// All checks come before the erase, so a refused refresh leaves the old token usable.
Answer OAuth::refreshGrantLocked(const Pairs& form) {
  if (auto refused = refusal(switches_.refresh)) return *refused;
  const std::string* token = firstValue(form, "refresh_token");
  const std::string* clientId = firstValue(form, "client_id");
  const std::string* resource = firstValue(form, "resource");
  if (!token || !clientId) return tokenError(400, "invalid_request", "refresh_token and client_id are required");
  if (!clients_.contains(*clientId)) return tokenError(401, "invalid_client");
  auto it = refresh_.find(*token);
  if (it == refresh_.end()) return tokenError(400, "invalid_grant", "unknown or rotated refresh token");
  if (it->second.clientId != *clientId) return tokenError(400, "invalid_grant", "the token belongs to another client");
  if (!resource || *resource != resource_) return tokenError(400, "invalid_target", "resource must be " + resource_);
  // Scope may be left out here, unlike in authorize; if sent, it must be the one scope there is.
  if (const std::string* scope = firstValue(form, "scope"); scope && *scope != kScope) {
    return tokenError(400, "invalid_scope");
  }
  // Rotation: the old token goes when a new one is handed out; when the
  // reply carries none, the client keeps using the old one.
  // A refreshed sign-in stays the same person's, whoever authorizations
  // sign in as by now.
  bool rotate = !switches_.omitRefreshToken;
  // Copied before the erase below, which invalidates the iterator.
  std::string user = it->second.user;
  if (rotate) refresh_.erase(it);
  // The same flag decides erasing and issuing, so the client ends up with one usable refresh token
  // from this exchange: the new one or the old one.
  return tokenAnswer(200, issueLocked(*clientId, user, rotate));
}

// Records the tokens and builds the reply. Callers hold mu_. Without the optional arguments, the
// token is random and the lifetime comes from the switch. Earlier access tokens of the same client
// stay valid until their own expiry.
json OAuth::issueLocked(const std::string& clientId, const std::string& user, bool withRefresh,
                        std::optional<std::string> accessToken, std::optional<long long> expiresIn) {
  long long lifetime = expiresIn.value_or(switches_.expiresIn);
  std::string access = accessToken.value_or(randomToken(32));
  // The expiry is stored as an instant, so changing the expires_in switch later affects new tokens
  // only. Issuing a chosen token text again replaces its client, person and expiry.
  access_[access] = Access{clientId, user, SysClock::now() + std::chrono::seconds(lifetime)};
  json reply{{"access_token", access}, {"token_type", "Bearer"}, {"scope", kScope}};
  // Only the field is hidden; the token still expires after the lifetime.
  if (!switches_.omitExpiresIn) reply["expires_in"] = lifetime;
  if (withRefresh) {
    std::string refresh = randomToken(32);
    refresh_[refresh] = Refresh{clientId, user};
    reply["refresh_token"] = refresh;
  }
  return reply;
}

// Unknown and expired tokens both give nothing. A token issued at second 1000 with lifetime 3600
// works up to, but not at, second 4600.
std::optional<std::string> OAuth::userOf(const std::string& token) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = access_.find(token);
  if (it == access_.end() || SysClock::now() >= it->second.expires) return std::nullopt;
  return it->second.user;
}

// Works on a copy and stores it only when every key has passed, so a 400 changes nothing: {"deny":
// true, "nope": 1} leaves deny as it was. Keys not sent keep their values, and an empty object
// just reports the current switches.
Answer OAuth::setSwitches(const json& body) {
  if (!body.is_object()) return errorAnswer(400, "the body must be a JSON object");
  std::lock_guard<std::mutex> g(mu_);
  Switches next = switches_;
  for (const auto& [key, v] : body.items()) {
    auto flag = [&](bool& field) {
      if (!v.is_boolean()) return false;
      field = v.get<bool>();
      return true;
    };
    auto seconds = [&](long long& field) {
      if (!v.is_number_integer() || v.get<long long>() < 0) return false;
      field = v.get<long long>();
      return true;
    };
    // Outcomes are texts: "400" is accepted, the number 400 is not.
    auto outcome = [&](std::string& field) {
      if (!v.is_string()) return false;
      auto s = v.get<std::string>();
      if (s != "ok" && s != "400" && s != "401" && s != "500") return false;
      field = s;
      return true;
    };
    // knownUser_ runs with mu_ held here, so it must not call back into this object, or it would
    // lock the mutex twice.
    auto person = [&](std::string& field) {
      if (!v.is_string() || !knownUser_(v.get<std::string>())) return false;
      field = v.get<std::string>();
      return true;
    };
    bool ok = key == "deny"                 ? flag(next.deny)
              : key == "exchange"           ? outcome(next.exchange)
              : key == "refresh"            ? outcome(next.refresh)
              : key == "omit_refresh_token" ? flag(next.omitRefreshToken)
              : key == "omit_expires_in"    ? flag(next.omitExpiresIn)
              : key == "expires_in"         ? seconds(next.expiresIn)
              : key == "code_expires_in"    ? seconds(next.codeExpiresIn)
              : key == "user"               ? person(next.user)
                                            : false;
    if (!ok) return errorAnswer(400, "bad or unknown switch: " + key);
  }
  switches_ = next;
  return jsonAnswer(200, switchesJsonLocked());
}

json OAuth::switches() {
  std::lock_guard<std::mutex> g(mu_);
  return switchesJsonLocked();
}

json OAuth::switchesJsonLocked() const {
  return json{{"deny", switches_.deny},
              {"exchange", switches_.exchange},
              {"refresh", switches_.refresh},
              {"omit_refresh_token", switches_.omitRefreshToken},
              {"omit_expires_in", switches_.omitExpiresIn},
              {"expires_in", switches_.expiresIn},
              {"code_expires_in", switches_.codeExpiresIn},
              {"user", switches_.user}};
}

// Issues tokens directly, without a code or registration, and ignores omit_refresh_token: a
// refresh token is always included. The input is checked before the lock is taken.
Answer OAuth::mint(const json& body) {
  if (!body.is_object()) return errorAnswer(400, "the body must be a JSON object");
  std::optional<std::string> token;
  std::optional<long long> expiresIn;
  if (auto it = body.find("access_token"); it != body.end()) {
    if (!it->is_string() || it->get<std::string>().empty()) return errorAnswer(400, "access_token must be a text");
    token = it->get<std::string>();
  }
  if (auto it = body.find("expires_in"); it != body.end()) {
    // Unlike the switch, this has no lower bound: 0 or a negative lifetime gives a token that
    // userOf refuses from the start.
    if (!it->is_number_integer()) return errorAnswer(400, "expires_in must be a whole number");
    expiresIn = it->get<long long>();
  }
  // The default matches the person in the model's start state and is not checked against
  // knownUser_; only a name sent in the body is.
  std::string user = "local";
  if (auto it = body.find("user"); it != body.end()) {
    if (!it->is_string() || !knownUser_(it->get<std::string>())) return errorAnswer(400, "user must name a person");
    user = it->get<std::string>();
  }
  std::lock_guard<std::mutex> g(mu_);
  json reply = issueLocked(kControlClientId, user, true, token, expiresIn);
  // The reply reports the lifetime even when the switch hides it from the
  // token endpoint: the test that minted it wants to know.
  reply["expires_in"] = expiresIn.value_or(switches_.expiresIn);
  reply["client_id"] = kControlClientId;
  reply["user"] = user;
  return jsonAnswer(200, reply);
}

// Refresh tokens, codes and clients stay, so a client can recover from the refusal by refreshing.
void OAuth::revokeAccessTokens() {
  std::lock_guard<std::mutex> g(mu_);
  access_.clear();
}

void OAuth::reset() {
  std::lock_guard<std::mutex> g(mu_);
  resetLocked();
}

void OAuth::resetLocked() {
  clients_.clear();
  codes_.clear();
  access_.clear();
  refresh_.clear();
  // Back to the defaults declared with Switches, undoing whatever a test has set.
  switches_ = Switches{};
  std::string callback = "http://127.0.0.1/callback";
  // The control client must exist again after each reset: mint issues refresh tokens in its name,
  // and refreshGrantLocked answers invalid_client for an id not in clients_.
  clients_[kControlClientId] = Client{
      json{{"client_id", kControlClientId},
           {"client_name", "team-server control"},
           {"redirect_uris", {callback}},
           {"grant_types", {"authorization_code", "refresh_token"}},
           {"response_types", {"code"}},
           {"token_endpoint_auth_method", "none"}},
      {callback}};
}

}  // namespace teamserver
