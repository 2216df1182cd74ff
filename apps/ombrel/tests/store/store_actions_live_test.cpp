// The Store's actions against the hub it connects to (the build's
// kelvra-teams) and the local team server: the bodies that reach the server,
// the reply queue's order and failures, act's busy flag and problem line,
// leaving a team, sharing files, creating and joining teams, the receiver
// and signing out.
#include "app_loop.h"
#include "live_store.h"
#include "store.h"
#include "team_world.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using ombrel::GuideCard;
using ombrel::Store;
using testing_support::eventually;
using testing_support::finish;

// Runs the Store's actions against a real hub and a local team server, then checks the requests
// the server recorded, the state the Store holds and the values its problem line took. Most tests
// start from ready(), which connects, refreshes once and empties the server's log. Calls such as
// reply or leave return at once and are waited for with eventually or settle; those that return a
// task are run with finish, and their errors go to the caller. world_ seeds teams and threads and
// scripts answers, while place_ gives the folders and ends the hubs.
const QString kThread = QStringLiteral("t-1");

class StoreActionsLive : public testing_support::LiveStoreTest {
protected:
    // Connected and through one refresh, with no live loop: every request
    // the server sees comes from the test's own calls.
    Store& ready() {
        // Each call replaces the store, so a reference from an earlier ready() must not be used
        // afterwards.
        store_ = std::make_unique<Store>(&windows_);
        finish(store_->hub().connect());
        finish(store_->refresh());
        // The tests dereference threads() and environment() without checking again, so both have
        // to be loaded here.
        EXPECT_TRUE(store_->threads() && store_->environment());
        // Connected after the first refresh, so shown_ and problems_ start with what the test
        // itself sets off.
        record(*store_);
        // Drops the requests made by the connect and the refresh; the body counts in the tests
        // start from zero.
        world_.control("DELETE", "requests");
        return *store_;
    }

    // The refresh after an action writes the line again: the tests read
    // every value it took.
    void record(Store& store) {
        QObject::connect(&store, &Store::problemChanged, [this, &store] {
            shown_.append(store.problem());
            if (store.problem())
                problems_.append(*store.problem());
        });
    }

    // The Store's action has ended when busy falls and the refresh after it
    // has read the status again.
    void settle(Store& store) {
        // Works only for actions that raise busy before they return, as forget and share are seen
        // to do below; otherwise this check could pass before the action began.
        ASSERT_TRUE(eventually([&] { return !store.busy(); }));
        // busy tells nothing about the refresh that follows, so a fixed wait has to cover it.
        QTest::qWait(300);
    }

    // Holds no entry for a cleared line, so a test can compare it with the exact list of texts it
    // expects.
    QStringList problems_;                     // the texts shown
    QList<std::optional<QString>> shown_;     // every change of the line, none too
};

// ---- the reply queue

TEST_F(StoreActionsLive, ReplyBodiesLeaveOutWhatDoesNotApply) {
    Store& store = ready();
    store.reply(QStringLiteral("no one asked"));  // nothing selected
    // A call that does nothing gives no signal to wait for, so the test gives a wrong send time to
    // appear.
    QTest::qWait(200);
    EXPECT_TRUE(store.outgoing().isEmpty());

    store.select(kThread);
    // No second argument and an empty list differ: the first leaves "ask" out of the body, the
    // second sends it as an empty array. "return_to_parent" appears in the third body alone, where
    // the flag is true.
    store.reply(QStringLiteral("plain"));
    store.reply(QStringLiteral("asked none"), QStringList());
    store.reply(QStringLiteral("asked ann"), QStringList{QStringLiteral("ann")}, true);
    // Read in the same turn as the calls, before the event loop could handle an answer, so the
    // three still stand in the queue.
    EXPECT_EQ(store.outgoing().size(), 3);
    ASSERT_TRUE(eventually([&] { return store.outgoing().isEmpty(); }));
    const auto sent = world_.bodies("POST", "/api/david/v1/reply");
    ASSERT_EQ(sent.size(), 3u);
    // Whole bodies are compared, so a needless key fails the test just as a missing one does.
    EXPECT_EQ(sent[0], Json({{"thread", "t-1"}, {"text", "plain"}}));
    EXPECT_EQ(sent[1], Json({{"thread", "t-1"}, {"text", "asked none"}, {"ask", Json::array()}}));
    EXPECT_EQ(sent[2], Json({{"thread", "t-1"}, {"text", "asked ann"}, {"ask", {"ann"}}, {"return_to_parent", true}}));
}

