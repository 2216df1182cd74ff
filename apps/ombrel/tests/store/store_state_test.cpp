// The Store without a hub: its preferences, the announcement rule, the
// follow-ups of assignments, the thread-view cache and the window facts.
#include "app_loop.h"
#include "fake_windows.h"
#include "hub_process.h"
#include "store.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using ombrel::AIChoice;
using ombrel::Appearance;
using ombrel::Pane;
using ombrel::Store;
using testing_support::FakeWindows;

// Each test gets a fresh place, so no preferences file exists until write() or a Store makes one.
// Tests that need stored values call write() before they construct their Store.
class StoreState : public ::testing::Test {
protected:
    QString file() const { return place_.path(QStringLiteral("config/Ombrel/preferences.json")); }

    // Truncates, so a test that calls this in a loop starts each round with exactly the given
    // bytes and nothing left from the round before.
    void write(const QByteArray& text) const {
        QDir().mkpath(place_.path(QStringLiteral("config/Ombrel")));
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    // Reads the file from disk, not the Store's memory. A missing file gives a null value and
    // malformed text gives a discarded one, since exceptions are turned off; either way a
    // comparison fails instead of throwing.
    Json saved() const {
        QFile f(file());
        if (!f.open(QIODevice::ReadOnly))
            return Json();
        return Json::parse(f.readAll().toStdString(), nullptr, false);
    }

    // Only the id and seenSeq are filled in; the cache test needs no more than the id to tell
    // thirteen views apart.
    static ombrel::ThreadView view(const QString& id, qint64 seen = 0) {
        ombrel::ThreadView v;
        v.thread.id = id;
        v.seenSeq = seen;
        return v;
    }

    // As a fixture member it is built before a Store in the test body and destroyed after it, so
    // the paths stay valid for the Store's whole life.
    testing_support::HubPlace place_;
};

TEST_F(StoreState, AFirstStartHasTheDefaultsAndWritesNothing) {
    Store store;
    EXPECT_EQ(store.pane(), Pane::chats);
    EXPECT_TRUE(store.plain());
    EXPECT_EQ(store.appearance(), Appearance::system);
    EXPECT_EQ(store.ai(), AIChoice::claudeCode);
    EXPECT_FALSE(store.onTop());
    EXPECT_FALSE(store.setupDone());
    EXPECT_FALSE(store.selected());
    EXPECT_FALSE(store.place());
    EXPECT_FALSE(store.selectedPart());
    EXPECT_TRUE(store.collapsed().isEmpty());
    EXPECT_TRUE(store.teamOrder().isEmpty());
    EXPECT_TRUE(store.pinned().isEmpty());
    EXPECT_TRUE(store.dismissed().isEmpty());
    EXPECT_TRUE(store.guidesSeen().isEmpty());
    // Replies from the hub start unset, which differs from an empty reply: status and threads are
    // tested for having a value, not for their contents.
    EXPECT_FALSE(store.status());
    EXPECT_FALSE(store.threads());
    EXPECT_FALSE(store.problem());
    EXPECT_EQ(store.version(), 0);
    // Constructing a Store and calling all the getters above must not create the file; it comes
    // into being with the first assignment.
    EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(StoreState, StoredValuesReadByTheirRules) {
    // Each row is a whole preferences file with the reading expected from it. Names of choices
    // match exactly, so "dark" is accepted while "Dark" falls back to system, and "codex" falls
    // back to Claude Code. A value of the wrong type, such as 2 for pane or 1 for onTop, also
    // reads as the default.
    const struct {
        const char* stored;
        std::function<void(const Store&)> check;
    } cases[] = {
        {R"({"pane":"chats"})", [](const Store& s) { EXPECT_EQ(s.pane(), Pane::chats); }},
        {R"({"pane":"Parts"})", [](const Store& s) { EXPECT_EQ(s.pane(), Pane::parts); }},
        {R"({"pane":"Environment"})", [](const Store& s) { EXPECT_EQ(s.pane(), Pane::environment); }},
        {R"({"pane":2})", [](const Store& s) { EXPECT_EQ(s.pane(), Pane::chats); }},
        {R"({"appearance":"Dark"})", [](const Store& s) { EXPECT_EQ(s.appearance(), Appearance::system); }},
        {R"({"appearance":"dark"})", [](const Store& s) { EXPECT_EQ(s.appearance(), Appearance::dark); }},
        {R"({"ai":"codex"})", [](const Store& s) { EXPECT_EQ(s.ai(), AIChoice::claudeCode); }},
        {R"({"ai":"Grok CLI"})", [](const Store& s) { EXPECT_EQ(s.ai(), AIChoice::grok); }},
        {R"({"ai":"Another app"})", [](const Store& s) { EXPECT_EQ(s.ai(), AIChoice::other); }},
        {R"({"plain":"no"})", [](const Store& s) { EXPECT_TRUE(s.plain()); }},
        {R"({"plain":false,"onTop":true,"setupDone":true})",
         [](const Store& s) {
             EXPECT_FALSE(s.plain());
             EXPECT_TRUE(s.onTop());
             EXPECT_TRUE(s.setupDone());
         }},
        {R"({"onTop":1})", [](const Store& s) { EXPECT_FALSE(s.onTop()); }},
        {R"({"dismissedRequests":{"a":3,"b":4.0,"c":1e2}})",
         [](const Store& s) {
             // A count is accepted by its value, not its spelling: 4.0 reads as 4 and 1e2 as 100.
             // The rows after this one show that a single bad entry, 2.5 or "4", empties the whole
             // map, so the good entry "a" is dropped with it.
             EXPECT_EQ(s.dismissed(), (QMap<QString, qint64>{{QStringLiteral("a"), 3},
                                                              {QStringLiteral("b"), 4},
                                                              {QStringLiteral("c"), 100}}));
         }},
        {R"({"dismissedRequests":{"a":3,"b":2.5}})", [](const Store& s) { EXPECT_TRUE(s.dismissed().isEmpty()); }},
        {R"({"dismissedRequests":{"a":3,"b":"4"}})", [](const Store& s) { EXPECT_TRUE(s.dismissed().isEmpty()); }},
        {R"({"dismissedRequests":[3]})", [](const Store& s) { EXPECT_TRUE(s.dismissed().isEmpty()); }},
        {R"({"collapsedDavid":["b","a","b","parts:a"]})",
         [](const Store& s) {
             // Four stored entries become three, because the repeated "b" collapses in a set. The
             // "parts:a" entry stays separate from "a".
             EXPECT_EQ(s.collapsed(), (QSet<QString>{QStringLiteral("a"), QStringLiteral("b"),
                                                     QStringLiteral("parts:a")}));
         }},
        {R"({"pinnedDavid":["a",1]})", [](const Store& s) { EXPECT_TRUE(s.pinned().isEmpty()); }},
        {R"({"teamOrder":["b","a","b"]})",
         [](const Store& s) {
             // The team order is a list, so both the sequence and the repeated "b" are kept,
             // unlike in the sets.
             EXPECT_EQ(s.teamOrder(), (QStringList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("b")}));
         }},
        {R"({"selectedThread":"t-9","environmentTeam":"core","selectedPart":"p1"})",
         [](const Store& s) {
             // The stored key names differ from the accessors: selectedThread is read by
             // selected() and environmentTeam by place(). Renaming a key would lose what users
             // have stored.
             EXPECT_EQ(s.selected(), QStringLiteral("t-9"));
             EXPECT_EQ(s.place(), QStringLiteral("core"));
             EXPECT_EQ(s.selectedPart(), QStringLiteral("p1"));
         }},
        {R"({"selectedThread":7})", [](const Store& s) { EXPECT_FALSE(s.selected()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        write(c.stored);
        Store store;
        // The check runs on a Store made after the write, so it sees what was read from disk and
        // not an assignment.
        c.check(store);
        // Compares parsed values, so spacing and key order do not matter, but a fallback written
        // back over a bad value would fail here.
        EXPECT_EQ(saved(), Json::parse(c.stored)) << "reading changes nothing";
    }
}

TEST_F(StoreState, ADamagedFileReadsAsDefaultsAndIsReplacedByTheNextWrite) {
    // Three kinds of damage: an object cut off before its closing brace, valid JSON whose top
    // level is an array, and an empty file.
    for (const QByteArray& damaged : {QByteArray("{\"pane\": \"Parts\""), QByteArray("[\"pane\"]"), QByteArray("")}) {
        SCOPED_TRACE(damaged.toStdString());
        write(damaged);
        Store store;
        EXPECT_EQ(store.pane(), Pane::chats);
        store.setPlain(false);
        // The new file holds just the assigned key. The "Parts" readable in the cut-off text is
        // not salvaged, and the other preferences are not written out with their defaults.
        EXPECT_EQ(saved(), (Json{{"plain", false}}));
    }
}

TEST_F(StoreState, AnUnreadableDismissedMapIsReplacedAtItsNextAssignment) {
    write(R"({"dismissedRequests":{"t-1":3,"t-2":2.5},"pane":"Parts"})");
    Store store;
    EXPECT_TRUE(store.dismissed().isEmpty());
    // Writing another key must carry the stored map along unchanged, even though the Store could
    // not use it and shows it as empty.
    store.setPane(Pane::parts);
    EXPECT_EQ(saved()["dismissedRequests"], (Json{{"t-1", 3}, {"t-2", 2.5}})) << "kept until assigned";
    // The edit starts from the empty map the Store holds, so the result is t-3 alone. The readable
    // t-1 entry goes too, because the map is written as a whole.
    store.editDismissed([](QMap<QString, qint64>& map) { map.insert(QStringLiteral("t-3"), 1); });
    EXPECT_EQ(saved()["dismissedRequests"], (Json{{"t-3", 1}}));
}

TEST_F(StoreState, KeysOfOthersStayWhenOneIsWritten) {
    write(R"({"sidebarFolded":true,"pluginRefreshed":"1.4.0","later":{"x":[1,2]},"pane":"Parts"})");
    Store store;
    store.setPane(Pane::environment);
    store.setSelected(QStringLiteral("t-1"));
    // The whole document is compared, so a key that got lost fails the test just as an unexpected
    // extra one does. Nested values such as "later" must come back intact.
    EXPECT_EQ(saved(), (Json{{"sidebarFolded", true},
                             {"pluginRefreshed", "1.4.0"},
                             {"later", {{"x", {1, 2}}}},
                             {"pane", "Environment"},
                             {"selectedThread", "t-1"}}));
}

TEST_F(StoreState, AnEqualAssignmentIsSavedButNotAnnounced) {
    write(R"({"pane":"Chats","plain":true})");
    Store store;
    // The spies are attached after the Store has read the file, so they count assignments only.
    QSignalSpy pane(&store, &Store::paneChanged);
    QSignalSpy plain(&store, &Store::plainChanged);
    QSignalSpy order(&store, &Store::teamOrderChanged);
    QSignalSpy problem(&store, &Store::problemChanged);

    // With the file gone, the next check can pass only if the equal assignment really writes;
    // otherwise saved() would be null and have no pane.
    QFile::remove(file());
    store.setPane(Pane::chats);
    EXPECT_EQ(pane.count(), 0);
    EXPECT_EQ(saved()["pane"], "Chats") << "saved again";
    store.setPane(Pane::parts);
    EXPECT_EQ(pane.count(), 1);

    store.setPlain(true);
    EXPECT_EQ(plain.count(), 0);
    EXPECT_EQ(saved()["plain"], true);

    store.setTeamOrder({QStringLiteral("a"), QStringLiteral("b")});
    store.setTeamOrder({QStringLiteral("a"), QStringLiteral("b")});
    // Of the three assignments the first changes an empty list and the third swaps the entries.
    // The second is equal and stays silent, which makes two signals.
    store.setTeamOrder({QStringLiteral("b"), QStringLiteral("a")});
    EXPECT_EQ(order.count(), 2) << "lists compare in order";

    store.setProblem(QStringLiteral("x"));
    store.setProblem(QStringLiteral("x"));
    store.setProblem(std::nullopt);
    // Setting "x" announces, repeating it does not, and clearing it announces again: two signals.
    EXPECT_EQ(problem.count(), 2);
}

TEST_F(StoreState, InPlaceChangesAndRepliesAlwaysAnnounce) {
    Store store;
    QSignalSpy collapsed(&store, &Store::collapsedChanged);
    QSignalSpy status(&store, &Store::statusChanged);
    QSignalSpy dismissed(&store, &Store::dismissedChanged);

    store.editCollapsed([](QSet<QString>& set) { set.insert(QStringLiteral("b")); });
    // The second insert leaves the set as it was, yet it is announced, since an edit in place is
    // not compared with the earlier value.
    store.editCollapsed([](QSet<QString>& set) { set.insert(QStringLiteral("b")); });
    // Plain assignment does compare: {b} equals the current set, so the count stays at the two
    // edits.
    store.setCollapsed({QStringLiteral("b")});
    EXPECT_EQ(collapsed.count(), 2);
    store.editCollapsed([](QSet<QString>& set) { set.insert(QStringLiteral("a")); });
    // The set now has "b" inserted before "a". Writing it sorted keeps the file the same for equal
    // sets, which have no order of their own.
    EXPECT_EQ(saved()["collapsedDavid"], (Json{"a", "b"})) << "ascending, whatever the order of insertion";

    store.editDismissed([](QMap<QString, qint64>& map) { map.insert(QStringLiteral("t-1"), 4); });
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_EQ(saved()["dismissedRequests"], (Json{{"t-1", 4}}));

    // The same default reply is handed over twice, and both times must signal.
    ombrel::Status s;
    store.setStatus(s);
    store.setStatus(s);
    EXPECT_EQ(status.count(), 2) << "a reply has no equality";
}

TEST_F(StoreState, PreferencesSurviveARestart) {
    {
        // This Store is confined to a scope so that it is gone before the next one is made; the
        // second can get these values only from the file.
        Store store;
        store.setSelected(QStringLiteral("t-1"));
        store.setPane(Pane::parts);
        store.setPlace(QStringLiteral("core"));
        store.setSelectedPart(QStringLiteral("p1"));
        store.setCollapsed({QStringLiteral("z"), QStringLiteral("parts:z")});
        store.setTeamOrder({QStringLiteral("z"), QStringLiteral("a")});
        store.setPinned({QStringLiteral("a")});
        store.setDismissed({{QStringLiteral("t-2"), 7}});
        store.setPlain(false);
        store.setOnTop(true);
        store.setAppearance(Appearance::dark);
        store.setAI(AIChoice::codex);
        store.setSetupDone(true);
        store.setGuidesSeen({QStringLiteral("start"), QStringLiteral("created")});
    }
    Store store;
    EXPECT_EQ(store.selected(), QStringLiteral("t-1"));
    EXPECT_EQ(store.pane(), Pane::parts);
    EXPECT_EQ(store.place(), QStringLiteral("core"));
    EXPECT_EQ(store.selectedPart(), QStringLiteral("p1"));
    EXPECT_EQ(store.collapsed(), (QSet<QString>{QStringLiteral("z"), QStringLiteral("parts:z")}));
    // The order z, a survives here, while guidesSeen below is assigned as start, created and
    // stored sorted as created, start.
    EXPECT_EQ(store.teamOrder(), (QStringList{QStringLiteral("z"), QStringLiteral("a")}));
    EXPECT_EQ(store.pinned(), QSet<QString>{QStringLiteral("a")});
    EXPECT_EQ(store.dismissed(), (QMap<QString, qint64>{{QStringLiteral("t-2"), 7}}));
    EXPECT_FALSE(store.plain());
    EXPECT_TRUE(store.onTop());
    EXPECT_EQ(store.appearance(), Appearance::dark);
    EXPECT_EQ(store.ai(), AIChoice::codex);
    EXPECT_TRUE(store.setupDone());
    EXPECT_EQ(store.guidesSeen(), (QSet<QString>{QStringLiteral("created"), QStringLiteral("start")}));
    EXPECT_EQ(saved()["guidesSeen"], (Json{"created", "start"}));
    // The file holds the display text, not an identifier. This matters because "codex" in lower
    // case would read back as the default assistant.
    EXPECT_EQ(saved()["ai"], "Codex");

    // Clearing an optional preference removes its key instead of storing null, so the file looks
    // as if it had never been set.
    store.setSelected(std::nullopt);
    store.setPlace(std::nullopt);
    store.setSelectedPart(std::nullopt);
    EXPECT_FALSE(saved().contains("selectedThread"));
    EXPECT_FALSE(saved().contains("environmentTeam"));
    EXPECT_FALSE(saved().contains("selectedPart"));
    // A further Store confirms that the cleared selection stays cleared after a reload, not just
    // in the Store that cleared it.
    Store again;
    EXPECT_FALSE(again.selected());
}

TEST_F(StoreState, WindowLevelAndLookFollowTheirPreferences) {
    // Declared before the Store, which is given a pointer to it, so it outlives its user.
    FakeWindows windows;
    // Two main windows, a settings window and one without a name: the last two must stay out of
    // every recorded level change.
    windows.names = {QStringLiteral("main"), QStringLiteral("main-2"), QStringLiteral("settings"), QString()};
    Store store(&windows);
    EXPECT_TRUE(windows.levels.isEmpty()) << "creation applies nothing";
    store.setOnTop(true);
    // One entry per main window, in the order of names. QList comparison is ordered, so a
    // different sequence would fail as well.
    const QList<std::pair<QString, bool>> floating{{QStringLiteral("main"), true}, {QStringLiteral("main-2"), true}};
    EXPECT_EQ(windows.levels, floating);
    windows.levels.clear();
    store.setOnTop(true);
    // Repeating the value is not a wasted call: it sets the level again on the windows that exist
    // at that moment.
    EXPECT_EQ(windows.levels, floating) << "an equal assignment applies again";
    windows.levels.clear();
    store.setOnTop(false);
    EXPECT_EQ(windows.levels, (QList<std::pair<QString, bool>>{{QStringLiteral("main"), false},
                                                               {QStringLiteral("main-2"), false}}));

    store.setAppearance(Appearance::dark);
    store.setAppearance(Appearance::dark);
    store.setAppearance(Appearance::system);
    // Three assignments give three entries, including the repeated dark, so the look is applied
    // without comparing it to the current one.
    EXPECT_EQ(windows.appearances, (QList<Appearance>{Appearance::dark, Appearance::dark, Appearance::system}));

    // With no windows open, applying the level has nothing to act on and must simply do nothing.
    windows.names.clear();
    windows.levels.clear();
    store.applyOnTop();
    EXPECT_TRUE(windows.levels.isEmpty());
}

TEST_F(StoreState, ChoosingTheAssistantClearsItsProblemEvenWhenUnchanged) {
    Store store;
    QSignalSpy ai(&store, &Store::aiChanged);
    store.setConnectProblem(QStringLiteral("Codex is not installed."));
    store.setTriedInAI(true);
    // Claude Code is already the choice on a first start, so no aiChanged is due. The failed
    // attempt's traces must still go, which is why clearing them cannot depend on the value having
    // changed.
    store.setAI(AIChoice::claudeCode);
    EXPECT_EQ(ai.count(), 0);
    EXPECT_FALSE(store.connectProblem());
    EXPECT_FALSE(store.triedInAI());
    EXPECT_EQ(saved()["ai"], "Claude Code");
}

TEST_F(StoreState, TheSessionOnIsTheFirstActiveOne) {
    Store store;
    EXPECT_FALSE(store.sessionOn());
    ombrel::Status status;
    // The fifth value of each entry is active, so pids 2 and 3 are both active. The answer is 2
    // because it comes first in the list; the idle pid 1 is passed over.
    status.sessions = {{1, QStringLiteral("idle"), std::nullopt, 0, false, false},
                       {2, QStringLiteral("first"), std::nullopt, 0, true, false},
                       {3, QStringLiteral("second"), std::nullopt, 0, true, true}};
    store.setStatus(status);
    ASSERT_TRUE(store.sessionOn());
    EXPECT_EQ(store.sessionOn()->pid, 2);
    // Both active flags are cleared before the status is set again, leaving three sessions of
    // which none is active; the result is then unset rather than the first session.
    status.sessions[1].active = false;
    status.sessions[2].active = false;
    store.setStatus(status);
    EXPECT_FALSE(store.sessionOn());
}

TEST_F(StoreState, TheViewCacheKeepsTheTwelveShownLast) {
    Store store;
    // Thirteen views for twelve places: adding t-13 pushes out t-1, the one shown longest ago, and
    // leaves t-2 to t-13 in that order.
    for (int i = 1; i <= 13; ++i)
        store.setOpen(view(QStringLiteral("t-%1").arg(i)));
    ASSERT_EQ(store.recentOrder().size(), 12);
    EXPECT_EQ(store.recentOrder().first(), QStringLiteral("t-2"));
    EXPECT_EQ(store.recentOrder().last(), QStringLiteral("t-13"));
    EXPECT_FALSE(store.recent().contains(QStringLiteral("t-1")));
    // The map and the order list must shrink together; a view left in the map without a place in
    // the order could not be picked for removal later.
    EXPECT_EQ(store.recent().size(), 12);

    // Selecting a cached thread shows it before anything is asked of the hub
    // (there is none here).
    QSignalSpy open(&store, &Store::openChanged);
    // Showing t-5 moves it to the end of the order without adding a second entry, so the size
    // stays twelve and t-2 is still next to go.
    store.select(QStringLiteral("t-5"));
    EXPECT_EQ(open.count(), 1);
    ASSERT_TRUE(store.open());
    EXPECT_EQ(store.open()->thread.id, QStringLiteral("t-5"));
    EXPECT_EQ(store.recentOrder().last(), QStringLiteral("t-5"));
    EXPECT_EQ(store.recentOrder().size(), 12);

    // The view of t-1 was pushed out above. The previous thread's view must not stay on screen
    // under the new selection, so open becomes unset.
    store.select(QStringLiteral("t-1"));
    EXPECT_FALSE(store.open()) << "not cached: nothing shown until it loads";
    store.select(std::nullopt);
    EXPECT_FALSE(store.open());
    EXPECT_FALSE(store.selected());
    // Lets the event loop run while the Store still exists, giving anything the selections queued
    // a chance to finish before teardown.
    QTest::qWait(50);
}

TEST_F(StoreState, WithNoHubTheProblemLineSaysWhyAndTheLoopRetries) {
    Store store;
    QSignalSpy problem(&store, &Store::problemChanged);
    store.start();
    // No hub.json has been written at this point, which is the case that gets the longer text with
    // advice.
    ASSERT_TRUE(testing_support::eventually([&] { return store.problem().has_value(); }, 10));
    EXPECT_EQ(*store.problem(),
              QStringLiteral("The Kelvra David hub is not running. Mention teams in a Claude session, or reinstall Ombrel."));
    // A hub.json whose hub does not answer: the plain text, on the next try.
    place_.writeHubJson(R"({"port":9,"token":"t","pid":999999999})");
    // Nothing calls start() between the two texts, so the change shows that the loop tried again
    // on its own and picked up the new file.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return store.problem() == QStringLiteral("The Kelvra David hub is not running."); }, 10));
    // Taken once the second text has settled, so the comparison below covers just the waiting
    // time.
    const int changes = problem.count();
    store.start();  // a second start starts no second loop
    // Further tries in this time fail in the same way. Each may assign the same text again, but
    // only a different one may signal.
    QTest::qWait(3500);
    EXPECT_EQ(problem.count(), changes) << "the same text again is not announced";
}

}  // namespace
