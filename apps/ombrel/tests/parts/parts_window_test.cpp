// The parts pane in the real window: the app's entry in this process on a
// desktop of its own, signed in to the local team server through the hub it
// starts, with its own state and XDG folders. A team header dragged by the X
// server's pointer onto another reorders the teams of every pane and the
// order outlives a restart; the arrow keys step through the parts and the
// detail follows; the list opens at its top, stays where the user scrolled
// it while parts change, and brings the selected row into view when the
// selection moves.
#include "app_window.h"
#include "build_paths.h"
#include "texts.h"
#include "x_session.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QTest>

#include <QWheelEvent>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <thread>

namespace {

using Json = nlohmann::json;

class PartsWindow : public testing_support::AppWindow {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.start());
        world_.buildCore();
        world_.control("POST", "teams",
                       {{"id", "web"},
                        {"label", "Web"},
                        {"members", {"local", "ann"}},
                        {"parts",
                         {{{"id", "w1"}, {"summary", "Login page"}, {"username", "ann"}, {"stage", "ready"}},
                          {{"id", "w2"}, {"summary", "Sign-up form"}, {"username", "local"}}}}});
        placeForApp(testing_support::kelvraTeamsProgram());
    }

    // The app as started anew on the parts pane, its parts (of `teams`
    // teams) loaded, with `selected` as the selected part when given.
    void open(int teams = 3, const char* selected = nullptr) {
        startApp();
        ombrel::Store& store = entry_->store();
        ASSERT_TRUE(waitFor([&] { return store.status() && store.parts().size() == teams; }, 30000));
        store.setSetupDone(true);
        if (selected)
            store.setSelectedPart(s(selected));
        store.setPane(ombrel::Pane::parts);
        ASSERT_TRUE(waitFor([&] { return item("partsList") != nullptr; }));
        (void)window()->grabWindow();
    }

    QObject* partsModel() {
        QQuickItem* view = item("partsView");
        return view ? view->property("model").value<QObject*>() : nullptr;
    }
    QStringList shownTeams() {
        QObject* model = partsModel();
        return model ? model->property("teamIds").toStringList() : QStringList();
    }
    QString text(const char* name) {
        QQuickItem* found = item(name);
        return found ? found->property("text").toString() : QString();
    }

    // A team "docs" with `count` parts d1, d2, ... building, but for one
    // part at another stage when asked.
    static Json docsParts(int count, const std::string& other = "", const std::string& stage = "") {
        Json parts = Json::array();
        for (int i = 1; i <= count; ++i) {
            const std::string id = "d" + std::to_string(i);
            parts.push_back({{"id", id},
                             {"summary", "Docs page " + std::to_string(i)},
                             {"username", "ann"},
                             {"stage", id == other ? stage : "building"}});
        }
        return parts;
    }

    // How far the list is scrolled from its top.
    double scrolled() {
        QQuickItem* list = item("partsList");
        return list ? list->property("contentY").toDouble() - list->property("originY").toDouble() : -1;
    }
    // Whether a row lies wholly inside the list's view.
    bool inView(const QString& row) {
        QQuickItem* list = item("partsList");
        QQuickItem* found = list ? item(row, list) : nullptr;
        if (!found || !found->isVisible())
            return false;
        const QRectF box = found->mapRectToItem(list, QRectF(0, 0, found->width(), found->height()));
        return box.top() >= -0.5 && box.bottom() <= list->height() + 0.5;
    }
    // The wheel turned by `notches` over the list (negative: down the list).
    void wheel(int notches) {
        QQuickItem* list = item("partsList");
        ASSERT_TRUE(list);
        const QPointF at = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
        QWheelEvent event(at, window()->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // Each turn a second after the last, as a hand turns it.
        wheelTime_ += 1000;
        event.setTimestamp(wheelTime_);
        QCoreApplication::sendEvent(window(), &event);
    }
    quint64 wheelTime_ = 1'000'000;

    // The hub hears that work changed and the Store refreshes its parts.
    void announce() { ASSERT_TRUE(testing_support::announceWorkChanged(entry_->store().hub().address())); }

};

