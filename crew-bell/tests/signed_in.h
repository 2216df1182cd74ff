// auth.json of a computer signed in without the browser: the tokens that the
// local team server's control API minted (POST /_control/tokens), for the
// server at `base`, the access token good until `expiresAt` (seconds since
// 1970). Shared by the tests of the program and of the desktop app.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace crew::test {

inline nlohmann::json signedInRecord(const nlohmann::json& minted, const std::string& base, double expiresAt) {
  return nlohmann::json{{"client_id", minted["client_id"]},
                        {"access_token", minted["access_token"]},
                        {"refresh_token", minted["refresh_token"]},
                        {"expires_at", expiresAt},
                        {"base", base}};
}

}  // namespace crew::test
