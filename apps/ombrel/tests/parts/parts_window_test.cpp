// The parts pane in the real window: the app's entry in this process on a
// desktop of its own, signed in to the local team server through the hub it
// starts, with its own state and XDG folders. A team header dragged by the X
// server's pointer onto another reorders the teams of every pane and the
// order outlives a restart; the arrow keys step through the parts and the
// detail follows.
#include "app_window.h"
#include "build_paths.h"
#include "texts.h"
#include "x_session.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QTest>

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

    // The app as started anew on the parts pane, its parts loaded.
    void open() {
        startApp();
        ombrel::Store& store = entry_->store();
        ASSERT_TRUE(waitFor([&] { return store.status() && store.parts().size() == 3; }, 30000));
        store.setSetupDone(true);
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

}  // namespace