TEST_F(PartsWindow, ATeamDraggedOntoAnotherReordersEveryPaneAndARestartKeepsIt) {
    open();
    ombrel::Store& store = entry_->store();
    ASSERT_EQ(shownTeams(), QStringList({s("team-local"), s("core"), s("web")}));
    store.setPinned(s("team-local"), true);

    // Web's header onto Local team's, pinned: Web takes its place and pin.
    const auto middle = [&](const char* team) {
        QQuickItem* header = item(s("team:") + s(team));
        return header ? header->mapToGlobal(QPointF(header->width() / 2, header->height() / 2)).toPoint() : QPoint();
    };
    const QPoint from = middle("web");
    const QPoint to = middle("team-local");
    ASSERT_FALSE(from.isNull());
    bool done = false;
    std::thread hand([&] { done = testing_support::XSession::drag(from.x(), from.y(), to.x(), to.y()); });
    const bool moved = waitFor([&] { return store.teamOrder().mid(0, 3) == QStringList({s("web"), s("team-local"), s("core")}); }, 10000);
    hand.join();
    ASSERT_TRUE(done) << "no display for the drag";
    ASSERT_TRUE(moved) << store.teamOrder().join(u' ').toStdString();
    EXPECT_TRUE(store.pinned().contains(s("web")));
    ASSERT_TRUE(waitFor([&] { return shownTeams() == QStringList({s("web"), s("team-local"), s("core")}); }, 5000));

    // The other panes arrange their teams from the same order and pins: the
    // Environment pane's team stepping walks them so.
    store.setPlace(s("web"));
    store.stepPlace(1);
    EXPECT_EQ(store.place(), s("team-local"));
    store.stepPlace(1);
    EXPECT_EQ(store.place(), s("core"));

    // A restart keeps the order and the pins.
    open();
    EXPECT_EQ(shownTeams(), QStringList({s("web"), s("team-local"), s("core")}));
    EXPECT_TRUE(entry_->store().pinned().contains(s("web")));
}

TEST_F(PartsWindow, TheArrowKeysStepThroughThePartsAndTheDetailFollows) {
    open();
    ombrel::Store& store = entry_->store();
    EXPECT_EQ(text("partsEmptyTitle"), s("Pick a part"));

    // A click on a row picks it and gives the list the keys.
    QQuickItem* first = item(s("part:4:core/p1"));
    ASSERT_TRUE(first);
    QTest::mouseClick(window(), Qt::LeftButton, {},
                      first->mapToScene(QPointF(first->width() / 2, first->height() / 2)).toPoint());
    ASSERT_TRUE(waitFor([&] { return store.selectedPart() == s("p1"); }, 5000));
    ASSERT_TRUE(waitFor([&] { return text("partTitle") == s("Cache layer"); }, 5000));

    // Down: Web's parts, ready first; past the end the selection holds.
    const struct {
        Qt::Key key;
        const char* part;
        const char* title;
        const char* card;
    } steps[] = {
        {Qt::Key_Down, "w1", "Login page", "Ready"},
        {Qt::Key_Down, "w2", "Sign-up form", "Building"},
        {Qt::Key_Down, "w2", "Sign-up form", "Building"},
        {Qt::Key_Up, "w1", "Login page", "Ready"},
    };
    for (const auto& step : steps) {
        QTest::keyClick(window(), step.key);
        EXPECT_TRUE(waitFor([&] { return store.selectedPart() == s(step.part); }, 5000)) << step.part;
        EXPECT_TRUE(waitFor([&] { return text("partTitle") == s(step.title); }, 5000)) << step.part;
        EXPECT_EQ(text("planTitle"), s(step.card)) << step.part;
    }
    EXPECT_TRUE(item("askButton")->isVisible()) << "ann's part";
    EXPECT_EQ(text("detailOwner"), s("ann"));

    // Folding Web by its header: the keys pass over its parts.
    QQuickItem* web = item(s("team:web"));
    ASSERT_TRUE(web);
    QTest::mouseClick(window(), Qt::LeftButton, {}, web->mapToScene(QPointF(40, web->height() / 2)).toPoint());
    ASSERT_TRUE(waitFor([&] { return store.collapsed().contains(s("parts:web")); }, 5000));
    item("partsList")->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Up);
    EXPECT_TRUE(waitFor([&] { return store.selectedPart() == s("p1"); }, 5000));
    QTest::keyClick(window(), Qt::Key_Down);
    EXPECT_EQ(store.selectedPart(), s("p1")) << "Web's parts are folded away";
}

