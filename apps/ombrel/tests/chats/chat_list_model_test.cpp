// The chat list's model on a Store fed with records (no hub): its rows and
// their texts, changes applied as inserts, removes, moves and data changes
// (never a reset), the menus' actions and the empty detail; and ChatsView
// offscreen on a real engine: it loads, a click selects, the arrow keys step,
// and the continue sheet opens and closes. Any QML warning fails a test.
#include "chats/chat_list_model.h"
#include "chats/chat_values.h"
#include "hub_process.h"
#include "pieces/ombrel_ui.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QAbstractItemModelTester>
#include <QDropEvent>
#include <QMimeData>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrel;
using testing_support::WarningTrap;

namespace {

// The fixed present moment, in seconds, for every age in these tests. item() stamps threads 120 s
// before it, so with the model's clock set to kNow an age reads "2 min ago" whenever the test
// runs.
constexpr double kNow = 1'800'000'000;

// Builds an open thread whose latest message is from "@ann" herself. Leaving state null makes an
// ordinary thread that is no request. seq numbers the latest message, which is what a dismissal is
// measured against, and unseen feeds the badges and the strong rows.
ThreadItem item(const char* id, const char* state = nullptr, qint64 seq = 1, qint64 unseen = 0) {
    return ThreadItem{.id = s(id),
                      .subject = s("About ") + s(id),
                      .status = s("open"),
                      .updated = kNow - 120,
                      .unseen = unseen,
                      .latest = Latest{.seq = seq, .from = s("@ann"), .byPerson = true, .summary = s("sum")},
                      .requestState = opt(state)};
}

Team team(const char* id, const char* label, QList<ThreadItem> items) {
    return Team{.id = s(id), .label = s(label), .threads = std::move(items)};
}

// Wraps the teams in a list whose user is "me"; the model compares a message's sender with that
// name to decide between a name and "Your AI".
Threads threads(QList<Team> teams) {
    Threads t;
    t.me = s("me");
    t.david = std::move(teams);
    return t;
}

// Team "Core" with a decision request and two threads; team "Ops" with one
// thread that waits on a teammate and one of its own; team "Empty".
Threads sample() {
    // c2's latest message comes from the user's own AI. The sender is spelled " @Me " on purpose:
    // it must still match "me" despite the spaces, the @ and the capital, and with byPerson false
    // it reads "Your AI".
    ThreadItem mine = item("c2", nullptr, 4, 2);
    mine.latest->from = s(" @Me ");
    mine.latest->byPerson = false;
    return threads({team("core", "Core", {item("c1"), item("d", "needs_decision", 5), mine}),
                    team("ops", "Ops", {item("w", "waiting_on_teammate", 2, 1), item("o1", nullptr, 1, 3)}),
                    team("empty", "Empty", {})});
}

QStringList keys(const ChatListModel& model) {
    QStringList out;
    for (const IdListModel::Row& row : model.rows())
        out.append(row.id);
    return out;
}

// Every change the model signals, by kind.
struct Changes {
    explicit Changes(QAbstractItemModel* model)
        : reset(model, &QAbstractItemModel::modelReset), inserted(model, &QAbstractItemModel::rowsInserted),
          removed(model, &QAbstractItemModel::rowsRemoved), moved(model, &QAbstractItemModel::rowsMoved),
          changed(model, &QAbstractItemModel::dataChanged) {}
    void clear() {
        for (QSignalSpy* spy : {&reset, &inserted, &removed, &moved, &changed})
            spy->clear();
    }
    QSignalSpy reset, inserted, removed, moved, changed;
};

// Holds a Store and a model on it. A test changes the Store or calls the model's actions, then
// reads the rows back at once, with no event loop in between.
class ChatListModelTest : public ::testing::Test {
protected:
    ChatListModelTest() {
        // The threads go in before the model exists, so the first rows come from the model's
        // constructor; the tests' later setThreads() calls cover the updates.
        store.setThreads(sample());
        model = std::make_unique<ChatListModel>(store);
        model->setClock([] { return kNow; });
    }

    QVariant value(const char* key, const char* role) const { return model->value(s(key), s(role)); }

    // Members go in reverse order, so the model is destroyed before the Store it was built on.
    // Keep the Store declared above the model.
    testing_support::HubPlace place;
    Store store;
    std::unique_ptr<ChatListModel> model;
};

}  // namespace

