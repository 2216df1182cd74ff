// The fixture of the team data's tests: REST calls for a person's token,
// replies decoded with the desktop app's strict records (their one real
// consumer), and a small world of two teams.
#pragma once

#include "support.h"

#include "brief.h"
#include "chat_display.h"
#include "environment.h"
#include "json_decode.h"
#include "parts.h"
#include "threads.h"

namespace teamserver::test {

class ModelTest : public ServerTest {
 protected:
  struct Reply {
    int status = 0;
    json body;
    std::string text;
  };

  std::string tokenOf(const std::string& user) {
    return control("POST", "tokens", {{"user", user}}).value("access_token", "");
  }

  Reply call(const std::string& method, const std::string& path, const std::string& token,
             const std::string& body = "") {
    std::string target = "/api/david/v1" + path;
    auto c = client();
    auto r = method == "GET" ? c.Get(target, bearer(token)) : c.Post(target, bearer(token), body, "application/json");
    if (!r) {
      ADD_FAILURE() << method << " " << target << ": " << httplib::to_string(r.error());
      return {};
    }
    return Reply{r->status, json::parse(r->body, nullptr, false), r->body};
  }
  Reply post(const std::string& path, const std::string& token, const json& body) {
    return call("POST", path, token, body.dump());
  }

  // The body as the app reads it; fails the test with the decoder's words.
  template <class T>
  std::optional<T> decoded(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.text;
    auto d = ombrel::decode<T>(QByteArray::fromStdString(r.text));
    if (!d) {
      ADD_FAILURE() << d.error().message().toStdString() << " in " << r.text;
      return std::nullopt;
    }
    return std::move(d).value();
  }

  // ann and bob in "core", cy alone in "side" (invited to "core" by email);
  // thread "t-1" in core with two messages from bob.
  void buildWorld() {
    control("POST", "people", json::array({
                                  {{"username", "ann"}, {"status", "busy"}, {"working_on", "the cache"},
                                   {"areas", {"storage"}}, {"email", "ann@example.com"}},
                                  {{"username", "cy"}, {"email", "cy@example.com"}},
                              }));
    control("POST", "teams",
            json::array({
                {{"id", "core"},
                 {"label", "Core"},
                 {"members", {"ann", {{"username", "bob"}, {"areas", {"api", "docs"}}}}},
                 {"invites", {{{"email", "cy@example.com"}, {"level", "guest"}}}},
                 {"parts", {{{"id", "p1"}, {"summary", "Cache layer"}, {"username", "ann"}, {"stage", "ready"},
                             {"ready", {{"via", "kelvra"}}}},
                            {{"id", "p2"}, {"summary", "Docs"}}}},
                 {"brief", {{"document", "Ship the cache."},
                            {"proposals", {{{"id", "pr-1"}, {"author", "bob"}, {"proposed_document", "Ship it all."}}}}}}},
                {{"id", "side"}, {"members", {"cy"}}},
            }));
    control("POST", "threads",
            {{"id", "t-1"},
             {"team", "core"},
             {"subject", "Cache"},
             {"at", 1000},
             {"messages",
              {{{"from", "bob"}, {"text", "Which store?"}, {"at", 1001}, {"ask", {"ann"}}},
               {{"from", "bob"}, {"text", "Decide today"}, {"at", 1002}, {"needs_decision", true},
                {"for_person", "Ann, please"}, {"links", {{{"url", "https://example.com/x"}, {"title", "X"}}}}}}}});
  }
};

}  // namespace teamserver::test
