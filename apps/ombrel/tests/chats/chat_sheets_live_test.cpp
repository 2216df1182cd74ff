// The chat sheets on a Store that talks to the hub it starts (the build's
// kelvra-teams) and the local team server, with the bodies read from the
// server's request log: a new conversation with presets, linked to the open
// one, or a teammate added to it; a scripted 502 kept inline with the text;
// a correction sent untrimmed; an answer continued into a chat, then refused
// on a second try. The answer sheets stand in the hosts the app gives them
// (the conversation, the chats pane); a delayed request holds each sheet's
// popover open against Escape.
#include "app_loop.h"
#include "build_paths.h"
#include "chats/answer_sheet_models.h"
#include "chats/chat_list_model.h"
#include "chats/chat_values.h"
#include "chats/compose_model.h"
#include "live_store.h"
#include "pieces/ombrel_ui.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using ombrel::Store;
using testing_support::eventually;
using testing_support::finish;

const std::string kSend = "/api/david/v1/send";
const std::string kReply = "/api/david/v1/reply";

class ChatSheetsLive : public testing_support::LiveStoreTest {
protected:
    // Core gains bob and cy after t-1 was made with ann and the user, so a
    // hand-off from t-1 can reach them. Connected and through one refresh,
    // with no live loop: every request the server sees comes from the test.
    Store& ready(bool requestWorkflows = false) {
        world_.control("POST", "teams", {{"id", "core"}, {"members", {"local", "ann", "bob", "cy"}}});
        world_.control("POST", "settings", {{"request_workflows", requestWorkflows}});
        store_ = std::make_unique<Store>(&windows_);
        finish(store_->hub().connect());
        finish(store_->refresh());
        EXPECT_TRUE(store_->threads());
        world_.control("DELETE", "requests");
        return *store_;
    }

    // The open thread's head, once t-1 is loaded.
    ombrel::ThreadHead parentT1(Store& store) {
        store.select(s("t-1"));
        EXPECT_TRUE(eventually([&] { return store.open().has_value(); }));
        return store.open() ? store.open()->thread : ombrel::ThreadHead{};
    }

    // The new threads of the thread list, by id.
    QStringList threadIds(Store& store) {
        QStringList ids;
        if (store.threads())
            for (const ombrel::Team& team : store.threads()->david)
                for (const ombrel::ThreadItem& item : team.threads)
                    ids.append(item.id);
        return ids;
    }

    // A window of the app's engine made of this QML: the conversation or
    // the chats pane, the hosts the app gives the answer sheets.
    std::unique_ptr<QQuickWindow> host(QQmlEngine& engine, const QByteArray& view) {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\n"
                          "ApplicationWindow {\n  width: 800; height: 700\n  " +
                              view + " { objectName: \"host\"; anchors.fill: parent }\n}\n",
                          QUrl(QStringLiteral("qrc:/test/LiveHost.qml")));
        auto window = std::unique_ptr<QQuickWindow>(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (window) {
            window->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
            window->requestActivate();
            EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        }
        return window;
    }
};

TEST_F(ChatSheetsLive, ANewConversationWithPresetsOpensTheNewThread) {
    Store& store = ready(true);
    ombrel::ComposeModel model(store);
    QSignalSpy done(&model, &ombrel::ComposeModel::done);
    store.compose(s("core"), s("@Bob"), s("Plan %1"));
    model.appear();
    model.select(s("cy"), true);
    ASSERT_TRUE(model.groupAsk());
    model.setReplyOwner(s("cy"));
    model.setText(s("  Ship it?\n"));
    const QStringList before = threadIds(store);
    model.submit();
    EXPECT_TRUE(model.sending());
    EXPECT_EQ(model.sendTitle(), s("Sending\u2026"));
    EXPECT_FALSE(model.ready());
    ASSERT_TRUE(eventually([&] { return done.count() == 1; }));
    EXPECT_FALSE(model.sending());
    EXPECT_FALSE(model.errorShown());

    const std::vector<Json> bodies = world_.bodies("POST", kSend);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], Json({{"team", "core"}, {"to", {"bob", "cy"}}, {"text", "Ship it?"}, {"subject", "Plan %1"},
                               {"ask", {"cy"}}}));
    // The new thread is selected, and the refresh lists it.
    ASSERT_TRUE(store.selected());
    EXPECT_FALSE(before.contains(*store.selected()));
    EXPECT_TRUE(threadIds(store).contains(*store.selected()));
    ASSERT_TRUE(eventually([&] { return store.open() && store.open()->thread.id == *store.selected(); }));
    EXPECT_EQ(store.open()->thread.subject, s("Plan %1"));
}

