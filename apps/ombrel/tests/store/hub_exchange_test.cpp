// The hub client's request exchange against a scripted stand-in for the hub
// on a real loopback socket: what goes on the wire, how each answer reads,
// and the texts the app shows for failures.
#include "app_loop.h"
#include "hub_client.h"
#include "hub_records.h"
#include "transfers.h"
#include "scoped_env.h"
#include "store.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;
using ombrel::Hub;
using ombrel::HubError;
using testing_support::finish;

// Drives a real Hub through its HTTP calls and checks both directions: the request as a local
// server recorded it, and the value or HubError that came back. The server's threads store each
// request as a Seen under a mutex, refuse it with 401 when a required token does not match, and
// otherwise pass it to the lambda the test installed. The test thread meanwhile runs Hub's
// coroutines to their end with finish or failure. The fixture writes hub.json with the server's
// port and a token, connects, and then empties the record. A test installs its script before it
// makes the call, and empties the record between cases where it counts requests.
struct Seen {
    std::string method;
    std::string target;
    std::string authorization;
    // Absent and empty are kept apart here: get_header_value gives an empty string for a missing
    // header, so has_header decides first.
    std::optional<std::string> ifNoneMatch;
    std::optional<std::string> contentType;
    std::string body;
};

// A hub stand-in: answers /status, and everything else as the test scripts.
class StandIn {
public:
    using Script = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Binds before the thread starts, so port_ is set by the time a test can ask for it, and
    // returns only once the server runs, so a request sent right after construction finds a
    // listener.
    StandIn() {
        // A worker waits at most a second for another request on an idle connection, which keeps
        // the join in stop() short.
        server_.set_keep_alive_timeout(1);
        const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            Script script;
            {
                // One lock covers the record, the script and the token, and it is released before
                // the script runs: a script that sleeps for seconds must not block seen() or
                // script() on the test thread.
                std::lock_guard<std::mutex> lock(mutex_);
                // Recorded ahead of the token check, so refused requests count as well; the 401
                // tests look for that first, refused attempt.
                seen_.push_back({req.method, req.target, req.get_header_value("Authorization"),
                                 req.has_header("If-None-Match")
                                     ? std::optional<std::string>(req.get_header_value("If-None-Match"))
                                     : std::nullopt,
                                 req.has_header("Content-Type")
                                     ? std::optional<std::string>(req.get_header_value("Content-Type"))
                                     : std::nullopt,
                                 req.body});
                // A copy, so a test can install another script while this one is still running.
                script = script_;
                // An empty token_ turns the check off. Otherwise /status is refused like other
                // paths, which is how a test makes a reconnect fail.
                if (!token_.empty() && req.get_header_value("Authorization") != "Bearer " + token_) {
                    res.status = 401;
                    res.set_content(R"({"error":"unauthorized"})", "application/json");
                    return;
                }
            }
            // Answered ahead of the script, so a script that refuses everything still lets a
            // reconnect succeed.
            if (req.path == "/status")
                res.set_content(R"({"version":"2.6.0"})", "application/json");
            else if (script)
                script(req, res);
            else
                res.status = 404;
        };
        server_.Get(".*", handle);
        server_.Post(".*", handle);
        // The system picks a free port, and publish() hands the number on to the client through
        // hub.json.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // The wait matters to stop() too: httplib ignores a stop that comes before the server
        // runs, and the join would then not return.
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StandIn() { stop(); }

    // May run twice, once from a test and once from the destructor; joinable() makes the second
    // round harmless. The join also waits for handlers that are still sleeping in a script.
    void stop() {
        server_.stop();
        if (thread_.joinable())
            thread_.join();
    }

    int port() const { return port_; }
    // Takes effect with the next request; one already being handled keeps the copy it took.
    void script(Script s) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = std::move(s);
    }
    // Refuse every request without this token.
    void requireToken(std::string token) {
        std::lock_guard<std::mutex> lock(mutex_);
        token_ = std::move(token);
    }
    // Returns a copy, so a test can index it while the server goes on recording.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Compares the target up to its query, so "/threads?cached=1" counts for "/threads"; without a
    // '?' find gives npos and substr keeps the whole target. It leaves the locking to seen(),
    // because the mutex is not recursive and taking it here as well would deadlock.
    std::vector<Seen> seen(const std::string& path) {
        std::vector<Seen> out;
        for (const Seen& s : seen())
            if (s.target.substr(0, s.target.find('?')) == path)
                out.push_back(s);
        return out;
    }
    // Empties the record only; the script and the token stay in force.
    void forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }

