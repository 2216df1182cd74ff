// The new-conversation sheet in the real window: the app's entry in this
// process on a desktop of its own, against the local team server and the hub
// it starts (the build's kelvra-teams), signed in and set up. A conversation
// is started from the toolbar's button as a user would (the team picked, a
// teammate ticked, the message typed, Return), and a send the server holds
// keeps the sheet open against Escape and a click outside.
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

using Json = nlohmann::json;

const std::string kSend = "/api/david/v1/send";

class ComposeWindow : public testing_support::AppWindow {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.start());
        world_.buildCore();
        world_.control("POST", "teams", {{"id", "core"}, {"members", {"local", "ann", "bob"}}});
        placeForApp(testing_support::kelvraTeamsProgram());

        startApp(true);
        ASSERT_TRUE(waitFor([&] { return entry_->store().threads().has_value(); }, 30000));
    }

    QObject* sheet() { return testing_support::searchByName(window(), s("composeSheet")); }
    bool sheetOpen() { return sheet() && sheet()->property("opened").toBool(); }

    // A click in the middle of the item, once it shows and is enabled.
    void click(QQuickItem* target) {
        ASSERT_TRUE(target);
        ASSERT_TRUE(waitFor([&] { return target->isVisible() && target->isEnabled(); }, 10000))
            << target->objectName().toStdString();
        (void)window()->grabWindow();
        const QPointF middle = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        ASSERT_TRUE(QRectF(0, 0, window()->width(), window()->height()).contains(middle));
        QTest::mouseClick(window(), Qt::LeftButton, {}, middle.toPoint());
    }
    void click(const char* name) { click(item(name)); }
    // The entry of the open list of a picker with this text.
    void choose(const char* picker, const char* entry) {
        click(picker);
        QQuickItem* found = nullptr;
        ASSERT_TRUE(waitFor(
            [&] {
                std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* at) -> QQuickItem* {
                    if (at->isVisible() && at->inherits("QQuickAbstractButton") &&
                        at->property("text").toString() == s(entry))
                        return at;
                    for (QQuickItem* child : at->childItems())
                        if (QQuickItem* hit = walk(child))
                            return hit;
                    return nullptr;
                };
                found = walk(window()->contentItem());
                return found && found->height() > 0;
            },
            5000))
            << "no entry " << entry;
        click(found);
    }
    void type(const char* text) {
        for (const char* c = text; *c; ++c)
            QTest::keyClick(window(), *c);
    }
    // The sheet from the toolbar, on Core with ann ticked and a message typed.
    void startToAnn(const char* message) {
        click("newMessageButton");
        ASSERT_TRUE(waitFor([&] { return sheetOpen(); }, 5000));
        if (item("composeTeam")->property("currentText").toString() != s("Core"))
            choose("composeTeam", "Core");
        ASSERT_TRUE(waitFor([&] { return item("memberSwitch:ann") != nullptr; }, 5000));
        click("memberSwitch:ann");
        ASSERT_TRUE(waitFor([&] { return item("memberSwitch:ann")->property("checked").toBool(); }, 5000));
        click("composeText");
        type(message);
    }

};

TEST_F(ComposeWindow, AConversationStartsFromTheToolbar) {
    ombrel::Store& store = entry_->store();
    ASSERT_NO_FATAL_FAILURE(startToAnn("Lunch?"));
    QTest::keyClick(window(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !sheetOpen(); }));
    const std::vector<Json> bodies = world_.bodies("POST", kSend);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], Json({{"team", "core"}, {"to", {"ann"}}, {"text", "Lunch?"}}));
    // The new conversation is open.
    ASSERT_TRUE(waitFor([&] { return store.open() && store.selected() && store.open()->thread.id == *store.selected(); }));
    EXPECT_EQ(store.open()->thread.subject, s("Lunch?"));
    EXPECT_FALSE(store.composing());
}

TEST_F(ComposeWindow, EscapeDuringADelayedSendClosesNothing) {
    ombrel::Store& store = entry_->store();
    world_.script(kSend, 200, {{"thread", "t-1"}}, 2500);
    ASSERT_NO_FATAL_FAILURE(startToAnn("Held"));
    QTest::keyClick(window(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return item("composeSend")->property("text").toString() == s("Sending\u2026"); }, 5000));
    EXPECT_FALSE(item("composeCancel")->isEnabled());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTest::mouseClick(window(), Qt::LeftButton, {}, QPoint(5, window()->height() - 5));
    QTest::qWait(300);
    EXPECT_TRUE(sheetOpen()) << "locked while it sends";
    EXPECT_TRUE(store.composing());
    // The server answers: the sheet closes itself and opens the thread.
    ASSERT_TRUE(waitFor([&] { return !sheetOpen(); }));
    EXPECT_FALSE(store.composing());
    EXPECT_EQ(store.selected(), std::optional(s("t-1")));
    EXPECT_EQ(world_.bodies("POST", kSend).size(), 1u);

    // Shown again: it starts empty, and Escape closes it now.
    click("newMessageButton");
    ASSERT_TRUE(waitFor([&] { return sheetOpen(); }, 5000));
    EXPECT_TRUE(item("composeText")->property("text").toString().isEmpty());
    QTest::keyClick(window(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !sheetOpen(); }, 5000));
    EXPECT_FALSE(store.composing());
}

}  // namespace