TEST_F(PartsWindow, TheListOpensAtItsTopAndStaysWhereTheUserScrolledIt) {
    world_.control("POST", "teams",
                   {{"id", "docs"}, {"label", "Docs"}, {"members", {"local", "ann"}}, {"parts", docsParts(16)}});
    // Selected: Core's part, near the top, where it fits unscrolled.
    open(4, "p1");
    ombrel::Store& store = entry_->store();
    ASSERT_TRUE(waitFor([&] { return inView(s("part:4:core/p1")); }, 5000));
    EXPECT_EQ(scrolled(), 0);

    // The user turns the wheel down the list, past the selected row.
    bool past = false;
    for (int turn = 0; turn < 10 && !past; ++turn) {
        wheel(-1);
        past = waitFor([&] { return !inView(s("part:4:core/p1")); }, 1500);
    }
    ASSERT_TRUE(past);
    QQuickItem* list = item("partsList");
    ASSERT_TRUE(waitFor([&] { return !list->property("moving").toBool(); }, 5000));
    // The row in the middle of the list, and where it shows.
    QQuickItem* middle = nullptr;
    QMetaObject::invokeMethod(list, "itemAt", Q_RETURN_ARG(QQuickItem*, middle),
                              Q_ARG(qreal, list->width() / 2),
                              Q_ARG(qreal, list->property("contentY").toDouble() + list->height() / 2));
    ASSERT_TRUE(middle);
    const QString middleRow = middle->objectName();
    const double middleAt = middle->mapToItem(list, QPointF(0, 0)).y();
    const double where = scrolled();

    // A part's stage changes on the server (the last one joins, so it keeps
    // its place): the list stays where the user left it.
    world_.control("POST", "teams", {{"id", "docs"}, {"parts", docsParts(16, "d16", "joined")}});
    announce();
    const auto stageOf = [&](const char* id) {
        for (const ombrel::PartsTeam& t : store.parts())
            for (const ombrel::Part& p : t.parts)
                if (p.id == s(id))
                    return p.stage.value_or(QString());
        return QString();
    };
    ASSERT_TRUE(waitFor([&] { return stageOf("d16") == s("joined"); }, 10000));
    (void)window()->grabWindow();
    EXPECT_EQ(scrolled(), where);
    QQuickItem* same = item(middleRow, list);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->mapToItem(list, QPointF(0, 0)).y(), middleAt) << middleRow.toStdString();
    EXPECT_FALSE(inView(s("part:4:core/p1")));

    // The selection moved by the keys: its row comes into view.
    item("partsList")->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Down);
    ASSERT_TRUE(waitFor([&] { return store.selectedPart() == s("w1"); }, 5000));
    EXPECT_TRUE(waitFor([&] { return inView(s("part:3:web/w1")); }, 5000)) << scrolled();

    // And to the far end of the list, by a related part, say.
    store.setSelectedPart(s("d16"));
    EXPECT_TRUE(waitFor([&] { return inView(s("part:4:docs/d16")); }, 5000)) << scrolled();
}

// The list opens at its top, its first team's header shown, when the
// selected row fits there; else with the selected row in view. So when the
// pane is chosen, and when the app starts on it with its parts arriving
// after the window.
TEST_F(PartsWindow, TheListOpensAtItsTopOrWithTheSelectedRowInView) {
    world_.control("POST", "teams",
                   {{"id", "docs"}, {"label", "Docs"}, {"members", {"local", "ann"}}, {"parts", docsParts(16)}});
    open(4, "p1");
    for (const bool restart : {false, true}) {
        if (restart) {
            startApp();
            ASSERT_EQ(entry_->store().pane(), ombrel::Pane::parts);
            ASSERT_TRUE(waitFor([&] { return entry_->store().parts().size() == 4; }, 30000));
        }
        ASSERT_TRUE(waitFor([&] { return inView(s("part:4:core/p1")); }, 5000)) << restart;
        (void)window()->grabWindow();
        EXPECT_EQ(scrolled(), 0) << restart;
        EXPECT_TRUE(inView(s("team:team-local"))) << "the first team's header shows" << restart;
    }

    open(4, "d16");
    EXPECT_TRUE(waitFor([&] { return inView(s("part:4:docs/d16")); }, 5000)) << scrolled();
    EXPECT_GT(scrolled(), 0);
    startApp();
    ASSERT_TRUE(waitFor([&] { return entry_->store().parts().size() == 4; }, 30000));
    EXPECT_TRUE(waitFor([&] { return inView(s("part:4:docs/d16")); }, 5000)) << scrolled();
}

}  // namespace
