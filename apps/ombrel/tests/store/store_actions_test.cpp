// The Store's rules that need no hub: the chat list's sections and dismissed
// requests, the team order and the arrow keys, the composer, the user's
// name, the receiver menu, the leave question, the guide and the example
// handle of its cards.
#include "app_loop.h"
#include "hub_process.h"
#include "store.h"
#include "test_support.h"
#include "texts.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using ombrel::GuideCard;
using ombrel::GuideStep;
using ombrel::Pane;
using ombrel::RequestState;
using ombrel::Store;
using ombrel::ThreadItem;

// The requestState texts that place a thread in one of the sections read with requests(). Another
// text, such as "later" further down, leaves the thread an ordinary item of its team's list.
const QString kDecide = QStringLiteral("needs_decision");
const QString kAI = QStringLiteral("ai_handling");
const QString kWaiting = QStringLiteral("waiting_on_teammate");

// A thread without a seq gets no latest at all, rather than one numbered 0. The dismissal test
// needs that difference to check which mark a request without a message is given.
ThreadItem item(const char* id, std::optional<QString> state = std::nullopt, std::optional<qint64> seq = std::nullopt,
                double updated = 0) {
    ThreadItem i;
    i.id = QString::fromLatin1(id);
    i.requestState = std::move(state);
    if (seq) {
        // The optional has to hold a value before seq can be written through it.
        i.latest = ombrel::Latest{};
        i.latest->seq = *seq;
    }
    i.updated = updated;
    return i;
}

// The label is the id in capitals, so a test can tell which of the two the Store handed back: the
// team "chat" is expected to be named "CHAT" in the leave question.
ombrel::Team team(const char* id, QList<ThreadItem> items, QStringList members = {}) {
    ombrel::Team t;
    t.id = QString::fromLatin1(id);
    t.label = t.id.toUpper();
    t.threads = std::move(items);
    for (const QString& m : members)
        t.members.append(ombrel::Member{m});
    return t;
}

// Fills the list of teams and nothing else. The user's name and the invitations stay unset, and
// tests that need them set them on their own Threads value.
ombrel::Threads threads(QList<ombrel::Team> teams) {
    ombrel::Threads t;
    t.david = std::move(teams);
    return t;
}

// Keeps the order of the items, so a comparison with split() checks the sequence as well as the
// membership.
QStringList ids(const QList<ThreadItem>& items) {
    QStringList out;
    for (const ThreadItem& i : items)
        out.append(i.id);
    return out;
}

// Skipping empty parts makes "" an empty list instead of a list with one empty string, and the
// case tables write "" for "none pinned" or "nothing folded".
QStringList split(const char* text) { return QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts); }

// Gives the tests a place on disk for the preferences and a way to look at what was written there.
// The place is built before a test body runs and destroyed after the Stores local to that body, so
// the path outlives them.
class StoreActions : public ::testing::Test {
protected:
    // Reads the file anew on each call, so it shows what has reached the disk by then and not what
    // the Store holds in memory. A file that cannot be opened gives a null value, whose members
    // read as null, so the comparison fails as an ordinary expectation. Parse exceptions are
    // switched off, so broken text comes back as a discarded value.
    Json saved() const {
        QFile f(place_.path(QStringLiteral("config/Ombrel/preferences.json")));
        if (!f.open(QIODevice::ReadOnly))
            return Json();
        return Json::parse(f.readAll().toStdString(), nullptr, false);
    }

    // Each case starts from no preferences: a Store reads what the one
    // before it saved.
    void forget() const { QFile::remove(place_.path(QStringLiteral("config/Ombrel/preferences.json"))); }

    testing_support::HubPlace place_;
};