private:
    httplib::Server server_;
    // The handler on this thread captures this, so the destructor joins it before the members are
    // destroyed.
    std::thread thread_;
    int port_ = 0;
    // Guards script_, token_ and seen_, which the server's threads and the test share. port_ needs
    // no lock: it is written before the thread starts and only read afterwards.
    std::mutex mutex_;
    Script script_;
    std::string token_;
    std::vector<Seen> seen_;
};

void answer(httplib::Response& res, int status, const std::string& body,
            const std::string& type = "application/json") {
    res.status = status;
    res.set_content(body, type);
}

// A thread list without teams that still decodes; the tests read "me" back to see that the body
// came through.
const char* kThreads = R"({"david":[],"unseen":0,"me":"local"})";

class HubExchange : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Comes before connect(), since hub.json lies in this folder and the client finds it
        // through the variable.
        env_.set("KELVRA_DAVID_LISTENER_HOME", QFile::encodeName(dir_.filePath(QStringLiteral("state"))));
        // No program carried: connect only ever finds the stand-in.
        Hub::setInstallRoot(dir_.filePath(QStringLiteral("install")));
        // connect() takes port and token from hub.json, so the file has to exist first.
        publish("token-1");
        finish(hub_.connect());
        ASSERT_TRUE(hub_.address());
        // connect() asks for /status on its way. Dropping that request here lets the tests expect
        // exact counts.
        standIn_.forget();
    }
    // The install root belongs to the Hub class and not to one object, so the next test would
    // otherwise inherit the path of a removed folder.
    void TearDown() override { Hub::setInstallRoot(std::nullopt); }

    // Rewrites hub.json as a whole. A Hub that is already connected keeps its old token until it
    // connects again, and the 401 tests build on that gap.
    void publish(const std::string& token, std::optional<int> port = std::nullopt) {
        QDir().mkpath(dir_.filePath(QStringLiteral("state")));
        QFile file(dir_.filePath(QStringLiteral("state/hub.json")));
        // A failed assertion leaves this helper only; the calling test goes on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray::fromStdString(
            Json{{"port", port.value_or(standIn_.port())}, {"token", token}, {"since", 1.5}, {"version", "2.6.0"}}
                .dump()));
    }

    // Takes the task by value and moves it on, since a coroutine task has a single owner. The
    // tests check the optional before they read the error.
    template <class T>
    static std::optional<HubError> failure(QCoro::Task<T> task) {
        return testing_support::failureOf<HubError>(std::move(task));
    }

    testing_support::ScopedEnv env_;
    QTemporaryDir dir_;
    StandIn standIn_;
    // Declared last and therefore destroyed first, while the server and the state folder still
    // exist.
    Hub hub_;
};

// The state folder is empty and connect() is not called, so the client has no address; the server
// runs only so that its record can be checked. saved() differs from the other two calls: it gives
// nothing where they fail.
TEST(HubExchangeAlone, WithNoAddressEveryCallFailsAsNotRunningAndNothingIsSent) {
    QTemporaryDir dir;
    testing_support::ScopedEnv env;
    env.set("KELVRA_DAVID_LISTENER_HOME", QFile::encodeName(dir.path()));
    StandIn standIn;
    Hub hub;
    const QString text = QStringLiteral("The Kelvra David hub is not running.");
    const auto got = testing_support::failureOf<HubError>(hub.get<ombrel::Status>(QStringLiteral("/status")));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind(), HubError::Kind::notRunning);
    EXPECT_EQ(got->description(), text);
    const auto changes = testing_support::failureOf<HubError>(hub.changes(4));
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->description(), text);
    EXPECT_FALSE(finish(hub.saved<ombrel::Threads>(QStringLiteral("/threads"))));
    EXPECT_TRUE(standIn.seen().empty());
}

// status, etag and cache are what the server answers and sent is the tag the caller passes in;
// value, tag and offline are the results expected.
struct FreshCase {
    const char* name;
    int status;
    std::optional<std::string> etag;
    std::optional<std::string> cache;
    std::optional<QString> sent;
    bool value;
    std::optional<QString> tag;
    bool offline;
};