// Between two sends the queue reads the thread again, so a reply does not go out on top of an
// outdated view. The server's log shows this, since it holds replies and thread reads in the order
// they arrived.
TEST_F(StoreActionsLive, QueuedRepliesGoOneAfterAnotherEachAfterItsThreadWasReloaded) {
    Store& store = ready();
    store.select(kThread);
    // Lets the first load of the thread finish, so its read does not land in the log that is
    // emptied below.
    ASSERT_TRUE(eventually([&] { return store.open().has_value(); }));
    // A script answers one request: the first reply takes 800 ms and the later ones get the
    // server's ordinary answer.
    world_.script("/api/david/v1/reply", 200, {{"thread", "t-1"}, {"seq", 2}}, 800);
    world_.control("DELETE", "requests");
    for (const char* text : {"one", "two", "three"})
        store.reply(QString::fromLatin1(text));
    ASSERT_TRUE(eventually([&] { return store.outgoing().isEmpty(); }));

    std::vector<Json> order;  // the replies and the thread reads, in arrival order
    for (const Json& r : world_.requests())
        if ((r["method"] == "POST" && r["path"] == "/api/david/v1/reply") ||
            (r["method"] == "GET" && r["path"] == "/api/david/v1/thread/t-1"))
            order.push_back(r);
    // Positions within order. For post, read, post, read, post they are 0, 2 and 4, and each gap
    // of 2 passes the check below; two sends in a row would give a gap of 1 and fail it.
    std::vector<size_t> posts;
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i]["method"] == "POST")
            posts.push_back(i);
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(Json::parse(order[posts[0]]["body"].get<std::string>())["text"], "one");
    EXPECT_EQ(Json::parse(order[posts[1]]["body"].get<std::string>())["text"], "two");
    EXPECT_EQ(Json::parse(order[posts[2]]["body"].get<std::string>())["text"], "three");
    // The times are in seconds, and 0.75 leaves a little room below the scripted 0.8.
    EXPECT_GE(order[posts[1]]["at"].get<double>() - order[posts[0]]["at"].get<double>(), 0.75)
        << "the second waited for the slow first";
    for (size_t k = 0; k + 1 < posts.size(); ++k)
        EXPECT_GT(posts[k + 1] - posts[k], 1u) << "the thread was read again between sends " << k << " and " << k + 1;
}

// Follows one failed entry through the queue: it keeps its place and its mark while a later reply
// passes it, and goes out again only after an explicit retry.
TEST_F(StoreActionsLive, AFailedReplyWaitsForARetryWhileLaterOnesGoOn) {
    Store& store = ready();
    store.select(kThread);
    world_.script("/api/david/v1/reply", 500, {{"message", "Server fell over."}});
    store.reply(QStringLiteral("first"));
    ASSERT_TRUE(eventually([&] { return !store.outgoing().isEmpty() && store.outgoing().first().failed; }));
    EXPECT_EQ(store.problem(), QStringLiteral("Server fell over."));
    // A copy, because the queue changes from here on and the entry is needed for the retries
    // below.
    const ombrel::Outgoing failed = store.outgoing().first();

    store.reply(QStringLiteral("second"));
    // The queue first holds the failed entry and "second"; it is down to one when "second" has
    // been sent.
    ASSERT_TRUE(eventually([&] { return store.outgoing().size() == 1; }));
    EXPECT_EQ(store.outgoing().first().id, failed.id) << "the failed entry stays";
    EXPECT_TRUE(store.outgoing().first().failed);
    EXPECT_FALSE(store.problem()) << "the success cleared the line";

    // The retry goes behind the sends already in line.
    world_.script("/api/david/v1/reply", 200, {{"thread", "t-1"}, {"seq", 9}}, 600);
    world_.control("DELETE", "requests");
    // The scripted 600 ms keep "third" under way while the retry is queued, so the order of
    // arrival shows whether the retry jumped ahead.
    store.reply(QStringLiteral("third"));
    store.retry(failed);
    EXPECT_FALSE(store.outgoing().first().failed) << "cleared at once";
    ASSERT_TRUE(eventually([&] { return store.outgoing().isEmpty(); }));
    const auto sent = world_.bodies("POST", "/api/david/v1/reply");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["text"], "third");
    EXPECT_EQ(sent[1]["text"], "first");

    // A retry of an entry no longer queued does nothing.
    store.retry(failed);
    QTest::qWait(500);
    // Still the two sends from before. The retry is given the old copy, and the entry it stands
    // for has left the queue.
    EXPECT_EQ(world_.bodies("POST", "/api/david/v1/reply").size(), 2u);
}

// The reply to t-1 is still out when t-2 is selected. The work that follows the reply belongs to
// t-1 and must not replace the view that is now open.
TEST_F(StoreActionsLive, ASelectionChangedDuringASendKeepsItsOpenView) {
    world_.control("POST", "threads",
                   {{"id", "t-2"}, {"team", "core"}, {"subject", "Other"},
                    {"messages", {{{"from", "ann"}, {"text", "Hi"}}}}});
    Store& store = ready();
    store.select(kThread);
    world_.script("/api/david/v1/reply", 200, {{"thread", "t-1"}, {"seq", 2}}, 600);
    store.reply(QStringLiteral("slow"));
    store.select(QStringLiteral("t-2"));
    ASSERT_TRUE(eventually([&] { return store.open() && store.open()->thread.id == QStringLiteral("t-2"); }));
    QSignalSpy opened(&store, &Store::openChanged);
    ASSERT_TRUE(eventually([&] { return store.outgoing().isEmpty(); }));
    // Gives a late read of t-1 time to arrive; if it were shown, the open view would change here.
    QTest::qWait(300);
    ASSERT_TRUE(store.open());
    EXPECT_EQ(store.open()->thread.id, QStringLiteral("t-2"));
    EXPECT_EQ(store.selected(), QStringLiteral("t-2"));
}