TEST_F(ChatSheetsLive, ALinkedHandOffNamesTheParentAndAnAddJoinsIt) {
    Store& store = ready();
    const ombrel::ThreadHead parent = parentT1(store);
    ASSERT_EQ(parent.id, s("t-1"));

    ombrel::ComposeModel linked(store);
    QSignalSpy linkedDone(&linked, &ombrel::ComposeModel::done);
    linked.setHandoffText(s("linked"));
    linked.setParentThread(QVariant::fromValue(parent));
    linked.appear();
    EXPECT_EQ(linked.team(), s("core"));
    linked.select(s("bob"), true);
    linked.setText(s("Which store, and why?"));
    linked.submit();
    ASSERT_TRUE(eventually([&] { return linkedDone.count() == 1; }));
    ASSERT_EQ(world_.bodies("POST", kSend).size(), 1u);
    EXPECT_EQ(world_.bodies("POST", kSend)[0],
              Json({{"team", "core"}, {"to", {"bob"}}, {"text", "Which store, and why?"}, {"linked_from", "t-1"}}));
    ASSERT_TRUE(store.selected());
    EXPECT_NE(*store.selected(), s("t-1"));
    ASSERT_TRUE(eventually([&] { return store.open() && store.open()->thread.id == *store.selected(); }));
    EXPECT_EQ(store.open()->thread.linkedFrom, std::optional(s("t-1")));

    // Adding cy to t-1: a reply that adds, nothing new is selected.
    store.select(s("t-1"));
    ASSERT_TRUE(eventually([&] { return store.open() && store.open()->thread.id == s("t-1"); }));
    ombrel::ComposeModel add(store);
    QSignalSpy addDone(&add, &ombrel::ComposeModel::done);
    add.setHandoffText(s("add"));
    add.setParentThread(QVariant::fromValue(store.open()->thread));
    add.appear();
    add.select(s("cy"), true);
    add.setText(s(" Join us \n"));
    world_.control("DELETE", "requests");
    add.submit();
    ASSERT_TRUE(eventually([&] { return addDone.count() == 1; }));
    EXPECT_TRUE(world_.bodies("POST", kSend).empty());
    ASSERT_EQ(world_.bodies("POST", kReply).size(), 1u);
    EXPECT_EQ(world_.bodies("POST", kReply)[0],
              Json({{"thread", "t-1"}, {"text", "Join us"}, {"ask", Json::array()}, {"add", {"cy"}}}));
    EXPECT_EQ(store.selected(), std::optional(s("t-1")));
    ASSERT_TRUE(eventually([&] { return store.open() && store.open()->thread.participants.contains(s("cy")); }));
}

TEST_F(ChatSheetsLive, A502KeepsTheTextAndReturnSendsAgain) {
    Store& store = ready();
    ombrel::ComposeModel model(store);
    QSignalSpy done(&model, &ombrel::ComposeModel::done);
    store.compose(s("core"), s("ann"), QString());
    model.appear();
    model.setText(s("Still there?"));
    world_.script(kSend, 502, {{"error", "offline"}, {"message", "The team server is out of reach."}});
    model.submit();
    ASSERT_TRUE(eventually([&] { return !model.sending(); }));
    EXPECT_EQ(model.error(), s("The team server is out of reach."));
    EXPECT_EQ(model.text(), s("Still there?"));
    EXPECT_EQ(model.toList(), QStringList{s("ann")});
    EXPECT_EQ(done.count(), 0);
    EXPECT_FALSE(store.selected());

    model.submit();
    ASSERT_TRUE(eventually([&] { return done.count() == 1; }));
    EXPECT_FALSE(model.errorShown()) << "a new attempt clears the error";
    EXPECT_EQ(world_.bodies("POST", kSend).size(), 2u);
    EXPECT_TRUE(store.selected());
}

