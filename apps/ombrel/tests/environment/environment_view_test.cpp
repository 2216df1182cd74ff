// The environment pane on a Store without a hub: the sidebar's rows in the
// one team order with counts, pins and the busy flag, the shown team and the
// empty state, the new-team sheet's hand-over with the guide, and the QML
// offscreen: the arrow keys, a place made afresh per team, the row's menu,
// and drops as a file manager sends them (drag events to the window: the
// offscreen platform has no drag of its own; the real drag runs in
// ombrel_window_tests).
#include "environment/environment_model.h"
#include "hub_process.h"
#include "pieces/ombrel_ui.h"
#include "pieces/theme.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QAbstractItemModelTester>
#include <QDropEvent>
#include <QMimeData>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrel;

namespace {

// Skipping empty parts matters for the cases that pass "": they give an empty list, not a list
// holding one empty id.
QStringList split(const char* text) {
    return s(text).split(u' ', Qt::SkipEmptyParts);
}

// Notes and files get ids built from the team's, such as core-n0 and core-f0, so they stay
// distinct across the teams of a reply. The level stays unset unless a caller passes one.
EnvironmentTeam team(const char* id, int notes, int files, std::optional<QString> level = std::nullopt) {
    EnvironmentTeam t;
    t.id = s(id);
    t.label = s("Team ") + s(id);
    t.level = std::move(level);
    for (int i = 0; i < notes; ++i)
        t.notes.append(Note{.id = t.id + s("-n") + QString::number(i), .kind = s("fact"), .text = s("note")});
    for (int i = 0; i < files; ++i)
        t.files.append(TeamFile{.id = t.id + s("-f") + QString::number(i), .name = s("f.txt")});
    return t;
}

// The counter lives across calls, so two transfers of the same team in one list still have
// different ids. The kind is upload whatever the state, even for "receiving"; the busy cases vary
// just the team and the state.
Transfer transfer(const char* team, const char* state) {
    static int next = 0;
    Transfer t;
    t.id = s("x") + QString::number(++next);
    t.kind = s("upload");
    t.team = s(team);
    t.name = s("a.txt");
    t.state = s(state);
    return t;
}

// Reads the list model itself and not teamIds(), so a test can hold the two against each other.
QStringList rowIds(EnvironmentModel& model) {
    QStringList out;
    for (const IdListModel::Row& row : model.rows()->rows())
        out.append(row.id);
    return out;
}

// Looks a row up by team id, not by position, so a check keeps its meaning when pins or the order
// move the rows.
QVariant role(EnvironmentModel& model, const char* id, const char* name) {
    return model.rows()->value(s(id), s(name));
}

class EnvironmentPane : public ::testing::Test {
protected:
    // Reply order: core (1 note, 1 file), web (none), docs (1 note, 3
    // files), and ops where the user is a guest.
    void load() {
        // Calling load() again hands the Store an equal reply, which the tests use as a refresh.
        EnvironmentReply reply;
        reply.david = {team("core", 1, 1), team("web", 0, 0), team("docs", 1, 3), team("ops", 2, 0, s("guest"))};
        store.setEnvironment(reply);
    }

