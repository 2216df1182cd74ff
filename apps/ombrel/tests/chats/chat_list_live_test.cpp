// The chat list's model on a Store that talks to the hub it starts (the
// build's kelvra-teams) and the local team server: the sections as the
// server's thread list gives them, a folded team's badge, pins through the
// Store, a dismissed request that a newer message brings back, and answers
// seeded in the hub's work-answers.json under "Answers to continue".
#include "app_loop.h"
#include "chats/chat_list_model.h"
#include "live_store.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QFile>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using ombrel::ChatListModel;
using ombrel::Store;
using testing_support::eventually;
using testing_support::finish;

class ChatListLive : public testing_support::LiveStoreTest {
protected:
    // Besides core's "Cache" (t-1, from ann): the team "Ops" with a decision
    // waiting on the user (t-2) and a thread with two unseen messages (t-3),
    // and the team "Quiet" with no threads.
    void SetUp() override {
        LiveStoreTest::SetUp();
        world_.control("POST", "teams", {{"id", "ops"}, {"label", "Ops"}, {"members", {"local", "ann"}}});
        world_.control("POST", "teams", {{"id", "quiet"}, {"label", "Quiet"}, {"members", {"local"}}});
        world_.control("POST", "threads",
                       {{"id", "t-2"},
                        {"team", "ops"},
                        {"subject", "Deploy"},
                        {"request_state", "needs_decision"},
                        {"messages", {{{"from", "ann"}, {"text", "Ship on Friday?"}}}}});
        world_.control("POST", "threads",
                       {{"id", "t-3"},
                        {"team", "ops"},
                        {"subject", "Alerts"},
                        {"messages", {{{"from", "ann"}, {"text", "Paged twice"}}, {{"from", "ann"}, {"text", "Again"}}}}});
    }

    // Connected and through one refresh, with no live loop.
    Store& ready() {
        store_ = std::make_unique<Store>(&windows_);
        finish(store_->hub().connect());
        finish(store_->refresh());
        EXPECT_TRUE(store_->threads());
        return *store_;
    }

    // What the hub keeps for an AI chat's question that a teammate answered
    // and that no chat took yet.
    void seedAnswer() {
        const Json file = {{"answers",
                            {{"m-7",
                              {{"id", "m-7"},
                               {"thread", "t-1"},
                               {"subject", "Cache"},
                               {"from", "ann"},
                               {"question", "Which store?"},
                               {"blocking", "the cache layer"},
                               {"answer", "Redis, with a 5 minute expiry."},
                               {"at", 1700000000.0},
                               {"target", "held"}}}}}};
        QFile f(place_.state() + s("/work-answers.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::fromStdString(file.dump()));
    }

    static QStringList keys(const ChatListModel& model) {
        QStringList out;
        for (const auto& row : model.rows())
            out.append(row.id);
        return out;
    }
};

}  // namespace

TEST_F(ChatListLive, SectionsFoldsAndPinsFromTheServersList) {
    Store& store = ready();
    ChatListModel model(store);
    const QStringList rows = keys(model);
    // The decision first, then each team in the hub's order (the server's
    // own first team among them); Quiet says it has nothing.
    ASSERT_GE(rows.size(), 2);
    EXPECT_EQ(rows.mid(0, 2), QStringList({s("requests:needs_decision"), s("thread:t-2")}));
    EXPECT_EQ(model.value(s("thread:t-2"), s("teamLine")), s("Ops"));
    EXPECT_EQ(model.value(s("thread:t-2"), s("sender")).toString(), s("ann's AI")) << "by_person absent: an AI wrote it";
    for (const char* key : {"team:core", "thread:t-1", "team:ops", "thread:t-3", "team:quiet", "empty:quiet"})
        EXPECT_TRUE(rows.contains(s(key))) << key;
    EXPECT_LT(rows.indexOf(s("team:ops")), rows.indexOf(s("thread:t-3")));
    EXPECT_EQ(model.value(s("thread:t-3"), s("unseen")), 2);
    EXPECT_FALSE(rows.contains(s("answers")));

    // Folded, Ops shows its header with the count of its own rows (the
    // decision above is not counted); the fold is saved.
    store.setExpanded(s("ops"), false);
    EXPECT_EQ(model.indexOf(s("thread:t-3")), -1);
    EXPECT_EQ(model.value(s("team:ops"), s("unseen")), 2);
    EXPECT_EQ(model.indexOf(s("thread:t-2")), 1) << "a request stays in its section";

    // Pinned, Quiet comes first among the teams; unpinned it goes back.
    const QStringList before = model.shown();
    store.setPinned(s("quiet"), true);
    EXPECT_EQ(model.shown().first(), s("quiet"));
    EXPECT_EQ(model.value(s("team:quiet"), s("pinned")), true);
    EXPECT_LT(model.indexOf(s("team:quiet")), model.indexOf(s("team:core")));
    store.setPinned(s("quiet"), false);
    EXPECT_EQ(model.shown(), before);

    // The folds, pins and order outlive a refresh of the list.
    finish(store.refresh());
    EXPECT_EQ(model.indexOf(s("thread:t-3")), -1);
    EXPECT_EQ(model.shown(), before);
}

TEST_F(ChatListLive, ADismissedRequestComesBackWithANewerMessage) {
    Store& store = ready();
    ChatListModel model(store);
    model.unpin(s("t-2"));
    EXPECT_EQ(model.value(s("thread:t-2"), s("kind")), s("thread"));
    EXPECT_EQ(model.value(s("thread:t-2"), s("menuText")), s("Pin to Needs your decision"));
    EXPECT_EQ(model.indexOf(s("requests:needs_decision")), -1);

    world_.control("POST", "messages", {{"thread", "t-2"}, {"from", "ann"}, {"text", "Or Monday?"}});
    finish(store.refresh());
    EXPECT_EQ(model.value(s("thread:t-2"), s("kind")), s("request"));
    EXPECT_EQ(model.value(s("thread:t-2"), s("senderText")), s("Or Monday?"));
}

TEST_F(ChatListLive, SeededAnswersShowUnderAnswersToContinue) {
    seedAnswer();
    Store& store = ready();
    ASSERT_TRUE(eventually([&] { return !store.continuations().isEmpty(); }, 10));
    ChatListModel model(store);
    EXPECT_EQ(keys(model).mid(0, 2), QStringList({s("answers"), s("answer:m-7")}));
    EXPECT_EQ(model.value(s("answers"), s("title")), s("Answers to continue"));
    EXPECT_EQ(model.value(s("answer:m-7"), s("title")), s("Cache"));
    EXPECT_EQ(model.value(s("answer:m-7"), s("answer")), s("Redis, with a 5 minute expiry."));
    model.continueWith(s("m-7"));
    ASSERT_TRUE(model.continuingAnswer());
    EXPECT_EQ(model.continuingAnswer()->question, s("Which store?"));
}
