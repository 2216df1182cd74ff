// The team place's model on a Store with the real hub and the local team
// server: a drop shares through the hub with its note, a failed upload
// stays listed with the Clear button, and Clear empties the list.
#include "app_loop.h"
#include "environment/place_model.h"
#include "live_store.h"
#include "store.h"
#include "texts.h"

#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace {

using Json = nlohmann::json;
using ombrel::Store;
using testing_support::eventually;
using testing_support::finish;

class PlaceLive : public testing_support::LiveStoreTest {
protected:
    void SetUp() override {
        LiveStoreTest::SetUp();
        store_ = std::make_unique<Store>(&windows_);
        finish(store_->hub().connect());
        finish(store_->refresh());
        ASSERT_TRUE(store_->environment());
        model_ = std::make_unique<ombrel::PlaceModel>(*store_);
        model_->setTeam(s("core"));
        ASSERT_TRUE(model_->found());
    }
    void TearDown() override {
        model_.reset();
        LiveStoreTest::TearDown();
    }

    QUrl file(const char* name, int bytes) {
        const QString path = place_.path(s(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(bytes, 'z'));
        return QUrl::fromLocalFile(path);
    }

    std::optional<ombrel::Transfer> transfer(const char* name) const {
        for (const ombrel::Transfer& t : store_->transfers())
            if (t.name == s(name))
                return t;
        return std::nullopt;
    }

    std::unique_ptr<ombrel::PlaceModel> model_;
};

TEST_F(PlaceLive, ADropSharesWithItsNoteAndAFailedUploadStaysUntilCleared) {
    // Shared: the note goes with the batch to the server, the upload leaves
    // the place's list once done, and the file is listed with its note.
    model_->setFileNote(s("For the review"));
    EXPECT_TRUE(model_->drop({file("plan.txt", 1000)}));
    EXPECT_EQ(model_->fileNote(), s(""));
    ASSERT_TRUE(eventually([&] { return transfer("plan.txt") && transfer("plan.txt")->state == u"done"; }));
    EXPECT_EQ(model_->rows()->indexOf(s("t:") + transfer("plan.txt")->id), -1);
    EXPECT_FALSE(model_->clearShown());
    finish(store_->refresh());
    ASSERT_TRUE(eventually([&] {
        for (const ombrel::TeamFile& f : model_->shownTeam()->files)
            if (f.name == u"plan.txt")
                return f.note == s("For the review");
        return false;
    }));
    int withNote = 0;
    for (const Json& body : world_.bodies("POST", "/api/david/v1/files"))
        if (body.value("note", "") == "For the review")
            ++withNote;
    EXPECT_EQ(withNote, 1);

    // A storage that refuses: the failed upload stays listed and Clear
    // shows; Clear asks the hub to drop it and the list follows.
    world_.control("POST", "storage", {{"faults", {{"on", "PUT"}, {"status", 503}, {"times", 20}}}});
    EXPECT_TRUE(model_->drop({file("refused.txt", 1000)}));
    ASSERT_TRUE(eventually([&] { return transfer("refused.txt") && transfer("refused.txt")->state == u"failed"; }, 30))
        << (transfer("refused.txt") ? transfer("refused.txt")->state.toStdString() : "none");
    EXPECT_GE(model_->rows()->indexOf(s("t:") + transfer("refused.txt")->id), 0);
    EXPECT_TRUE(model_->clearShown());
    model_->clearTransfers();
    ASSERT_TRUE(eventually([&] { return !transfer("refused.txt"); }));
    EXPECT_FALSE(model_->clearShown());
}

}  // namespace
