// The local team server in this process, with the control calls the app's
// tests script it by, and a state folder signed in to it the way the
// program's own tests sign in (a control token written as auth.json).
#pragma once

#include "team_server.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace testing_support {

// Paths of the REST prefix that tests script and read the requests of.
inline const std::string kManage = "/api/david/v1/manage";
inline const std::string kBrief = "/api/david/v1/brief";

class TeamWorld {
public:
    using Json = nlohmann::json;

    // Starts the server; false when it cannot listen.
    bool start();
    void stop() { server_.stop(); }
    const std::string& base() const { return base_; }

    // A control request (or any plain one); the reply's body as JSON, and a
    // test failure when the status is not 2xx.
    Json control(const std::string& method, const std::string& path, const Json& body = nullptr) const;
    // The server's next `times` answers to `method` requests to `path`
    // (the query is not looked at), after `delayMs`; every answer from now on
    // when `times` is 0. Without a method, POST.
    void script(const std::string& method, const std::string& path, int status, const Json& body, int delayMs = 0,
                int times = 1) const;
    void script(const std::string& path, int status, const Json& body, int delayMs = 0, int times = 1) const {
        script("POST", path, status, body, delayMs, times);
    }
    // The server's log of the requests it had, all or those to one path.
    Json requests(const std::string& path = "") const;
    // The bodies of the requests with this method to this path, oldest first.
    std::vector<Json> bodies(const std::string& method, const std::string& path) const;

    // ann and local in the team "core" ("Core"), which has one part and a
    // brief, and the thread "t-1" with one message from ann.
    void buildCore() const;

    // Writes <state>/auth.json for the person `user`, good for an hour.
    void signIn(const std::string& state, const std::string& user = "local") const;

private:
    teamserver::TeamServer server_;
    std::string base_;
};

}  // namespace testing_support