TEST_F(HubExchange, FreshReadsTheValueTagAndOfflineMark) {
    // In the first case "mine" is sent and a 304 comes back with "other": there is no value and
    // the tag stays "mine". In the third the answered "a2" replaces the "a1" that was sent.
    // "Offline" with a capital is not the mark, so offline stays false.
    const FreshCase cases[] = {
        {"304 keeps the tag sent, not the one answered", 304, "\"other\"", "fresh", QStringLiteral("\"mine\""), false,
         QStringLiteral("\"mine\""), false},
        {"fresh copy", 200, "\"a1\"", "fresh", std::nullopt, true, QStringLiteral("\"a1\""), false},
        {"offline copy", 200, "\"a2\"", "offline", QStringLiteral("\"a1\""), true, QStringLiteral("\"a2\""), true},
        {"the mark is exact", 200, "\"a3\"", "Offline", std::nullopt, true, QStringLiteral("\"a3\""), false},
        {"no headers", 200, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt, false},
    };
    for (const FreshCase& c : cases) {
        SCOPED_TRACE(c.name);
        standIn_.forget();
        standIn_.script([&c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            if (c.etag)
                res.set_header("ETag", *c.etag);
            // Lower case here and mixed case in the saved test: HTTP header names compare without
            // regard to case, unlike the value of the mark.
            if (c.cache)
                res.set_header("x-ombrel-cache", *c.cache);
            if (c.status == 200)
                res.set_content(kThreads, "application/json");
        });
        const auto got = finish(hub_.fresh<ombrel::Threads>(QStringLiteral("/threads"), c.sent));
        EXPECT_EQ(got.value.has_value(), c.value);
        if (got.value) {
            EXPECT_EQ(got.value->me, QStringLiteral("local"));
        }
        EXPECT_EQ(got.tag, c.tag);
        EXPECT_EQ(got.offline, c.offline);
        const auto seen = standIn_.seen("/threads");
        // One request per call; the assertion also guards the seen[0] below.
        ASSERT_EQ(seen.size(), 1u);
        // The tag travels as given, quotes included. Without one the header is left out and not
        // sent empty.
        EXPECT_EQ(seen[0].ifNoneMatch, c.sent ? std::optional<std::string>(c.sent->toStdString()) : std::nullopt);
        EXPECT_EQ(seen[0].authorization, "Bearer token-1");
        EXPECT_FALSE(seen[0].contentType);
    }
}

// The status is 200 and the body is valid JSON, but "david" holds an object where a list belongs.
// That counts as a decoding failure, not an http one, and the text has to name the key.
TEST_F(HubExchange, FreshFailsOnABodyThatDoesNotDecode) {
    standIn_.script([](const httplib::Request&, httplib::Response& res) { answer(res, 200, R"({"david":{}})"); });
    const auto error = failure(hub_.fresh<ombrel::Threads>(QStringLiteral("/threads"), std::nullopt));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HubError::Kind::decoding);
    EXPECT_TRUE(error->description().contains(QStringLiteral("david"))) << error->description().toStdString();
}

struct SavedCase {
    const char* name;
    const char* path;
    int status;
    std::optional<std::string> cache;
    std::string body;
    bool value;
    const char* target;
};