TEST(ExampleHandle, FromAnAddressOrThePlaceholder) {
    const struct {
        std::optional<const char*> email;
        const char* handle;
    } cases[] = {
        {std::nullopt, "max"},
        {"", "max"},
        {"Ann.Lee@example.com", "ann"},
        {"@@bob@x", "bob"},
        {"..-carl+x@y", "carl"},
        {"d'arcy@x", "darcy"},
        {"__@x", "max"},
        {"!!!@x", "max"},
        {"abcdefghijklmnopqrstuvwxyz@x", "abcdefghijklmnopqrst"},
        {"Jo3-x", "jo3"},
        // Letters and numbers of any script, also beyond the Basic
        // Multilingual Plane, where each takes two UTF-16 units.
        {"\U00020000\U00020001ab@x", "\U00020000\U00020001ab"},
        {"\U00010400ann@x", "\U00010428ann"},  // a Deseret capital, lower-cased
        {"\U0001D7D9\U0001D7DA@x", "\U0001D7D9\U0001D7DA"},  // mathematical digits
        {"\U0001F600@x", "max"},  // an emoji is no letter
        {"J\u00f6rg@x", "j\u00f6rg"},
        {"Jose\u0301@x", "jos\u00e9"},  // a combining accent stays with its letter
        {"\u202Eann@x", "ann"},  // a format control is dropped
        {"\u0645\u0631\u064A\u0645@x", "\u0645\u0631\u064A\u0645"},
        {"\u00bd\u2167x@y", "\u00bd\u2177x"},  // numbers that are no digits, lower-cased too
        // 20 characters as a reader counts them, however many units.
        {"\U00020000\U00020001\U00020002\U00020003\U00020004\U00020005\U00020006\U00020007\U00020008"
         "\U00020009\U0002000A\U0002000B\U0002000C\U0002000D\U0002000E\U0002000F\U00020010\U00020011"
         "\U00020012\U00020013\U00020014@x",
         "\U00020000\U00020001\U00020002\U00020003\U00020004\U00020005\U00020006\U00020007\U00020008"
         "\U00020009\U0002000A\U0002000B\U0002000C\U0002000D\U0002000E\U0002000F\U00020010\U00020011"
         "\U00020012\U00020013"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email.value_or("<none>"));
        // The table is UTF-8, and decoding it as Latin-1 like the other helpers do would tear the
        // non-ASCII cases apart. A missing address stays nullopt and is not turned into "", so
        // both ways to the placeholder are tested.
        const auto email = c.email ? std::optional<QString>(QString::fromUtf8(*c.email)) : std::nullopt;
        EXPECT_EQ(ombrel::exampleHandle(email), QString::fromUtf8(c.handle));
    }
}

// Dismissing stores the seq of the thread's latest message as a mark under the thread's id. While
// the seq is not above the mark, the request is left out of its section and listed with its team
// instead, so it is always reachable in one of the two places checked here.
TEST_F(StoreActions, ARequestLeavesItsSectionWhenDismissedAndComesBackWithANewerMessage) {
    Store store;
    EXPECT_TRUE(store.requests(RequestState::needsDecision).isEmpty()) << "no thread list yet";
    const ThreadItem seven = item("r", kDecide, 7);
    store.setThreads(threads({team("core", {seven, item("plain")})}));
    EXPECT_EQ(ids(store.requests(RequestState::needsDecision)), split("r"));
    EXPECT_EQ(ids(store.teamList(store.threads()->david[0])), split("plain"));

    store.dismiss(seven);
    EXPECT_EQ(store.dismissed().value(QStringLiteral("r")), 7);
    // The inner braces hold a name and a value, which nlohmann::json reads as a member, so this is
    // the object {"r": 7} and not an array.
    EXPECT_EQ(saved()["dismissedRequests"], Json({{"r", 7}}));
    EXPECT_TRUE(store.requests(RequestState::needsDecision).isEmpty());
    EXPECT_EQ(ids(store.teamList(store.threads()->david[0])), split("r plain"));

    // The same thread arrives with seq 8, above the stored mark 7. That alone reopens the request
    // and takes it out of the team's list again, with no call to undismiss.
    store.setThreads(threads({team("core", {item("r", kDecide, 8), item("plain")})}));
    EXPECT_EQ(ids(store.requests(RequestState::needsDecision)), split("r"));
    EXPECT_EQ(ids(store.teamList(store.threads()->david[0])), split("plain"));

    // Without a message the mark is 0; undismiss shows it again.
    const ThreadItem bare = item("b", kAI);
    store.setThreads(threads({team("core", {bare})}));
    store.dismiss(bare);
    // The default of -1 tells a stored mark of 0 from a missing entry, which would also read as 0
    // otherwise.
    EXPECT_EQ(store.dismissed().value(QStringLiteral("b"), -1), 0);
    EXPECT_TRUE(store.requests(RequestState::aiHandling).isEmpty());
    store.undismiss(bare);
    EXPECT_FALSE(store.dismissed().contains(QStringLiteral("b")));
    EXPECT_EQ(ids(store.requests(RequestState::aiHandling)), split("b"));

    // A cleared or unknown state is an ordinary item, dismissed or not.
    store.dismiss(item("c", kWaiting, 2));
    store.setThreads(threads({team("core", {item("c", std::nullopt, 2), item("u", QStringLiteral("later"), 1)})}));
    EXPECT_EQ(ids(store.teamList(store.threads()->david[0])), split("c u"));
    for (RequestState s : {RequestState::needsDecision, RequestState::aiHandling, RequestState::waiting})
        EXPECT_TRUE(store.requests(s).isEmpty());
}