TEST_F(ChatSheetsLive, ACorrectionGoesUntrimmedAndEscapeWaitsForIt) {
    // t-1 shared its first message as an answer.
    world_.control("POST", "threads", {{"id", "t-1"}, {"linked_answer_seq", 1}});
    Store& store = ready();
    ASSERT_EQ(parentT1(store).linkedAnswerSeq, std::optional<qint64>(1));
    QQmlEngine engine;
    ombrel::registerOmbrelUi(engine, store);
    testing_support::WarningTrap trap;
    auto window = host(engine, "ThreadDetail");
    ASSERT_TRUE(window);
    QObject* item = testing_support::searchByName(window.get(), s("correctItem"));
    QObject* popover = testing_support::searchByName(window.get(), s("correctSheet"));
    auto* sheet = qobject_cast<QQuickItem*>(testing_support::searchByName(window.get(), s("correctView")));
    ASSERT_TRUE(item && popover && sheet);
    QMetaObject::invokeMethod(item, "triggered");
    ASSERT_TRUE(eventually([&] { return popover->property("opened").toBool(); }));
    auto* model = sheet->property("model").value<ombrel::CorrectAnswerModel*>();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->thread(), s("t-1"));
    EXPECT_EQ(model->seq(), 1);
    model->setText(s("  Use Postgres.\n"));

    // The server takes its time: the sheet is busy, and Escape closes nothing.
    world_.script(kReply, 200, {{"thread", "t-1"}, {"seq", 2}}, 1500);
    model->submit();
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(model->sendTitle(), s("Sharing\u2026"));
    EXPECT_TRUE(sheet->property("busy").toBool());
    QTest::keyClick(window.get(), Qt::Key_Escape);
    QTest::qWait(200);
    EXPECT_TRUE(popover->property("opened").toBool());
    // Done: the sheet asks its host to close.
    ASSERT_TRUE(eventually([&] { return !popover->property("opened").toBool(); }));
    EXPECT_FALSE(model->errorShown());
    ASSERT_EQ(world_.bodies("POST", kReply).size(), 1u);
    EXPECT_EQ(world_.bodies("POST", kReply)[0],
              Json({{"thread", "t-1"}, {"text", "  Use Postgres.\n"}, {"replace_linked_answer", 1}}));
    window.reset();
    EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString();
}

TEST_F(ChatSheetsLive, AContinuedAnswerSaysWhereItWentAndASecondTryIsRefused) {
    // The hub keeps answers that found no chat in work-answers.json.
    QFile file(place_.state() + QStringLiteral("/work-answers.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Json({{"answers",
                      {{"w1",
                        {{"id", "w1"}, {"subject", "Cache"}, {"question", "Which store?"}, {"blocking", "the cache layer"},
                         {"answer", "Redis"}, {"from", "ann"}, {"thread", "t-1"}, {"at", 1700000000}}}}}})
                   .dump()
                   .c_str());
    file.close();
    Store& store = ready();
    ASSERT_EQ(store.continuations().size(), 1);
    const ombrel::AnswerContinuation answer = store.continuations().first();
    // A chat whose name looks like a placeholder keeps it.
    place_.chatWithDavidOn(testing_support::kelvraTeamsProgram(), s("%1 proj"));

    QQmlEngine engine;
    ombrel::registerOmbrelUi(engine, store);
    testing_support::WarningTrap trap;
    auto window = host(engine, "ChatsView");
    ASSERT_TRUE(window);
    auto* chats = qobject_cast<QQuickItem*>(testing_support::searchByName(window.get(), s("host")));
    QObject* popover = testing_support::searchByName(window.get(), s("continuePopover"));
    ASSERT_TRUE(chats && popover);
    auto* list = chats->property("model").value<ombrel::ChatListModel*>();
    ASSERT_TRUE(list);
    list->continueWith(answer.id);
    ASSERT_TRUE(eventually([&] { return popover->property("opened").toBool(); }));
    auto* sheet = qobject_cast<QQuickItem*>(testing_support::searchByName(window.get(), s("continueSheet")));
    ASSERT_TRUE(sheet);
    auto* model = sheet->property("model").value<ombrel::ContinueAnswerModel*>();
    ASSERT_TRUE(model);
    model->submit();
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(model->continueTitle(), s("Sending\u2026"));
    QTest::keyClick(window.get(), Qt::Key_Escape);
    ASSERT_TRUE(eventually([&] { return !model->busy(); }));
    // It stays open, saying where the answer went, with one "Done".
    EXPECT_TRUE(popover->property("opened").toBool());
    EXPECT_FALSE(model->errorShown()) << model->error().toStdString();
    EXPECT_EQ(model->outcome(), s("Sent to %1 proj."));
    EXPECT_EQ(model->closeTitle(), s("Done"));
    EXPECT_FALSE(model->continueShown());
    EXPECT_TRUE(store.continuations().isEmpty());
    // Another answer in the same sheet starts over: no outcome, the continue
    // button back.
    ombrel::AnswerContinuation other = answer;
    other.id = s("w2");
    model->setAnswer(QVariant::fromValue(other));
    EXPECT_FALSE(model->outcomeShown());
    EXPECT_FALSE(model->errorShown());
    EXPECT_TRUE(model->continueShown());
    EXPECT_EQ(model->closeTitle(), s("Cancel"));

    // Another sheet for the same answer: the hub's refusal, in red, and the
    // button stays.
    ombrel::ContinueAnswerModel again(store);
    again.setAnswer(QVariant::fromValue(answer));
    again.submit();
    ASSERT_TRUE(eventually([&] { return !again.busy(); }));
    EXPECT_EQ(again.error(), s("That answer has already been handed off or is unavailable."));
    EXPECT_TRUE(again.continueShown());
    EXPECT_FALSE(again.outcomeShown());
    window.reset();
    EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString();
}

}  // namespace