TEST_F(ChatListModelTest, RowsInTheOrderShownWithTheirTexts) {
    // While it is in scope, the tester checks the model's consistency again on each change it
    // signals, so the pin and the continuation further down are checked too.
    QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::Warning);
    // The request sections come first, then the teams. A thread shown as a request is not repeated
    // under its team: d is missing below Core and w below Ops. A team without threads gets a row
    // of its own, keyed "empty:" and the team's id.
    EXPECT_EQ(keys(*model), QStringList({s("requests:needs_decision"), s("thread:d"), s("requests:waiting_on_teammate"),
                                         s("thread:w"), s("team:core"), s("thread:c1"), s("thread:c2"), s("team:ops"),
                                         s("thread:o1"), s("team:empty"), s("empty:empty")}));
    EXPECT_EQ(value("requests:needs_decision", "title"), s("Needs your decision"));
    EXPECT_EQ(value("thread:d", "kind"), s("request"));
    EXPECT_EQ(value("thread:d", "teamLine"), s("Core"));
    EXPECT_EQ(value("thread:d", "menuText"), s("Unpin from Needs your decision"));
    EXPECT_EQ(value("thread:d", "unpinTip"), s("Unpin from Needs your decision; it stays in Core"));
    EXPECT_EQ(value("thread:d", "age"), s("2 min ago"));
    EXPECT_EQ(value("thread:d", "sender"), s("@ann"));
    EXPECT_EQ(value("thread:c2", "sender"), s("Your AI"));
    EXPECT_EQ(value("thread:c2", "senderShade"), int(Shade::ai));
    EXPECT_EQ(value("thread:c2", "senderText"), s("sum"));
    // c2 has 2 unseen messages and c1 has none, which is the difference between the two rows here.
    EXPECT_EQ(value("thread:c2", "strong"), true);
    EXPECT_EQ(value("thread:c1", "strong"), false);
    EXPECT_EQ(value("thread:c1", "inRequests"), false);
    EXPECT_EQ(value("thread:c1", "menuText"), QString()) << "a team row that is no request has no menu";
    EXPECT_EQ(value("team:core", "title"), s("Core"));
    EXPECT_EQ(value("team:core", "newMessageText"), s("New message in Core"));
    EXPECT_EQ(value("team:core", "environmentText"), s("Open Core's environment"));
    EXPECT_EQ(value("team:core", "leaveText"), s("Leave Core\u2026"));
    EXPECT_EQ(value("team:ops", "unseen"), 3) << "the waiting request's 1 is not the team's";
    EXPECT_EQ(value("empty:empty", "title"), s("No conversations yet"));
    EXPECT_EQ(model->shown(), QStringList({s("core"), s("ops"), s("empty")}));

    // Pinned first; the continuations head the list.
    store.setPinned(s("ops"), true);
    store.setContinuations({AnswerContinuation{.id = s("a1"), .subject = s("Q?"), .answer = s("Yes.")}});
    EXPECT_EQ(keys(*model).mid(0, 2), QStringList({s("answers"), s("answer:a1")}));
    EXPECT_EQ(value("answers", "title"), s("Answers to continue"));
    EXPECT_EQ(value("answer:a1", "answer"), s("Yes."));
    EXPECT_EQ(value("team:ops", "pinned"), true);
    EXPECT_EQ(model->shown(), QStringList({s("ops"), s("core"), s("empty")}));
}