// Thread "1" is in both teams and resolves to "a" because that team comes first in the list. An id
// that no team holds gives no team, and so does asking before a thread list has been set.
TEST_F(StoreActions, TheTeamOfAThreadIsTheFirstThatHoldsIt) {
    Store store;
    EXPECT_FALSE(store.team(QStringLiteral("x")));
    store.setThreads(threads({team("a", {item("1")}), team("b", {item("2"), item("1")})}));
    EXPECT_EQ(store.team(QStringLiteral("1"))->id, QStringLiteral("a"));
    EXPECT_EQ(store.team(QStringLiteral("2"))->id, QStringLiteral("b"));
    EXPECT_FALSE(store.team(QStringLiteral("3")));
}

// Folds of the chat list and of Parts share one saved set and differ by the "parts:" prefix. That
// is why expanding "a" leaves "parts:a" folded, and why an id that was never folded, like "x", can
// be passed to expandAll without effect.
TEST_F(StoreActions, FoldingAndPinningAreSaved) {
    Store store;
    store.setExpanded(QStringLiteral("a"), false);
    store.setExpanded(QStringLiteral("parts:a"), false);
    store.setExpanded(QStringLiteral("b"), false);
    store.setExpanded(QStringLiteral("b"), true);
    EXPECT_EQ(saved()["collapsedDavid"], Json({"a", "parts:a"}));
    store.expandAll({QStringLiteral("a"), QStringLiteral("x")});
    EXPECT_EQ(saved()["collapsedDavid"], Json({"parts:a"}));
    store.setPinned(QStringLiteral("b"), true);
    store.setPinned(QStringLiteral("a"), true);
    store.setPinned(QStringLiteral("b"), false);
    EXPECT_EQ(saved()["pinnedDavid"], Json({"a"}));
}

// The dragged team takes the target's position within the order passed in. In "a b c", moving c to
// a gives "c a b", so it lands before the target when going up, and moving a to c gives "b c a",
// so it lands after the target when going down. A team dropped on itself, or one that is not in
// the passed order, changes neither order nor pins.
TEST_F(StoreActions, MovingATeamReordersAndTakesTheTargetsPin) {
    const QStringList among = split("a b c");
    const struct {
        const char* dragged;
        const char* to;
        const char* pinned;
        const char* order;
        const char* pinnedAfter;
    } cases[] = {
        {"c", "a", "a", "c a b x", "a c"},  // dropped on a pinned team: pinned
        {"c", "a", "c", "c a b x", ""},     // on an unpinned one: unpinned
        {"a", "c", "", "b c a x", ""},
        {"a", "a", "a", "x b", "a"},        // nothing changes
        {"z", "a", "", "x b", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dragged) + " to " + c.to);
        forget();
        Store store;
        // The saved order names x, which is not among the teams being arranged. After a move it
        // must still be there, behind the arranged ones, so that its entry is not lost.
        store.setTeamOrder(split("x b"));
        const QStringList pinned = split(c.pinned);
        store.setPinned(QSet<QString>(pinned.begin(), pinned.end()));
        store.moveTeam(QString::fromLatin1(c.dragged), QString::fromLatin1(c.to), among);
        EXPECT_EQ(store.teamOrder(), split(c.order));
        const QStringList after = split(c.pinnedAfter);
        EXPECT_EQ(store.pinned(), QSet<QString>(after.begin(), after.end()));
    }
}