// A reload of the open thread is compared with the open view where it is
// decoded; a reply for a thread no longer selected is never shown.
TEST_F(StoreActionsLive, AReloadIsReadAgainstTheOpenViewOfItsOwnThreadOnly) {
    const QString other = QStringLiteral("t-2");
    world_.control("POST", "threads",
                   {{"id", "t-2"}, {"team", "core"}, {"subject", "Other"},
                    {"messages", {{{"from", "ann"}, {"text", "Hi"}}}}});
    Store& store = ready();
    // Waits for messages as well as the id, since the comparisons below need a view that has some.
    const auto opened = [&](const QString& id) {
        return eventually([&] { return store.open() && store.open()->thread.id == id && !store.open()->messages.isEmpty(); });
    };
    store.select(kThread);
    ASSERT_TRUE(opened(kThread));
    // Added at the server alone. With no live loop the open view does not learn of it, so the next
    // read finds exactly one message more.
    world_.control("POST", "messages", {{"thread", "t-1"}, {"from", "ann"}, {"text", "Postgres?"}});
    // The copy shares its data with the open view through Qt's implicit sharing. It is const
    // because a non-const access to the list could detach it, and isSharedWith would then report
    // false.
    const ombrel::ThreadView held = *store.open();
    const auto again = finish(store.readThread(kThread, std::nullopt));
    ASSERT_TRUE(again.value);
    // Checks for the same shared list and not an equal one: basis names the exact state the marks
    // below were worked out against.
    EXPECT_TRUE(again.value->basis.isSharedWith(held.messages));
    ASSERT_EQ(again.value->messages.size(), held.messages.size() + 1);
    // One mark per message of the new list: true for those the open view already had, false for
    // the one added. Two messages held would give true, true, false.
    QList<bool> marks(held.messages.size(), true);
    marks.append(false);
    EXPECT_EQ(again.value->unchanged, marks);
    // An unchanged message takes its summary over from the open view, sharing the string's data.
    EXPECT_TRUE(again.value->messages[0].summary.isSharedWith(held.messages[0].summary));

    // With another thread open there is nothing to compare with.
    store.select(other);
    ASSERT_TRUE(opened(other));
    const auto elsewhere = finish(store.readThread(kThread, std::nullopt));
    ASSERT_TRUE(elsewhere.value);
    // The read itself is complete; only the fields of the comparison, basis and unchanged, stay
    // empty.
    EXPECT_EQ(elsewhere.value->messages.size(), held.messages.size() + 1);
    EXPECT_TRUE(elsewhere.value->basis.isEmpty());
    EXPECT_TRUE(elsewhere.value->unchanged.isEmpty());

    // Switched away while the first thread's reply is out: it stays away.
    store.select(kThread);
    // Both selections happen in one turn, so the answer for the first thread can only arrive after
    // the second has been chosen.
    store.select(other);
    QTest::qWait(300);
    ASSERT_TRUE(store.open());
    EXPECT_EQ(store.open()->thread.id, other);
}

// Adding someone and correcting an answer use the same server route as a reply and are told apart
// by their keys. Both return tasks, so the bodies are at the server when finish returns and no
// settling is needed.
TEST_F(StoreActionsLive, ParticipantsCorrectionsAndContinuations) {
    Store& store = ready();
    finish(store.addParticipant(QStringLiteral("ann"), kThread, QStringLiteral("Join us")));
    finish(store.correctAnswer(kThread, 1, QStringLiteral("Better")));
    const auto sent = world_.bodies("POST", "/api/david/v1/reply");
    ASSERT_EQ(sent.size(), 2u);
    // "ask" goes out as an empty list, the same form as a reply that asks no one.
    EXPECT_EQ(sent[0], Json({{"thread", "t-1"}, {"text", "Join us"}, {"ask", Json::array()}, {"add", {"ann"}}}));
    EXPECT_EQ(sent[1], Json({{"thread", "t-1"}, {"text", "Better"}, {"replace_linked_answer", 1}}));

    // The hub's own route: an answer it does not know.
    ombrel::AnswerContinuation unknown;
    unknown.id = QStringLiteral("no-such-answer");
    // A marker text: continueAnswer gives its error to the caller and must leave the problem line
    // as it was.
    store.setProblem(QStringLiteral("untouched"));
    const auto error = testing_support::failureOf<ombrel::HubError>(store.continueAnswer(unknown));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 409);
    EXPECT_EQ(error->description(), QStringLiteral("That answer has already been handed off or is unavailable."));
    EXPECT_EQ(store.problem(), QStringLiteral("untouched"));
}

// ---- act

TEST_F(StoreActionsLive, OverlappingActionsShareBusyAndTheLastToEndWritesTheProblem) {
    Store& store = ready();
    world_.script("/api/david/v1/notes/forget", 500, {{"message", "Slow and broken."}}, 1200);
    ombrel::Note note;
    note.id = QStringLiteral("note-x");
    store.forget(note);  // slow, fails last
    // Already up when forget returns, before the event loop has run.
    EXPECT_TRUE(store.busy());
    // The server knows no such member in core, so this fails well within the 1200 ms that the
    // scripted answer takes.
    store.setLevel(QStringLiteral("core"), QStringLiteral("nobody"), ombrel::TeamLevel::member);  // 404, fast
    // busy falls with the first action to end, although forget is still out: the flag is shared,
    // not counted. For that reason the test cannot rely on settle for the slow one and waits for
    // its text below.
    ASSERT_TRUE(eventually([&] { return !store.busy(); }));
    const auto level = world_.bodies("POST", "/api/david/v1/manage");
    ASSERT_EQ(level.size(), 1u);
    EXPECT_EQ(level[0], Json({{"action", "level"}, {"team", "core"}, {"member", "nobody"}, {"level", "member"}}));
    ASSERT_TRUE(store.problem()) << "the first to end failed";
    EXPECT_NE(store.problem(), QStringLiteral("Slow and broken.")) << "the slow one is still waiting";
    QSignalSpy statuses(&store, &Store::statusChanged);
    ASSERT_TRUE(eventually([&] { return store.problem() == QStringLiteral("Slow and broken."); }));
    EXPECT_FALSE(store.busy());
    // The refresh follows a failed action as well as a successful one, and reading the status
    // again is its visible sign.
    ASSERT_TRUE(eventually([&] { return statuses.count() >= 1; })) << "a failure still refreshes";
    settle(store);
    EXPECT_EQ(store.problem(), QStringLiteral("Slow and broken.")) << "the refresh after the failure keeps its text";
    EXPECT_EQ(world_.bodies("POST", "/api/david/v1/notes/forget"), std::vector<Json>({Json({{"note", "note-x"}})}));

    // The next success clears the line.
    store.saveNote(QStringLiteral("core"), ombrel::NoteKind::decision, QStringLiteral("  Use Postgres.\n"),
                   std::nullopt);
    settle(store);
    EXPECT_FALSE(store.problem());
    store.saveNote(QStringLiteral("core"), ombrel::NoteKind::fact, QStringLiteral("Again"), QStringLiteral("note-1"));
    settle(store);
    const auto notes = world_.bodies("POST", "/api/david/v1/notes");
    ASSERT_EQ(notes.size(), 2u);
    // The text is trimmed: "  Use Postgres.\n" goes out as "Use Postgres.". Without a note to
    // replace, "replaces" is left out and not sent as null.
    EXPECT_EQ(notes[0], Json({{"team", "core"}, {"kind", "decision"}, {"text", "Use Postgres."}}));
    EXPECT_EQ(notes[1], Json({{"team", "core"}, {"kind", "fact"}, {"text", "Again"}, {"replaces", "note-1"}}));
}