TEST_F(ChatListModelTest, ChangesAreInsertsRemovesAndMovesNeverAReset) {
    QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::Warning);
    Changes changes(model.get());

    // Folding a team removes its rows, and only them.
    store.setExpanded(s("core"), false);
    // c1 and c2 are next to each other, so both leave in one removal. d is not among them, because
    // it is shown in the request section, which a team's fold does not touch.
    EXPECT_EQ(changes.removed.count(), 1);
    EXPECT_EQ(model->indexOf(s("thread:c1")), -1);
    EXPECT_EQ(changes.inserted.count(), 0);
    store.setExpanded(s("core"), true);
    // Unfolding brings c1 and c2 back together as a single insert.
    EXPECT_EQ(changes.inserted.count(), 1);

    // Dismissing a request moves its row to its team's section: one move, the
    // row's values change.
    changes.clear();
    // d was the only thread in its section, so two things happen: its row moves below Core's
    // header, and the section header left without rows is removed. Sending the move as a remove
    // and an insert would break the counts below.
    model->unpin(s("d"));
    EXPECT_EQ(changes.moved.count(), 1);
    EXPECT_EQ(changes.removed.count(), 1) << "the empty request section's header goes";
    EXPECT_EQ(changes.inserted.count(), 0);
    EXPECT_EQ(value("thread:d", "kind"), s("thread"));
    EXPECT_EQ(value("thread:d", "menuText"), s("Pin to Needs your decision"));
    EXPECT_LT(model->indexOf(s("team:core")), model->indexOf(s("thread:d")));

    // A selection changes two rows' values only.
    changes.clear();
    model->select(s("c1"));
    EXPECT_EQ(value("thread:c1", "picked"), true);
    // A changed selection must leave the structure alone, so the three structural counts are
    // summed and have to be 0. The number of dataChanged signals is left open, as long as there is
    // at least one.
    EXPECT_EQ(changes.inserted.count() + changes.removed.count() + changes.moved.count(), 0);
    EXPECT_GE(changes.changed.count(), 1);

    // A new thread from the hub is one insert.
    changes.clear();
    // The list is copied, edited and handed back whole, as a refresh would do. The model has to
    // find by itself that c3 is the only difference; rebuilding the rows would show up as removes
    // or a reset.
    Threads next = *store.threads();
    next.david[0].threads.append(item("c3"));
    store.setThreads(next);
    EXPECT_EQ(changes.inserted.count(), 1);
    EXPECT_EQ(changes.removed.count(), 0);
    EXPECT_EQ(changes.reset.count(), 0);
}

TEST_F(ChatListModelTest, PinningARequestBackAndItsMenu) {
    // "Unpin from" dismisses, "Pin to" undoes it at once; a newer message
    // brings the request back by itself.
    model->pressMenu(s("d"));
    // A dismissal stores the seq of the latest message at that moment, which is 5 for d in
    // sample(). The request stays away until a message with a higher seq arrives.
    EXPECT_EQ(store.dismissed().value(s("d")), 5);
    EXPECT_EQ(value("thread:d", "inRequests"), false);
    model->pressMenu(s("d"));
    EXPECT_FALSE(store.dismissed().contains(s("d")));
    EXPECT_EQ(value("thread:d", "inRequests"), true);

    model->unpin(s("d"));
    Threads next = *store.threads();
    // threads[1] of Core is d. Its seq goes from 5 to 6, past the dismissed 5, so the thread
    // counts as a request again without anyone pinning it.
    next.david[0].threads[1].latest->seq = 6;
    store.setThreads(next);
    EXPECT_EQ(value("thread:d", "kind"), s("request"));

    // Unknown ids and rows without a menu do nothing.
    const auto before = store.dismissed();
    model->pressMenu(s("c1"));
    model->pressMenu(s("nothing"));
    model->unpin(s("nothing"));
    EXPECT_EQ(store.dismissed(), before);
}

TEST_F(ChatListModelTest, TheTeamHeadersMenu) {
    // The compose fields are filled first so that the checks below prove newMessage() empties
    // them; on a fresh Store they might be empty anyway.
    store.setComposeSubject(s("left over"));
    store.setComposeTo({s("bob")});
    model->newMessage(s("ops"));
    EXPECT_EQ(store.composeTeam(), opt("ops"));
    EXPECT_EQ(store.composeSubject(), QString());
    EXPECT_EQ(store.composeTo(), QStringList());
    EXPECT_TRUE(store.composing());

    model->openEnvironment(s("core"));
    EXPECT_EQ(store.place(), opt("core"));
    EXPECT_EQ(store.pane(), Pane::environment);

    model->collapseAll();
    // Every team is folded, Empty included, although it has no threads; its "empty:empty" row goes
    // with the fold. The request rows stay visible, since they do not belong to a team's section.
    EXPECT_EQ(store.collapsed(), QSet<QString>({s("core"), s("ops"), s("empty")}));
    EXPECT_EQ(keys(*model), QStringList({s("requests:needs_decision"), s("thread:d"), s("requests:waiting_on_teammate"),
                                         s("thread:w"), s("team:core"), s("team:ops"), s("team:empty")}));
    // Folding does not change the count: Ops still has o1's 3, and w's 1 is left out as before.
    EXPECT_EQ(value("team:ops", "unseen"), 3);
    model->expandAll();
    EXPECT_TRUE(store.collapsed().isEmpty());

    model->leave(s("ops"));
    ASSERT_TRUE(store.leaving());
    EXPECT_EQ(store.leaving()->team, s("ops"));
}

