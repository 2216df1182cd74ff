/*
 * Drives the team server over HTTP through its control paths. start() has to succeed first,
 * because it fills the base address that the requests and the signed-in record use. Scripting, the
 * request log, the sample team and signing in are all built on control(), so a failed request
 * shows up as a test failure in each of them.
 */
#include "team_world.h"

#include "signed_in.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

namespace testing_support {

bool TeamWorld::start() {
    if (!server_.start())
        return false;
    base_ = server_.base();
    return true;
}

TeamWorld::Json TeamWorld::control(const std::string& method, const std::string& path, const Json& body) const {
    httplib::Client c(base_);
    c.set_read_timeout(30);
    // "replies" becomes "/_control/replies"; a path that already has the prefix is left as it is.
    const std::string target = path.rfind("/_control/", 0) == 0 ? path : "/_control/" + path;
    // Whatever is neither GET nor DELETE goes out as POST, and only a POST carries the body.
    httplib::Result r = method == "GET"      ? c.Get(target)
                        : method == "DELETE" ? c.Delete(target)
                                             : c.Post(target, body.is_null() ? "" : body.dump(), "application/json");
    EXPECT_TRUE(r && r->status / 100 == 2) << method << " " << path << ": "
                                          << (r ? std::to_string(r->status) + " " + r->body : "no reply");
    // Parsing does not throw: a body that is not JSON gives a discarded value, and no reply gives
    // null.
    return r ? Json::parse(r->body, nullptr, false) : Json();
}

void TeamWorld::script(const std::string& method, const std::string& path, int status, const Json& body, int delayMs,
                       int times) const {
    Json reply = {{"method", method}, {"path", path}, {"status", status}, {"body", body}};
    if (times > 0)
        reply["times"] = times;
    if (delayMs)
        reply["delay_ms"] = delayMs;
    control("POST", "replies", reply);
}

TeamWorld::Json TeamWorld::requests(const std::string& path) const {
    if (path.empty())
        return control("GET", "requests");
    // Encoded so that the slashes and any "&" in the path stay inside one query value: "/a/b" is
    // sent as "%2Fa%2Fb".
    return control("GET", "requests?path=" + QUrl::toPercentEncoding(QString::fromStdString(path)).toStdString());
}

std::vector<TeamWorld::Json> TeamWorld::bodies(const std::string& method, const std::string& path) const {
    std::vector<Json> out;
    for (const Json& r : requests(path))
        if (r.value("method", "") == method)
            out.push_back(Json::parse(r.value("body", std::string()), nullptr, false));
    // A body that is not JSON keeps its place as a discarded value, so the count matches the
    // requests.
    return out;
}

// The person, the team and the thread are made in this order, as each names what came before.
void TeamWorld::buildCore() const {
    control("POST", "people", {{"username", "ann"}});
    control("POST", "teams",
            {{"id", "core"},
             {"label", "Core"},
             {"members", {"local", "ann"}},
             {"parts", {{{"id", "p1"}, {"summary", "Cache layer"}}}},
             {"brief", {{"document", "Ship the cache."}}}});
    control("POST", "threads",
            {{"id", "t-1"},
             {"team", "core"},
             {"subject", "Cache"},
             {"messages", {{{"from", "ann"}, {"text", "Which store?"}}}}});
}

void TeamWorld::signIn(const std::string& state, const std::string& user) const {
    const Json minted = control("POST", "tokens", {{"user", user}});
    QDir().mkpath(QString::fromStdString(state));
    QFile auth(QString::fromStdString(state + "/auth.json"));
    // Leaves only signIn() on failure; the calling test goes on unless it checks.
    ASSERT_TRUE(auth.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auth.write(QByteArray::fromStdString(crew::test::signedInRecord(minted, base_, now + 3600).dump()));
}

}  // namespace testing_support
