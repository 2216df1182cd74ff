// The chat sheets in the real window, in the hosts the app gives them: the
// app's entry in this process on a desktop of its own, against the local
// team server and the hub it starts (the build's kelvra-teams), signed in
// and set up. A conversation is started from the toolbar's button as a user
// would (the team picked, a teammate ticked, the message typed, Return); a
// send the server holds keeps the sheet open against Escape and a click
// outside; Shift-Return adds a line only in the message box. The
// conversation's correction and hand-off sheets keep the conversation they
// were opened for: a click on another row is blocked, and another
// conversation opened under them (as a notice's link opens one) changes
// nothing they send; the correction sheet starts empty each time it shows.
// The chat list's continue sheet takes Return.
#include "app_window.h"
#include "build_paths.h"
#include "store.h"
#include "texts.h"
#include "threads.h"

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

TEST_F(ComposeWindow, ShiftReturnAddsALineOnlyInTheMessageBox) {
    click("newMessageButton");
    ASSERT_TRUE(waitFor([&] { return sheetOpen(); }, 5000));
    if (item("composeTeam")->property("currentText").toString() != s("Core"))
        choose("composeTeam", "Core");
    // The search: nothing to send yet, and no line in the query.
    click("composeSearch");
    type("an");
    QTest::keyClick(window(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(item("composeSearch")->property("text").toString(), s("an"));
    EXPECT_TRUE(sheetOpen());
    ASSERT_TRUE(waitFor([&] { return item("memberSwitch:ann") != nullptr; }, 5000));
    click("memberSwitch:ann");
    click("composeText");
    type("Lunch?");
    QTest::keyClick(window(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(item("composeText")->property("text").toString(), s("Lunch?\n"));
    // In the one-line subject it is the sheet's Return: it sends.
    click("composeSubject");
    type("Plan");
    QTest::keyClick(window(), Qt::Key_Return, Qt::ShiftModifier | Qt::AltModifier);
    ASSERT_TRUE(waitFor([&] { return !sheetOpen(); }));
    const std::vector<Json> bodies = world_.bodies("POST", kSend);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], Json({{"team", "core"}, {"to", {"ann"}}, {"text", "Lunch?"}, {"subject", "Plan"}}));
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

// ---- the sheets of the conversation and of the chat list

const std::string kReplyPath = "/api/david/v1/reply";

class ChatSheetHosts : public testing_support::AppWindow {
protected:
    // Core with bob beside ann; t-1 shared its first message as an answer
    // (so it can be corrected); t-2 has none, and ann and the user only.
    void SetUp() override {
        ASSERT_TRUE(world_.start());
        world_.buildCore();
        world_.control("POST", "teams", {{"id", "core"}, {"members", {"local", "ann", "bob"}}});
        world_.control("POST", "threads", {{"id", "t-1"}, {"linked_answer_seq", 1}});
        world_.control("POST", "threads",
                       {{"id", "t-2"},
                        {"team", "core"},
                        {"subject", "Deploy"},
                        {"participants", {"local", "ann"}},
                        {"messages", {{{"from", "ann"}, {"text", "Ship on Friday?"}}}}});
        placeForApp(testing_support::kelvraTeamsProgram());
    }

    void start() {
        startApp(true);
        ASSERT_TRUE(waitFor([&] { return entry_->store().threads().has_value(); }, 30000));
        ASSERT_TRUE(waitFor([&] { return item("thread:t-1") && item("thread:t-2"); }));
    }

    QString openId() {
        const auto& open = entry_->store().open();
        return open ? open->thread.id : QString();
    }
    bool opened(const char* popover) {
        QObject* found = testing_support::searchByName(window(), s(popover));
        return found && found->property("opened").toBool();
    }

    // A click in the middle of the item, once it shows and is enabled.
    void click(QQuickItem* target) {
        ASSERT_TRUE(target);
        ASSERT_TRUE(waitFor([&] { return target->isVisible() && target->isEnabled() && target->height() > 0; }, 10000))
            << target->objectName().toStdString();
        (void)window()->grabWindow();
        const QPointF middle = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        ASSERT_TRUE(QRectF(0, 0, window()->width(), window()->height()).contains(middle));
        QTest::mouseClick(window(), Qt::LeftButton, {}, middle.toPoint());
    }
    void click(const char* name) { click(item(name)); }
    void type(const char* text) {
        for (const char* c = text; *c; ++c)
            QTest::keyClick(window(), *c);
    }

    // A click on the conversation's row, which opens it beside the list.
    void openThread(const char* id) {
        click(item(s("thread:") + s(id)));
        ASSERT_TRUE(waitFor([&] { return openId() == s(id) && detailShows(s(id)); }));
    }
    // The conversation's view shows this thread.
    bool detailShows(const QString& id) {
        QQuickItem* detail = item("threadDetail");
        QObject* model = detail ? detail->property("model").value<QObject*>() : nullptr;
        return model && model->property("threadId").toString() == id;
    }
    // An item of the conversation's actions menu.
    void fromMenu(const char* entry) {
        click("actionsButton");
        ASSERT_TRUE(waitFor([&] { return opened("actionsMenu"); }, 5000));
        click(entry);
    }
    // t-1 and t-2 both seen (so either shows at once from now on), t-1 open.
    void bothSeenOneOpen() {
        ASSERT_NO_FATAL_FAILURE(openThread("t-2"));
        ASSERT_NO_FATAL_FAILURE(openThread("t-1"));
    }
    // The user clicks t-2's row under the sheet: the sheet takes the press,
    // t-1 stays open. Then t-2 opens anyway, as a notice's link opens a
    // conversation, and the sheet stays, over t-2.
    void anotherConversationUnder(const char* sheet) {
        click(item("thread:t-2"));
        EXPECT_EQ(entry_->store().selected(), std::optional(s("t-1"))) << "the press reached the list";
        EXPECT_EQ(openId(), s("t-1"));
        entry_->store().select(s("t-2"));
        ASSERT_TRUE(waitFor([&] { return openId() == s("t-2") && detailShows(s("t-2")); }));
        EXPECT_TRUE(opened(sheet));
    }
};

TEST_F(ChatSheetHosts, ACorrectionGoesToTheConversationItWasTypedFor) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(bothSeenOneOpen());
    ASSERT_NO_FATAL_FAILURE(fromMenu("correctItem"));
    ASSERT_TRUE(waitFor([&] { return opened("correctSheet"); }, 5000));
    EXPECT_TRUE(item("correctPrevious")->isVisible());
    EXPECT_EQ(item("correctPrevious")->property("text").toString(), s("Which store?"));
    click("correctText");
    type("Use Postgres");

    ASSERT_NO_FATAL_FAILURE(anotherConversationUnder("correctSheet"));
    QQuickItem* sheet = item("correctView");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->property("thread").toString(), s("t-1"));
    EXPECT_EQ(sheet->property("seq").toInt(), 1);
    EXPECT_EQ(item("correctPrevious")->property("text").toString(), s("Which store?"));
    EXPECT_EQ(item("correctText")->property("text").toString(), s("Use Postgres"));

    click("correctSend");
    ASSERT_TRUE(waitFor([&] { return !opened("correctSheet"); }));
    const std::vector<Json> bodies = world_.bodies("POST", kReplyPath);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], Json({{"thread", "t-1"}, {"text", "Use Postgres"}, {"replace_linked_answer", 1}}));
}

