// The open conversation in the real app under a virtual display: the app's
// entry in this process against the local team server and the hub it starts,
// signed in. The conversation is opened in the chats pane of the main
// window and driven through its items by their object names: a reply typed and sent with Return, its tick advancing as
// the receipts arrive, and a refused reply sent again by a click on its
// time stamp.
#include "app_window.h"
#include "build_paths.h"
#include "chats/chat_values.h"
#include "store.h"
#include "texts.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

namespace {

using Json = nlohmann::json;
using ombrel::Tick;
using ombrel::Ticker;

class ThreadWindow : public testing_support::AppWindow {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.start());
        world_.buildCore();
        placeForApp(testing_support::kelvraTeamsProgram());
    }

    void TearDown() override {
        shown_ = nullptr;
        testing_support::AppWindow::TearDown();
    }

    // The app started, t-1 open, and the conversation in its window.
    void open() {
        startApp(true);
        ASSERT_TRUE(waitFor([&] { return entry_->store().threads().has_value(); }, 30000));
        entry_->store().select(s("t-1"));
        ASSERT_TRUE(waitFor([&] { return entry_->store().open().has_value(); }));
        // The chats pane shows the open conversation.
        ASSERT_TRUE(waitFor([&] { return item("replyField") && item("replyField")->isVisible(); }));
        shown_ = entry_->window();
        shown_->requestActivate();
        ASSERT_TRUE(waitFor([&] { return shown_->isActive(); }, 5000));
        QQuickItem* field = item("replyField");
        ASSERT_TRUE(field);
        // A click in the reply box gives it the keyboard.
        QTest::mouseClick(shown_, Qt::LeftButton, {},
                          field->mapToScene(QPointF(field->width() / 2, field->height() / 2)).toPoint());
        ASSERT_TRUE(waitFor([&] { return field->hasActiveFocus(); }, 5000));
    }

    void type(const char* text) {
        for (const char* c = text; *c; ++c)
            QTest::keyClick(shown_, *c);
    }

    // The bubble of the list's last row: its message's seq and its ticker.
    QQuickItem* lastBubble() {
        QQuickItem* list = item("messageList");
        const int count = list ? list->property("count").toInt() : 0;
        if (count == 0)
            return nullptr;
        QQuickItem* row = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, count - 1));
        return row ? item("bubble", row) : nullptr;
    }
    qint64 lastSeq() {
        QQuickItem* bubble = lastBubble();
        return bubble ? bubble->property("message").value<ombrel::Message>().seq : 0;
    }
    std::optional<Tick> lastTick() {
        QQuickItem* bubble = lastBubble();
        const QVariant t = bubble ? bubble->property("ticker") : QVariant();
        return t.isValid() && t.canConvert<Ticker>() ? std::optional(t.value<Ticker>().tick) : std::nullopt;
    }

    void announce() { ASSERT_TRUE(testing_support::announceWorkChanged(entry_->store().hub().address())); }

    QQuickWindow* shown_ = nullptr;
};

}  // namespace

TEST_F(ThreadWindow, ReturnSendsAndTheTickAdvancesWithTheReceipts) {
    open();
    type("Ship it");
    EXPECT_EQ(item("replyField")->property("text").toString(), s("Ship it"));
    QTest::keyClick(shown_, Qt::Key_Return);
    EXPECT_EQ(item("replyField")->property("text").toString(), QString());
    // The reply is a row at once, sending, then the hub's copy takes its
    // place (the list builds the row's bubble once it is laid out).
    QQuickItem* list = item("messageList");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->property("count").toInt(), 2);
    ASSERT_TRUE(waitFor([&] { return lastSeq() != 1; }));
    ASSERT_TRUE(waitFor([&] { return lastSeq() > 1; }));
    const qint64 seq = lastSeq();
    EXPECT_EQ(lastTick(), Tick::sent);
    EXPECT_EQ(world_.bodies("POST", "/api/david/v1/reply"), std::vector<Json>{Json({{"thread", "t-1"}, {"text", "Ship it"}})});

    world_.control("POST", "receipts", {{"thread", "t-1"}, {"username", "ann"}, {"got_seq", seq}});
    announce();
    ASSERT_TRUE(waitFor([&] { return lastTick() == Tick::delivered; }));
    world_.control("POST", "receipts", {{"thread", "t-1"}, {"username", "ann"}, {"read_seq", seq}});
    announce();
    ASSERT_TRUE(waitFor([&] { return lastTick() == Tick::read; }));
}

TEST_F(ThreadWindow, AFailedReplyIsRetriedFromItsBubble) {
    open();
    world_.script("/api/david/v1/reply", 500, {{"message", "Server fell over."}});
    type("Again");
    ASSERT_EQ(item("replyField")->property("text").toString(), s("Again"));
    QTest::keyClick(shown_, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return lastTick() == Tick::failed; }));
    EXPECT_LT(lastSeq(), 0);

    // A click on the failed reply's time stamp sends it again.
    auto* stamp = lastBubble()->property("stampItem").value<QQuickItem*>();
    ASSERT_TRUE(stamp);
    ASSERT_TRUE(stamp->isVisible());
    const QPointF middle = stamp->mapToScene(QPointF(stamp->width() / 2, stamp->height() / 2));
    QTest::mouseClick(shown_, Qt::LeftButton, {}, middle.toPoint());
    ASSERT_TRUE(waitFor([&] { return lastSeq() > 1; }));
    EXPECT_EQ(lastTick(), Tick::sent);
    EXPECT_EQ(world_.bodies("POST", "/api/david/v1/reply").size(), 2u);
    EXPECT_TRUE(entry_->store().outgoing().isEmpty());
}