TEST_F(ChatListModelTest, TheDetailAndTheContinuation) {
    QSignalSpy detail(model.get(), &ChatListModel::detailChanged);
    // The empty detail has two texts: with nothing selected it asks for a pick, and with a
    // selection whose thread has not been opened yet it says "Loading". setOpen() below ends that
    // state.
    EXPECT_EQ(model->emptyText(), s("Pick a conversation"));
    EXPECT_FALSE(model->hasOpen());
    model->select(s("c1"));
    EXPECT_EQ(model->emptyText(), s("Loading"));
    EXPECT_EQ(model->selection(), s("c1"));
    EXPECT_GE(detail.count(), 1);
    store.setOpen(ThreadView{.thread = ThreadHead{.id = s("c1")}});
    EXPECT_TRUE(model->hasOpen());

    store.setContinuations({AnswerContinuation{.id = s("a1"), .subject = s("Q?"), .answer = s("Yes.")}});
    // The spy is made before the unknown id is tried, so the count at the end also proves that
    // "nope" signals nothing.
    QSignalSpy continuing(model.get(), &ChatListModel::continuingChanged);
    model->continueWith(s("nope"));
    EXPECT_FALSE(model->continuingShown());
    model->continueWith(s("a1"));
    ASSERT_TRUE(model->continuingShown());
    EXPECT_EQ(model->continuing().value<AnswerContinuation>().answer, s("Yes."));
    // The Store drops a continued answer; the open sheet keeps its own.
    store.setContinuations({});
    // The model must hold its own copy of the answer being continued. If it looked the answer up
    // in the Store each time, this list update would close the sheet while the user is working in
    // it.
    EXPECT_TRUE(model->continuingShown());
    EXPECT_EQ(model->indexOf(s("answers")), -1);
    model->stopContinuing();
    EXPECT_FALSE(model->continuingShown());
    // One signal for opening with a1 and one for stopping. Neither the unknown id nor the Store
    // dropping the answer adds another.
    EXPECT_EQ(continuing.count(), 2);
}

TEST_F(ChatListModelTest, AgesFollowTheClockAndPlainModeTheText) {
    // c1 was updated 120 s before kNow, so it is now 10,800 + 120 = 10,920 s old. That is a little
    // over 3 hours and is shown as whole hours.
    model->setClock([] { return kNow + 3 * 3600; });
    EXPECT_EQ(value("thread:c1", "age"), s("3 h ago"));

    Threads next = *store.threads();
    // threads[0] is c1 and threads[2] is c2. c1 gets a text for a person that is set but empty,
    // which must count as absent, so plain mode falls back to the summary.
    next.david[0].threads[0].latest->forPerson = s("");
    next.david[0].threads[2].latest->forPerson = s("for a person");
    store.setThreads(next);
    store.setPlain(true);
    EXPECT_EQ(value("thread:c1", "senderText"), s("sum")) << "an empty text for a person is none";
    EXPECT_EQ(value("thread:c2", "senderText"), s("for a person"));
    store.setPlain(false);
    EXPECT_EQ(value("thread:c2", "senderText"), s("sum"));
}

TEST_F(ChatListModelTest, WithoutAThreadListOnlyTheAnswers) {
    store.setThreads(std::nullopt);
    // No list at all differs from a list without teams: there are no headers either, only the
    // answers once they arrive.
    EXPECT_EQ(model->count(), 0);
    store.setContinuations({AnswerContinuation{.id = s("a1")}});
    EXPECT_EQ(keys(*model), QStringList({s("answers"), s("answer:a1")}));
    EXPECT_TRUE(model->shown().isEmpty());
    model->step(1);
    EXPECT_FALSE(store.selected()) << "the arrow keys do nothing";
}

// ---- ChatsView on a real engine, offscreen

