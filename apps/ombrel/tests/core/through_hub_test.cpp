// The app's team data as it really reaches the app: from the local team
// server's model, through a real `kelvra-teams hub` (forwarding and the chat
// cache), into the app's strict records. The hub runs as a process of its
// own on a temporary state folder; the team server runs in this process.
#include "brief.h"
#include "build_paths.h"
#include "environment.h"
#include "json_decode.h"
#include "parts.h"
#include "team_world.h"
#include "threads.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace {

using Json = nlohmann::json;

// Every test gets its own state folder, team server and hub process. SetUp() fills base_ before
// startHub() passes it on, and startHub() fills port_ and token_, which hub() and so read() need
// for each request.
class ThroughHub : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(world_.start());
        base_ = world_.base();
        world_.buildCore();
        // The hub is given this same state folder, so signing in comes before startHub().
        world_.signIn(state());
        // A failed ASSERT inside startHub() leaves only that function, but gtest notes the fatal
        // failure and skips the test body. TearDown() still runs, so it has to cope with a hub
        // that never started.
        startHub();
    }

    void TearDown() override
    {
        if (hub_.state() != QProcess::NotRunning) {
            // The hub is asked to end first and killed only if it is still running after 10
            // seconds.
            hub_.terminate();
            if (!hub_.waitForFinished(10000))
                hub_.kill();
        }
        world_.stop();
    }

    std::string state() const { return dir_.filePath(QStringLiteral("state")).toStdString(); }

    void startHub()
    {
        // The hub inherits the environment of the test run, and the entries below replace whatever
        // would lead it to the user's own home, state or server.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("KELVRA_DAVID_LISTENER_HOME"), QString::fromStdString(state()));
        env.insert(QStringLiteral("KELVRA_DAVID_URL"), QString::fromStdString(base_));
        env.insert(QStringLiteral("KELVRA_DAVID_NO_HUB"), QStringLiteral("1"));
        env.insert(QStringLiteral("KELVRA_DAVID_AUTO_SIGN_IN"), QStringLiteral("0"));
        // A session variable set in the shell that runs the tests would otherwise be handed on to
        // the hub.
        env.remove(QStringLiteral("KELVRA_DAVID_SESSION"));
        hub_.setProcessEnvironment(env);
        hub_.setProgram(testing_support::kelvraTeamsProgram());
        hub_.setArguments({QStringLiteral("hub"), QStringLiteral("--keep")});
        hub_.setStandardOutputFile(QProcess::nullDevice());
        hub_.setStandardErrorFile(QProcess::nullDevice());
        hub_.start();
        ASSERT_TRUE(hub_.waitForStarted());
        // waitForStarted() only tells that the process runs. The port and token come from
        // hub.json, so the file is polled up to 1000 times with 20 ms between tries, about 20
        // seconds in all.
        QFile published(QString::fromStdString(state() + "/hub.json"));
        for (int i = 0; i < 1000; ++i) {
            if (published.open(QIODevice::ReadOnly)) {
                // Parsing with exceptions off turns a half-written file into a discarded value,
                // which is no object, so the loop simply tries again.
                Json rec = Json::parse(published.readAll().toStdString(), nullptr, false);
                published.close();
                // The pid must be that of the process started here; a file naming another process
                // is not accepted.
                if (rec.is_object() && rec.value("pid", 0LL) == hub_.processId()) {
                    port_ = rec.value("port", 0);
                    token_ = rec.value("token", "");
                    return;
                }
            }
            QThread::msleep(20);
        }
        FAIL() << "the hub never wrote hub.json";
    }

    // Any method other than "GET" is sent as a POST. The result is empty when no reply came, so
    // callers test it before they look at the status.
    httplib::Result hub(const std::string& method, const std::string& target, const Json& body = nullptr)
    {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30);
        httplib::Headers auth = {{"Authorization", "Bearer " + token_}};
        return method == "GET" ? c.Get(target, auth) : c.Post(target, auth, body.dump(), "application/json");
    }

    // The reply as the app reads it; fails the test with the decoder's words.
    template <class T>
    std::optional<T> read(const std::string& target, const std::string& method = "GET", const Json& body = nullptr)
    {
        auto r = hub(method, target, body);
        if (!r || r->status != 200) {
            ADD_FAILURE() << method << " " << target << ": "
                          << (r ? std::to_string(r->status) + " " + r->body : "no reply");
            return std::nullopt;
        }
        // A 200 alone is not enough: a body that the app's own decoder refuses fails the test too.
        auto d = ombrel::decode<T>(QByteArray::fromStdString(r->body));
        if (!d) {
            ADD_FAILURE() << target << ": " << d.error().message().toStdString();
            return std::nullopt;
        }
        return std::move(d).value();
    }

    // Members are destroyed in reverse order, so the folder is removed only after the hub's
    // QProcess and the team server object are gone.
    QTemporaryDir dir_;
    testing_support::TeamWorld world_;
    std::string base_;
    QProcess hub_;
    int port_ = 0;
    std::string token_;
};