    // Declared before the Store, so it is built first and destroyed last.
    testing_support::HubPlace place;
    Store store;
};

TEST_F(EnvironmentPane, RowsFollowThePinsTheUsersOrderAndTheHubs) {
    load();
    EnvironmentModel model(store);
    // Attached before the first change, so the tester follows the model's signals through the
    // reorderings of the loop below.
    QAbstractItemModelTester tester(model.rows(), QAbstractItemModelTester::FailureReportingMode::Warning);
    // Pinned teams come first, and within both the pinned and the unpinned group the user's order
    // goes before the hub's. In the last case docs leads core because the order names docs but not
    // core; ops follows as the named unpinned team, then web. The third case lifts web over ops
    // and docs although the order does not name it.
    const struct {
        const char* order;
        const char* pinned;
        const char* rows;
    } cases[] = {
        {"", "", "core web docs ops"},
        {"ops docs", "", "ops docs core web"},
        {"ops docs", "web", "web ops docs core"},
        {"ops gone docs ops", "core docs", "docs core ops web"},  // first occurrence, unknown ids ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.order) + " / " + c.pinned);
        // The cases share one Store and one model, so each starts from the rows the previous one
        // left and the model has to rearrange them, not just build them.
        store.setTeamOrder(split(c.order));
        const QStringList pinned = split(c.pinned);
        // A set has no order of its own, so the sequence of the pinned rows has to come from the
        // team order and the reply.
        store.setPinned(QSet<QString>(pinned.begin(), pinned.end()));
        EXPECT_EQ(rowIds(model), split(c.rows));
        EXPECT_EQ(model.teamIds(), split(c.rows));
        for (const QString& id : model.teamIds())
            EXPECT_EQ(model.rows()->value(id, s("pinned")).toBool(), pinned.contains(id)) << id.toStdString();
    }
    EXPECT_EQ(role(model, "core", "label"), s("Team core"));
    EXPECT_EQ(role(model, "core", "counts"), s("1 note, 1 file"));
    EXPECT_EQ(role(model, "web", "counts"), s("0 notes, 0 files"));
    EXPECT_EQ(role(model, "docs", "counts"), s("1 note, 3 files"));
    // ops was loaded with the level "guest", which turns adds off; core has no level and may take
    // files.
    EXPECT_EQ(role(model, "ops", "adds"), false);
    EXPECT_EQ(role(model, "core", "adds"), true);
}

TEST_F(EnvironmentPane, TheCountsLineSaysOneOnlyForOne) {
    // The two halves choose their word separately, as 0 and 1 give "0 notes, 1 file". 21 and 101
    // end in a one and still take the plural, so the whole number decides and not its last digit.
    const struct {
        qsizetype notes, files;
        const char* text;
    } cases[] = {
        {0, 0, "0 notes, 0 files"}, {1, 1, "1 note, 1 file"},     {1, 3, "1 note, 3 files"},
        {0, 1, "0 notes, 1 file"},  {2, 11, "2 notes, 11 files"}, {21, 101, "21 notes, 101 files"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EnvironmentModel::countsText(c.notes, c.files), s(c.text));
}

TEST_F(EnvironmentPane, ARowIsBusyWhileATransferOfItsTeamRuns) {
    load();
    EnvironmentModel model(store);
    // Running is defined by exclusion: a state other than "done" or "failed" counts, so the
    // unfamiliar "paused" marks ops as busy. One running transfer is enough, even beside a
    // finished one of the same team.
    const struct {
        const char* what;
        QList<Transfer> transfers;
        const char* busy;
    } cases[] = {
        {"none", {}, ""},
        {"each running state", {transfer("core", "waiting"), transfer("web", "sending"), transfer("docs", "checking")},
         "core web docs"},
        {"an unknown state runs", {transfer("ops", "paused")}, "ops"},
        {"done and failed do not", {transfer("core", "done"), transfer("web", "failed")}, ""},
        {"one running among finished ones", {transfer("core", "done"), transfer("core", "receiving")}, "core"},
        {"a team the list does not show", {transfer("gone", "sending")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The call replaces the whole list, so flags raised by an earlier case must drop again.
        // After "paused" on ops, for example, the next case expects no busy row.
        store.setTransfers(c.transfers);
        for (const QString& id : model.teamIds())
            EXPECT_EQ(model.rows()->value(id, s("busy")).toBool(), split(c.busy).contains(id)) << id.toStdString();
    }
}

TEST_F(EnvironmentPane, TheShownTeamAndTheEmptyState) {
    EnvironmentModel model(store);
    // Listens from before the first reply, and its count is never cleared: the later checks read
    // running totals of 1, 1 and 2.
    QSignalSpy shownChanges(&model, &EnvironmentModel::shownTeamChanged);
    // Nothing loaded: no rows, "Loading".
    store.setPlace(s("core"));
    // The place already names core, but without a reply that holds such a team there is nothing to
    // show.
    EXPECT_EQ(model.shownTeam(), QString());
    EXPECT_EQ(model.emptyText(), s("Loading"));
    EXPECT_EQ(model.rows()->count(), 0);

    // Loaded without teams.
    store.setEnvironment(EnvironmentReply{});
    // An empty reply is not the same as no reply: the shown team stays empty, yet the text moves
    // on from "Loading" to the invitation.
    EXPECT_EQ(model.shownTeam(), QString());
    EXPECT_EQ(model.emptyText(), s("Start a team, or join one you are invited to"));

    load();
    // The Store keeps a place that names a team of the reply.
    EXPECT_EQ(model.shownTeam(), s("core"));
    EXPECT_EQ(model.selection(), s("core"));
    EXPECT_EQ(role(model, "core", "current"), true);
    EXPECT_EQ(role(model, "web", "current"), false);
    // The single signal is the step from no team to core. The empty reply before it left the shown
    // team empty and so sent none.
    EXPECT_EQ(shownChanges.size(), 1);

    // A refresh that keeps the team says nothing of a change: its place lives on.
    load();
    // The pin moves web above core, so the rows change while the shown team does not.
    store.setPinned(s("web"), true);
    EXPECT_EQ(shownChanges.size(), 1);

    // A place naming no team of the reply: the empty state, and no row marked.
    store.setPlace(s("gone"));
    // The shown team is worked out from the place and the reply together; an id the reply lacks
    // counts as no team, and that is a change from core.
    EXPECT_EQ(model.shownTeam(), QString());
    EXPECT_EQ(shownChanges.size(), 2);
    for (const QString& id : model.teamIds())
        EXPECT_FALSE(model.rows()->value(id, s("current")).toBool()) << id.toStdString();

    // The pick is written to the Store's place, and the model's shown team follows from there.
    model.pick(s("docs"));
    EXPECT_EQ(store.place(), s("docs"));
    EXPECT_EQ(model.shownTeam(), s("docs"));
}

TEST_F(EnvironmentPane, TheArrowKeysStepInTheShownOrderAndStopAtTheEnds) {
    load();
    store.setPinned(s("docs"), true);  // docs core web ops
    store.setPlace(std::nullopt);
    EnvironmentModel model(store);
    // With no team chosen, or one that is not in the list, a step down takes the first row and a
    // step up the last. At the ends the step stays put. Steps follow the shown order: from docs,
    // which is pinned to the top, one down is core, whereas in the reply's order it would be ops.
    const struct {
        std::optional<const char*> from;
        int by;
        std::optional<const char*> to;
    } cases[] = {
        {std::nullopt, 1, "docs"},  {std::nullopt, -1, "ops"}, {"docs", -1, "docs"}, {"docs", 1, "core"},
        {"ops", 1, "ops"},          {"ops", -1, "web"},        {"gone", 1, "docs"},  {"gone", -1, "ops"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from.value_or("none")) + " by " + std::to_string(c.by));
        // Each case sets its own start, so the result of the previous step does not carry over.
        store.setPlace(c.from ? std::optional(s(*c.from)) : std::nullopt);
        model.step(c.by);
        EXPECT_EQ(store.place(), c.to ? std::optional(s(*c.to)) : std::nullopt);
    }
}

TEST_F(EnvironmentPane, TheGuideOpensTheSheetOnlyOnAChangeToTrue) {
    load();
    // Already true when the pane comes on screen: nothing opens.
    store.setGuideStartsNewTeam(true);
    {
        // This model lives just for the block. Were it still there later, two models would answer
        // the guide's next start.
        EnvironmentModel model(store);
        EXPECT_FALSE(model.creating());
        EXPECT_TRUE(store.guideStartsNewTeam());
    }
    // Lowered before the second model is built, so that raising it below is a change that model
    // can hear.
    store.setGuideStartsNewTeam(false);

    EnvironmentModel model(store);
    store.setSpotlight(true);
    QSignalSpy changes(&model, &EnvironmentModel::changed);
    // The checks that follow run without an event loop in between, so the model must have answered
    // within this call.
    store.setGuideStartsNewTeam(true);
    EXPECT_TRUE(model.creating());
    EXPECT_FALSE(store.guideStartsNewTeam()) << "set back at once";
    EXPECT_TRUE(store.guidingNewTeam()) << "opened while the spotlight was on: coached";
    EXPECT_FALSE(store.spotlight());
    // A second start while the sheet is open opens nothing more.
    store.setGuideStartsNewTeam(true);
    // The flag goes back even when the sheet is already open; left true, the guide's next start
    // would not be a change and would go unheard.
    EXPECT_FALSE(store.guideStartsNewTeam());
    EXPECT_TRUE(model.creating());

    // Closing reports once, however often the close is heard.
    model.sheetClosed();
    EXPECT_FALSE(model.creating());
    EXPECT_FALSE(store.guidingNewTeam());
    // Raised by hand as a probe: a second close that still reached the Store would lower it again.
    store.setGuidingNewTeam(true);
    model.sheetClosed();
    EXPECT_TRUE(store.guidingNewTeam()) << "a second close called the Store again";

    // The button opens it; without the spotlight the sheet is not coached.
    store.setGuidingNewTeam(false);
    // The spotlight went out when the guide opened the sheet earlier, so this opening runs without
    // it.
    model.newTeam();
    EXPECT_TRUE(model.creating());
    EXPECT_FALSE(store.guidingNewTeam());
}

// ---- the QML, offscreen

// Drag events to the window as the platform sends them while something is
// dragged over it and dropped.
class Dragging {
public:
    // Takes ownership of the data, while the window stays the caller's. The events carry a bare
    // pointer to the data, so one object has to last from enter to drop.
    Dragging(QQuickWindow* window, QMimeData* data) : window_(window), data_(data) {}

    // Has to come before drop(): Qt Quick gives a drop to the item that took the drag when it
    // entered. The move at the same point follows the enter as it would from a real pointer.
    void enter(QPoint at) {
        QDragEnterEvent event(at, Qt::CopyAction | Qt::MoveAction, data_.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(window_, &event);
        QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, data_.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(window_, &move);
    }
    // The action the drop was taken with, IgnoreAction when refused. The
    // source offers both, as a file manager does.
    Qt::DropAction drop(QPoint at) {
        QDropEvent event(at, Qt::CopyAction | Qt::MoveAction, data_.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(window_, &event);
        // A drop event carries a proposed action even when no item takes it, so acceptance is
        // asked first; the action alone would make a refusal look like a copy or a move.
        return event.isAccepted() ? event.dropAction() : Qt::IgnoreAction;
    }

private:
    QQuickWindow* window_;
    std::unique_ptr<QMimeData> data_;
};

// The bytes are set raw instead of as a list of URLs, so line ends and percent-encoding reach the
// pane exactly as the test wrote them. The caller owns the result, and the tests pass it straight
// to Dragging.
QMimeData* uris(const QByteArray& list) {
    auto* data = new QMimeData;
    data->setData(QStringLiteral("text/uri-list"), list);
    return data;
}

class EnvironmentPaneQml : public EnvironmentPane {
protected:
    // The types have to be registered with the engine before show() loads a component that imports
    // Ombrel. The Store belongs to the base fixture, so it exists before the engine and outlives
    // it.
    EnvironmentPaneQml() { registerOmbrelUi(engine, store); }
    ~EnvironmentPaneQml() override {
        // The window goes first, while the engine, the trap and the list of shares still exist.
        // Warnings raised as the QML is torn down are thereby part of the check below, and the
        // sharer cannot outlive the list it appends to.
        window.reset();
        EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString();
    }

    // The pane in a window; its model's shares are recorded.
    bool show() {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\nApplicationWindow {\n"
                          "EnvironmentView { anchors.fill: parent }\n}",
                          QUrl(QStringLiteral("qrc:/test/EnvironmentPane.qml")));
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        // ASSERT macros cannot be used in a function that returns a value, so failures are noted
        // here and reported through the result, which the tests assert.
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (!window)
            return false;
        window->resize(820, 560);
        window->show();
        // Clicks, keys and drags are aimed at laid-out items, so the window has to be up before a
        // test sends them.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        auto* pane = find<QObject>("environmentView");
        model = pane ? qobject_cast<EnvironmentModel*>(pane->property("model").value<QObject*>()) : nullptr;
        EXPECT_TRUE(model);
        // Replaces the Store's own share, so a drop is recorded with its URLs and team and nothing
        // is sent.
        if (model)
            model->setSharer([this](const QList<QUrl>& urls, const QString& team) { shared.append({urls, team}); });
        return model != nullptr;
    }

    // Gives null both when no object has the name and when it is of another type. The sheet and
    // the menu are looked up as QObject because a Qt Quick popup is not an item.
    template <class T = QQuickItem>
    T* find(const QString& name) {
        return qobject_cast<T*>(testing_support::searchByName(window.get(), name));
    }
    template <class T = QQuickItem>
    T* find(const char* name) {
        return find<T>(s(name));
    }
    // Rows may appear a little after the model changes, so this waits up to three seconds. A
    // timeout marks the test failed and returns null, so callers that go on to use the row assert
    // it first.
    QQuickItem* row(const char* id) {
        QQuickItem* found = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return (found = find(s("teamRow-") + s(id))) != nullptr; }, 3000)) << id;
        return found;
    }
    // Scene coordinates are those of the window, which is what the mouse and drag helpers expect.
    static QPoint middle(QQuickItem* item) {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }

    struct Share {
        QList<QUrl> urls;
        QString team;
    };

    testing_support::WarningTrap trap;
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    // Owned by the pane, not by the fixture: null until show() has found it, and gone with the
    // window.
    EnvironmentModel* model = nullptr;
    QList<Share> shared;
};

TEST_F(EnvironmentPaneQml, TheSidebarShowsEachTeamsRowAndTheEmptyState) {
    // Shown before load(), so the pane is seen in its loading state and the rows then have to
    // arrive in a live view.
    ASSERT_TRUE(show());
    // Loading: the empty state with its button, and no rows.
    EXPECT_EQ(find("environmentEmptyText")->property("text").toString(), s("Loading"));
    EXPECT_TRUE(find("newTeamEmptyButton")->isVisible());
    EXPECT_TRUE(find("newTeamButton")->isVisible());
    EXPECT_EQ(find("teamList")->property("count").toInt(), 0);

    load();
    store.setPinned(s("docs"), true);
    store.setTransfers({transfer("web", "sending")});
    QQuickItem* docs = row("docs");
    QQuickItem* web = row("web");
    ASSERT_TRUE(docs && web);
    EXPECT_EQ(docs->property("team").toString(), s("docs"));
    // The reply lists docs third, so standing above core can come just from the pin.
    EXPECT_LT(docs->y(), row("core")->y()) << "pinned first";
    // The rows use the same object names inside, so the search starts at one row; from the window
    // it could find another row's label.
    auto child = [](QQuickItem* item, const char* name) {
        return qobject_cast<QQuickItem*>(testing_support::searchByName(item, s(name)));
    };
    EXPECT_EQ(child(docs, "teamLabel")->property("text").toString(), s("Team docs"));
    EXPECT_EQ(child(docs, "teamCounts")->property("text").toString(), s("1 note, 3 files"));
    EXPECT_TRUE(child(docs, "teamPinned")->isVisible());
    EXPECT_FALSE(child(web, "teamPinned")->isVisible());
    EXPECT_TRUE(child(web, "teamBusy")->isVisible());
    EXPECT_FALSE(child(docs, "teamBusy")->isVisible());
    store.setTransfers({transfer("web", "done")});
    EXPECT_FALSE(child(web, "teamBusy")->isVisible()) << "gone once its transfers are done";

    // The place shows for the chosen team, whose row is marked; the empty
    // state goes.
    store.setPlace(s("core"));
    EXPECT_EQ(child(row("core"), "rowBackground")->property("color").value<QColor>(), Theme::instance().selection());
    // An unmarked row has a fully transparent background, so its alpha is checked and not a
    // colour.
    EXPECT_EQ(child(web, "rowBackground")->property("color").value<QColor>().alpha(), 0);
    auto* placeView = find("placeView");
    ASSERT_TRUE(placeView);
    EXPECT_EQ(placeView->property("team").toString(), s("core"));
    EXPECT_FALSE(find("environmentEmpty")->isVisible());
}

TEST_F(EnvironmentPaneQml, EitherNewTeamButtonAndTheGuideOpenTheSheet) {
    ASSERT_TRUE(show());
    auto* sheet = find<QObject>("newTeamSheet");
    ASSERT_TRUE(sheet);
    // A popup counts as opened once its opening transition has ended and stays visible until its
    // closing one has. Waiting for these two keeps Escape from arriving too early and the next
    // click from landing on a sheet that is still closing.
    const auto open = [&] { return sheet->property("opened").toBool(); };
    const auto closed = [&] { return !sheet->property("visible").toBool(); };
    // No reply is loaded, so the empty state and its button are on screen together with the
    // sidebar's button. The second round also shows that a closed sheet can be opened again.
    for (const char* button : {"newTeamButton", "newTeamEmptyButton"}) {
        SCOPED_TRACE(button);
        store.setSpotlight(true);
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, middle(find(button)));
        ASSERT_TRUE(QTest::qWaitFor(open, 3000));
        EXPECT_TRUE(model->creating());
        EXPECT_FALSE(store.spotlight()) << "opening ends the spotlight";
        // Closed by the sheet itself: the pane hears it and reports it.
        QTest::keyClick(window.get(), Qt::Key_Escape);
        ASSERT_TRUE(QTest::qWaitFor(closed, 3000));
        EXPECT_FALSE(model->creating());
        EXPECT_FALSE(store.guidingNewTeam());
    }
    // The guide's start while the pane shows.
    store.setGuideStartsNewTeam(true);
    ASSERT_TRUE(QTest::qWaitFor(open, 3000));
    EXPECT_FALSE(store.guideStartsNewTeam());
    QTest::keyClick(window.get(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor(closed, 3000));
    EXPECT_FALSE(model->creating());
}

TEST_F(EnvironmentPaneQml, ThePlaceLivesThroughARefreshAndStartsOverForAnotherTeam) {
    load();
    store.setPlace(s("core"));
    ASSERT_TRUE(show());
    // The guarded pointer turns null when the item is destroyed. A plain address could not prove
    // that, since a new item may be given the same one.
    QPointer<QQuickItem> first = find("placeView");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->property("team").toString(), s("core"));
    // A refresh, a pin, a transfer: the same place.
    load();
    store.setPinned(s("core"), true);
    store.setTransfers({transfer("core", "sending")});
    // Lets queued work run first, so a place that was about to be rebuilt would show up in the
    // comparison.
    QCoreApplication::processEvents();
    EXPECT_EQ(find("placeView"), first.data());

    // A click on another row: a new place for it.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, middle(row("web")));
    EXPECT_EQ(store.place(), s("web"));
    // The old item may be destroyed later than the click returns, hence the wait before the new
    // place is looked up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 3000)) << "the old place went";
    ASSERT_TRUE(find("placeView"));
    EXPECT_EQ(find("placeView")->property("team").toString(), s("web"));
}

TEST_F(EnvironmentPaneQml, TheArrowKeysStepWhileTheListHasTheFocus) {
    load();
    store.setPlace(std::nullopt);
    ASSERT_TRUE(show());
    auto* list = find("teamList");
    ASSERT_TRUE(list);
    // Keys sent to the window go to the item with the active focus; without this the list would
    // not hear them.
    list->forceActiveFocus();
    QTest::keyClick(window.get(), Qt::Key_Up);
    EXPECT_EQ(store.place(), s("ops")) << "Up with no team chosen takes the last";
    QTest::keyClick(window.get(), Qt::Key_Down);
    EXPECT_EQ(store.place(), s("ops")) << "Down on the last stays";
    // Nothing is pinned, so the way up from ops follows the reply: docs, web, core. The second
    // core is the stop at the top.
    for (const char* expected : {"docs", "web", "core", "core"}) {
        QTest::keyClick(window.get(), Qt::Key_Up);
        EXPECT_EQ(store.place(), s(expected));
    }
    QTest::keyClick(window.get(), Qt::Key_Down);
    EXPECT_EQ(store.place(), s("web"));
}

TEST_F(EnvironmentPaneQml, TheRowMenuPinsAndAsksToLeave) {
    load();
    store.setPlace(s("core"));
    ASSERT_TRUE(show());
    QQuickItem* web = row("web");
    ASSERT_TRUE(web);
    auto* menu = qobject_cast<QObject*>(testing_support::searchByName(web, s("teamMenu")));
    ASSERT_TRUE(menu);
    QTest::mouseClick(window.get(), Qt::RightButton, {}, middle(web));
    // The entries are measured and clicked below, so the menu has to be fully open first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 3000));
    auto* pin = qobject_cast<QQuickItem*>(testing_support::searchByName(web, s("pinButton")));
    auto* leave = qobject_cast<QQuickItem*>(testing_support::searchByName(web, s("leaveTeam")));
    ASSERT_TRUE(pin && leave);
    EXPECT_EQ(pin->property("text").toString(), s("Pin Team web to top"));
    EXPECT_EQ(leave->property("text").toString(), s("Leave Team web\u2026"));
    EXPECT_LT(pin->y(), leave->y());
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, middle(leave));
    // The click just records the wish to leave in the Store, naming the team whose menu it was.
    ASSERT_TRUE(store.leaving());
    EXPECT_EQ(store.leaving()->team, s("web"));
    EXPECT_EQ(store.place(), s("core")) << "neither the right click nor the asking picks the team";
    // The pin entry lies right in the same menu, and a click that landed on it would show here.
    EXPECT_FALSE(store.pinned().contains(s("web")));
}

