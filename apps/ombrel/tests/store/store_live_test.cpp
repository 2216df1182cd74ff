// The Store against the hub it starts itself (the build's kelvra-teams) and
// the local team server: saved copies, the refresh order and its failures,
// live changes, a lost hub, the seen mark and the transfer watcher.
#include "app_loop.h"
#include "live_store.h"
#include "store.h"
#include "team_world.h"
#include "test_support.h"

#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

namespace {

using Json = nlohmann::json;
using ombrel::Store;
using testing_support::eventually;
using testing_support::finish;


// Fixture for tests of one Store at a time, kept in store_ with windows_ standing for the window
// state it asks about. A test either runs the Store's own connection loop through start(), or
// calls hub().connect() and refresh() itself, so that no refresh it did not ask for mixes into the
// request log.
class StoreLive : public testing_support::LiveStoreTest {
protected:
    // Calling it again destroys the Store made before, so references and item() pointers from the
    // earlier one are dead afterwards. The new Store is constructed before the old one goes.
    Store& make() {
        store_ = std::make_unique<Store>(&windows_);
        return *store_;
    }

    // Started, connected and through its first refresh.
    Store& loaded() {
        Store& store = make();
        store.start();
        // EXPECT, not ASSERT, because the function returns a value. On a timeout the failure is
        // recorded with the Store's problem text, and the caller still gets the Store and goes on.
        EXPECT_TRUE(eventually([&] { return store.threads() && store.environment() && !store.problem(); }))
            << (store.problem() ? store.problem()->toStdString() : "no problem");
        return store;
    }

    // Finds a thread by id across all teams of the list now shown. The pointer leads into the
    // Store's own list, so tests look it up afresh after each wait instead of keeping it. Null
    // means no Store, no list yet, or no such thread.
    const ombrel::ThreadItem* item(const QString& id) const {
        if (!store_ || !store_->threads())
            return nullptr;
        for (const auto& team : store_->threads()->david)
            for (const auto& i : team.threads)
                if (i.id == id)
                    return &i;
        return nullptr;
    }

    // Counts on the server's log of requests. Tests clear that log first when only the requests of
    // the next step matter.
    std::vector<Json> serverRequests(const std::string& method, const std::string& path) const {
        std::vector<Json> out;
        for (const Json& r : world_.requests(path))
            if (r.value("method", "") == method)
                out.push_back(r);
        return out;
    }

    // A request to the hub the Store is connected to.
    httplib::Result toHub(const std::string& method, const std::string& path, const Json& body = Json::object()) {
        // Needs a connected Store: the address is read right after the check, and EXPECT does not
        // stop the call.
        const auto& address = store_->hub().address();
        EXPECT_TRUE(address);
        httplib::Client c("127.0.0.1", int(address->port));
        // The call blocks the test's thread, so the Store's event loop stands still until the hub
        // answers.
        c.set_read_timeout(30);
        httplib::Headers auth{{"Authorization", "Bearer " + address->token.toStdString()}};
        return method == "GET" ? c.Get(path, auth) : c.Post(path, auth, body.dump(), "application/json");
    }

    // Also needs a connected hub. A hub that gives no pid counts as 0.
    qint64 hubPid() const { return store_->hub().address()->pid.value_or(0); }

    // Loaded as the user sees it: the app active, its main window with the
    // keyboard, setup done, the chats pane, and t-1 open.
    Store& seeing() {
        // These are the conditions under which an open thread is marked seen. The thread is
        // selected last, so its first load already finds them met and brings a mark without
        // further steps.
        windows_.active = true;
        windows_.key = QStringLiteral("main");
        Store& store = loaded();
        store.setPane(ombrel::Pane::chats);
        store.setSetupDone(true);
        store.select(QStringLiteral("t-1"));
        return store;
    }