// An empty list of invites or areas is sent as an empty array here, unlike in createTeam, which
// leaves empty lists out.
TEST_F(StoreActionsLive, TeamManagementBodies) {
    Store& store = ready();
    store.invite(QStringLiteral("core"), {QStringLiteral("a@x.org"), QStringLiteral("b@x.org")},
                 ombrel::TeamLevel::guest);
    // Each action is settled before the next begins, so the bodies arrive in the order of the
    // calls and can be checked by index.
    settle(store);
    store.invite(QStringLiteral("core"), {}, ombrel::TeamLevel::admin);
    settle(store);
    store.remove(QStringLiteral("core"), QStringLiteral("a@x.org"));
    settle(store);
    finish(store.saveResponsibilities(QStringLiteral("core"), {}));
    const auto sent = world_.bodies("POST", "/api/david/v1/manage");
    ASSERT_EQ(sent.size(), 4u);
    // The level given once for the whole call is written into each invite.
    EXPECT_EQ(sent[0], Json({{"action", "invite"},
                             {"team", "core"},
                             {"invites", {{{"email", "a@x.org"}, {"level", "guest"}}, {{"email", "b@x.org"}, {"level", "guest"}}}}}));
    EXPECT_EQ(sent[1], Json({{"action", "invite"}, {"team", "core"}, {"invites", Json::array()}}));
    EXPECT_EQ(sent[2], Json({{"action", "remove"}, {"team", "core"}, {"member", "a@x.org"}}));
    EXPECT_EQ(sent[3], Json({{"action", "areas"}, {"team", "core"}, {"areas", Json::array()}}));
}

// ---- leaving