namespace {

// Loads ChatsView in a real window, with the same sample as the model tests. The view builds its
// rows over the event loop, so tests wait with qWaitFor() for items to appear or go, while the
// Store and the model can be read at once.
class ChatsViewTest : public ::testing::Test {
protected:
    ChatsViewTest() {
        // The registration must come before the component is loaded, because the QML below imports
        // Ombrel and its types work on this Store.
        registerOmbrelUi(engine, store);
        store.setThreads(sample());
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\n"
                          "ApplicationWindow { width: 800; height: 600; ChatsView { anchors.fill: parent } }",
                          QUrl(QStringLiteral("qrc:/test/Chats.qml")));
        // create() hands ownership to the caller, so the window is kept here. If the QML fails to
        // load, window and view stay null and the component's error text is printed.
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (!window)
            return;
        window->show();
        // The mouse and key events of the tests need a window that is really shown, so the setup
        // waits for that before looking for the view.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        view = find<QQuickItem>("chatsView");
    }
    ~ChatsViewTest() override {
        // The window is taken down before the warnings are read, so that a warning raised while
        // the QML is destroyed fails the test as well.
        window.reset();
        EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString();
    }

    template <class T = QQuickItem>
    T* find(const QString& name) {
        // A missing item, or one of another type, gives null and records a failure without
        // stopping the test. Callers that go on to use the result check it with ASSERT_TRUE first.
        T* found = window ? qobject_cast<T*>(testing_support::searchByName(window.get(), name)) : nullptr;
        EXPECT_TRUE(found) << "no " << name.toStdString();
        return found;
    }
    template <class T = QQuickItem>
    T* find(const char* name) {
        // s() turns the name into a QString, which selects the overload above; passing name on as
        // it is would call this function again without end.
        return find<T>(s(name));
    }
    // Clicks the window at the item's middle, in scene coordinates, so the event takes the normal
    // way through the scene. A 200 by 40 item is hit at (100, 20) from its corner. The ASSERT
    // leaves this helper only; the calling test goes on.
    void click(QQuickItem* item) {
        ASSERT_TRUE(item);
        QTest::mouseClick(window.get(), Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    }

    testing_support::HubPlace place;
    // Declared above the Store and the engine, so it is already listening when they are built and
    // still there when they are destroyed.
    WarningTrap trap;
    Store store;
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    QQuickItem* view = nullptr;
};

}  // namespace

TEST_F(ChatsViewTest, ItIsTheSlotWithTheListAndTheEmptyDetail) {
    ASSERT_TRUE(view);
    EXPECT_EQ(view->property("name").toString(), s("ChatsView"));
    auto* model = view->property("model").value<ChatListModel*>();
    ASSERT_TRUE(model);
    EXPECT_EQ(find("emptyDetailText")->property("text").toString(), s("Pick a conversation"));
    EXPECT_TRUE(find("request:d"));
    EXPECT_TRUE(find("teamEmpty:empty"));
    EXPECT_EQ(find("teamEmptyText")->property("text").toString(), s("No conversations yet"));

    // A folded team shows its badge with the total of its own rows.
    store.setExpanded(s("ops"), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(!testing_support::searchByName(window.get(), s("thread:o1"))); }));
    auto* header = find("teamHeader:ops");
    // Each header has a child named foldBadge, so the search starts at Ops' header; from the
    // window it could find another team's badge.
    auto* badge = header ? qobject_cast<QQuickItem*>(testing_support::searchByName(header, s("foldBadge"))) : nullptr;
    ASSERT_TRUE(badge);
    EXPECT_TRUE(badge->isVisible());
    EXPECT_EQ(badge->property("count").toInt(), 3);
}

TEST_F(ChatsViewTest, AClickSelectsAndTheArrowKeysStep) {
    click(find("thread:c1"));
    EXPECT_EQ(store.selected(), opt("c1"));
    // Nothing calls setOpen() in this test, so the detail stays at "Loading" after the click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>((find("emptyDetailText")->property("text").toString()) == (s("Loading"))); }));
    auto* list = find("chatList");
    ASSERT_TRUE(list);
    // The click must also give the list the keyboard focus, or the arrow keys below would not
    // reach it.
    EXPECT_TRUE(list->hasActiveFocus());
    QTest::keyClick(window.get(), Qt::Key_Down);
    EXPECT_EQ(store.selected(), opt("c2"));
    // The two steps go from c2 to c1 and from there to w, passing over Core's header, since only
    // threads can be selected.
    QTest::keyClick(window.get(), Qt::Key_Up);
    QTest::keyClick(window.get(), Qt::Key_Up);
    EXPECT_EQ(store.selected(), opt("w")) << "across the section border";
    // The first press goes from w to d, over the section header between them. The other two find
    // no thread above and leave d selected instead of wrapping round or clearing.
    QTest::keyClick(window.get(), Qt::Key_Up);
    QTest::keyClick(window.get(), Qt::Key_Up);
    QTest::keyClick(window.get(), Qt::Key_Up);
    EXPECT_EQ(store.selected(), opt("d")) << "held at the first row";
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>((find("request:d") ? find("request:d")->property("picked") : QVariant()) == (QVariant(true))); }));
}

