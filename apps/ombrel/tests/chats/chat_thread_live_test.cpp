// The conversation's model on a Store that talks to the hub it starts (the
// build's kelvra-teams) and the local team server: a reply goes out and the
// hub's copy takes the place of the sending row; receipts moved on the
// server, each announced to the hub, advance its ticks; a reply the server
// refuses is marked failed and a retry sends it.
#include "app_loop.h"
#include "chats/chat_values.h"
#include "live_store.h"
#include "store.h"
#include "chats/thread_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using ombrel::Message;
using ombrel::Store;
using ombrel::Tick;
using ombrel::Ticker;
using testing_support::eventually;

const std::string kReply = "/api/david/v1/reply";

class ChatThreadLive : public testing_support::LiveStoreTest {
protected:
    // Connected with the live loop running, t-1 open.
    Store& opened() {
        store_ = std::make_unique<Store>(&windows_);
        store_->start();
        EXPECT_TRUE(eventually([&] { return store_->threads().has_value(); }, 20));
        store_->select(QStringLiteral("t-1"));
        EXPECT_TRUE(eventually([&] { return store_->open() && store_->open()->thread.id == QStringLiteral("t-1"); }));
        return *store_;
    }

    // Tells the hub that the server's work changed, as its event stream would.
    void announce() { ASSERT_TRUE(testing_support::announceWorkChanged(store_->hub().address())); }

    // The last row's record and ticker.
    static Message lastMessage(ombrel::ThreadModel& model) {
        const auto& rows = model.rows()->rows();
        return rows.isEmpty() ? Message() : model.rows()->value(rows.last().id, QStringLiteral("message")).value<Message>();
    }
    static std::optional<Ticker> lastTicker(ombrel::ThreadModel& model) {
        const auto& rows = model.rows()->rows();
        if (rows.isEmpty())
            return std::nullopt;
        const QVariant t = model.rows()->value(rows.last().id, QStringLiteral("ticker"));
        return t.isValid() ? std::optional(t.value<Ticker>()) : std::nullopt;
    }
};

}  // namespace

TEST_F(ChatThreadLive, AReplyGoesOutAndItsTicksAdvanceWithTheReceipts) {
    Store& store = opened();
    ombrel::ThreadModel model(store);
    ASSERT_EQ(model.rows()->count(), 1);

    model.setDraft(QStringLiteral("  Use the disk cache.\n"));
    ASSERT_TRUE(model.send());
    // At once: the queued reply as the last row, sending.
    ASSERT_EQ(model.rows()->count(), 2);
    EXPECT_LT(lastMessage(model).seq, 0);
    EXPECT_EQ(lastTicker(model)->tick, Tick::sending);

    // The hub's copy takes its place: same text, the hub's seq, sent.
    ASSERT_TRUE(eventually([&] { return lastMessage(model).seq > 0 && store.outgoing().isEmpty(); }));
    EXPECT_EQ(model.rows()->count(), 2);
    EXPECT_EQ(lastMessage(model).summary, QStringLiteral("Use the disk cache."));
    const qint64 seq = lastMessage(model).seq;
    EXPECT_EQ(lastTicker(model)->tick, Tick::sent);
    EXPECT_EQ(world_.bodies("POST", kReply), std::vector<Json>{Json({{"thread", "t-1"}, {"text", "Use the disk cache."}})});

    // ann's hub gets it, then her AI reads it; each move announced.
    for (const auto& [key, tick] : {std::pair{"got_seq", Tick::delivered}, {"read_seq", Tick::read}}) {
        SCOPED_TRACE(key);
        world_.control("POST", "receipts", {{"thread", "t-1"}, {"username", "ann"}, {key, seq}});
        announce();
        ASSERT_TRUE(eventually([&] { return lastTicker(model) && lastTicker(model)->tick == tick; }))
            << int(lastTicker(model) ? lastTicker(model)->tick : Tick::failed);
        const QList<ombrel::Delivery> ann = lastTicker(model)->deliveries;
        const auto found = std::find_if(ann.begin(), ann.end(), [](const auto& d) { return d.name == u"ann"; });
        ASSERT_NE(found, ann.end());
        EXPECT_EQ(found->tick, tick);
    }
}

TEST_F(ChatThreadLive, AFailedReplyIsMarkedAndARetrySendsIt) {
    Store& store = opened();
    ombrel::ThreadModel model(store);
    world_.script(kReply, 500, {{"message", "Server fell over."}});

    model.setDraft(QStringLiteral("Try again"));
    ASSERT_TRUE(model.send());
    ASSERT_TRUE(eventually([&] { return lastTicker(model) && lastTicker(model)->tick == Tick::failed; }));
    EXPECT_TRUE(lastTicker(model)->retry);
    EXPECT_EQ(model.rows()->count(), 2);
    const qint64 pending = lastMessage(model).seq;
    EXPECT_LT(pending, 0);
    // A refresh meanwhile keeps the failed row in its place.
    announce();
    QTest::qWait(500);
    EXPECT_EQ(lastMessage(model).seq, pending);
    EXPECT_EQ(lastTicker(model)->tick, Tick::failed);

    model.retry(double(pending));
    ASSERT_TRUE(eventually([&] { return lastMessage(model).seq > 0 && store.outgoing().isEmpty(); }));
    EXPECT_EQ(lastMessage(model).summary, QStringLiteral("Try again"));
    EXPECT_EQ(model.rows()->count(), 2);
    EXPECT_EQ(world_.bodies("POST", kReply).size(), 2u);
}