// Whatever is wrong with the answer, be it the mark, the status or the body, saved() gives an
// empty optional where fresh() would fail. "cached=1" is joined with '?' or, when the path has a
// query already, with '&'.
TEST_F(HubExchange, SavedGivesOnlyAGoodSavedCopy) {
    const SavedCase cases[] = {
        {"saved copy", "/threads", 200, "saved", kThreads, true, "/threads?cached=1"},
        {"a path with a query", "/threads?team=core", 200, "saved", kThreads, true, "/threads?team=core&cached=1"},
        {"a fresh answer", "/threads", 200, "fresh", kThreads, false, "/threads?cached=1"},
        {"an offline answer", "/threads", 200, "offline", kThreads, false, "/threads?cached=1"},
        {"no mark", "/threads", 200, std::nullopt, kThreads, false, "/threads?cached=1"},
        {"nothing saved", "/threads", 404, std::nullopt, R"({"error":"not_cached"})", false, "/threads?cached=1"},
        {"a damaged copy", "/threads", 200, "saved", R"({"david":[)", false, "/threads?cached=1"},
    };
    for (const SavedCase& c : cases) {
        SCOPED_TRACE(c.name);
        standIn_.forget();
        standIn_.script([&c](const httplib::Request&, httplib::Response& res) {
            answer(res, c.status, c.body);
            // Sent in each case, so that a tag alone does not turn an answer into a saved copy.
            res.set_header("ETag", "\"s\"");
            if (c.cache)
                res.set_header("X-Ombrel-Cache", *c.cache);
        });
        const auto got = finish(hub_.saved<ombrel::Threads>(QString::fromLatin1(c.path)));
        EXPECT_EQ(got.has_value(), c.value);
        if (got) {
            EXPECT_EQ(got->tag, QStringLiteral("\"s\""));
            EXPECT_FALSE(got->offline);
        }
        // Unfiltered on purpose: the whole target with its query is under test, and a request to
        // another route would raise the count.
        const auto seen = standIn_.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, c.target);
    }
}

// The answer has the saved mark and a good body but takes four seconds, so it is the client's own
// time limit that gives nothing. The sleep has to stay longer than that limit.
TEST_F(HubExchange, SavedGivesNothingWhenTheHubIsSlow) {
    standIn_.script([](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(4000));
        answer(res, 200, kThreads);
        res.set_header("X-Ombrel-Cache", "saved");
    });
    EXPECT_FALSE(finish(hub_.saved<ombrel::Threads>(QStringLiteral("/threads"))));
}

struct ErrorCase {
    int status;
    std::string body;
    std::string type;
    const char* description;
};

TEST_F(HubExchange, ErrorRepliesReadTheFirstTextAmongTheMessageKeys) {
    // The keys are tried in the order message, error, detail, and error may be an object with a
    // message inside. A value that is not text is passed over, so {"message":5} falls through to
    // detail. An empty text ends the search, though: "" in message gives "Error 404" even with
    // "not_found" in error.
    const ErrorCase cases[] = {
        {404, R"({"message":"Gone.","error":"x","detail":"y"})", "application/json", "Gone."},
        {404, R"({"message":"","error":"not_found"})", "application/json", "Error 404"},
        {404, R"({"error":{"message":"Inside."},"detail":"y"})", "application/json", "Inside."},
        {404, R"({"error":{"detail":"no"},"detail":"The detail."})", "application/json", "The detail."},
        {403, R"({"error":"unauthorized"})", "application/json", "unauthorized"},
        {500, R"({"message":5,"detail":"Not a number."})", "application/json", "Not a number."},
        {400, R"(["message"])", "application/json", "Error 400"},
        {404, "Not found here", "text/plain", "Error 404"},
        {502, "", "application/json", "Error 502"},
        {409, R"({"message":"That answer has already been handed off or is unavailable."})", "application/json",
         "That answer has already been handed off or is unavailable."},
    };
    // No case uses 401, since that status would first set off a reconnect and a repeat.
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.body);
        standIn_.script([&c](const httplib::Request&, httplib::Response& res) { answer(res, c.status, c.body, c.type); });
        const auto error = failure(hub_.get<ombrel::TransfersReply>(QStringLiteral("/transfers")));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), HubError::Kind::http);
        EXPECT_EQ(error->status(), c.status);
        EXPECT_EQ(error->description(), QString::fromUtf8(c.description));
    }
}

// The script refuses /threads while the server itself answers /status, so the reconnect succeeds
// and finds the same token-1. The repeat is refused as well and its error goes to the caller,
// which makes two /threads requests with one /status.
TEST_F(HubExchange, A401ReconnectsAndRepeatsOnceThenReportsTheRepeat) {
    standIn_.script([](const httplib::Request&, httplib::Response& res) {
        answer(res, 401, R"({"error":"not_signed_in","message":"Sign in to Kelvra David first."})");
    });
    const auto error = failure(hub_.fresh<ombrel::Threads>(QStringLiteral("/threads"), std::nullopt));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 401);
    EXPECT_EQ(error->description(), QStringLiteral("Sign in to Kelvra David first."));
    EXPECT_EQ(standIn_.seen("/threads").size(), 2u);
    EXPECT_EQ(standIn_.seen("/status").size(), 1u);
    ASSERT_TRUE(hub_.address());
    EXPECT_EQ(hub_.address()->token, QStringLiteral("token-1"));
}