TEST_F(ChatsViewTest, TheContinueSheetOpensAndClosesByEscape) {
    store.setContinuations({AnswerContinuation{.id = s("a1"), .subject = s("Q?"), .answer = s("Yes.")}});
    auto* model = view->property("model").value<ChatListModel*>();
    ASSERT_TRUE(model);
    // The row for the answer is built after the Store changes, so its button has to be waited for
    // before it can be clicked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(testing_support::searchByName(window.get(), s("continueButton"))); }));
    EXPECT_EQ(find("answerText")->property("text").toString(), s("Yes."));
    click(find("continueButton"));
    EXPECT_TRUE(model->continuingShown());
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(testing_support::searchByName(window.get(), s("continueSheet"))); }));
    auto* sheet = find<QQuickItem>("continueSheet");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->property("answer").value<AnswerContinuation>().id, s("a1"));
    QTest::keyClick(window.get(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(!model->continuingShown()); }));

    // done() closes it too.
    model->continueWith(s("a1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(testing_support::searchByName(window.get(), s("continueSheet"))); }));
    // Called by name because done belongs to the QML item. On the same thread the call runs at
    // once, so the next line can check the result without waiting.
    QMetaObject::invokeMethod(find<QQuickItem>("continueSheet"), "done");
    EXPECT_FALSE(model->continuingShown());
}

TEST_F(ChatsViewTest, TheUnpinButtonShowsOnlyOverARequestRow) {
    QQuickItem* request = find("request:d");
    QQuickItem* teamRow = find("thread:c1");
    ASSERT_TRUE(request && teamRow);
    // Rows share the names of their inner items, so the search is limited to one row. A team row
    // has an unpinButton too, which merely stays hidden.
    const auto child = [](QQuickItem* row, const char* name) {
        return qobject_cast<QQuickItem*>(testing_support::searchByName(row, s(name)));
    };
    EXPECT_FALSE(child(request, "unpinButton")->isVisible());
    EXPECT_TRUE(child(request, "rowAge")->isVisible());

    const auto moveOver = [&](QQuickItem* item) {
        QTest::mouseMove(window.get(), item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    };
    moveOver(request);
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(child(request, "unpinButton")->isVisible()); }));
    EXPECT_FALSE(child(request, "rowAge")->isVisible()) << "the button takes the age's place";
    moveOver(teamRow);
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(!child(request, "unpinButton")->isVisible()); }));
    EXPECT_FALSE(child(teamRow, "unpinButton")->isVisible()) << "team rows never show it";
    EXPECT_TRUE(child(teamRow, "rowAge")->isVisible());

    // The button dismisses the request: the row moves to its team.
    moveOver(request);
    QQuickItem* button = child(request, "unpinButton");
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(button->isVisible()); }));
    click(button);
    EXPECT_EQ(store.dismissed().value(s("d")), 5);
    // The dismissed thread's item is now named "thread:d" instead of "request:d". The old row
    // pointer must not be used after this.
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(testing_support::searchByName(window.get(), s("thread:d"))); }));
    EXPECT_FALSE(store.selected()) << "the button does not select";
}