TEST_F(EnvironmentPaneQml, FilesDroppedOnARowGoToThatTeamAsTheyCame) {
    load();
    store.setPlace(s("core"));
    ASSERT_TRUE(show());
    QQuickItem* docs = row("docs");
    ASSERT_TRUE(docs);
    // What a file manager sends: CRLF lines, UTF-8 percent-encoded, "#" as
    // %23, a folder, and here a web link beside them.
    const QByteArray list = "file:///home/me/My%20Report.pdf\r\n"
                            "file:///home/me/%231%20notes.txt\r\n"
                            "file:///home/me/%C3%BCber%20%E6%97%A5%E6%9C%AC.txt\r\n"
                            "https://example.com/page\r\n"
                            "file:///home/me/album/\r\n";
    Dragging drag(window.get(), uris(list));
    drag.enter(middle(docs));
    // The bar may not exist at all until it is needed, so a missing one passes as well as a hidden
    // one.
    auto* bar = qobject_cast<QQuickItem*>(testing_support::searchByName(docs, s("dropBar")));
    EXPECT_TRUE(!bar || !bar->isVisible()) << "no highlight over a row";
    EXPECT_EQ(drag.drop(middle(docs)), Qt::CopyAction) << "a move would have the file manager remove the files";
    ASSERT_EQ(shared.size(), 1);
    EXPECT_EQ(shared[0].team, s("docs")) << "the row's team, not the shown one";
    QStringList locals;
    // Local files are compared as decoded paths, so %231%20notes.txt must come out as "#1
    // notes.txt"; a "#" taken for the start of a fragment would cut that path to /home/me/. The
    // web link has no local path and is compared as text. Order and the folder's trailing slash
    // count too.
    for (const QUrl& url : shared[0].urls)
        locals.append(url.isLocalFile() ? url.toLocalFile() : url.toString());
    EXPECT_EQ(locals, (QStringList{s("/home/me/My Report.pdf"), s("/home/me/#1 notes.txt"),
                                   s("/home/me/über 日本.txt"), s("https://example.com/page"),
                                   s("/home/me/album/")}));
    EXPECT_EQ(store.place(), s("core"));

    // A guest's team refuses files, and nothing goes.
    Dragging guest(window.get(), uris("file:///home/me/a.txt\r\n"));
    guest.enter(middle(row("ops")));
    // The row refuses at the drop itself, so the source learns that nothing was taken, and the one
    // recorded share stays the earlier one.
    EXPECT_EQ(guest.drop(middle(row("ops"))), Qt::IgnoreAction);
    EXPECT_EQ(shared.size(), 1);

    // The Store's own share keeps only files: a web link alone sends nothing.
    model->setSharer(nullptr);
    Dragging link(window.get(), uris("https://example.com/page\r\n"));
    link.enter(middle(row("web")));
    // The row takes the link because web accepts files and it does not look at what the URLs are;
    // the sorting out comes later, in the Store.
    EXPECT_EQ(link.drop(middle(row("web"))), Qt::CopyAction);
    EXPECT_FALSE(store.busy());
    EXPECT_FALSE(store.watching());
}

