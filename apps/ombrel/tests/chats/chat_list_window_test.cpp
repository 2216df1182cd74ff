// The chat list in the real window: the app's entry in this process on a
// desktop of its own, against the local team server and the hub it starts
// (the build's kelvra-teams), signed in and past setup. A click on a row
// opens the conversation beside the list; the arrow keys step through the
// rows; a folded team keeps its header.
#include "app_window.h"
#include "build_paths.h"
#include "texts.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

namespace {


class ChatListWindow : public testing_support::AppWindow {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.start());
        world_.buildCore();
        world_.control("POST", "threads",
                       {{"id", "t-2"},
                        {"team", "core"},
                        {"subject", "Deploy"},
                        {"request_state", "needs_decision"},
                        {"messages", {{{"from", "ann"}, {"text", "Ship on Friday?"}}}}});
        world_.control("POST", "threads",
                       {{"id", "t-3"},
                        {"team", "core"},
                        {"subject", "Alerts"},
                        {"messages", {{{"from", "ann"}, {"text", "Paged twice"}}}}});
        placeForApp(testing_support::kelvraTeamsProgram());

        startApp();
        ASSERT_TRUE(waitFor([&] { return entry_->store().threads().has_value(); }, 30000));
        entry_->store().setSetupDone(true);
        ASSERT_TRUE(waitFor([&] { return item("request:t-2") && item("thread:t-3"); }));
    }

    QString selected() { return entry_->store().selectedText(); }

    // A click in the middle of the item, as the user gives it.
    void click(QQuickItem* target) {
        ASSERT_TRUE(target);
        ASSERT_TRUE(waitFor([&] { return target->isVisible() && target->height() > 0; }, 10000));
        (void)window()->grabWindow();
        const QPointF middle = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        ASSERT_TRUE(QRectF(0, 0, window()->width(), window()->height()).contains(middle));
        QTest::mouseClick(window(), Qt::LeftButton, {}, middle.toPoint());
    }

};

}  // namespace

TEST_F(ChatListWindow, AClickOpensTheConversationAndTheArrowKeysStep) {
    QQuickItem* empty = item("emptyDetailText");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->property("text").toString(), s("Pick a conversation"));

    click(item("thread:t-1"));
    EXPECT_EQ(selected(), s("t-1"));
    ASSERT_TRUE(waitFor([&] {
        const auto& open = entry_->store().open();
        return open && open->thread.id == s("t-1");
    }));
    QQuickItem* loader = item("threadDetailLoader");
    ASSERT_TRUE(loader);
    ASSERT_TRUE(waitFor([&] { return loader->property("item").value<QQuickItem*>() != nullptr; }));
    EXPECT_FALSE(item("emptyDetail")->isVisible());

    // Up crosses from the team's rows into the request section above and
    // holds at the first row; Down goes back across and holds at the last.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(window(), Qt::Key_Up);
    ASSERT_TRUE(waitFor([&] { return selected() == s("t-2"); }, 5000));
    const bool oneFirst = item("thread:t-1")->y() < item("thread:t-3")->y();
    const QString first = oneFirst ? s("t-1") : s("t-3");
    const QString last = oneFirst ? s("t-3") : s("t-1");
    QTest::keyClick(window(), Qt::Key_Down);
    ASSERT_TRUE(waitFor([&] { return selected() == first; }, 5000));
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(window(), Qt::Key_Down);
    ASSERT_TRUE(waitFor([&] { return selected() == last; }, 5000));
    ASSERT_TRUE(waitFor([&] {
        const auto& open = entry_->store().open();
        return open && open->thread.id == last;
    }));
    const QByteArray lastRow = "thread:" + last.toUtf8();
    ASSERT_TRUE(waitFor([&] { return item(lastRow.constData())->property("picked").toBool(); }, 5000));

    // Folded away, the team keeps its header; the request stays.
    click(item("foldHeader", item("teamHeader:core")));
    ASSERT_TRUE(waitFor([&] { return !item("thread:t-3"); }, 5000));
    EXPECT_TRUE(item("teamHeader:core"));
    EXPECT_TRUE(item("request:t-2"));
    EXPECT_TRUE(entry_->store().collapsed().contains(s("core")));
}