// With nothing folded the walk is d, i, w, b1, a1, a2. A step moves within that sequence and stops
// at its ends. A selection that is not in the sequence counts as none, so going forward starts at
// d: this happens to b1 once b is folded.
TEST_F(StoreActions, TheArrowKeysStepThroughTheChatList) {
    // Requests first (decision, AI, waiting), then the arranged teams' lists;
    // a folded team gives none of its own list.
    const struct {
        const char* selected;
        qint64 by;
        const char* collapsed;
        const char* expected;
    } cases[] = {
        {nullptr, 1, "", "d"},    // the first open request
        {nullptr, -1, "", "a2"},  // the last item
        {"d", -1, "", "d"},       // held at the top
        {"a2", 1, "", "a2"},      // and at the bottom
        {"w", 1, "", "b1"},       // b is pinned: its list comes first
        {"b1", 1, "", "a1"},
        {"w", 1, "b", "a1"},      // folded b is skipped
        {"b1", 1, "b", "d"},      // a selection in a folded team is not in the list
        {"i", 1, "parts:a", "w"}, // a Parts fold plays no part
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.selected ? c.selected : "<none>") + " " + std::to_string(c.by) + " " + c.collapsed);
        forget();
        Store store;
        // The requests are spread over both teams and given out of section order, so the expected
        // walk cannot come from the order of the input alone.
        store.setThreads(threads({team("a", {item("a1"), item("d", kDecide, 1, 5), item("a2")}),
                                  team("b", {item("w", kWaiting, 1), item("i", kAI, 1), item("b1")})}));
        store.setPinned(QStringLiteral("b"), true);
        const QStringList folded = split(c.collapsed);
        store.setCollapsed(QSet<QString>(folded.begin(), folded.end()));
        if (c.selected)
            store.setSelected(QString::fromLatin1(c.selected));
        // Created after the starting selection is set, so it counts signals from step() and not
        // from the setup.
        QSignalSpy opened(&store, &Store::openChanged);
        store.step(c.by);
        EXPECT_EQ(store.selected(), opt(c.expected));
        // A step held at the top or bottom ends on the thread that was already selected, and then
        // openChanged must stay silent. Starting from no selection always counts as a move in
        // these cases.
        const bool moved = !c.selected || std::string(c.selected) != c.expected;
        EXPECT_EQ(opened.count() > 0, moved) << "select runs only for a new thread";
    }
    forget();
    Store none;
    none.step(1);
    EXPECT_FALSE(none.selected()) << "no thread list: nothing happens";
}