// The client holds token-1 from SetUp while hub.json already names token-2. The first request is
// refused, the reconnect reads the file anew, and the repeat carries token-2.
TEST_F(HubExchange, A401WithANewTokenPublishedSucceedsOnTheRepeat) {
    standIn_.script([](const httplib::Request&, httplib::Response& res) { answer(res, 200, kThreads); });
    standIn_.requireToken("token-2");
    publish("token-2");
    const auto got = finish(hub_.fresh<ombrel::Threads>(QStringLiteral("/threads"), std::nullopt));
    EXPECT_TRUE(got.value);
    const auto seen = standIn_.seen("/threads");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].authorization, "Bearer token-1");
    EXPECT_EQ(seen[1].authorization, "Bearer token-2");
    EXPECT_EQ(hub_.address()->token, QStringLiteral("token-2"));
}

TEST_F(HubExchange, A401WhoseReconnectFailsLeavesNoAddress) {
    standIn_.requireToken("token-2");
    // hub.json still names the old token: the status request is refused too,
    // and with no program to start the reconnect fails.
    const auto error = failure(hub_.get<ombrel::Status>(QStringLiteral("/status")));
    ASSERT_TRUE(error);
    // The caller gets the failure of the reconnect and not the 401 that led to it, and the old
    // address is dropped.
    EXPECT_EQ(error->kind(), HubError::Kind::notRunning);
    EXPECT_FALSE(hub_.address());
}

TEST_F(HubExchange, ARedirectIsAnErrorAndIsNotFollowed) {
    standIn_.script([](const httplib::Request& req, httplib::Response& res) {
        // The target of the redirect would answer with a good list, so a client that followed it
        // would succeed and be caught here.
        if (req.path == "/threads")
            res.set_redirect("/elsewhere", 302);
        else
            answer(res, 200, kThreads);
    });
    const auto error = failure(hub_.fresh<ombrel::Threads>(QStringLiteral("/threads"), std::nullopt));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HubError::Kind::http);
    EXPECT_EQ(error->status(), 302);
    EXPECT_EQ(error->description(), QStringLiteral("Error 302"));
    EXPECT_TRUE(standIn_.seen("/elsewhere").empty());
}

// When the version is missing, is not a number or is not inside an object, the caller gets back
// the 7 it passed in and can ask again from the same point. 3.0 reads as 3, and 0 counts as a real
// version.
TEST_F(HubExchange, ChangesReadsANumericVersionAndElseKeepsSince) {
    const std::pair<std::string, qint64> cases[] = {
        {R"({"version":9})", 9}, {R"({"version":3.0})", 3}, {R"({"version":0})", 0},  {"{}", 7},
        {"[9]", 7},              {"9", 7},                   {R"({"version":"9"})", 7}, {R"({"version":null})", 7},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        standIn_.forget();
        // The init-capture is needed because C++17 does not let a lambda capture a structured
        // binding by name; it also gives the script its own copy.
        standIn_.script([body = body](const httplib::Request&, httplib::Response& res) { answer(res, 200, body); });
        EXPECT_EQ(finish(hub_.changes(7)), expected);
        const auto seen = standIn_.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, "/changes?since=7");
    }
    // A body that is no JSON at all is a failure, and so is an empty one, whereas post() accepts
    // an empty body.
    for (const std::string body : {"not json", ""}) {
        SCOPED_TRACE(body);
        standIn_.script([body](const httplib::Request&, httplib::Response& res) { answer(res, 200, body); });
        const auto error = failure(hub_.changes(7));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), HubError::Kind::decoding);
    }
}