TEST_F(StoreActionsLive, LeavingATeamRemovesItEverywhereAtOnce) {
    // A second team with a thread of its own, so that after leaving core there is a place to fall
    // back to and a selection that can survive.
    world_.control("POST", "teams", {{"id", "side"}, {"label", "Side"}, {"members", {"local", "ann"}}});
    world_.control("POST", "threads", {{"id", "s-1"}, {"team", "side"}, {"messages", {{{"from", "ann"}, {"text", "x"}}}}});
    for (const bool selectedThere : {true, false}) {
        SCOPED_TRACE(selectedThere ? "selected in the left team" : "selected in another");
        // t-1 lies in core, the team that is left, and s-1 in side; the thread shown decides which
        // of the two cases runs.
        const QString shown = selectedThere ? kThread : QStringLiteral("s-1");
        // Puts the local user into core again, which the first round has left by the time the
        // second begins.
        world_.control("POST", "teams", {{"id", "core"}, {"members", {"local", "ann"}}});
        Store& store = ready();
        store.select(shown);
        ASSERT_TRUE(eventually([&] { return store.open() && store.open()->thread.id == shown; }));
        store.setPlace(QStringLiteral("core"));
        store.setSelectedPart(QStringLiteral("p1"));
        // Holds both forms that can name the team, the plain id and the id behind "parts:". Both
        // have to go, and side has to stay.
        store.setCollapsed({QStringLiteral("core"), QStringLiteral("parts:core"), QStringLiteral("side")});
        store.setPinned(QStringLiteral("core"), true);
        // core stands here twice, so removing only its first entry would be noticed.
        store.setTeamOrder({QStringLiteral("core"), QStringLiteral("side"), QStringLiteral("core")});
        store.setComposeTeam(QStringLiteral("core"));

        QList<bool> stillThere;  // at each announcement of the thread list
        // Looks at the list while it is being announced. Its last entry tells whether core was
        // still in the list that listeners saw last.
        QObject::connect(&store, &Store::threadsChanged, [&] {
            bool there = false;
            for (const auto& t : store.threads()->david)
                there = there || t.id == QStringLiteral("core");
            stillThere.append(there);
        });
        // The first leave fails and drops nothing.
        world_.script("/api/david/v1/manage", 503, {{"message", "Not now."}});
        store.leave(QStringLiteral("core"));
        settle(store);
        EXPECT_TRUE(problems_.contains(QStringLiteral("Not now.")));
        EXPECT_EQ(store.place(), QStringLiteral("core"));
        EXPECT_TRUE(store.pinned().contains(QStringLiteral("core")));
        // A failed leave need not announce the list at all; if it did, core must still have been
        // in it.
        EXPECT_TRUE(stillThere.isEmpty() || stillThere.last());

        // The scripted 503 was used up by the first attempt, so this one gets the server's
        // ordinary answer.
        store.leave(QStringLiteral("core"));
        settle(store);
        EXPECT_FALSE(store.problem());
        ASSERT_FALSE(stillThere.isEmpty());
        EXPECT_FALSE(stillThere.last());
        // The failed attempt stands in the log with the same body, so back() picks the latest.
        EXPECT_EQ(world_.bodies("POST", "/api/david/v1/manage").back(), Json({{"action", "leave"}, {"team", "core"}}));
        for (const auto& t : store.environment()->david)
            EXPECT_NE(t.id, QStringLiteral("core"));
        for (const auto& t : store.parts())
            EXPECT_NE(t.id, QStringLiteral("core"));
        EXPECT_TRUE(store.place() && *store.place() != QStringLiteral("core"));
        // With the current place gone, the first team left in the environment takes over.
        EXPECT_EQ(store.place(), store.environment()->david.first().id);
        EXPECT_FALSE(store.selectedPart());
        EXPECT_EQ(store.collapsed(), QSet<QString>{QStringLiteral("side")});
        EXPECT_FALSE(store.pinned().contains(QStringLiteral("core")));
        EXPECT_EQ(store.teamOrder(), QStringList{QStringLiteral("side")});
        EXPECT_FALSE(store.composeTeam());
        EXPECT_FALSE(store.recent().contains(kThread));
        EXPECT_FALSE(store.recentOrder().contains(kThread));
        // A selection inside the left team goes together with its open view; one in another team
        // keeps both.
        if (selectedThere) {
            EXPECT_FALSE(store.selected());
            EXPECT_FALSE(store.open());
        } else {
            EXPECT_EQ(store.selected(), QStringLiteral("s-1"));
            EXPECT_TRUE(store.open() && store.open()->thread.id == shown);
        }
        // What the preferences hold after it.
        QFile f(place_.path(QStringLiteral("config/Ombrel/preferences.json")));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // Leaving has to reach the file too: if only the memory were changed, the next start would
        // load the team's id again.
        const Json saved = Json::parse(f.readAll().toStdString());
        EXPECT_EQ(saved["teamOrder"], Json({"side"}));
        EXPECT_EQ(saved["pinnedDavid"], Json::array());
        EXPECT_EQ(saved["collapsedDavid"], Json({"side"}));
        // The store goes before this round's locals do, because the threadsChanged handler holds
        // references to them.
        store_.reset();
    }
}

// ---- files