// Both walks follow the user's team order "c a b". Places are the teams themselves, while parts
// form one flat list across teams: p1, p2, q1, since c has none. As in the chat list, a selection
// that is not in the walk counts as none, so from "gone" a step back gives the last place, b, and
// from p1 with "parts:a" folded a step forward gives q1.
TEST_F(StoreActions, TheArrowKeysStepThroughTeamsAndParts) {
    auto environment = [] {
        ombrel::EnvironmentReply e;
        for (const char* id : {"a", "b", "c"}) {
            ombrel::EnvironmentTeam t;
            t.id = QString::fromLatin1(id);
            e.david.append(t);
        }
        return e;
    };
    // Team c is left out on purpose of the walk: it is first in the user's order but has no parts,
    // so the first part has to come from a.
    auto parts = [] {
        QList<ombrel::PartsTeam> list;
        for (const auto& [teamId, partIds] : {std::pair{"a", "p1 p2"}, std::pair{"b", "q1"}}) {
            ombrel::PartsTeam t;
            t.id = QString::fromLatin1(teamId);
            for (const QString& p : split(partIds))
                t.parts.append(ombrel::Part{p});
            list.append(t);
        }
        return list;
    };
    const struct {
        bool places;  // else parts
        const char* from;
        qint64 by;
        const char* collapsed;
        const char* expected;
    } cases[] = {
        {true, nullptr, 1, "", "c"},  // c is first in the user's order
        {true, "c", -1, "", "c"},
        {true, "a", 1, "", "b"},
        {true, "b", 1, "", "b"},
        {true, "c", 1, "a parts:a", "a"},  // folds never skip a team here
        {true, "gone", -1, "", "b"},
        {false, nullptr, 1, "", "p1"},
        {false, "p2", 1, "", "q1"},
        {false, "q1", 1, "", "q1"},
        {false, "p1", 1, "parts:a", "q1"},  // a folded team's parts are skipped
        {false, nullptr, -1, "parts:b", "p2"},
        {false, "p1", 1, "a", "p2"},        // a chat-list fold is not a Parts fold
        {false, "p1", 1, "parts:a parts:b", "p1"},  // nothing visible: the selection stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.places ? "place " : "part ") + (c.from ? c.from : "<none>") + " " +
                     std::to_string(c.by) + " " + c.collapsed);
        forget();
        Store store;
        store.setEnvironment(environment());
        store.setParts(parts());
        store.setTeamOrder(split("c a b"));
        const QStringList folded = split(c.collapsed);
        store.setCollapsed(QSet<QString>(folded.begin(), folded.end()));
        if (c.places) {
            store.setPlace(opt(c.from));
            store.stepPlace(c.by);
            EXPECT_EQ(store.place(), opt(c.expected));
            // The saved value must agree with the selection in memory, also in the cases where the
            // step is held and the place stays the same.
            EXPECT_EQ(saved()["environmentTeam"], c.expected);
        } else {
            store.setSelectedPart(opt(c.from));
            store.stepPart(c.by);
            EXPECT_EQ(store.selectedPart(), opt(c.expected));
            EXPECT_EQ(saved()["selectedPart"], c.expected);
        }
    }
}

// Names are compared without surrounding spaces, a leading "@" or case, but the recipient is
// written as the thread list spells it: " @BOB" finds the member "@bob" and yields "@bob". A name
// without a match, an unknown team or a missing argument gives no recipient, and the composer
// opens all the same.
TEST_F(StoreActions, ComposeFindsTheMemberByTheNormalisedName) {
    const struct {
        const char* in;
        const char* to;
        QStringList expected;
    } cases[] = {
        {"core", "@Ann ", {QStringLiteral("Ann")}},
        {"core", " @BOB", {QStringLiteral("@bob")}},
        {"core", "carl", {}},
        {"other", "ann", {}},
        {nullptr, "ann", {}},
        {"core", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in ? c.in : "<none>") + " / " + (c.to ? c.to : "<none>"));
        forget();
        Store store;
        store.setThreads(threads({team("core", {}, {QStringLiteral("Ann"), QStringLiteral("@bob")})}));
        // A recipient from before, so that the cases expecting an empty list prove that compose()
        // replaces the old one and does not just leave it alone.
        store.setComposeTo({QStringLiteral("left over")});
        store.compose(opt(c.in), opt(c.to), QStringLiteral("Subject"));
        EXPECT_EQ(store.composeTo(), c.expected);
        // The team is kept as passed in, even "other", which the thread list does not contain.
        // Just the lookup of the member depends on the team being known.
        EXPECT_EQ(store.composeTeam(), opt(c.in));
        EXPECT_EQ(store.composeSubject(), QStringLiteral("Subject"));
        EXPECT_TRUE(store.composing());
    }
}