TEST_F(ChatsViewTest, RightClicksOpenTheRowAndHeaderMenus) {
    const auto rightClick = [&](QQuickItem* item) {
        ASSERT_TRUE(item);
        QTest::mouseClick(window.get(), Qt::RightButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    };
    // A request row: "Unpin from …", which dismisses it.
    QQuickItem* request = find("request:d");
    rightClick(request);
    auto* item = qobject_cast<QQuickItem*>(testing_support::searchByName(request, s("rowMenuItem")));
    ASSERT_TRUE(item);
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(item->isVisible()); }));
    EXPECT_EQ(item->property("text").toString(), s("Unpin from Needs your decision"));
    click(item);
    EXPECT_TRUE(store.dismissed().contains(s("d")));

    // A row that is no request has no menu at all.
    QQuickItem* plain = find("thread:c1");
    rightClick(plain);
    // There is no event to wait for when nothing should happen, so the event loop simply runs for
    // 50 ms, giving a wrongly opened menu time to appear.
    QTest::qWait(50);
    // A Menu in Qt Quick Controls is a popup and not a QQuickItem, so it is cast to QObject; a
    // cast to QQuickItem would give null. The menu object exists for this row and must just not be
    // visible.
    auto* none = qobject_cast<QObject*>(testing_support::searchByName(plain, s("rowMenu")));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->property("visible").toBool());

    // A team header: its menu in order, "New message in Core" composing in Core.
    QQuickItem* header = find("teamHeader:core");
    rightClick(header);
    auto* menu = qobject_cast<QObject*>(testing_support::searchByName(header, s("foldMenu")));
    ASSERT_TRUE(menu);
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(menu->property("visible").toBool()); }));
    QStringList texts;
    for (int i = 0; i < menu->property("count").toInt(); ++i) {
        QQuickItem* entry = nullptr;
        // Menu entries are read through itemAt(), which gives them in the order shown. An entry
        // without a text property reads as an empty string; these are the QString() places in the
        // expected list, at 2, 4 and 7.
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
        texts.append(entry ? entry->property("text").toString() : QString());
    }
    EXPECT_EQ(texts, QStringList({s("New message in Core"), s("Open Core's environment"), QString(), s("Pin Core to top"),
                                  QString(), s("Collapse all teams"), s("Expand all teams"), QString(),
                                  s("Leave Core\u2026")}));
    click(qobject_cast<QQuickItem*>(testing_support::searchByName(header, s("newMessageItem"))));
    EXPECT_TRUE(store.composing());
    EXPECT_EQ(store.composeTeam(), opt("core"));
}

TEST_F(ChatsViewTest, TheSenderLineShowsTheWholeName) {
    // A long text for a teammate's AI beside a count: the name still shows,
    // followed by the text.
    Threads next = *store.threads();
    ThreadItem d = item("d2", "needs_decision", 3, 1);
    d.asksYou = true;
    // With byPerson false the sender becomes "@ann's AI", longer than the plain name, and the long
    // summary then competes with it for the row's width.
    d.latest->byPerson = false;
    d.latest->summary = s("Both checks pass; the rollout needs your yes before Friday noon.");
    next.david[0].threads.append(d);
    store.setThreads(next);
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(testing_support::searchByName(window.get(), s("request:d2"))); }));
    QQuickItem* row = find("request:d2");
    ASSERT_TRUE(row);
    auto* sender = qobject_cast<QQuickItem*>(testing_support::searchByName(row, s("rowSender")));
    auto* text = qobject_cast<QQuickItem*>(testing_support::searchByName(row, s("rowSenderText")));
    ASSERT_TRUE(sender && text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>((sender->property("text").toString()) == (s("@ann's AI"))); }));
    (void)window->grabWindow();
    // The name must get at least the width it asks for and must not be cut; whatever has to shrink
    // on a narrow row is the text after it.
    EXPECT_GE(sender->width(), sender->implicitWidth()) << sender->width();
    EXPECT_FALSE(sender->property("truncated").toBool());
    EXPECT_GE(text->x(), sender->x() + sender->width());
}

TEST_F(ChatsViewTest, ATeamDroppedOnAnotherTakesItsPlace) {
    // The list hands each header the teams in the order it shows them: Empty
    // dropped on Core lands before it, and the rows follow the new order.
    auto* model = view->property("model").value<ChatListModel*>();
    ASSERT_TRUE(model);
    QQuickItem* core = find("teamHeader:core");
    ASSERT_TRUE(core);
    const QPoint at = core->mapToScene(QPointF(core->width() / 2, core->height() / 2)).toPoint();
    QMimeData data;
    // The dragged team travels as a URL whose path is its id, here "empty".
    data.setUrls({QUrl(s("ombrel-team:empty"))});
    // The drag is played by hand: enter, move, drop, all at the same point. The window finds the
    // item under the pointer from the first two and gives it the drop, so a drop sent alone would
    // reach no header.
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window.get(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window.get(), &move);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    // The order was core, ops, empty. Empty takes Core's place and the other two keep their order
    // behind it. sendEvent() delivers directly, so no wait is needed.
    EXPECT_EQ(model->shown(), QStringList({s("empty"), s("core"), s("ops")}));
    EXPECT_LT(model->indexOf(s("team:empty")), model->indexOf(s("team:core")));
    EXPECT_EQ(store.teamOrder().mid(0, 3), QStringList({s("empty"), s("core"), s("ops")}));
}