TEST_F(EnvironmentPaneQml, ATeamDroppedOnARowTakesItsPlaceAndItsPin) {
    load();
    store.setPinned(s("docs"), true);  // docs core web ops
    ASSERT_TRUE(show());
    // Ops onto the pinned docs: first, and pinned.
    Dragging ops(window.get(), uris("ombrel-team:ops\r\n"));
    ops.enter(middle(row("docs")));
    // A team is taken as a move where files are taken as a copy. The row is looked up again for
    // each use, since a drop rearranges the list.
    EXPECT_EQ(ops.drop(middle(row("docs"))), Qt::MoveAction);
    // No order was set before, so the whole shown order is written: docs core web ops with ops
    // lifted to the place of docs. Coming from below, the dragged team lands before its target and
    // takes over the target's pin.
    EXPECT_EQ(store.teamOrder(), split("ops docs core web"));
    EXPECT_EQ(store.pinned(), (QSet<QString>{s("docs"), s("ops")}));
    EXPECT_EQ(model->teamIds(), split("ops docs core web"));

    // Docs onto the unpinned web: after it, unpinned.
    Dragging docs(window.get(), uris("ombrel-team:docs\r\n"));
    docs.enter(middle(row("web")));
    EXPECT_EQ(docs.drop(middle(row("web"))), Qt::MoveAction);
    // Coming from above, the dragged team lands after its target: ops docs core web becomes ops
    // core web docs. As web is not pinned, docs loses its pin.
    EXPECT_EQ(store.teamOrder(), split("ops core web docs"));
    EXPECT_EQ(store.pinned(), QSet<QString>{s("ops")});

    // Onto itself, also on a guest's row: taken, nothing changes, nothing shared.
    Dragging self(window.get(), uris("ombrel-team:ops\r\n"));
    // The row of ops refuses files, yet a dragged team is accepted there: reordering the list does
    // not depend on the right to add.
    self.enter(middle(row("ops")));
    EXPECT_EQ(self.drop(middle(row("ops"))), Qt::MoveAction);
    EXPECT_EQ(store.teamOrder(), split("ops core web docs"));
    EXPECT_EQ(store.pinned(), QSet<QString>{s("ops")});
    // Covers the three drops of this test: a team's own URL must not reach the sharer as if it
    // were a file.
    EXPECT_TRUE(shared.isEmpty());
}

}  // namespace