// The outer optional says whether a reply arrived, the inner one whether it names a user. An unset
// name in the environment falls back to the thread list, but an empty one counts as an answer: ""
// with "bob" in the thread list gives "". The result is normalised from either source, so "@Ann "
// becomes "ann".
TEST_F(StoreActions, MeFallsBackFromTheEnvironmentToTheThreadList) {
    const struct {
        std::optional<std::optional<const char*>> environment;  // reply, its me
        std::optional<std::optional<const char*>> threads;
        const char* expected;
    } cases[] = {
        {std::optional<const char*>("@Ann "), std::optional<const char*>("bob"), "ann"},
        {std::optional<const char*>(""), std::optional<const char*>("bob"), ""},
        {std::optional<const char*>(std::nullopt), std::optional<const char*>("@Bob"), "bob"},
        {std::nullopt, std::optional<const char*>("Bob"), "bob"},
        {std::nullopt, std::optional<const char*>(std::nullopt), ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        forget();
        Store store;
        if (c.environment) {
            ombrel::EnvironmentReply e;
            if (*c.environment)
                e.me = QString::fromLatin1(**c.environment);
            store.setEnvironment(e);
        }
        if (c.threads) {
            ombrel::Threads t;
            if (*c.threads)
                t.me = QString::fromLatin1(**c.threads);
            store.setThreads(t);
        }
        EXPECT_EQ(store.me(), QString::fromLatin1(c.expected));
    }
}

// The two flags are independent: active makes a session one the menu offers, and receiving makes
// it the one whose name the note uses. A case below has a session that is receiving without being
// active.
ombrel::Session session(qint64 pid, const char* name, bool active, bool receiving = false) {
    ombrel::Session s;
    s.pid = pid;
    s.name = QString::fromLatin1(name);
    s.active = active;
    s.receiving = receiving;
    return s;
}

// A choice of 0 is automatic, -1 is off, and another value is the pid of the pinned session. Off
// wins over a pin: "off" with receiver 2 pinned gives -1, though session 2 is still offered. The
// sentence on waiting messages is added from one message up, with "1 message is" set apart from "2
// messages are".
TEST_F(StoreActions, TheReceiverMenuReadsTheStatus) {
    // The expected wording is spelled out here instead of being taken from the application's
    // texts, so changing a sentence there means changing it here as well.
    const QString autoNote = QStringLiteral("Threads follow the Claude or Codex chat that opened them.");
    const QString offNote = QStringLiteral("Your AI reads them when it next checks the team inbox.");
    const struct {
        const char* receiving;
        qint64 receiver;
        bool pinned;
        QList<ombrel::Session> sessions;
        qint64 pending;
        qint64 choice;
        QList<qint64> offered;
        QString note;
    } cases[] = {
        {"on", 0, false, {session(1, "web", true), session(2, "old", false)}, 0, 0, {1}, autoNote},
        {"on", 0, false, {}, 2, 0, {}, autoNote + QStringLiteral(" 2 messages are waiting.")},
        {"off", 2, true, {session(2, "api", true)}, 1, -1, {2}, offNote + QStringLiteral(" 1 message is waiting.")},
        // pinned to a session that is not live: still offered
        {"on", 2, true, {session(1, "web", true), session(2, "api", false, true)}, 3, 2, {1, 2},
         QStringLiteral("They reach your AI in api even while you work in another one. 3 messages are waiting.")},
        // no session flagged receiving
        {"on", 2, true, {session(2, "api", true)}, 0, 2, {2},
         QStringLiteral("They reach your AI in that session even while you work in another one.")},
        // pinned to a pid no longer listed: automatic, and not offered
        {"on", 9, true, {session(1, "web", true)}, 0, 0, {1}, autoNote},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note.toStdString());
        forget();
        Store store;
        ombrel::Status status;
        status.signedIn = true;
        status.receiving = QString::fromLatin1(c.receiving);
        status.receiver = c.receiver;
        status.pinned = c.pinned;
        status.sessions = c.sessions;
        status.pending = c.pending;
        store.setStatus(status);
        EXPECT_EQ(store.receiverChoice(), c.choice);
        QList<qint64> offered;
        // The pids are collected in the order the menu gives them, so the comparison covers the
        // order too.
        for (const auto& s : store.receiverSessions())
            offered.append(s.pid);
        EXPECT_EQ(offered, c.offered);
        EXPECT_EQ(store.receivingNote(), c.note);
    }
    // A Store that was never given a status reports the same 0 as automatic, but with an empty
    // note, so the choice alone does not tell whether a status has arrived.
    Store none;
    EXPECT_EQ(none.receiverChoice(), 0);
    EXPECT_TRUE(none.receiverSessions().isEmpty());
    EXPECT_EQ(none.receivingNote(), QString());
    none.chooseReceiver(5);
    EXPECT_FALSE(none.busy()) << "no status: nothing is sent";
}