TEST_F(ChatSheetHosts, AHandOffKeepsTheConversationItStartsFrom) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(bothSeenOneOpen());
    ASSERT_NO_FATAL_FAILURE(fromMenu("askAnotherItem"));
    ASSERT_TRUE(waitFor([&] { return opened("handoffSheet"); }, 5000));
    ASSERT_TRUE(waitFor([&] { return item("memberSwitch:bob") != nullptr; }, 5000));
    click("memberSwitch:bob");
    ASSERT_TRUE(waitFor([&] { return item("memberSwitch:bob")->property("checked").toBool(); }, 5000));
    click("composeText");
    type("Which cache?");

    ASSERT_NO_FATAL_FAILURE(anotherConversationUnder("handoffSheet"));
    EXPECT_EQ(item("handoffView")->property("parentThread").value<ombrel::ThreadHead>().id, s("t-1"));
    EXPECT_TRUE(item("memberSwitch:bob")->property("checked").toBool());

    QTest::keyClick(window(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !opened("handoffSheet"); }));
    const std::vector<Json> bodies = world_.bodies("POST", kSend);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], Json({{"team", "core"}, {"to", {"bob"}}, {"text", "Which cache?"}, {"linked_from", "t-1"}}));
}

TEST_F(ChatSheetHosts, TheCorrectionSheetStartsEmptyEachTime) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(openThread("t-1"));
    const auto showsEmpty = [&] {
        EXPECT_EQ(item("correctText")->property("text").toString(), QString());
        EXPECT_FALSE(item("correctError")->isVisible());
        EXPECT_FALSE(item("correctSend")->isEnabled());
    };

    // A failed share, then "Cancel".
    ASSERT_NO_FATAL_FAILURE(fromMenu("correctItem"));
    ASSERT_TRUE(waitFor([&] { return opened("correctSheet"); }, 5000));
    click("correctText");
    type("First try");
    world_.script(kReplyPath, 502, {{"error", "offline"}, {"message", "The team server is out of reach."}});
    click("correctSend");
    ASSERT_TRUE(waitFor([&] { return item("correctError")->isVisible(); }));
    EXPECT_EQ(item("correctError")->property("text").toString(), s("The team server is out of reach."));
    click("correctCancel");
    ASSERT_TRUE(waitFor([&] { return !opened("correctSheet"); }, 5000));

    ASSERT_NO_FATAL_FAILURE(fromMenu("correctItem"));
    ASSERT_TRUE(waitFor([&] { return opened("correctSheet"); }, 5000));
    showsEmpty();

    // A shared correction: the next showing offers nothing to share again.
    click("correctText");
    type("Second try");
    click("correctSend");
    ASSERT_TRUE(waitFor([&] { return !opened("correctSheet"); }));
    EXPECT_EQ(world_.bodies("POST", kReplyPath).back(),
              Json({{"thread", "t-1"}, {"text", "Second try"}, {"replace_linked_answer", 1}}));
    ASSERT_NO_FATAL_FAILURE(fromMenu("correctItem"));
    ASSERT_TRUE(waitFor([&] { return opened("correctSheet"); }, 5000));
    showsEmpty();
}

