// The team brief panel's model and session on a Store that talks to the hub
// it starts (the build's kelvra-teams) and the local team server: editing
// under a hold and saving, the over-long draft, holds that do not come, the
// 409 answers of a save, words typed while a save is out, renewals,
// proposals, the acceptance check, a commit that outlives its panel, and
// folder links through the hub's own route.
// Faults are scripted per brief action; the bodies are read back from the
// server's request log.
#include "app_loop.h"
#include "held_replies.h"
#include "brief/brief_panel_model.h"
#include "brief/brief_session.h"
#include "live_store.h"
#include "pieces/file_chooser.h"
#include "store.h"
#include "texts.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing_support::kBrief;

using Json = nlohmann::json;
using ombrel::BriefPanelModel;
using ombrel::BriefSession;
using ombrel::Store;
using testing_support::eventually;
using namespace std::chrono_literals;


// A chooser that answers at once with the given folder, or with nothing.
class GivenFolder : public ombrel::FileChooser {
public:
    void choose(const ombrel::FileChoice&, QObject*, Chosen chosen) override { chosen(answer); }
    QList<QUrl> answer;
};

class BriefLive : public testing_support::LiveStoreTest {
protected:
    // Connected and signed in, with the team "core" (brief revision 1,
    // "Ship the cache.") in the environment.
    Store& started() {
        store_ = std::make_unique<Store>(&windows_);
        store_->start();
        EXPECT_TRUE(eventually([&] { return brief("core").has_value(); }, 40));
        return *store_;
    }

    std::optional<ombrel::BriefSnapshot> brief(const char* team) const {
        if (!store_ || !store_->environment())
            return std::nullopt;
        for (const ombrel::EnvironmentTeam& t : store_->environment()->david)
            if (t.id == s(team))
                return t.brief;
        return std::nullopt;
    }

    // The team's panel on screen, its details loaded (unless the team is
    // not the user's); renewals wait for a test that wants them.
    std::unique_ptr<BriefPanelModel> shown(const char* team = "core", bool loads = true) {
        auto model = std::make_unique<BriefPanelModel>(*store_, s(team));
        model->session()->setRenewInterval(1h);
        model->appear();
        if (loads) {
            EXPECT_TRUE(eventually([&] { return model->session()->hasDetails(); }));
        }
        return model;
    }

    // Starts an edit and waits for its hold.
    static void edit(BriefSession& b) {
        b.setEditing(true);
        EXPECT_TRUE(eventually([&] { return b.token().has_value() && b.running() == 0; }));
    }

    static void settle(BriefSession& b) {
        EXPECT_TRUE(eventually([&] { return b.running() == 0; }));
    }

    // The brief actions the server had from the mark on, "details" left out.
    std::vector<Json> actions() const {
        std::vector<Json> out;
        const std::vector<Json> all = world_.bodies("POST", kBrief);
        for (size_t i = mark_; i < all.size(); ++i)
            if (all[i].value("action", "") != "details")
                out.push_back(all[i]);
        return out;
    }
    std::string names() const {
        std::string out;
        for (const Json& a : actions())
            out += (out.empty() ? "" : " ") + a.value("action", std::string("?"));
        return out;
    }
    void mark() { mark_ = world_.bodies("POST", kBrief).size(); }

    // The server's current revision of a team's brief.
    Json published(const char* team = "core") const {
        const Json model = world_.control("GET", "model");
        for (const Json& t : model["teams"])
            if (t["id"] == team)
                return t["brief"]["revisions"].back();
        return Json();
    }

    void fault(const char* action, int status, int times = 1, const char* message = nullptr) const {
        Json f{{"action", action}, {"status", status}, {"times", times}};
        if (message)
            f["message"] = message;
        world_.control("POST", "brief", {{"faults", f}});
    }

    // Someone else saves a new revision on the server.
    void publishElsewhere(const char* document) const {
        world_.control("POST", "teams", {{"id", "core"}, {"brief", {{"document", document}, {"editor", "ann"}}}});
    }