// The first flag of the expected question is true for a team with a single member, the second for
// a user who leads it. The level decides on leading when there is one: "solo" is led through its
// level although the lead flag is false, and "odd" is not, because its level is "owner" although
// the flag is true. The flag counts for "flag", which has no level.
TEST_F(StoreActions, TheLeaveQuestionReadsTheEnvironmentThenTheChatList) {
    Store store;
    ombrel::EnvironmentReply e;
    auto envTeam = [](const char* id, std::optional<QString> level, bool lead, std::optional<int> members) {
        ombrel::EnvironmentTeam t;
        t.id = QString::fromLatin1(id);
        t.label = t.id + QStringLiteral(" team");
        t.level = std::move(level);
        t.lead = lead;
        // An unset member list is different from an empty one. Leaving it unset for "odd" is what
        // makes the Store count the two members in the chat list.
        if (members) {
            t.members = QList<ombrel::TeamMember>();
            for (int i = 0; i < *members; ++i)
                t.members->append(ombrel::TeamMember{QStringLiteral("m%1").arg(i)});
        }
        return t;
    };
    e.david = {envTeam("solo", QStringLiteral("lead"), false, 1),
               envTeam("flag", std::nullopt, true, 3),
               envTeam("odd", QStringLiteral("owner"), true, std::nullopt),
               envTeam("admin", QStringLiteral("admin"), true, 2)};
    store.setEnvironment(e);
    store.setThreads(threads({team("odd", {}, {QStringLiteral("a"), QStringLiteral("b")}),
                              team("chat", {}, {QStringLiteral("a")})}));
    const struct {
        const char* id;
        ombrel::LeaveAsk expected;
    } cases[] = {
        {"solo", {QStringLiteral("solo"), QStringLiteral("solo team"), true, true}},
        {"flag", {QStringLiteral("flag"), QStringLiteral("flag team"), false, true}},
        {"odd", {QStringLiteral("odd"), QStringLiteral("odd team"), false, false}},  // members from the chat list
        {"admin", {QStringLiteral("admin"), QStringLiteral("admin team"), false, false}},
        {"chat", {QStringLiteral("chat"), QStringLiteral("CHAT"), true, false}},  // known only from the chat list
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        store.askToLeave(QString::fromLatin1(c.id));
        ASSERT_TRUE(store.leaving());
        EXPECT_EQ(*store.leaving(), c.expected);
    }
    // An id found in neither source must not disturb a question already being asked, so the one
    // from the last case, "chat", is still there and no signal is sent.
    QSignalSpy asked(&store, &Store::leavingChanged);
    store.askToLeave(QStringLiteral("nobody"));
    EXPECT_EQ(asked.count(), 0);
    EXPECT_EQ(store.leaving()->team, QStringLiteral("chat"));
}

// The case "none" meets every condition, and the others each change one thing about it, so a false
// result points at a single condition. Data that has not arrived blocks the spotlight just as a
// team does, since it cannot show that the user has no team. An invitation list that is present
// but empty counts as no invitation.
TEST_F(StoreActions, TheSpotlightStartsOnlyForASignedInUserWithoutTeams) {
    enum Change { none, notSetUp, noStatus, signedOut, seen, noEnvironment, aTeam, noThreads, aThreadTeam,
                  anInvitation, emptyInvitations, alreadyOn };
    const struct {
        Change change;
        bool spotlight;
    } cases[] = {
        {none, true}, {notSetUp, false}, {noStatus, false}, {signedOut, false}, {seen, false},
        {noEnvironment, false}, {aTeam, false}, {noThreads, false}, {aThreadTeam, false},
        {anInvitation, false}, {emptyInvitations, true}, {alreadyOn, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.change));
        forget();
        Store store;
        if (c.change == alreadyOn)
            store.setSpotlight(true);
        if (c.change == seen)
            store.setGuidesSeen({QStringLiteral("start")});
        if (c.change != noStatus) {
            ombrel::Status s;
            s.signedIn = c.change != signedOut;
            store.setStatus(s);
        }
        if (c.change != noEnvironment) {
            ombrel::EnvironmentReply e;
            if (c.change == aTeam)
                e.david.append(ombrel::EnvironmentTeam{QStringLiteral("t")});
            store.setEnvironment(e);
        }
        if (c.change != noThreads) {
            ombrel::Threads t;
            if (c.change == aThreadTeam)
                t.david.append(team("t", {}));
            if (c.change == anInvitation)
                t.invitations = QList<ombrel::Invitation>{ombrel::Invitation{QStringLiteral("i")}};
            if (c.change == emptyInvitations)
                t.invitations = QList<ombrel::Invitation>();
            store.setThreads(t);
        }
        // The spy has to exist before setSetupDone, because that call meets the last condition and
        // switches the pane. considerGuide then runs the check a second time, and the count of 1
        // shows that the repeat does not switch again.
        QSignalSpy panes(&store, &Store::paneChanged);
        // Setting up runs the check.
        store.setSetupDone(c.change != notSetUp);
        store.considerGuide();
        EXPECT_EQ(store.spotlight(), c.spotlight);
        // With the spotlight on from the start the check has nothing to turn on, so the pane stays
        // on the chats instead of jumping to the environment.
        const bool turnedOn = c.spotlight && c.change != alreadyOn;
        EXPECT_EQ(store.pane(), turnedOn ? Pane::environment : Pane::chats);
        EXPECT_EQ(panes.count(), turnedOn ? 1 : 0);
    }
}