TEST_F(ChatSheetHosts, ReturnContinuesTheAnswerInTheListsSheet) {
    // The hub keeps answers that found no chat in work-answers.json.
    QFile file(place_.state() + QStringLiteral("/work-answers.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Json({{"answers",
                      {{"w1",
                        {{"id", "w1"}, {"subject", "Cache"}, {"question", "Which store?"}, {"answer", "Redis"},
                         {"from", "ann"}, {"thread", "t-1"}, {"at", 1700000000}}}}}})
                   .dump()
                   .c_str());
    file.close();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitFor([&] { return entry_->store().continuations().size() == 1; }));
    place_.chatWithDavidOn(testing_support::kelvraTeamsProgram(), s("ops proj"));

    click("continueButton");
    ASSERT_TRUE(waitFor([&] { return opened("continuePopover"); }, 5000));
    EXPECT_TRUE(testing_support::searchByName(window(), s("continuePopover"))->property("modal").toBool());
    QTest::keyClick(window(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return item("continueOutcome") && item("continueOutcome")->isVisible(); }));
    EXPECT_EQ(item("continueOutcome")->property("text").toString(), s("Sent to ops proj."));
    EXPECT_FALSE(item("continueError")->isVisible());
    EXPECT_TRUE(entry_->store().continuations().isEmpty());
}

}  // namespace
