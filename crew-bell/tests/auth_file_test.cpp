/*
 * Pins how a saved sign-in is read from loosely typed JSON, judged against the configured server
 * and a given time, and stored in auth.json. The first two tests stay in memory: they build
 * records with AuthRecord::fromJson and look at the fields or at the two verdicts on them. The
 * last goes through writeAuth and readAuth and compares the exact text of the file, so a change in
 * key order, number form or defaults fails there.
 */
#include "auth_file.h"

#include "settings.h"
#include "statedir.h"
#include "test_util.h"

namespace crew {
namespace {

using namespace crew::test;

class AuthFile : public StateTest {};

TEST_F(AuthFile, FieldsOfOtherTypesReadAsMissing) {
  // Valid JSON that is not an object gives no record at all, while an object gives one even when
  // it is empty, as `none` below shows.
  EXPECT_FALSE(AuthRecord::fromJson(Json::array()).has_value());
  EXPECT_FALSE(AuthRecord::fromJson("auth").has_value());

  AuthRecord full = AuthRecord::fromJson({{"client_id", "c"},
                                          {"access_token", "a"},
                                          {"refresh_token", "r"},
                                          {"expires_at", 1700000000.5},
                                          {"base", "https://x"}})
                        .value();
  EXPECT_EQ(full.clientId, "c");
  EXPECT_EQ(full.accessToken, "a");
  EXPECT_EQ(full.refreshToken, "r");
  EXPECT_EQ(full.expiresAt, 1700000000.5);
  EXPECT_EQ(full.base, "https://x");

  // A member of the wrong type costs only that member, not the record. The plain texts fall back
  // to "", the optional ones to nullopt, and an expiry written as text still counts as a number,
  // blanks around it included.
  AuthRecord odd = AuthRecord::fromJson({{"client_id", 5},
                                         {"access_token", Json::array({"a"})},
                                         {"refresh_token", nullptr},
                                         {"expires_at", " 1700000000 "},
                                         {"base", true}})
                       .value();
  EXPECT_EQ(odd.clientId, "");
  EXPECT_EQ(odd.accessToken, "");
  EXPECT_EQ(odd.refreshToken, std::nullopt);
  EXPECT_EQ(odd.expiresAt, 1700000000);
  EXPECT_EQ(odd.base, std::nullopt);

  AuthRecord none = AuthRecord::fromJson(Json::object()).value();
  EXPECT_EQ(none.expiresAt, 0);
  EXPECT_EQ(none.refreshToken, std::nullopt);
  EXPECT_EQ(AuthRecord::fromJson({{"expires_at", "soon"}})->expiresAt, 0);
}

TEST_F(AuthFile, SignedInHereAndAUsableToken) {
  const std::string here = settings().server;
  double t = 1000;
  // signedIn hangs on `base` alone, compared as exact text, so a trailing slash already means
  // another server. usable also needs a token that is a text and an expiry strictly after t: with
  // t = 1000, 1001 passes and 1000 does not.
  struct Case {
    Json auth;
    bool signedIn;
    bool usable;
  } cases[] = {
      {{{"base", here}, {"access_token", "a"}, {"expires_at", t + 1}}, true, true},
      {{{"base", here}, {"access_token", "a"}, {"expires_at", std::to_string(t + 1)}}, true, true},
      // Expired, about to expire exactly now, no token, a token of another type.
      {{{"base", here}, {"access_token", "a"}, {"expires_at", t}}, true, false},
      {{{"base", here}, {"access_token", "a"}}, true, false},
      {{{"base", here}, {"expires_at", t + 1}}, true, false},
      {{{"base", here}, {"access_token", 5}, {"expires_at", t + 1}}, true, false},
      // Another server's tokens, or no server named.
      {{{"base", here + "/"}, {"access_token", "a"}, {"expires_at", t + 1}}, false, false},
      {{{"base", "https://elsewhere.example"}, {"access_token", "a"}, {"expires_at", t + 1}}, false, false},
      {{{"access_token", "a"}, {"expires_at", t + 1}}, false, false},
      {{{"base", nullptr}, {"access_token", "a"}, {"expires_at", t + 1}}, false, false},
      {{{"base", Json::array({here})}, {"access_token", "a"}, {"expires_at", t + 1}}, false, false},
  };
  for (const auto& c : cases) {
    AuthRecord a = AuthRecord::fromJson(c.auth).value();
    EXPECT_EQ(a.signedInHere(), c.signedIn) << c.auth.dump();
    EXPECT_EQ(a.tokenUsable(t), c.usable) << c.auth.dump();
  }
}

TEST_F(AuthFile, WritingKeepsUnknownFields) {
  prepare();
  // With no auth.json written yet, reading gives no record.
  EXPECT_FALSE(readAuth().has_value());

  // A record made anew: the five fields, a missing refresh token as null.
  AuthRecord fresh;
  fresh.clientId = "c";
  fresh.accessToken = "a";
  fresh.expiresAt = 1700000000.5;
  fresh.base = "https://x";
  ASSERT_TRUE(writeAuth(fresh));
  EXPECT_EQ(readText(file("auth.json")),
            R"({"access_token":"a","base":"https://x","client_id":"c","expires_at":1700000000.5,)"
            R"("refresh_token":null})");
  EXPECT_EQ(modeOf(file("auth.json")), 0600u);

  // Read and written again: what this record does not know stays.
  writeText(file("auth.json"), R"({"access_token":"a","base":"https://x","scope":["x"],"z":{"k":1}})");
  // This file lacks client_id and expires_at, so the record holds their defaults, and writing it
  // back spells them out as "" and 0.
  AuthRecord read = readAuth().value();
  read.refreshToken = "r";
  ASSERT_TRUE(writeAuth(read));
  EXPECT_EQ(readText(file("auth.json")),
            R"({"access_token":"a","base":"https://x","client_id":"","expires_at":0,"refresh_token":"r",)"
            R"("scope":["x"],"z":{"k":1}})");

  writeText(file("auth.json"), "[1]");
  EXPECT_FALSE(readAuth().has_value());
}

}  // namespace
}  // namespace crew