TEST_F(ThroughHub, ThreadsTravelBothWaysAndTheSavedCopyOutlivesTheServer)
{
    auto threads = read<ombrel::Threads>("/threads");
    ASSERT_TRUE(threads);
    EXPECT_EQ(threads->me, QStringLiteral("local"));
    // This points into the lists held by threads. The later assignment to threads leaves it
    // dangling, so it must not be used after that.
    const ombrel::Team* core = nullptr;
    for (const auto& t : threads->david) {
        if (t.id == QStringLiteral("core"))
            core = &t;
    }
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->threads.size(), 1);
    EXPECT_EQ(core->threads[0].id, QStringLiteral("t-1"));

    // A new thread and a reply go out through the hub.
    auto sent = hub("POST", "/send", {{"team", "core"}, {"to", {"ann"}}, {"text", "Plan\nmore"}, {"subject", "Plan"}});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200) << sent->body;
    auto replied = hub("POST", "/reply", {{"thread", "t-1"}, {"text", "Postgres."}});
    ASSERT_TRUE(replied);
    EXPECT_EQ(replied->status, 200) << replied->body;

    auto view = read<ombrel::ThreadView>("/thread/t-1");
    ASSERT_TRUE(view);
    // The message t-1 began with, plus the reply just sent, which therefore has seq 2.
    ASSERT_EQ(view->messages.size(), 2);
    EXPECT_EQ(view->messages[1].from, QStringLiteral("local"));
    EXPECT_EQ(view->messages[1].seq, 2);
    threads = read<ombrel::Threads>("/threads");
    ASSERT_TRUE(threads);
    int listed = 0;
    for (const auto& t : threads->david)
        listed += t.id == QStringLiteral("core") ? static_cast<int>(t.threads.size()) : 0;
    // The one thread from the start plus the one made by /send. The reply added a message to t-1,
    // not a thread.
    EXPECT_EQ(listed, 2);

    EXPECT_TRUE(read<ombrel::PartsReply>("/parts"));
    EXPECT_TRUE(read<ombrel::EnvironmentReply>("/environment"));
    auto brief = read<ombrel::BriefDetails>("/brief", "POST", {{"action", "details"}, {"team", "core"}});
    ASSERT_TRUE(brief);

    // With the team server gone, the saved copies still read.
    world_.stop();
    auto offline = hub("GET", "/thread/t-1");
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->status, 200);
    // The status is 200 with or without the server, so only this header shows that the reply is a
    // saved copy.
    EXPECT_EQ(offline->get_header_value("X-Ombrel-Cache"), "offline");
    auto copy = ombrel::decode<ombrel::ThreadView>(QByteArray::fromStdString(offline->body));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy.value().messages.size(), 2);
    EXPECT_TRUE(read<ombrel::Threads>("/threads?cached=1"));
    auto parts = hub("GET", "/parts");
    ASSERT_TRUE(parts);
    // /parts was read successfully while the server ran, yet it fails now: an earlier read does
    // not mean that a copy is served later.
    EXPECT_EQ(parts->status, 502);
}

} // namespace
