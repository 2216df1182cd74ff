// The parts pane's models on a Store with the hub it starts and the local
// team server: a part's owner changed on the server reaches the row and the
// detail in one refresh, "Ask …'s AI" presets the composer with the owner,
// and only an https pull-request link reaches the engine's opener.
#include "app_loop.h"
#include "live_store.h"
#include "parts/part_detail_model.h"
#include "parts/parts_model.h"
#include "pieces/link_opener.h"
#include "pieces/ombrel_ui.h"
#include "service_standins.h"
#include "store.h"
#include "texts.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using ombrel::PartDetailModel;
using ombrel::PartsModel;
using ombrel::Store;
using testing_support::eventually;

Json coreParts(const char* ownerOfP1) {
    return Json::array({
        {{"id", "p1"}, {"summary", "Cache layer"}, {"username", ownerOfP1}, {"stage", "building"},
         {"branch", "cache"}},
        {{"id", "p2"}, {"summary", "Eviction"}, {"username", "ann"}, {"stage", "joined"},
         {"joined", {{"by", "ann"}, {"into", "main"}, {"link", "https://example.test/pull/2"}}}},
        {{"id", "p3"}, {"summary", "Metrics"}, {"username", "ann"}, {"stage", "joined"},
         {"joined", {{"by", "ann"}, {"link", "file:///etc/passwd"}}}},
        {{"id", "p4"}, {"summary", "Docs"}, {"username", "ann"}, {"stage", "ready"},
         {"ready", {{"via", "github"}, {"url", "javascript:alert(1)"}}}},
    });
}

class PartsLive : public testing_support::LiveStoreTest {
protected:
    void SetUp() override {
        LiveStoreTest::SetUp();
        world_.control("POST", "teams", {{"id", "core"}, {"parts", coreParts("ann")}});
        ombrel::registerOmbrelUi(engine_, store());
        ombrel::useLinkOpener(engine_, opener_);
    }

    Store& store() {
        if (!store_) {
            store_ = std::make_unique<Store>(&windows_);
            store_->start();
            EXPECT_TRUE(eventually([&] { return store_->threads() && store_->parts().size() == 2; }));
        }
        return *store_;
    }

    // A model as the engine would make it: it opens links through the
    // engine's opener.
    template <class T>
    void inEngine(T& model) {
        QQmlEngine::setContextForObject(&model, engine_.rootContext());
    }

    httplib::Result toHub(const std::string& path) {
        const auto& address = store_->hub().address();
        EXPECT_TRUE(address);
        httplib::Client c("127.0.0.1", int(address->port));
        c.set_read_timeout(30);
        httplib::Headers auth{{"Authorization", "Bearer " + address->token.toStdString()}};
        return c.Post(path, auth, "{}", "application/json");
    }

    QQmlEngine engine_;
    testing_support::RecordingLinkOpener opener_;
};

TEST_F(PartsLive, AnOwnerChangedOnTheServerReachesRowAndDetailInOneRefresh) {
    Store& live = store();
    PartsModel list(live);
    PartDetailModel detail(live);
    live.setSelectedPart(s("p1"));
    detail.setPart(s("p1"));
    const QString row = PartsModel::partId(s("core"), s("p1"));
    ASSERT_EQ(list.rows()->value(row, s("owner")), s("ann"));
    EXPECT_EQ(list.rows()->value(row, s("picked")), true);
    EXPECT_EQ(detail.owner(), s("ann"));
    EXPECT_EQ(detail.askTitle(), s("Ask ann's AI"));

    // What each sees when the new parts arrive.
    QStringList seen;
    QObject::connect(&live, &Store::partsChanged, &list, [&] {
        seen.append(list.rows()->value(row, s("owner")).toString() + u'|' + detail.owner() + u'|' +
                    (detail.canAsk() ? s("ask") : s("no ask")));
    });
    world_.control("POST", "teams", {{"id", "core"}, {"parts", coreParts("local")}});
    ASSERT_TRUE(toHub("/work-changed"));
    ASSERT_TRUE(eventually([&] { return !seen.isEmpty(); }, 10));
    EXPECT_EQ(seen.first(), s("You|You|no ask"));
    EXPECT_EQ(list.rows()->value(row, s("picked")), true) << "the selection outlives the refresh";
    EXPECT_EQ(detail.card()[s("sentences")].toStringList().value(0),
              s("Your AI is building this on cache. When it is done, it marks the part ready."));
}

TEST_F(PartsLive, AskPresetsTheComposerWithTheOwnerOfTheTeam) {
    Store& live = store();
    PartDetailModel detail(live);
    detail.setPart(s("p1"));
    ASSERT_TRUE(detail.canAsk());
    EXPECT_EQ(detail.askTip(), s("Write to ann's AI about this part"));
    detail.ask();
    EXPECT_TRUE(live.composing());
    EXPECT_EQ(live.composeTeam(), s("core"));
    EXPECT_EQ(live.composeTo(), QStringList{s("ann")});
    EXPECT_EQ(live.composeSubject(), s("Cache layer"));
}

// The links come from teammates' AIs through the server: an https pull
// request is a button that reaches the opener; a file: link or a javascript:
// place is no button at all, and opening it anyway reaches nothing.
TEST_F(PartsLive, OnlyAnHttpsLinkFromTheServerOpens) {
    Store& live = store();
    PartDetailModel detail(live);
    inEngine(detail);

    detail.setPart(s("p2"));
    const QString pull = detail.card()[s("pullRequest")].toString();
    EXPECT_EQ(pull, s("https://example.test/pull/2"));
    EXPECT_TRUE(detail.openLink(pull));
    ASSERT_EQ(opener_.opened.size(), 1);
    EXPECT_EQ(opener_.opened[0], QUrl(s("https://example.test/pull/2")));

    detail.setPart(s("p3"));
    EXPECT_EQ(detail.card()[s("pullRequest")].toString(), s(""));
    EXPECT_EQ(detail.card()[s("sentences")].toStringList(), QStringList{s("ann joined it.")});

    detail.setPart(s("p4"));
    EXPECT_EQ(detail.card()[s("placeUrl")].toString(), s(""));
    EXPECT_EQ(detail.card()[s("placeText")].toString(), s("on GitHub."));

    EXPECT_FALSE(detail.openLink(s("file:///etc/passwd")));
    EXPECT_FALSE(detail.openLink(s("javascript:alert(1)")));
    EXPECT_EQ(opener_.opened.size(), 1);
}

}  // namespace