TEST_F(StoreActionsLive, SharingSendsFilesOnlyAndNamesEachRefusal) {
    Store& store = ready();
    // Only local files can be shared. With none in the list share() starts nothing: busy stays
    // down and the watcher stays off.
    store.share({QUrl(QStringLiteral("https://example.com/a.txt"))}, QStringLiteral("core"), QString());
    EXPECT_FALSE(store.busy());
    EXPECT_FALSE(store.watching());

    const QString folder = place_.path(QStringLiteral("share"));
    QDir().mkpath(folder + QStringLiteral("/album"));
    QFile empty(folder + QStringLiteral("/empty.txt"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    QFile good(folder + QStringLiteral("/good.txt"));
    ASSERT_TRUE(good.open(QIODevice::WriteOnly));
    good.write("some bytes");
    // Closed before sharing, so the bytes are in the file and not in QFile's buffer when it is
    // read.
    good.close();
    // A missing file, a web link, a folder, a good file and an empty one. The link is dropped
    // without a word, and the three refusals are joined with "; " in the order of this list.
    store.share({QUrl::fromLocalFile(folder + QStringLiteral("/missing.txt")),
                 QUrl(QStringLiteral("https://example.com/skip")), QUrl::fromLocalFile(folder + QStringLiteral("/album")),
                 QUrl::fromLocalFile(good.fileName()), QUrl::fromLocalFile(empty.fileName())},
                QStringLiteral("core"), QStringLiteral("For you"));
    EXPECT_TRUE(store.busy());
    EXPECT_TRUE(store.watching()) << "the watcher starts before the hub answers";
    settle(store);
    // Compared as a whole list: the line took this one text once, and the refresh that followed
    // wrote no other.
    EXPECT_EQ(problems_, QStringList{QStringLiteral("missing.txt: Not found; album: Folders cannot be shared; zip it "
                                                    "first; empty.txt: The file is empty")});
    // The transfer goes on after the action has ended, so the server's storage is polled until the
    // file is complete.
    ASSERT_TRUE(eventually([&] {
        // Held: a range over a member of the temporary reply would outlive it.
        const Json storage = world_.control("GET", "storage");
        for (const Json& f : storage["files"])
            if (f["name"] == "good.txt" && f["complete"] == true)
                return true;
        return false;
    })) << "the accepted file still transfers";
}

TEST_F(StoreActionsLive, DownloadsStartTheWatcherAndClearingNeverComplains) {
    Store& store = ready();
    ombrel::TeamFile file;
    // An id the server does not hold, so the download fails; the watcher must be running
    // regardless when the call returns.
    file.id = QStringLiteral("file-404");
    file.name = QStringLiteral("gone.txt");
    store.download(file, QStringLiteral("core"));
    EXPECT_TRUE(store.watching());
    settle(store);
    ASSERT_FALSE(problems_.isEmpty()) << "no such file";
    store.deleteFile(file);
    settle(store);
    const auto deletes = world_.bodies("POST", "/api/david/v1/files");
    ASSERT_FALSE(deletes.empty());
    // The download may have used this route as well, so only the latest body is compared.
    EXPECT_EQ(deletes.back(), Json({{"action", "delete"}, {"file", "file-404"}}));

    // The hub goes first. A refresh the delete started may still be under
    // way and report the hub's end (on a loaded machine it outlasts the
    // settling); a dead hub fails it at once, so that is over before the
    // problem line is cleared and clearing is watched.
    place_.endHubs();
    QTest::qWait(500);
    ASSERT_TRUE(eventually([&] { return !store.busy(); }));
    store.setProblem(std::nullopt);
    QSignalSpy problems(&store, &Store::problemChanged);
    QSignalSpy busy(&store, &Store::busyChanged);
    // No hub can answer now. The two spies check that clearing neither writes the problem line nor
    // raises busy, even for a moment.
    store.clearTransfers();
    QTest::qWait(1500);
    EXPECT_EQ(problems.count(), 0);
    EXPECT_EQ(busy.count(), 0);
}

// ---- creating and joining teams

TEST_F(StoreActionsLive, CreatingATeamSendsOnlyWhatWasGivenAndHoldsACard) {
    Store& store = ready();
    // With neither invites nor areas given, the body carries only the action and the name.
    finish(store.createTeam(QStringLiteral("Ship"), {}, {}));
    auto sent = world_.bodies("POST", "/api/david/v1/manage");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Json({{"action", "create"}, {"name", "Ship"}}));
    ASSERT_TRUE(store.place());
    EXPECT_TRUE(store.place()->startsWith(u"team-"));
    // The card waits while the sheet is open; newTeamClosed() below turns it into the one shown.
    ASSERT_TRUE(store.waitingGuideCard());
    EXPECT_EQ(store.waitingGuideCard()->kind, GuideCard::Kind::created);
    EXPECT_FALSE(store.waitingGuideCard()->invited);
    EXPECT_EQ(store.waitingGuideCard()->team, QStringLiteral("Ship"));
    // No address was given that a name could be taken from, and the card carries "max".
    EXPECT_EQ(store.waitingGuideCard()->teammate, QStringLiteral("max"));
    bool listed = false;
    for (const auto& t : store.environment()->david)
        listed = listed || t.id == *store.place();
    EXPECT_TRUE(listed) << "refreshed before it returned";

    // Invites with and without a level, and areas; the reply's label names
    // the card, the first address its teammate.
    // The reply's team exists, as after a real create, so the refresh after
    // it keeps the place.
    world_.control("POST", "teams", {{"id", "team-x"}, {"label", "Ship II"}, {"members", {"local"}}});
    world_.script("/api/david/v1/manage", 200, {{"team", {{"id", "team-x"}, {"label", "Ship II"}}}});
    finish(store.createTeam(QStringLiteral("Typed"),
                            {ombrel::TeamInvite{QStringLiteral("Bea.Lo@x.org"), std::nullopt},
                             ombrel::TeamInvite{QStringLiteral("c@x.org"), QStringLiteral("admin")}},
                            {QStringLiteral("api")}));
    sent = world_.bodies("POST", "/api/david/v1/manage");
    ASSERT_EQ(sent.size(), 2u);
    // An invite without a level goes out as "member". The typed name is what is sent, while the
    // card below takes the label from the answer.
    EXPECT_EQ(sent[1], Json({{"action", "create"},
                             {"name", "Typed"},
                             {"invites", {{{"email", "Bea.Lo@x.org"}, {"level", "member"}}, {{"email", "c@x.org"}, {"level", "admin"}}}},
                             {"areas", {"api"}}}));
    EXPECT_EQ(store.place(), QStringLiteral("team-x"));
    EXPECT_TRUE(store.waitingGuideCard()->invited);
    EXPECT_EQ(store.waitingGuideCard()->team, QStringLiteral("Ship II"));
    EXPECT_EQ(store.waitingGuideCard()->teammate, QStringLiteral("bea"));

    // The sheet closes: the card shows, once.
    store.newTeamClosed();
    ASSERT_TRUE(store.guideCard());
    EXPECT_EQ(store.guideCard()->team, QStringLiteral("Ship II"));
    EXPECT_FALSE(store.waitingGuideCard());
    // Takes the card down, so a card found after the next create could only be a new one.
    store.setGuideCard(std::nullopt);

    // A reply without a team keeps the place; "created" seen: no card.
    world_.script("/api/david/v1/manage", 200, {{"ok", true}});
    finish(store.createTeam(QStringLiteral("Third"), {}, {}));
    EXPECT_EQ(store.place(), QStringLiteral("team-x"));
    EXPECT_FALSE(store.waitingGuideCard());
    store.newTeamClosed();
    EXPECT_FALSE(store.guideCard());

    // A failure reaches the caller and changes nothing.
    world_.script("/api/david/v1/manage", 422, {{"detail", "Name taken."}});
    // This answer has no message, so its detail becomes the description. createTeam returns a task
    // and its error goes to the caller.
    const auto error = testing_support::failureOf<ombrel::HubError>(store.createTeam(QStringLiteral("Four"), {}, {}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), QStringLiteral("Name taken."));
    EXPECT_EQ(store.place(), QStringLiteral("team-x"));
}

TEST_F(StoreActionsLive, JoiningShowsACardNamingTheTeammateAfterAWhile) {
    // Ties the address to the local user. The teams below invite by address, and these show up in
    // the Store as three invitations.
    world_.control("POST", "people", {{"username", "local"}, {"email", "local@x.org"}});
    world_.control("POST", "people", {{"username", "bo"}});
    world_.control("POST", "teams", {{"id", "red"}, {"label", "Red"}, {"members", {"ann"}}, {"emails", {"local@x.org"}}});
    world_.control("POST", "teams", {{"id", "blue"}, {"label", "Blue"}, {"members", {"ann", "bo"}}, {"emails", {"local@x.org"}}});
    world_.control("POST", "teams", {{"id", "gray"}, {"label", "Gray"}, {"members", {"ann"}}, {"emails", {"local@x.org"}}});
    Store& store = ready();
    ASSERT_TRUE(store.threads()->invitations);
    ASSERT_EQ(store.threads()->invitations->size(), 3);
    std::map<QString, ombrel::Invitation> invitations;
    // Keyed by the team's label, so the test does not depend on the order in which the invitations
    // are listed.
    for (const auto& i : *store.threads()->invitations)
        invitations[i.team] = i;
    ASSERT_EQ(invitations[QStringLiteral("Red")].from, QStringLiteral("@ann"));

    // A decline changes nothing but the invitation.
    store.setPlace(QStringLiteral("core"));
    store.answer(invitations[QStringLiteral("Gray")], false);
    settle(store);
    EXPECT_EQ(world_.bodies("POST", "/api/david/v1/manage").back(),
              Json({{"action", "decline"}, {"invitation", invitations[QStringLiteral("Gray")].id.toStdString()}}));
    EXPECT_EQ(store.place(), QStringLiteral("core"));
    EXPECT_EQ(store.pane(), ombrel::Pane::chats);
    EXPECT_FALSE(store.guideCard());
    EXPECT_TRUE(store.guidesSeen().isEmpty());

    // Invited by "@ann": the card names ann, about 350 ms after the reply.
    // busy is read as the card comes: the act ends in the same turn.
    std::optional<bool> busyAtCard;
    QObject::connect(&store, &Store::guideCardChanged, [&] {
        if (store.guideCard())
            busyAtCard = store.busy();
    });
    QElapsedTimer clock;
    store.answer(invitations[QStringLiteral("Red")], true);
    clock.start();
    // The pane changes as soon as the join is answered, ahead of the card, and so marks the start
    // of the wait.
    ASSERT_TRUE(eventually([&] { return store.pane() == ombrel::Pane::environment; }));
    const qint64 answered = clock.elapsed();
    EXPECT_EQ(store.place(), QStringLiteral("red"));
    EXPECT_FALSE(store.guideCard());
    ASSERT_TRUE(eventually([&] { return store.guideCard().has_value(); }));
    // Polling may notice the pane a little late, which shortens the measured gap; 250 leaves room
    // for that below the 350 ms of the card.
    EXPECT_GE(clock.elapsed() - answered, 250);
    EXPECT_EQ(busyAtCard, true) << "busy through the wait";
    EXPECT_EQ(store.guideCard()->kind, GuideCard::Kind::joined);
    EXPECT_EQ(store.guideCard()->team, QStringLiteral("Red"));
    EXPECT_EQ(store.guideCard()->teammate, QStringLiteral("ann"));
    settle(store);

    // With no inviter: after a refresh, the first member who is not the user.
    store.setGuidesSeen({});
    // The first card has marked "joined" as seen, so without the reset just above no second one
    // would come. Taking the old card down makes the wait below see the new one.
    store.setGuideCard(std::nullopt);
    ombrel::Invitation blue = invitations[QStringLiteral("Blue")];
    // Only the test's copy loses its inviter; the id in it still names the real invitation.
    blue.from = std::nullopt;
    store.answer(blue, true);
    ASSERT_TRUE(eventually([&] { return store.guideCard().has_value(); }));
    EXPECT_EQ(store.guideCard()->team, QStringLiteral("Blue"));
    // The members are ann and bo and, once joined, the local user; ann is the first who is someone
    // else.
    EXPECT_EQ(store.guideCard()->teammate, QStringLiteral("ann"));
    settle(store);

    // "joined" already seen: no card.
    store.setGuideCard(std::nullopt);
    world_.control("POST", "teams", {{"id", "green"}, {"label", "Green"}, {"members", {"ann"}}, {"emails", {"local@x.org"}}});
    // The team was made after the first refresh, so its invitation is not in the list until this
    // one has run.
    finish(store.refresh());
    std::optional<ombrel::Invitation> green;
    for (const auto& i : *store.threads()->invitations)
        if (i.team == QStringLiteral("Green"))
            green = i;
    ASSERT_TRUE(green);
    store.answer(*green, true);
    settle(store);
    // Longer than the wait before a card, so one that was going to show would have done so by now.
    QTest::qWait(500);
    EXPECT_FALSE(store.guideCard());
    EXPECT_EQ(store.place(), QStringLiteral("green"));
}

// ---- the receiver and the sign-in

TEST_F(StoreActionsLive, TheReceiverChoiceReachesTheHub) {
    Store& store = ready();
    // -1 turns receiving off, and 0 turns it on without pinning a session; the larger numbers used
    // below are pids of sessions.
    store.chooseReceiver(-1);
    settle(store);
    ASSERT_TRUE(store.status());
    EXPECT_EQ(store.status()->receiving, QStringLiteral("off"));
    EXPECT_EQ(store.receiverChoice(), -1);
    store.chooseReceiver(0);
    settle(store);
    EXPECT_EQ(store.status()->receiving, QStringLiteral("on"));
    EXPECT_FALSE(store.status()->pinned);

    // A session the hub no longer counts as live.
    ombrel::Status status = *store.status();
    ombrel::Session gone;
    gone.pid = 999999;
    gone.name = QStringLiteral("gone");
    status.sessions.append(gone);
    // Puts the session into the Store's status by hand. chooseReceiver turns down a pid that is
    // not listed there, so without this the request would not go out and the hub could not refuse
    // it.
    store.setStatus(status);
    QStringList problems;
    QObject::connect(&store, &Store::problemChanged, [&] { problems.append(store.problemText()); });
    store.chooseReceiver(999999);
    settle(store);
    ASSERT_FALSE(problems.isEmpty());
    // The first text is the refusal itself, written before the refresh could touch the line.
    EXPECT_EQ(problems.first(), QStringLiteral("session_not_active"));
    EXPECT_EQ(store.problem(), QStringLiteral("session_not_active")) << "the refresh after the action keeps it";

    // A pid the status does not list sends nothing.
    QSignalSpy busy(&store, &Store::busyChanged);
    store.chooseReceiver(424242);
    // busy did not move, which shows that no action was started.
    EXPECT_EQ(busy.count(), 0);
}

TEST_F(StoreActionsLive, SigningOutClearsTheLocalCopiesOnlyOnSuccess) {
    Store& store = ready();
    store.select(kThread);
    ASSERT_TRUE(eventually([&] { return store.open().has_value() && store.openTag().has_value(); }));
    // These two fill what a sign-out has to clear; empty from the start, they could not show
    // whether it did.
    store.setContinuations({ombrel::AnswerContinuation{QStringLiteral("c1")}});
    store.editBriefDrafts([](QMap<QString, ombrel::BriefDraft>& drafts) { drafts.insert(QStringLiteral("core"), {}); });
    ASSERT_TRUE(store.threadsTag());

    // The hub is gone: nothing is cleared.
    place_.endHubs();
    // This sign-out fails because no hub answers. The local copies may go only after a success, or
    // the user would lose drafts while still being signed in.
    store.signOut();
    settle(store);
    EXPECT_TRUE(store.problem());
    EXPECT_FALSE(store.recent().isEmpty());
    EXPECT_EQ(store.continuations().size(), 1);
    EXPECT_EQ(store.briefDrafts().size(), 1);
    EXPECT_TRUE(store.threadsTag());

    // A hub again: the sign-out empties the caches and keeps the list.
    finish(store.hub().connect());
    finish(store.refresh());
    store.select(kThread);
    // The tag has to be there before the sign-out, or its absence afterwards would prove nothing.
    ASSERT_TRUE(eventually([&] { return store.openTag().has_value(); }));
    // Drops the values left by the failed attempt, so the loop below judges the second sign-out
    // alone.
    shown_.clear();
    store.signOut();
    settle(store);
    ASSERT_TRUE(store.status());
    for (const std::optional<QString>& line : shown_)
        EXPECT_EQ(line, store.status()->problem) << "nothing but the signed-out status's own problem";
    EXPECT_TRUE(store.recent().isEmpty());
    EXPECT_TRUE(store.recentOrder().isEmpty());
    EXPECT_TRUE(store.continuations().isEmpty());
    EXPECT_TRUE(store.briefDrafts().isEmpty());
    // With the tags gone the next reads go out without one, so the answer has to be a full copy
    // and not a 304.
    EXPECT_FALSE(store.threadsTag());
    EXPECT_FALSE(store.openTag());
    ASSERT_TRUE(store.threads()) << "the last list stays";
    EXPECT_FALSE(store.threads()->david.isEmpty());
    ASSERT_TRUE(store.status());
    EXPECT_FALSE(store.status()->signedIn);
}

TEST_F(StoreActionsLive, SigningInThroughTheBrowserSignsTheNextRefreshIn) {
    // The sign-in is kept in this file in the hub's state folder, so it is removed before the
    // connect.
    ASSERT_TRUE(QFile::remove(place_.state() + QStringLiteral("/auth.json")));
    // A browser stand-in first on the hub's PATH: it follows the link and
    // its redirect to the hub's loopback callback.
    place_.browseWithCurl();

    // Built by hand because ready() requires threads and an environment after the refresh, which a
    // signed-out hub need not provide.
    store_ = std::make_unique<Store>(&windows_);
    Store& store = *store_;
    finish(store.hub().connect());
    finish(store.refresh());
    ASSERT_TRUE(store.status());
    EXPECT_FALSE(store.status()->signedIn);
    // Kept for the loop below, where this text is the only one the line may show again.
    const std::optional<QString> signedOut = store.status()->problem;
    ASSERT_TRUE(store.problem());
    record(store);
    store.signIn();
    settle(store);
    // The action succeeded (the line cleared); the refresh after it may
    // still find the browser at work and show the status's problem again.
    ASSERT_FALSE(shown_.isEmpty());
    EXPECT_EQ(shown_.first(), std::nullopt);
    for (const std::optional<QString>& line : shown_)
        EXPECT_TRUE(!line || line == signedOut) << line.value_or(QString()).toStdString();
    bool signedIn = false;
    // signIn ends before the browser is done, so the test refreshes up to 40 times with 250 ms
    // between tries, ten seconds in all plus the time of the refreshes.
    for (int i = 0; i < 40 && !signedIn; ++i) {
        finish(store.refresh());
        signedIn = store.status() && store.status()->signedIn;
        if (!signedIn)
            QTest::qWait(250);
    }
    EXPECT_TRUE(signedIn);
    EXPECT_TRUE(store.threads());
}

}  // namespace