// One Store goes through the whole guide, and each block starts from the state the one before it
// left, so the blocks cannot be reordered or run alone.
TEST_F(StoreActions, TheGuideRecordsEachStepOnce) {
    Store store;
    // Skipping with the spotlight off still records "start".
    QSignalSpy spot(&store, &Store::spotlightChanged);
    store.skipGuide();
    EXPECT_EQ(spot.count(), 0);
    EXPECT_EQ(saved()["guidesSeen"], Json({"start"}));

    // Opening the sheet without the spotlight: no coaching, nothing recorded.
    store.setGuidesSeen({});
    store.newTeamOpened();
    EXPECT_FALSE(store.guidingNewTeam());
    EXPECT_TRUE(store.guidesSeen().isEmpty());

    // With the spotlight: coached, and the spotlight ends with "start".
    store.setSpotlight(true);
    store.newTeamOpened();
    EXPECT_TRUE(store.guidingNewTeam());
    EXPECT_FALSE(store.spotlight());
    EXPECT_EQ(saved()["guidesSeen"], Json({"start"}));

    // Closing the sheet with no waiting card shows nothing.
    store.newTeamClosed();
    EXPECT_FALSE(store.guidingNewTeam());
    EXPECT_FALSE(store.guideCard());

    const GuideCard first{QUuid::createUuid(), GuideCard::Kind::joined, false, QStringLiteral("Core"),
                          QStringLiteral("ann")};
    store.showGuide(first, GuideStep::joined);
    EXPECT_EQ(store.guideCard(), first);
    // "start" was recorded before "joined" but is saved after it, so the saved array does not tell
    // the order in which steps were recorded.
    EXPECT_EQ(saved()["guidesSeen"], Json({"joined", "start"}));
    // The first card has to go, or it would still be showing and the check below could not tell
    // whether the second was refused.
    store.setGuideCard(std::nullopt);
    GuideCard second = first;
    // A fresh id makes this a different card, so the refusal rests on the step having been
    // recorded and not on the card being the same.
    second.id = QUuid::createUuid();
    store.showGuide(second, GuideStep::joined);
    EXPECT_FALSE(store.guideCard()) << "a step already recorded shows nothing";

    // Replaying without setupDone only forgets the steps.
    store.replayGuide();
    EXPECT_TRUE(store.guidesSeen().isEmpty());
    EXPECT_EQ(saved()["guidesSeen"], Json::array());
    EXPECT_FALSE(store.spotlight());
    // With setupDone and a signed-in status it turns the spotlight on, teams
    // or not.
    ombrel::Status s;
    s.signedIn = true;
    store.setStatus(s);
    // A team in the list keeps the ordinary check from starting the spotlight when setSetupDone
    // runs it, as the expectation after it confirms. What turns the spotlight on below is
    // therefore replayGuide itself.
    store.setThreads(threads({team("t", {})}));
    store.setSetupDone(true);
    EXPECT_FALSE(store.spotlight());
    store.replayGuide();
    EXPECT_TRUE(store.spotlight());
    EXPECT_EQ(store.pane(), Pane::environment);
}

}  // namespace