    static bool isUuid(const Json& v) {
        static const QRegularExpression uuid(
            QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
        return v.is_string() && uuid.match(QString::fromStdString(v.get<std::string>())).hasMatch();
    }

    size_t mark_ = 0;
};

TEST_F(BriefLive, AnEditIsSavedUnderItsHoldWhenTheFocusLeaves) {
    started();
    auto model = shown();
    BriefSession& b = *model->session();
    mark();
    edit(b);
    EXPECT_EQ(names(), "acquire");
    EXPECT_EQ(actions()[0], Json({{"action", "acquire"}, {"team", "core"}, {"base_revision", 1}}));
    EXPECT_EQ(model->statusText(), s("Editing. Click anywhere outside the box to save."));
    const std::string hold = b.token()->toStdString();

    model->writeDraft(s("  Ship the cache by Friday.\n\n"));
    b.setEditing(false);
    EXPECT_EQ(model->statusText(), s("Saving…"));
    settle(b);
    EXPECT_EQ(b.error(), std::nullopt);
    ASSERT_EQ(names(), "acquire save");
    Json save = actions()[1];
    EXPECT_TRUE(isUuid(save["request_id"])) << save.dump();
    save.erase("request_id");
    EXPECT_EQ(save, Json({{"action", "save"},
                          {"team", "core"},
                          {"hold", hold},
                          {"base_revision", 1},
                          {"document", "Ship the cache by Friday."},
                          {"reason", "Edited in Ombrel"}}));
    // The save ends the hold and the draft; the environment brings the new
    // revision.
    EXPECT_FALSE(b.token());
    EXPECT_FALSE(model->draft());
    EXPECT_EQ(published()["document"], "Ship the cache by Friday.");
    ASSERT_TRUE(eventually([&] { return model->latestRevision() == 2; }));
    EXPECT_EQ(model->shownText(), s("Ship the cache by Friday."));
    EXPECT_EQ(model->statusText(), model->latest().stamp());
}

TEST_F(BriefLive, AnEarlierRevisionIsRestored) {
    publishElsewhere("Ship the cache by Monday.");
    started();
    auto model = shown();
    BriefSession& b = *model->session();
    ASSERT_TRUE(eventually([&] { return model->latestRevision() == 2; }));
    model->showRevision(1);
    ASSERT_EQ(model->bar(), s("preview"));
    EXPECT_EQ(model->shownText(), s("Ship the cache."));
    mark();
    model->revertToPreview();
    EXPECT_EQ(model->bar(), QString());  // the preview ends at once
    settle(b);
    EXPECT_EQ(model->errorText(), QString());
    ASSERT_EQ(names(), "acquire save");
    Json save = actions()[1];
    save.erase("request_id");
    save.erase("hold");
    EXPECT_EQ(save, Json({{"action", "save"},
                          {"team", "core"},
                          {"base_revision", 2},
                          {"restore_revision", 1},
                          {"reason", "Reverted to revision 1"}}));
    EXPECT_EQ(published()["document"], "Ship the cache.");
    EXPECT_EQ(published()["revision"], 3);
}

TEST_F(BriefLive, AnEditStartsOnTheNewestRevision) {
    started();
    auto model = shown();
    BriefSession& b = *model->session();
    // A draft left from before; the revision moves on without touching the
    // text: the draft is moved onto it and the hold asked for there.
    model->writeDraft(s("Ship the cache soon."));
    publishElsewhere("Ship the cache.");
    mark();
    edit(b);
    EXPECT_EQ(names(), "acquire");
    EXPECT_EQ(actions()[0]["base_revision"], 2);
    ASSERT_TRUE(model->draft());
    EXPECT_EQ(model->draft()->base.revision, 2);
    EXPECT_EQ(model->draft()->text, s("Ship the cache soon."));
    b.setEditing(false);
    settle(b);
    EXPECT_EQ(published()["document"], "Ship the cache soon.");

    // Someone else changes the text under a waiting draft: a conflict, and
    // no hold is asked for.
    ASSERT_TRUE(eventually([&] { return model->latestRevision() == 3 && b.running() == 0; }));
    model->writeDraft(s("Ship the cache today."));
    publishElsewhere("Ship the queue.");
    mark();
    b.setEditing(true);
    settle(b);
    EXPECT_EQ(names(), "");
    ASSERT_TRUE(b.conflict());
    EXPECT_EQ(b.conflict()->revision, 4);
    EXPECT_FALSE(b.token());
    // "Use the published one" drops the draft.
    b.setFocusOnly(false);
    model->usePublished();
    EXPECT_FALSE(b.conflict());
    EXPECT_FALSE(model->draft());
    EXPECT_EQ(model->shownText(), s("Ship the queue."));
}

TEST_F(BriefLive, AnUnchangedEditOnlyGivesTheHoldBack) {
    started();
    auto model = shown();
    BriefSession& b = *model->session();
    mark();
    edit(b);
    const std::string hold = b.token()->toStdString();
    // Typed and typed back, white space at the ends aside.
    model->writeDraft(s("Ship the cache.  \n"));
    b.setEditing(false);
    settle(b);
    ASSERT_EQ(names(), "acquire release");
    EXPECT_EQ(actions()[1], Json({{"action", "release"}, {"team", "core"}, {"hold", hold}}));
    EXPECT_FALSE(b.token());
    EXPECT_FALSE(model->draft());
    EXPECT_EQ(published()["revision"], 1);
}

TEST_F(BriefLive, AnOverLongBriefIsNeverSent) {
    started();
    auto model = shown();
    BriefSession& b = *model->session();
    mark();
    edit(b);
    // 1,501 characters, one of them a family emoji of seven code points.
    model->writeDraft(QString(1500, u'a') + s("👨‍👩‍👧‍👦"));
    b.setEditing(false);
    settle(b);
    EXPECT_EQ(model->errorText(),
              s("The brief is 1501 characters. Keep it within 1500 and click outside the box again to save."));
    EXPECT_EQ(names(), "acquire");
    EXPECT_TRUE(b.token());  // the hold and the draft stay
    ASSERT_TRUE(model->draft());

    // Shortened to exactly 1,500 and saved with the same hold.
    b.setEditing(true);
    model->writeDraft(QString(1499, u'a') + s("👨‍👩‍👧‍👦\n"));
    b.setEditing(false);
    settle(b);
    EXPECT_EQ(model->errorText(), QString());
    EXPECT_EQ(names(), "acquire save");
    EXPECT_EQ(published()["revision"], 2);
}

TEST_F(BriefLive, AHoldThatNeverComesStopsTheSave) {
    started();
    auto model = shown();
    BriefSession& b = *model->session();
    fault("acquire", 200, 2);
    mark();
    // The first acquire of the edit: no hold, and nothing shown.
    b.setEditing(true);
    settle(b);
    EXPECT_FALSE(b.token());
    EXPECT_EQ(model->errorText(), QString());
    EXPECT_TRUE(b.editing());
    // The save asks again, and again no hold comes.
    model->writeDraft(s("New plan."));
    b.setEditing(false);
    settle(b);
    EXPECT_EQ(model->errorText(), s("Could not start editing the brief."));
    EXPECT_EQ(names(), "acquire acquire");
    EXPECT_TRUE(model->draft());
}

TEST_F(BriefLive, AFailedStartOfAnEditEndsIt) {
    started();
    auto model = shown();
    BriefSession& b = *model->session();
    fault("acquire", 409, 1, "Someone else is editing the brief.");
    model->writeDraft(s("Ship the cache."));  // a draft without a change
    b.setEditing(true);
    settle(b);
    EXPECT_FALSE(b.editing());
    EXPECT_FALSE(model->draft());
    EXPECT_EQ(model->errorText(), s("Someone else is editing the brief."));
}

TEST_F(BriefLive, UnreadableDetailsStopTheEditWithTheirReason) {
    started();
    auto model = shown();
    BriefSession& b = *model->session();
    fault("details", 200);  // a reply with no brief in it
    mark();
    b.setEditing(true);
    settle(b);
    EXPECT_FALSE(model->errorText().isEmpty());
    EXPECT_EQ(names(), "");
    EXPECT_FALSE(b.token());
    EXPECT_TRUE(b.hasDetails());  // the details loaded before stay
}

TEST_F(BriefLive, ASave409AtTheSameRevisionIsTriedOnceMore) {
    started();
    auto model = shown();
    BriefSession& b = *model->session();
    mark();
    edit(b);
    fault("save", 409, 1, "The edit hold has ended.");
    model->writeDraft(s("Second try."));
    b.setEditing(false);
    settle(b);
    EXPECT_EQ(model->errorText(), QString());
    ASSERT_EQ(names(), "acquire save acquire save");
    const std::vector<Json> sent = actions();
    EXPECT_EQ(sent[2], Json({{"action", "acquire"}, {"team", "core"}, {"base_revision", 1}}));
    EXPECT_EQ(sent[1]["request_id"], sent[3]["request_id"]);
    EXPECT_NE(sent[1]["hold"], sent[3]["hold"]);
    EXPECT_EQ(published()["document"], "Second try.");
    EXPECT_FALSE(model->draft());

    // Twice refused: the message shows, no hold is kept, the draft stays.
    ASSERT_TRUE(eventually([&] { return model->latestRevision() == 2 && b.running() == 0; }));
    mark();
    edit(b);
    fault("save", 409, 2, "The edit hold has ended.");
    model->writeDraft(s("Third try."));
    b.setEditing(false);
    settle(b);
    EXPECT_EQ(model->errorText(), s("The edit hold has ended."));
    EXPECT_EQ(names(), "acquire save acquire save");
    EXPECT_FALSE(b.token());
    EXPECT_FALSE(b.conflict());
    ASSERT_TRUE(model->draft());
    EXPECT_EQ(model->draft()->text, s("Third try."));
}

TEST_F(BriefLive, ASave409AfterANewerRevisionIsAConflict) {
    started();
    auto model = shown();
    BriefSession& b = *model->session();
    edit(b);
    model->writeDraft(s("My version."));
    publishElsewhere("Their version.");
    mark();
    b.setEditing(false);
    settle(b);
    EXPECT_EQ(names(), "save");
    EXPECT_EQ(model->errorText(), QString());
    ASSERT_TRUE(b.conflict());
    EXPECT_EQ(b.conflict()->revision, 2);
    EXPECT_TRUE(model->conflictText().startsWith(s("The brief changed while you were editing (Revision 2 · ann")));
    // The draft keeps its old base and shows under the conflict bar.
    ASSERT_TRUE(model->draft());
    EXPECT_EQ(model->draft()->base.revision, 1);
    EXPECT_EQ(model->shownText(), s("My version."));
    EXPECT_EQ(model->face(), s("reading"));

    // "Save my version": rebased onto the conflicting revision and saved.
    mark();
    model->saveMyVersion();
    EXPECT_FALSE(b.conflict());
    settle(b);
    ASSERT_EQ(names(), "acquire save");
    EXPECT_EQ(actions()[1]["base_revision"], 2);
    EXPECT_EQ(published()["document"], "My version.");
    EXPECT_EQ(published()["revision"], 3);
}

TEST_F(BriefLive, WordsTypedWhileTheSaveIsOutStayOnTheRevisionItMade) {
    started();
    auto model = shown();
    BriefSession& b = *model->session();
    testing_support::HeldReplies slowSave("save");
    b.setReplyHold(slowSave.hold());
    edit(b);
    model->writeDraft(s("Ship the cache by Friday."));
    b.setEditing(false);
    ASSERT_TRUE(eventually([&] { return slowSave.held() == 1; }));
    // Back in the box, typing on; and ann publishes right after the save,
    // before its reply is back.
    b.setEditing(true);
    model->writeDraft(s("Ship the cache by Friday. Then the UI."));
    publishElsewhere("Ship the queue.");
    mark();
    slowSave.letGo();
    settle(b);

    // The draft stays, on the revision the save made (not on ann's), so the
    // edit begun meanwhile finds ann's change as a conflict and asks for no
    // hold: nothing of hers is overwritten unseen.
    ASSERT_TRUE(model->draft());
    EXPECT_EQ(model->draft()->text, s("Ship the cache by Friday. Then the UI."));
    EXPECT_EQ(model->draft()->base.revision, 2);
    EXPECT_EQ(model->draft()->base.text(), s("Ship the cache by Friday."));
    ASSERT_TRUE(b.conflict());
    EXPECT_EQ(b.conflict()->revision, 3);
    EXPECT_EQ(names(), "");
    EXPECT_EQ(model->errorText(), QString());
    EXPECT_EQ(published()["document"], "Ship the queue.");
}

TEST_F(BriefLive, HoldsAreRenewedOnlyWhileTheAppIsActive) {
    started();
    auto model = shown();
    BriefSession& b = *model->session();
    bool active = false;
    b.setActiveSource([&] { return active; });
    b.setRenewInterval(100ms);
    edit(b);
    const QString first = *b.token();
    mark();
    QTest::qWait(600);
    EXPECT_EQ(names(), "");  // inactive: the ticks go by unsent
    active = true;
    ASSERT_TRUE(eventually([&] { return names().find("renew") != std::string::npos; }));
    EXPECT_EQ(actions()[0], Json({{"action", "renew"}, {"team", "core"}, {"hold", first.toStdString()}}));

    // A renewal that fails after the hold was replaced leaves the new one.
    active = false;
    QTest::qWait(300);
    mark();
    world_.script(kBrief, 409, {{"detail", "The edit hold has ended."}}, 2500);
    active = true;
    // The interval is short: under load a second tick may go out before
    // the app turns inactive again; only the first meets the refusal.
    ASSERT_TRUE(eventually([&] { return names().rfind("renew", 0) == 0; }));
    active = false;
    b.setEditing(false);  // nothing typed: the hold goes back
    settle(b);
    EXPECT_FALSE(b.token());
    edit(b);
    const QString second = *b.token();
    EXPECT_NE(second, first);
    const std::string sent = names();
    ASSERT_NE(sent.find("release"), std::string::npos) << sent;
    EXPECT_EQ(sent.rfind("renew", 0), 0u) << sent;
    // A second renewal sent just before the app turned inactive travels
    // beside the release and may reach the server after it; what matters is
    // that the hold goes back before a new one is taken.
    std::string rest;
    std::istringstream words(sent.substr(sent.find("release")));
    for (std::string word; words >> word;)
        if (word != "renew")
            rest += (rest.empty() ? "" : " ") + word;
    EXPECT_EQ(rest, "release acquire") << sent;
    QTest::qWait(2800);  // the renewal's refusal has come by now
    EXPECT_EQ(b.token(), second);

    // A renewal that fails for the hold still held drops it, quietly.
    world_.control("POST", "brief", {{"team", "core"}, {"hold", {{"editor", "ann"}}}});
    active = true;
    ASSERT_TRUE(eventually([&] { return !b.token().has_value(); }));
    EXPECT_EQ(model->errorText(), QString());
}

TEST_F(BriefLive, ProposalsAreAppliedWithTheRevisionAndDismissedWithout) {
    world_.control("POST", "teams",
                   {{"id", "core"},
                    {"brief",
                     {{"proposals",
                       {{{"id", "p1"}, {"author", "ann"}, {"reason", "Tighter."}, {"proposed_document", "Ship now."}},
                        {{"id", "p2"}, {"author", "ann"}, {"proposed_document", "Ship later."}}}}}}});
    started();
    auto model = shown();
    BriefSession& b = *model->session();
    ASSERT_EQ(model->bar(), s("banner"));
    EXPECT_EQ(model->bannerMessage(), s("ann’s AI wants to change the brief: Tighter."));
    EXPECT_EQ(model->bannerMore(), s("+1 more"));
    mark();
    model->reviewFirst();
    EXPECT_EQ(model->face(), s("changes"));
    model->apply();
    EXPECT_EQ(model->bar(), s("banner"));  // the review ends at once
    settle(b);
    ASSERT_EQ(names(), "approve");
    EXPECT_EQ(actions()[0], Json({{"action", "approve"}, {"team", "core"}, {"proposal", "p1"}, {"base_revision", 1}}));
    EXPECT_EQ(published()["document"], "Ship now.");
    // The approval reloads the details and the environment.
    ASSERT_TRUE(eventually([&] { return model->latestRevision() == 2; }));
    ASSERT_TRUE(eventually([&] { return brief("core") && brief("core")->revision == 2; }));
    ASSERT_EQ(model->pending().size(), 1);

    mark();
    model->reviewFirst();
    model->dismiss();
    settle(b);
    ASSERT_EQ(names(), "reject");
    EXPECT_EQ(actions()[0], Json({{"action", "reject"}, {"team", "core"}, {"proposal", "p2"}}));
    EXPECT_EQ(model->bar(), QString());
    EXPECT_EQ(model->errorText(), QString());
}

TEST_F(BriefLive, TheAcceptanceCheckIsSavedOnlyWhenItChanges) {
    Store& store = started();
    ASSERT_TRUE(eventually([&] { return !store.parts().isEmpty(); }));
    auto model = shown();
    BriefSession& b = *model->session();
    ASSERT_TRUE(model->showsAcceptance());
    ASSERT_EQ(model->acceptanceRows().size(), 2);  // None, Cache layer
    mark();
    model->chooseAcceptance(0);  // the current choice
    EXPECT_EQ(b.running(), 0);

    model->chooseAcceptance(1);
    settle(b);
    ASSERT_EQ(names(), "acquire save");
    Json save = actions()[1];
    EXPECT_TRUE(isUuid(save["request_id"]));
    save.erase("request_id");
    save.erase("hold");
    EXPECT_EQ(save, Json({{"action", "save"},
                          {"team", "core"},
                          {"base_revision", 1},
                          {"set_acceptance", true},
                          {"reason", "Set the acceptance check"},
                          {"acceptance_work", "p1"}}));
    ASSERT_TRUE(eventually([&] { return model->acceptanceIndex() == 1; }));

    mark();
    model->chooseAcceptance(1);
    EXPECT_EQ(b.running(), 0);
    model->chooseAcceptance(0);  // "None"
    settle(b);
    ASSERT_EQ(names(), "acquire save");
    EXPECT_FALSE(actions()[1].contains("acceptance_work")) << actions()[1].dump();
    EXPECT_EQ(actions()[1]["set_acceptance"], true);
    EXPECT_EQ(actions()[1]["base_revision"], 2);
    EXPECT_FALSE(published().contains("acceptance_work"));
}

TEST_F(BriefLive, ACommitQueuedAsThePanelLeavesStillSaves) {
    started();
    auto model = shown();
    std::weak_ptr<BriefSession> session = model->sharedSession();
    edit(*model->session());
    model->writeDraft(s("Saved after the panel left."));
    model.reset();
    ASSERT_FALSE(session.expired());  // held by its queue
    ASSERT_TRUE(eventually([&] { return published()["document"] == "Saved after the panel left."; }));
    ASSERT_TRUE(eventually([&] { return session.expired(); }));
    EXPECT_FALSE(store_->briefDrafts().contains(s("core")));
}

TEST_F(BriefLive, FoldersAreLinkedThroughTheHub) {
    world_.control("POST", "teams", {{"id", "ops"}, {"label", "Ops"}, {"members", {"ann"}}});
    started();
    auto model = shown();
    BriefSession& b = *model->session();
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString folder = QDir(work.path()).canonicalPath();
    GivenFolder chooser;
    model->setChooser(&chooser);

    // A cancel sends nothing.
    model->chooseFolder();
    EXPECT_EQ(b.running(), 0);

    chooser.answer = {QUrl::fromLocalFile(folder)};
    model->chooseFolder();
    settle(b);
    EXPECT_EQ(model->errorText(), QString());
    ASSERT_EQ(model->folders(), QStringList{folder});
    EXPECT_EQ(model->foldersText(), s("AI sessions you start in these folders get this brief automatically:"));

    // A second panel of the same team reads the hub's links when it shows.
    auto again = shown();
    ASSERT_TRUE(eventually([&] { return again->folders() == QStringList{folder}; }));

    model->unlink(folder);
    settle(b);
    EXPECT_TRUE(model->folders().isEmpty());
    EXPECT_EQ(model->errorText(), QString());

    // The hub's refusals: a folder that does not exist, a team not the user's.
    chooser.answer = {QUrl::fromLocalFile(folder + s("/gone"))};
    model->chooseFolder();
    settle(b);
    EXPECT_EQ(model->errorText(), s("Choose a folder and a team."));
    auto ops = shown("ops", false);
    ops->setChooser(&chooser);
    chooser.answer = {QUrl::fromLocalFile(folder)};
    ops->chooseFolder();
    settle(*ops->session());
    EXPECT_EQ(ops->errorText(), s("This team brief is unavailable."));
    EXPECT_TRUE(ops->folders().isEmpty());
}

}  // namespace