// A success with an empty body, an array or a bare true reads as an empty object, and 202 counts
// as success just as 200 does.
TEST_F(HubExchange, PostSendsCompactJsonAndReadsOnlyAnObjectBack) {
    const std::tuple<int, std::string, QJsonObject> cases[] = {
        {200, "", QJsonObject()},
        {202, R"({"transfer":"up-1"})", QJsonObject{{QStringLiteral("transfer"), QStringLiteral("up-1")}}},
        {200, "[1,2]", QJsonObject()},
        {200, "true", QJsonObject()},
    };
    for (const auto& [status, body, expected] : cases) {
        SCOPED_TRACE(body);
        standIn_.forget();
        standIn_.script([status = status, body = body](const httplib::Request&, httplib::Response& res) {
            answer(res, status, body);
        });
        const QJsonObject got = finish(hub_.post(
            QStringLiteral("/seen"), QJsonObject{{QStringLiteral("thread"), QStringLiteral("t-1")}, {QStringLiteral("seq"), 3}}));
        EXPECT_EQ(got, expected);
        const auto seen = standIn_.seen("/seen");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].contentType, "application/json");
        // Compared after parsing, so the order of keys does not matter. The search for a space
        // below works because neither keys nor values contain one.
        EXPECT_EQ(Json::parse(seen[0].body), (Json{{"thread", "t-1"}, {"seq", 3}}));
        EXPECT_EQ(seen[0].body.find(' '), std::string::npos) << seen[0].body;
    }
}

// Characters with a meaning in a URL are escaped so that the id stays one segment. An id that
// looks escaped is escaped again: "a%2Fb" goes out as "a%252Fb", or it would be read as "a/b". The
// accented letter is two bytes in UTF-8, hence %C3%A9.
TEST_F(HubExchange, AThreadIdTravelsAsOnePathSegment) {
    const std::pair<QString, const char*> cases[] = {
        {QStringLiteral("t-1"), "/thread/t-1"},
        {QStringLiteral("a/b"), "/thread/a%2Fb"},
        {QStringLiteral("x?cached=1#y"), "/thread/x%3Fcached%3D1%23y"},
        {QStringLiteral("a.."), "/thread/a.."},
        {QStringLiteral("a%2Fb"), "/thread/a%252Fb"},
        {QStringLiteral("caf\u00e9 1"), "/thread/caf%C3%A9%201"},
    };
    standIn_.script([](const httplib::Request&, httplib::Response& res) { answer(res, 404, "{}"); });
    for (const auto& [id, target] : cases) {
        SCOPED_TRACE(target);
        standIn_.forget();
        // The 404 fails the call, and that failure is ignored because only the target matters.
        // threadPath can be dereferenced unchecked since none of these ids is a dot segment.
        failure(hub_.fresh<ombrel::ThreadView>(*ombrel::Store::threadPath(id), std::nullopt));
        const auto seen = standIn_.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, target);
    }
}

TEST(ThreadPaths, DotSegmentsAreNoThreads) {
    // The URL layer would resolve them into another route ("/thread/.." is
    // "/"), escaped or not.
    EXPECT_FALSE(ombrel::Store::threadPath(QStringLiteral(".")));
    EXPECT_FALSE(ombrel::Store::threadPath(QStringLiteral("..")));
    // Only one or two dots have a meaning as a path segment; three are an ordinary name and pass
    // unchanged.
    EXPECT_EQ(ombrel::Store::threadPath(QStringLiteral("...")), QStringLiteral("/thread/..."));
}

// A lost connection is treated differently from a refused token: the error is reported and the
// address stays for a later call.
TEST_F(HubExchange, ATransportFailureKeepsTheAddress) {
    standIn_.stop();
    const auto error = failure(hub_.get<ombrel::Status>(QStringLiteral("/status")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HubError::Kind::transport);
    EXPECT_FALSE(error->description().isEmpty());
    EXPECT_TRUE(hub_.address());
}

// The handler sleeps 1.5 seconds, so the call is still waiting after 200 ms. stop() has to end it
// before returning, as the outcome is checked with no event loop run in between, and the waiting
// call ends with ombrel::Stopped.
TEST_F(HubExchange, AStoppedClientEndsItsWaitingCalls) {
    standIn_.script([](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        answer(res, 200, R"({"version":9})");
    });
    // Shared because the captured call goes on after this line while the test watches the same
    // outcome.
    auto out = std::make_shared<testing_support::Outcome<qint64>>();
    testing_support::capture(hub_.changes(1), out);
    QTest::qWait(200);
    ASSERT_FALSE(out->done);
    hub_.stop();
    ASSERT_TRUE(out->done);
    ASSERT_TRUE(out->error);
    EXPECT_THROW(std::rethrow_exception(out->error), ombrel::Stopped);
}

}  // namespace