    // The seq of each posted mark, in the order of the server's log. A body without a seq gives
    // -1, which no expected list contains, and a mark for a thread other than t-1 fails the test
    // at once.
    std::vector<qint64> seenPosted() const {
        std::vector<qint64> out;
        for (const Json& body : world_.bodies("POST", "/api/david/v1/seen")) {
            EXPECT_EQ(body.value("thread", ""), "t-1");
            out.push_back(body.value("seq", qint64(-1)));
        }
        return out;
    }

};

TEST_F(StoreLive, StartsTheHubShowsTheThreadsAndFollowsAnInjectedMessage) {
    // Without this check, a hub left running could answer and the test would not show that the
    // Store starts one.
    ASSERT_FALSE(place_.hubJson()) << "no hub runs before";
    Store& store = loaded();
    ASSERT_TRUE(store.status());
    EXPECT_TRUE(store.status()->signedIn);
    EXPECT_TRUE(ombrel::Hub::isHubProcess(hubPid()));
    ASSERT_TRUE(item(QStringLiteral("t-1")));
    EXPECT_EQ(item(QStringLiteral("t-1"))->latest->seq, 1);
    ASSERT_EQ(store.parts().size(), 2);  // the server's own first team, then core
    EXPECT_EQ(store.place(), QStringLiteral("team-local")) << "no place yet: the first team";
    EXPECT_TRUE(store.people().slots.contains(QStringLiteral("ann")));
    EXPECT_EQ(store.people().me, QStringLiteral("local"));

    world_.control("POST", "messages", {{"thread", "t-1"}, {"from", "ann"}, {"text", "Postgres?"}, {"event", true}});
    // Nothing here calls refresh(), so seq 2 can only arrive through the Store following the hub.
    // The item is looked up on each try because a refresh may replace the list.
    ASSERT_TRUE(eventually([&] { return item(QStringLiteral("t-1")) && item(QStringLiteral("t-1"))->latest->seq == 2; },
                           10));
    // At least 1, not exactly 1: the hub may count changes of its own besides the message.
    EXPECT_GE(store.version(), 1);
}

TEST_F(StoreLive, OneChangeGivesOneRefresh) {
    Store& store = loaded();
    // Lets changes left over from starting up pass, so they are neither in the spy's count nor
    // added to the version after it is read.
    QTest::qWait(500);
    const qint64 before = store.version();
    // statusChanged serves as the count of refreshes in these tests: a refresh that reaches the
    // hub emits it once.
    QSignalSpy refreshes(&store, &Store::statusChanged);
    auto r = toHub("POST", "/work-changed");
    ASSERT_TRUE(r && r->status == 200);
    ASSERT_TRUE(eventually([&] { return refreshes.count() >= 1; }, 5));
    // The wait goes on after the first refresh so that a second one for the same change would be
    // seen.
    QTest::qWait(1500);
    EXPECT_EQ(refreshes.count(), 1);
    EXPECT_EQ(store.version(), before + 1);
}

TEST_F(StoreLive, SavedCopiesFillTheWindowBeforeTheServerAnswers) {
    {
        Store& first = loaded();
        // The selection and the loaded view must both exist before this Store goes, as the second
        // Store is to show them from its saved copies.
        first.select(QStringLiteral("t-1"));
        ASSERT_TRUE(eventually([&] { return first.open().has_value(); }));
    }
    // The first Store goes before t-2 is made. Were it still running, it could read t-2 and save a
    // list of two, and the saved copy could not be told from the live one.
    store_.reset();

    // The server now knows a second thread but is slow to say so.
    world_.control("POST", "threads",
                   {{"id", "t-2"}, {"team", "core"}, {"subject", "Plan"},
                    {"messages", {{{"from", "ann"}, {"text", "Next?"}}}}});
    world_.control("POST", "replies",
                   {{"method", "GET"}, {"path", "/api/david/v1/threads"}, {"status", 200}, {"delay_ms", 1500},
                    {"times", 1},
                    {"body", [&] {
                         // This runs while the script's arguments are being built, before the
                         // script is in force, so it gets the real list with t-2 in it. Only the
                         // answer's timing is changed, not its content.
                         httplib::Client c(world_.base());
                         const Json minted = world_.control("POST", "tokens", {{"user", "local"}});
                         auto live = c.Get("/api/david/v1/threads",
                                           {{"Authorization", "Bearer " + minted["access_token"].get<std::string>()}});
                         return Json::parse(live->body);
                     }()}});

    Store& store = make();
    QList<qsizetype> listed;
    // Connected before start(), or the signal for the saved copy could be missed. Each entry is
    // the number of threads over all teams: 1 from the saved list, then 2 once the delayed answer
    // brings t-2.
    QObject::connect(&store, &Store::threadsChanged, [&] {
        qsizetype n = 0;
        for (const auto& team : store.threads()->david)
            n += team.threads.size();
        listed.append(n);
    });
    // Records for each change whether a view was there. The first entry must be true: the view
    // comes before the thread is read from the server.
    QList<bool> shown;
    QObject::connect(&store, &Store::openChanged, [&] { shown.append(store.open().has_value()); });
    store.start();
    ASSERT_TRUE(eventually([&] { return listed.size() >= 2; }));
    EXPECT_EQ(listed.first(), 1) << "the saved copy";
    EXPECT_EQ(listed.last(), 2) << "the live list";
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_TRUE(shown.first()) << "the saved view of the selected thread";
    // This Store was never told to select anything, so the selection itself was kept from the
    // first one.
    EXPECT_EQ(store.selected(), QStringLiteral("t-1"));
}

TEST_F(StoreLive, EachFailingReadOfARefreshHasItsOwnEffect) {
    Store& store = make();
    // Connected by hand and never started, so each refresh below is one the test asked for and the
    // log holds just its requests.
    finish(store.hub().connect());
    store.select(QStringLiteral("t-1"));
    finish(store.refresh());
    ASSERT_TRUE(eventually([&] { return store.open().has_value(); }));
    ASSERT_TRUE(store.environment());
    ASSERT_FALSE(store.parts().isEmpty());

    // Each case makes one read fail and checks what remains. Only the thread list sets a problem
    // and ends the refresh. Failed parts leave an empty list, while a failed environment or open
    // thread leaves what was shown.
    const struct {
        const char* name;
        const char* path;
        std::function<void()> check;
    } cases[] = {
        {"the thread list", "/api/david/v1/threads",
         [&] {
             // The problem is the detail text from the server's failing answer, not a text of the
             // Store's own.
             EXPECT_EQ(store.problem(), QStringLiteral("Down for a moment."));
             EXPECT_TRUE(serverRequests("GET", "/api/david/v1/parts").empty()) << "the refresh ended there";
             EXPECT_TRUE(store.threads()) << "the list shown stays";
         }},
        {"the parts", "/api/david/v1/parts",
         [&] {
             EXPECT_TRUE(store.parts().isEmpty());
             EXPECT_FALSE(store.problem());
         }},
        {"the environment", "/api/david/v1/environment",
         [&] {
             // Two teams are still there, unlike the parts, which are emptied when their read
             // fails.
             ASSERT_TRUE(store.environment());
             EXPECT_EQ(store.environment()->david.size(), 2);
             EXPECT_FALSE(store.problem());
         }},
        {"the open thread", "/api/david/v1/thread/t-1",
         [&] {
             ASSERT_TRUE(store.open());
             EXPECT_EQ(store.open()->thread.id, QStringLiteral("t-1"));
             EXPECT_FALSE(store.problem());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world_.control("DELETE", "replies");
        // The log must start empty for each case: the first one takes the absence of a parts
        // request as proof that the refresh stopped.
        world_.control("DELETE", "requests");
        world_.control("POST", "replies",
                       {{"method", "GET"}, {"path", c.path}, {"status", 500}, {"body", {{"detail", "Down for a moment."}}}});
        finish(store.refresh());
        c.check();
        world_.control("DELETE", "replies");
        // A good refresh between cases clears the problem and brings back the parts that the
        // second case emptied, so no case starts from the damage of the one before.
        finish(store.refresh());
        EXPECT_FALSE(store.problem());
        EXPECT_FALSE(store.parts().isEmpty());
    }
}

TEST_F(StoreLive, AScriptedReadIsWhatTheStoreShowsUntilTheScriptIsTaken) {
    Store& store = loaded();
    ASSERT_TRUE(item(QStringLiteral("t-1")));
    const Json scripted = {{"me", "local"},
                           {"unseen", 0},
                           {"david",
                            {{{"id", "elsewhere"},
                              {"label", "Elsewhere"},
                              {"members", {{{"username", "local"}}}},
                              {"threads",
                               {{{"id", "t-scripted"},
                                 {"subject", "From the script"},
                                 {"status", "open"},
                                 {"participants", {"local"}},
                                 {"updated", 1700000000},
                                 {"asks_you", false},
                                 {"ai_unread", false},
                                 {"unseen", 0}}}}}}}};
    world_.script("GET", "/api/david/v1/threads", 200, scripted, 0, 0);
    finish(store.refresh());
    EXPECT_FALSE(store.problem());
    EXPECT_TRUE(item(QStringLiteral("t-scripted")));
    // The list is replaced as a whole, not merged: a thread missing from the answer is gone from
    // the Store.
    EXPECT_FALSE(item(QStringLiteral("t-1")));

    world_.control("DELETE", "replies");
    finish(store.refresh());
    EXPECT_TRUE(item(QStringLiteral("t-1")));
    EXPECT_FALSE(item(QStringLiteral("t-scripted")));
}

TEST_F(StoreLive, SignedOutOrWithoutAHubTheDataShownStays) {
    Store& store = make();
    finish(store.hub().connect());
    finish(store.refresh());
    ASSERT_TRUE(store.threads());
    ASSERT_FALSE(store.problem());

    // Takes the saved sign-in away while the hub keeps running. The next refresh still reaches the
    // hub and gets a status, now signed out.
    ASSERT_TRUE(QFile::remove(place_.state() + QStringLiteral("/auth.json")));
    finish(store.refresh());
    ASSERT_TRUE(store.status());
    EXPECT_FALSE(store.status()->signedIn);
    const auto own = store.status()->problem;
    // The problem shown is the one the status carries. A missing or empty text there must give no
    // problem at all, not an empty line.
    EXPECT_EQ(store.problem(), own && !own->isEmpty() ? own : std::nullopt);
    EXPECT_TRUE(store.threads());
    EXPECT_FALSE(store.parts().isEmpty());

    const qint64 pid = hubPid();
    ::kill(pid_t(pid), SIGKILL);
    // Waits until the process is really gone, as otherwise the refresh could still reach it. With
    // no connection loop running, nothing starts another hub.
    ASSERT_TRUE(testing_support::waitGone(pid));
    QSignalSpy status(&store, &Store::statusChanged);
    finish(store.refresh());
    ASSERT_TRUE(store.problem());
    EXPECT_FALSE(store.problem()->isEmpty());
    EXPECT_EQ(status.count(), 0) << "the last status stays";
    EXPECT_TRUE(store.status());
}

TEST_F(StoreLive, ALostHubGivesOneProblemLineThenTheStoreReconnects) {
    Store& store = loaded();
    // A pane other than the chats, so the check after the restart shows that reconnecting leaves
    // the user's choice alone. It also keeps seen marks, which bring changes of their own, out of
    // the version count.
    store.setPane(ombrel::Pane::parts);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(toHub("POST", "/work-changed"));
    // Waits for the exact count, since the later part rests on the Store having acted on a version
    // higher than the new hub's first ones.
    ASSERT_TRUE(eventually([&] { return store.version() == 3; }, 10));

    QStringList lines;
    // Keeps each text the problem line takes. Repeated failed attempts must not add entries: the
    // list has to be one text, then one empty string.
    QObject::connect(&store, &Store::problemChanged, [&] { lines.append(store.problemText()); });
    const qint64 old = hubPid();
    ::kill(pid_t(old), SIGKILL);
    // The pid must differ, because the Store may hold the dead hub's address for a while. The
    // address is tested first, as hubPid() reads it unchecked.
    ASSERT_TRUE(eventually([&] { return store.hub().address() && hubPid() != old && !store.problem(); }, 20));
    ASSERT_EQ(lines.size(), 2) << lines.join(u'|').toStdString();
    EXPECT_FALSE(lines[0].isEmpty()) << "one problem line";
    EXPECT_TRUE(lines[1].isEmpty()) << "cleared once connected";
    EXPECT_TRUE(ombrel::Hub::isHubProcess(hubPid()));
    EXPECT_EQ(store.pane(), ombrel::Pane::parts);

    // The new hub counts from 0: its first change is version 1, lower than
    // the 3 the Store acted on, and still a change.
    QSignalSpy refreshes(&store, &Store::statusChanged);
    QTest::qWait(300);
    ASSERT_TRUE(toHub("POST", "/work-changed"));
    // The new hub may count a change of its own (its stream connecting)
    // besides ours; the Store must follow whatever it is at. When the change
    // comes before the Store's poll reaches the new hub, that poll (since 3)
    // waits for the next change or its 25 seconds, as for any client of an
    // earlier hub; so the limit here is longer than the poll.
    qint64 current = -1;
    auto hubVersion = [&] {
        // Asking since -1, below a count that starts at 0, reads the current version without
        // waiting for a change. A failed request gives -1, which the wait below never accepts.
        auto r = toHub("GET", "/changes?since=-1");
        return r && r->status == 200 ? Json::parse(r->body).value("version", qint64(-1)) : qint64(-1);
    };
    // The hub's version is read again on each try, as it may move between tries. Equality alone is
    // not enough: at least 1 shows that the posted change was counted.
    ASSERT_TRUE(eventually([&] { current = hubVersion(); return current >= 1 && store.version() == current; }, 30))
        << "hub at " << current << ", Store at " << store.version();
    EXPECT_LT(current, 3) << "the premise: a version lower than before the restart";
    ASSERT_TRUE(eventually([&] { return refreshes.count() >= 1; }, 5));
    // The hub known from the start was killed here, so place_ is told the pid of the one that
    // replaced it.
    place_.owns(hubPid());
}

TEST_F(StoreLive, TheOpenThreadIsMarkedSeenOnlyWhenTheUserSeesIt) {
    // Made before the Store's first refresh, for the last step: a thread with no message has no
    // seq to mark.
    world_.control("POST", "threads", {{"id", "t-empty"}, {"team", "core"}, {"subject", "Quiet"}});
    Store& store = make();
    finish(store.hub().connect());
    finish(store.refresh());
    store.select(QStringLiteral("t-1"));
    ASSERT_TRUE(eventually([&] { return store.open().has_value(); }));
    EXPECT_TRUE(serverRequests("POST", "/api/david/v1/seen").empty()) << "setup is not done";

    // Sets every condition at once. Each case calls it first and then breaks exactly one, which
    // also undoes what the case before had broken.
    auto ready = [&] {
        windows_.active = true;
        windows_.key = QStringLiteral("main");
        store.setPane(ombrel::Pane::chats);
        store.setSetupDone(true);
    };
    const struct {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"the app is not active", [&] { windows_.active = false; }},
        {"another window has the keyboard", [&] { windows_.key = QStringLiteral("settings"); }},
        {"no window has the keyboard", [&] { windows_.key.reset(); }},
        {"the parts pane", [&] { store.setPane(ombrel::Pane::parts); }},
        {"the environment pane", [&] { store.setPane(ombrel::Pane::environment); }},
        {"setup not done", [&] { store.setSetupDone(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ready();
        c.spoil();
        finish(store.markOpenThreadSeen());
        EXPECT_TRUE(serverRequests("POST", "/api/david/v1/seen").empty());
    }

    ready();
    world_.control("DELETE", "requests");
    // Read before the mark, to show that a tag was there and that the mark is what removed it.
    const auto tagged = store.openTag();
    finish(store.markOpenThreadSeen());
    const auto seen = serverRequests("POST", "/api/david/v1/seen");
    ASSERT_EQ(seen.size(), 1u);
    // Seq 1 is the only message of t-1, so the mark covers the thread up to its latest message.
    EXPECT_EQ(Json::parse(seen[0]["body"].get<std::string>()), (Json{{"thread", "t-1"}, {"seq", 1}}));
    ASSERT_TRUE(store.open());
    EXPECT_EQ(store.open()->seenSeq, 1);
    EXPECT_TRUE(tagged);
    EXPECT_FALSE(store.openTag()) << "the next load reads the view whole";
    // The copy kept for recent threads must change together with the open view: the tag dropped
    // and seenSeq at 1. Otherwise, coming back to the thread would show the older state.
    EXPECT_FALSE(store.recent().value(QStringLiteral("t-1")).tag);
    EXPECT_EQ(store.recent().value(QStringLiteral("t-1")).view.seenSeq, 1);
    EXPECT_FALSE(serverRequests("GET", "/api/david/v1/threads").empty()) << "the list is read again";

    world_.control("DELETE", "requests");
    // The latest message is 1 and so is seenSeq, so there is nothing to post.
    finish(store.markOpenThreadSeen());
    EXPECT_TRUE(serverRequests("POST", "/api/david/v1/seen").empty()) << "nothing newer than what was seen";

    store.select(QStringLiteral("t-empty"));
    ASSERT_TRUE(eventually([&] { return store.open() && store.open()->thread.id == QStringLiteral("t-empty"); }));
    finish(store.markOpenThreadSeen());
    EXPECT_TRUE(serverRequests("POST", "/api/david/v1/seen").empty()) << "no messages";
}

TEST_F(StoreLive, ASeenMarkIsPostedOnceForEachThreadAndMessage) {
    // The server takes the mark but keeps its own below it: every load of
    // the thread finds it unseen again.
    world_.control("POST", "replies",
                   {{"method", "POST"}, {"path", "/api/david/v1/seen"}, {"body", {{"thread", "t-1"}, {"seen_seq", 0}}}});
    // As the server goes on reporting the thread as unseen, only the Store's own memory of what it
    // has posted can prevent a post after each refresh, and each such post would bring another
    // refresh.
    Store& store = seeing();
    ASSERT_TRUE(eventually([&] { return !seenPosted().empty(); }));
    QSignalSpy refreshes(&store, &Store::statusChanged);
    QTest::qWait(1500);
    EXPECT_EQ(seenPosted(), std::vector<qint64>{1});
    EXPECT_LE(refreshes.count(), 1) << "the post's own change, and no more";

    // Refreshes that find the same state post nothing.
    for (int i = 1; i <= 3; ++i) {
        auto r = toHub("POST", "/work-changed");
        ASSERT_TRUE(r && r->status == 200);
        // The mark's own refresh is the first in the count, so change 1 is followed once the count
        // reaches 2, change 2 at 3. Waiting for each one keeps the three changes from being taken
        // in a single refresh.
        ASSERT_TRUE(eventually([&] { return refreshes.count() > i; }, 5));
    }
    // A window that takes the keyboard again, also twice at once.
    finish(store.markOpenThreadSeen());
    // Neither call is waited for, so the second can begin while the first is under way.
    store.markOpenThreadSeen();
    store.markOpenThreadSeen();
    QTest::qWait(1000);
    EXPECT_EQ(seenPosted(), std::vector<qint64>{1});

    // A newer message is marked once, too.
    world_.control("POST", "messages", {{"thread", "t-1"}, {"from", "ann"}, {"text", "Postgres?"}, {"event", true}});
    ASSERT_TRUE(eventually([&] { return seenPosted().size() == 2; }));
    QTest::qWait(1500);
    // The memory is per message, not only per thread: seq 2 is posted although the thread was
    // marked before, and 1 is not posted again.
    EXPECT_EQ(seenPosted(), (std::vector<qint64>{1, 2}));
}

TEST_F(StoreLive, EachRefreshReadsTheListOnceAlsoAfterASeenMark) {
    Store& store = seeing();
    ASSERT_TRUE(eventually([&] { return !seenPosted().empty(); }));
    // The first mark and the refresh it brings must be over before the log is cleared, or their
    // requests would be counted below.
    QTest::qWait(1000);
    world_.control("DELETE", "requests");

    // The message brings a refresh, which marks it seen; the mark brings
    // the next refresh, which finds nothing new.
    QSignalSpy refreshes(&store, &Store::statusChanged);
    world_.control("POST", "messages", {{"thread", "t-1"}, {"from", "ann"}, {"text", "Postgres?"}, {"event", true}});
    ASSERT_TRUE(eventually([&] { return seenPosted() == std::vector<qint64>{2}; }));
    QTest::qWait(1500);
    EXPECT_EQ(seenPosted(), std::vector<qint64>{2});
    ASSERT_TRUE(item(QStringLiteral("t-1")));
    EXPECT_EQ(item(QStringLiteral("t-1"))->unseen, 0) << "the list read after the mark";
    EXPECT_GE(refreshes.count(), 2);
    // The mark reads no list itself here, because the change it causes already brings a refresh
    // that does. An extra read would make the requests outnumber the refreshes.
    EXPECT_EQ(serverRequests("GET", "/api/david/v1/threads").size(), std::size_t(refreshes.count()))
        << "one read of the list per refresh";

    // Without the connection loop, nothing else would read the list.
    Store& alone = make();
    // Making this Store destroyed the one with the running loop. windows_ still has the app active
    // with the main window, so only the pane, the setup and the selection must be set again.
    finish(alone.hub().connect());
    finish(alone.refresh());
    alone.setPane(ombrel::Pane::chats);
    alone.setSetupDone(true);
    alone.select(QStringLiteral("t-1"));
    ASSERT_TRUE(eventually([&] { return alone.open().has_value(); }));
    world_.control("POST", "messages", {{"thread", "t-1"}, {"from", "ann"}, {"text", "MySQL?"}});
    world_.control("DELETE", "requests");
    finish(alone.refresh());
    // Seq 3, because t-1 began with one message and got 2 and 3 in this test. Marks 1 and 2 were
    // posted before the log was cleared.
    EXPECT_EQ(seenPosted(), std::vector<qint64>{3});
    EXPECT_EQ(serverRequests("GET", "/api/david/v1/threads").size(), 2u) << "the refresh's and the mark's";
}

TEST_F(StoreLive, TheTransferWatcherFollowsARunningUploadToItsEnd) {
    Store& store = make();
    finish(store.hub().connect());
    finish(store.refresh());
    ASSERT_TRUE(store.transfers().isEmpty());

    QFile file(place_.path(QStringLiteral("notes.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 64 KiB is far more than the 1024 bytes after which the storage stalls, so the upload is
    // still running when the watcher starts.
    file.write(QByteArray(64 * 1024, 'n'));
    file.close();
    // The storage takes a little and then holds still: the upload runs
    // until the hub gives it up.
    world_.control("POST", "storage", {{"faults", {{"on", "PUT"}, {"stall_after", 1024}, {"stall_ms", 1500}}}});
    const QJsonObject queued = finish(store.hub().post(
        QStringLiteral("/files/upload"),
        QJsonObject{{QStringLiteral("team"), QStringLiteral("core")},
                    {QStringLiteral("paths"), QJsonArray{file.fileName()}},
                    {QStringLiteral("note"), QString()}}));
    ASSERT_EQ(queued.value(u"transfers").toArray().size(), 1);

    // The result is the number of transfers still running. The call also fills transfers(), which
    // was empty until now.
    EXPECT_EQ(finish(store.pollTransfers()), 1);
    QSignalSpy environment(&store, &Store::environmentChanged);
    store.watchTransfers();
    EXPECT_TRUE(store.watching());
    // A second call while one watcher runs must not add another. Two watchers would each read the
    // environment at the end, and the count below would be 2.
    store.watchTransfers();
    ASSERT_EQ(store.transfers().size(), 1);
    ASSERT_TRUE(eventually([&] { return !store.watching(); }, 20));
    // Either end is accepted: what matters is that the watcher notices the end and stops by
    // itself.
    EXPECT_TRUE(store.transfers().first().state == QStringLiteral("failed") ||
                store.transfers().first().state == QStringLiteral("done"))
        << store.transfers().first().state.toStdString();
    ASSERT_TRUE(eventually([&] { return environment.count() == 1; }, 5)) << "the environment is read again at the end";
    QTest::qWait(500);
    EXPECT_EQ(environment.count(), 1) << "one watcher";
}

TEST_F(StoreLive, AStoreDestroyedWhileItWaitsLeavesNothingBehind) {
    // In the long poll.
    {
        Store& store = loaded();
        // Gives the Store time to get from its first refresh into the long poll.
        QTest::qWait(300);
        EXPECT_TRUE(store.hub().address());
        store_.reset();
    }
    // While a thread loads and the transfer watcher sleeps.
    {
        Store& store = loaded();
        // Nothing is waited for from here to the reset, so the Store goes while the load is still
        // under way.
        store.select(QStringLiteral("t-1"));
        store.watchTransfers();
        store_.reset();
    }
    // Waiting for a started hub that never answers.
    testing_support::HubPlace elsewhere;
    // exec puts sleep in the shell's place, so the started process is the one that sleeps, with no
    // child below it. Three seconds outlast the 400 ms wait, yet the process ends by itself soon
    // after.
    elsewhere.carryScript("#!/bin/sh\nexec sleep 3\n");
    {
        // A local Store, destroyed at the end of the block while it still waits for the hub's
        // address.
        Store store(&windows_);
        store.start();
        QTest::qWait(400);
        EXPECT_FALSE(store.hub().address());
    }
    // Between two attempts to connect.
    testing_support::HubPlace nowhere;
    {
        Store store(&windows_);
        store.start();
        // A problem shows that the first attempt has failed. The short wait after it puts the
        // destruction into the pause before the next attempt.
        ASSERT_TRUE(eventually([&] { return store.problem().has_value(); }, 10));
        QTest::qWait(200);
    }
    // Runs the event loop once more with all the Stores gone, so a late timer or answer that still
    // reached one would show up in this test and not in a later one.
    QTest::qWait(200);
}

}  // namespace
