// The team brief panel's model on a Store with no hub: what the panel shows
// in each situation (the bar, the box's face and colours, the status line
// and the counter), who holds the brief, the proposals' banner and review
// bar, the history rows, the acceptance picker and the folder rows. The
// session's state is set the way its replies would set it; the clock is
// passed in. The actions against the hub are in brief_live_test.cpp.
#include "app_loop.h"
#include "brief/brief_panel_model.h"
#include "brief/brief_session.h"
#include "hub_process.h"
#include "pieces/file_chooser.h"
#include "pieces/ombrel_ui.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

using namespace ombrel;

namespace {

// A null `document` or `editor` leaves that field at its default, which is not the same as passing
// "". The tests use snapshot(0, "", nullptr) for a team that has published nothing: revision 0, an
// empty text and nobody named. The hold, source and reason are left for a test to fill in.
BriefSnapshot snapshot(qint64 revision, const char* document, const char* editor = "ann") {
    BriefSnapshot b;
    b.revision = revision;
    if (document)
        b.document = s(document);
    if (editor)
        b.editor = s(editor);
    return b;
}

// Null arguments leave their fields unset. The model words a proposal without an author as "A
// teammate’s AI", leaves out a missing reason, and can't apply a proposal that has no document.
BriefDetails::Proposal proposal(const char* id, const char* author, const char* reason, const char* document) {
    BriefDetails::Proposal p;
    p.id = s(id);
    if (author)
        p.author = s(author);
    if (reason)
        p.reason = s(reason);
    if (document)
        p.proposedDocument = s(document);
    return p;
}

// A text of `count` user-perceived characters.
QString ofLength(int count) {
    // Each x is one UTF-16 unit and also one visible character, so the string's size is exactly
    // the number that the counter should report.
    return QString(count, u'x');
}

// Fixture shared by the tests: one store, one team and a clock under the test's control. A test
// sets the team, makes a panel, puts the session into some state and reads back what the model
// derives from it.
class BriefPanel : public ::testing::Test {
protected:
    // The team "core" with this level text (none: by `lead`) and brief.
    void setTeam(const char* level, bool lead, const BriefSnapshot& brief) {
        // The reply replaces the whole environment with this one team. It may be called again
        // while a panel is alive: the model then answers from the new level and brief, which some
        // tests rely on to turn a member into a guest.
        EnvironmentTeam t;
        t.id = s("core");
        t.label = s("Core");
        t.lead = lead;
        if (level)
            t.level = s(level);
        t.brief = brief;
        EnvironmentReply e;
        e.david = {t};
        store.setEnvironment(e);
    }

    std::unique_ptr<BriefPanelModel> panel() {
        // The clock is a lambda that reads `now` through the fixture at each call, so the model
        // must not outlive the fixture. Hold expiry is judged against this value and not against
        // real time.
        auto model = std::make_unique<BriefPanelModel>(store, s("core"), [this] { return now; });
        // The tests dereference session() straight away, so a missing session is reported here
        // first.
        EXPECT_TRUE(model->session());
        return model;
    }

    // Details whose brief is `brief`, with these earlier versions and
    // proposals.
    static BriefDetails details(const BriefSnapshot& brief, QList<BriefSnapshot> history = {},
                                QList<BriefDetails::Proposal> proposals = {}) {
        return BriefDetails{brief, std::move(history), std::move(proposals), std::nullopt};
    }

    // Declared before the store, so it exists when the store is built and is destroyed after it.
    testing_support::HubPlace place;
    Store store;
    // Fixed at 1000 unless a test changes it. Hold expiry times are written relative to it, so now
    // + 60 is a hold that is still running.
    double now = 1000;
};

// ---- what the panel shows in each situation

TEST_F(BriefPanel, EverySituationShowsItsBarBoxStatusAndCounter) {
    struct Situation {
        const char* name;
        const char* level;
        BriefSnapshot brief;
        // Runs after the panel has been made, because it needs the living model and its session to
        // act on.
        std::function<void(BriefPanelModel&, BriefSession&)> setUp;
        const char* bar;
        const char* face;
        const char* fill;
        const char* border;
        const char* status;
        bool counter;
    };
    // Revision 0 stands for nothing published. With it a member still gets the editor, while a
    // guest gets the "empty" face without fill or border.
    const BriefSnapshot none = snapshot(0, "", nullptr);
    const BriefSnapshot published = snapshot(3, "Ship the cache.");
    const auto nothing = [](BriefPanelModel&, BriefSession&) {};
    const Situation situations[] = {
        {"nothing published, member", "member", none, nothing, "", "editor", "field", "fieldStroke", "", false},
        {"nothing published, guest", "guest", none, nothing, "", "empty", "", "", "", false},
        {"published, guest", "guest", published, nothing, "", "reading", "card", "cardStroke", "Revision 3 · ann",
         false},
        {"published, member, idle", "member", published, nothing, "", "editor", "field", "fieldStroke",
         "Revision 3 · ann", false},
        {"editing", "member", published, [](BriefPanelModel&, BriefSession& b) { b.setFocusOnly(true); }, "", "editor",
         "field", "fieldFocus", "Editing. Click anywhere outside the box to save.", true},
        {"an operation running", "member", published,
         [](BriefPanelModel&, BriefSession& b) { b.perform([]() -> QCoro::Task<> { co_return; }); }, "", "editor",
         "field", "fieldStroke", "Saving…", false},
        {"held by another person", "member", snapshot(3, "Ship the cache."),
         [this](BriefPanelModel&, BriefSession& b) {
             // The snapshot is copied, given a hold and set again, so that the hold is the one
             // thing that differs from the published brief. It runs until 1060 with the clock at
             // 1000.
             BriefSnapshot held = b.snapshot();
             held.hold = BriefHold{s("bob"), s("person"), now + 60};
             b.setSnapshot(held);
         },
         "", "reading", "card", "cardStroke", "bob is editing. You can edit when they finish.", false},
        {"previewing an earlier version", "member", published,
         [](BriefPanelModel& m, BriefSession& b) {
             // The details must be set first: showRevision is given a number alone, and the
             // version with that number comes from the history in the details.
             b.setDetails(details(b.snapshot(), {snapshot(2, "Ship it.")}));
             m.showRevision(2);
         },
         "preview", "reading", "selection", "fieldFocus", "", false},
        {"reviewing a proposal", "lead", published,
         [](BriefPanelModel& m, BriefSession& b) {
             // reviewFirst works on the pending proposals in the details, so they have to be there
             // before it is called. The level is "lead" because other levels below admin have no
             // pending proposals.
             b.setDetails(details(b.snapshot(), {}, {proposal("p1", "bob", "Tighter.", "Ship the cache today.")}));
             m.reviewFirst();
         },
         "review", "changes", "selection", "fieldFocus",
         "Green lines are added, struck lines removed. Click anywhere else to decide later.", false},
        {"a conflict after a save", "member", published,
         [](BriefPanelModel& m, BriefSession& b) {
             // The draft comes first, so it is based on revision 3 when the conflict with revision
             // 4 arrives. The editor has no focus here, so the box turns to the reading face; the
             // status keeps the stamp of revision 3, as the snapshot itself did not change.
             m.writeDraft(s("My cache."));
             b.setConflict(snapshot(4, "Their cache.", "bob"));
         },
         "", "reading", "card", "cardStroke", "Revision 3 · ann", false},
    };
    for (const Situation& c : situations) {
        SCOPED_TRACE(c.name);
        // Drafts are kept in the store, which outlives each case's panel. Without this a draft
        // written in one case would be shown by the next panel for the same team.
        store.setBriefDrafts({});
        setTeam(c.level, false, c.brief);
        auto model = panel();
        // No event loop turn passes between this call and the checks below. That is why the case
        // with a queued job still reads "Saving…": a job counts as running from the moment it is
        // queued, before it has started.
        c.setUp(*model, *model->session());
        EXPECT_EQ(model->bar(), s(c.bar));
        EXPECT_EQ(model->face(), s(c.face));
        EXPECT_EQ(model->fill(), s(c.fill));
        // The fade has to match the box behind it, so it is checked against the same value as the
        // fill.
        EXPECT_EQ(model->fadeColor(), s(c.fill));
        EXPECT_EQ(model->border(), s(c.border));
        EXPECT_EQ(model->statusText(), s(c.status));
        EXPECT_EQ(model->counterShown(), c.counter);
        // Lets a job queued by the case finish before its model is destroyed at the end of the
        // round. For cases without a job the count is already 0.
        testing_support::eventually([&] { return model->session()->running() == 0; });
    }
}

TEST_F(BriefPanel, TheBoxShowsTheRightText) {
    // The spaces in front and the line breaks at the end are there to show that the published text
    // is trimmed for display.
    setTeam("member", false, snapshot(3, "  Ship the cache.\n\n"));
    auto model = panel();
    BriefSession& b = *model->session();
    // Nothing typed: the published text, trimmed.
    EXPECT_EQ(model->shownText(), s("Ship the cache."));
    EXPECT_EQ(model->editorText(), s("Ship the cache."));
    EXPECT_FALSE(model->showsPlaceholder());
    EXPECT_EQ(model->editorHelp(), s("Click to edit"));

    // The first keystroke makes the draft on the latest brief; the draft
    // shows as typed, untrimmed.
    model->writeDraft(s("Ship the cache. "));
    ASSERT_TRUE(model->draft());
    // The draft remembers the revision it was started from, so that a later change of the brief
    // can be told apart from the text the user began with.
    EXPECT_EQ(model->draft()->base.revision, 3);
    EXPECT_EQ(model->shownText(), s("Ship the cache. "));

    // An empty draft shows the placeholder, not the published brief, until
    // the editor has the focus.
    model->writeDraft(QString());
    // An empty draft is still a draft: the user has cleared the box. Falling back to the published
    // text here would bring back what they just deleted.
    EXPECT_TRUE(model->showsPlaceholder());
    EXPECT_EQ(model->placeholder(),
              s("Click to write what the team is building, the outcome you want now, and where to look."));
    // Puts the session into the editing state without queuing a job, so the model can be read with
    // the focus on and nothing running.
    b.setFocusOnly(true);
    EXPECT_FALSE(model->showsPlaceholder());
    EXPECT_EQ(model->editorHelp(), s("Click outside the box to save"));

    // A conflict arrives while the editor has the focus: the editor stays.
    b.setConflict(snapshot(4, "Theirs.", "bob"));
    // canEdit turns false with the conflict, yet the face stays "editor". Swapping the box for the
    // reading face would take it away from under someone who is typing.
    EXPECT_FALSE(model->canEdit());
    EXPECT_EQ(model->face(), s("editor"));
    EXPECT_EQ(model->conflictText(),
              s("The brief changed while you were editing (Revision 4 · bob). The box shows your version."));
    // A guest never gets the editor, focus or not.
    model->writeDraft(s("Mine."));
    // The focus is still set from above. The level is changed under the same model, which shows
    // that a guest's level outweighs the focus.
    setTeam("guest", false, snapshot(3, "Ship the cache."));
    EXPECT_EQ(model->face(), s("reading"));
}

TEST_F(BriefPanel, LatestIsTheNewerOfTheDetailsAndTheSnapshot) {
    setTeam("member", false, snapshot(3, "From the environment."));
    auto model = panel();
    BriefSession& b = *model->session();
    EXPECT_EQ(model->shownText(), s("From the environment."));
    // Both sources now carry revision 3 with different texts, so the text shown tells which one
    // the model picked.
    b.setDetails(details(snapshot(3, "From the details.")));
    EXPECT_EQ(model->shownText(), s("From the details."));  // a tie takes the details
    // Revision 2 in the details is behind revision 3 in the snapshot, so the snapshot wins
    // although the details are still present.
    b.setDetails(details(snapshot(2, "Older details.")));
    EXPECT_EQ(model->shownText(), s("From the environment."));
    EXPECT_TRUE(model->showsHistoryButton());
    setTeam("member", false, snapshot(0, "", nullptr));
    // The details have to go as well: their revision 2 would otherwise beat the snapshot's
    // revision 0 and something published would still show.
    b.setDetails(std::nullopt);
    EXPECT_FALSE(model->showsHistoryButton());
    EXPECT_EQ(model->statusText(), QString());
}

TEST_F(BriefPanel, TheStampCarriesTheAcceptanceMark) {
    BriefSnapshot done = snapshot(5, "Ship.", "bob");
    // The source "agent" turns the editor's name into "bob’s AI" in the stamp; the completed
    // acceptance adds the last part after it.
    done.source = s("agent");
    done.acceptanceCompleted = true;
    setTeam("member", false, done);
    auto model = panel();
    EXPECT_EQ(model->statusText(), s("Revision 5 · bob’s AI · Acceptance work done"));
}

// A mouse click reaches the model in two steps. pressed(in the box, in this window) ends an edit
// when the press is outside the box but in the window, and returns whether it did.
// clicked(claimed) follows on release and closes a preview or review unless a control took the
// click.
TEST_F(BriefPanel, APressOutsideTheBoxEndsTheEditAndLeavesClaimedBarsOpen) {
    setTeam("member", false, snapshot(3, "Ship."));
    auto model = panel();
    BriefSession& b = *model->session();
    // Revision 2 has to be in the history for the preview opened further down.
    b.setDetails(details(b.snapshot(), {snapshot(2, "Old.")}));
    b.setFocusOnly(true);
    EXPECT_FALSE(model->pressed(true, true));  // in the box: the edit goes on
    model->clicked(false);
    EXPECT_TRUE(b.editing());
    EXPECT_EQ(b.running(), 0);
    // Another window of the app (a dialog, say): the edit goes on.
    EXPECT_FALSE(model->pressed(false, false));
    model->clicked(false);
    EXPECT_TRUE(b.editing());
    EXPECT_EQ(b.running(), 0);
    // A bar's button outside the box: the edit ends and its commit is
    // queued, the preview stays.
    model->showRevision(2);
    // The commit is queued on the press already, not on the click: the edit is over and one job is
    // counted before clicked is called.
    EXPECT_TRUE(model->pressed(false, true));
    EXPECT_FALSE(b.editing());
    EXPECT_EQ(b.running(), 1);
    model->clicked(true);
    // The click was claimed by a button, so the bar stays.
    EXPECT_EQ(model->bar(), s("preview"));
    // Empty space: the preview ends after the click.
    model->pressed(false, true);
    // The press alone leaves the preview open; it is the unclaimed click below that closes it. A
    // bar that vanished on the press would be gone before its own button received the click.
    EXPECT_EQ(model->bar(), s("preview"));
    model->clicked(false);
    EXPECT_EQ(model->bar(), QString());
    // The commit queued by the press above is waited for, so that it does not outlast the model.
    ASSERT_TRUE(testing_support::eventually([&] { return b.running() == 0; }));
}

// ---- the job queue

TEST_F(BriefPanel, JobsRunOneAfterAnotherAndAFailureStopsNone) {
    setTeam("member", false, snapshot(3, "Ship."));
    auto model = panel();
    BriefSession& b = *model->session();
    // The jobs below append to these lists by reference on later turns of the loop, so the lists
    // must live until the wait for running() == 0 is over.
    QStringList ran;
    QList<int> running;
    b.perform([&]() -> QCoro::Task<> {
        ran.append(s("first"));
        running.append(b.running());
        throw BriefProblem{s("The first failed.")};
        // Not reached, but needed: a lambda is a coroutine only if its body holds a co_ keyword.
        // Without it the exception would be thrown at the call itself instead of being carried by
        // the task.
        co_return;
    });
    b.perform([&]() -> QCoro::Task<> {
        ran.append(s("second"));
        running.append(b.running());
        co_return;
    });
    EXPECT_EQ(b.running(), 2);
    EXPECT_TRUE(ran.isEmpty());  // a queued job starts on a later turn
    ASSERT_TRUE(testing_support::eventually([&] { return b.running() == 0; }));
    EXPECT_EQ(ran.join(u' '), s("first second"));
    // The count includes the job that is running. The first job sees itself and the waiting second
    // one, 2; the second sees itself alone, 1. The failed job is therefore taken off the count
    // like any other.
    EXPECT_EQ(running, (QList<int>{2, 1}));
    // The failure stays shown until the next job is queued.
    EXPECT_EQ(model->errorText(), s("The first failed."));
    // Queuing is enough to clear the error: the text is checked on the next line, before this job
    // has had a turn to run.
    b.perform([]() -> QCoro::Task<> { co_return; });
    EXPECT_EQ(model->errorText(), QString());
    ASSERT_TRUE(testing_support::eventually([&] { return b.running() == 0; }));
}

// ---- who holds the brief

TEST_F(BriefPanel, SomeoneElsesHoldCountsOnlyUntilItExpires) {
    // The hold counts while its expiry is strictly later than the clock: at 1000 an expiry of 1000
    // is over and one of 1000.001 still holds. The name "%1 %2" checks that a name is put into the
    // message as it is and is not taken for a placeholder itself.
    const struct {
        const char* name;
        std::optional<QString> editor;
        const char* source;
        double expiresIn;
        bool mine;
        bool editing;
        const char* status;  // nullptr: not held by another
    } cases[] = {
        {"expires exactly now", s("bob"), "person", 0, false, false, nullptr},
        {"expired", s("bob"), "person", -5, false, false, nullptr},
        {"a moment later", s("bob"), "person", 0.001, false, false, "bob is editing. You can edit when they finish."},
        {"their AI", s("bob"), "agent", 30, false, false, "bob’s AI is editing. You can edit when they finish."},
        {"nobody named", std::nullopt, "person", 30, false, false,
         "A teammate is editing. You can edit when they finish."},
        {"an AI, nobody named", std::nullopt, "agent", 30, false, false,
         "A teammate’s AI is editing. You can edit when they finish."},
        {"a name holding %1", s("%1 %2"), "person", 30, false, false,
         "%1 %2 is editing. You can edit when they finish."},
        {"this user holds the hold", s("bob"), "person", 30, true, false, nullptr},
        {"the editor has the focus", s("bob"), "person", 30, false, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BriefSnapshot held = snapshot(3, "Ship.");
        held.hold = BriefHold{c.editor, s(c.source), now + c.expiresIn};
        setTeam("member", false, held);
        auto model = panel();
        // A session that has a token holds the brief itself, so the hold in the snapshot is its
        // own, even though the name on it is bob.
        if (c.mine)
            model->session()->setToken(s("hold-1"));
        model->session()->setFocusOnly(c.editing);
        EXPECT_EQ(model->heldByOtherNow(), c.status != nullptr);
        // In these cases the two are exact opposites because the rest allows editing: a member, no
        // conflict, no preview.
        EXPECT_EQ(model->canEdit(), c.status == nullptr);
        // Without a holder the status differs by case: the revision stamp, or "Editing. Click
        // anywhere…" when the editor has the focus. So the check is just that no text says that
        // somebody else is editing.
        if (c.status)
            EXPECT_EQ(model->statusText(), s(c.status));
        else
            EXPECT_FALSE(model->statusText().contains(s(" is editing.")));
    }
}

// ---- the counter

TEST_F(BriefPanel, TheCounterCountsWhatTheUserSees) {
    setTeam("member", false, snapshot(3, "Ship."));
    auto model = panel();
    BriefSession& b = *model->session();
    // The counter shows while the editor has the focus, or without it once the text passes 1200
    // characters: 1200 hides it and 1201 shows it. It counts as over from 1501, so a text of
    // exactly 1500 still fits.
    const struct {
        QString text;
        bool focus;
        int count;
        bool shown;
        bool over;
    } cases[] = {
        // A family emoji of seven code points and a decomposed "é" are one
        // character each; the white space at the ends is not counted.
        {s("👨‍👩‍👧‍👦e\u0301"), true, 2, true, false},
        {s("  \n👨‍👩‍👧‍👦\t\n"), true, 1, true, false},
        {ofLength(1200), false, 1200, false, false},
        {ofLength(1201), false, 1201, true, false},
        {ofLength(1500), false, 1500, true, false},
        {ofLength(1501), false, 1501, true, true},
        {QString(), false, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.left(20).toStdString());
        // The same model is used throughout, so each case sets both the draft and the focus and
        // nothing is left over from the case before.
        model->writeDraft(c.text);
        b.setFocusOnly(c.focus);
        EXPECT_EQ(model->count(), c.count);
        EXPECT_EQ(model->counterShown(), c.shown);
        EXPECT_EQ(model->counterOver(), c.over);
        EXPECT_EQ(model->counterText(), QString::number(c.count) + s(" of 1500"));
    }
    // Neither while previewing nor while reviewing.
    model->writeDraft(ofLength(1300));
    b.setPreview(snapshot(2, "Old."));
    EXPECT_FALSE(model->counterShown());
}

// ---- proposals

TEST_F(BriefPanel, OnlyThoseWhoManageTheTeamSeeProposals) {
    // The level decides when there is one, and the lead flag counts only when it is missing:
    // "member" with the flag does not manage, no level with the flag does. An unknown level such
    // as "captain" is not treated as missing, so the flag does not help it.
    const struct {
        const char* level;
        bool lead;
        bool manages;
    } cases[] = {
        {"lead", false, true}, {"admin", false, true},  {"member", true, false},  {"guest", true, false},
        {nullptr, true, true}, {nullptr, false, false}, {"captain", true, false},  // a level the app does not know is a
                                                                                   // member
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level ? c.level : (c.lead ? "no level, lead" : "no level"));
        setTeam(c.level, c.lead, snapshot(3, "Ship."));
        auto model = panel();
        model->session()->setDetails(details(snapshot(3, "Ship."), {}, {proposal("p1", "bob", "Why.", "New.")}));
        EXPECT_EQ(model->manages(), c.manages);
        EXPECT_EQ(model->bar(), c.manages ? s("banner") : QString());
        EXPECT_EQ(model->pending().size(), c.manages ? 1 : 0);
        // Without the right to manage, pending() is empty and there is no first proposal to open,
        // so the call leaves the bar empty.
        model->reviewFirst();
        EXPECT_EQ(model->bar(), c.manages ? s("review") : QString());
    }
}

TEST_F(BriefPanel, TheBannerNamesTheFirstProposal) {
    setTeam("lead", true, snapshot(3, "Ship."));
    auto model = panel();
    BriefSession& b = *model->session();
    // The message is built from the first proposal, and "more" counts the others: three proposals
    // give "+2 more", and a single one gives an empty text. A missing reason also drops the colon.
    const struct {
        QList<BriefDetails::Proposal> proposals;
        const char* message;
        const char* more;
    } cases[] = {
        {{proposal("p1", "bob", "Tighter scope.", "A"), proposal("p2", "cy", nullptr, "B"),
          proposal("p3", nullptr, nullptr, "C")},
         "bob’s AI wants to change the brief: Tighter scope.",
         "+2 more"},
        {{proposal("p2", "cy", nullptr, "B"), proposal("p3", nullptr, nullptr, "C")},
         "cy’s AI wants to change the brief.",
         "+1 more"},
        {{proposal("p3", nullptr, nullptr, "C")}, "A teammate’s AI wants to change the brief.", ""},
        // Server values stay as they are, even when they look like markers.
        {{proposal("p4", "%1", "%2 and %1", "D")}, "%1’s AI wants to change the brief: %2 and %1", ""},
        {{}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Replaces the whole list in the same panel, so the banner must follow the details and
        // disappear with the last case's empty list.
        b.setDetails(details(snapshot(3, "Ship."), {}, c.proposals));
        EXPECT_EQ(model->bannerMessage(), s(c.message));
        EXPECT_EQ(model->bannerMore(), s(c.more));
        EXPECT_EQ(model->bar(), c.proposals.isEmpty() ? QString() : s("banner"));
    }
    EXPECT_EQ(model->bannerShow(), s("Show"));
    EXPECT_EQ(model->bannerHelp(), s("Show the change in the box"));
}

TEST_F(BriefPanel, TheReviewBarShowsTheChange) {
    // The proposal below differs from this brief in its second line, and also in white space at
    // both ends, which must not appear as a change.
    setTeam("lead", true, snapshot(3, "Ship the cache.\nKeep it small."));
    auto model = panel();
    BriefSession& b = *model->session();
    b.setDetails(details(b.snapshot(), {},
                         {proposal("p1", "bob", "Tighter.", "  Ship the cache.\nKeep it tiny.\n"),
                          proposal("p2", nullptr, nullptr, nullptr)}));
    model->reviewFirst();
    EXPECT_EQ(model->reviewHeadline(), s("bob’s AI suggests this change"));
    EXPECT_EQ(model->reviewReason(), s("Tighter."));
    EXPECT_TRUE(model->applyEnabled());
    EXPECT_FALSE(model->showsAcceptance());
    // The change against the trimmed texts, and the box shows its lines.
    const QVariantList lines = model->diffLines();
    // The first line is the same, "Keep it small." is removed and "Keep it tiny." is added: three
    // rows, with the first change at index 1. Untrimmed, the two leading spaces would have made
    // the first line differ too.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0].toMap()[s("kind")], s("same"));
    EXPECT_EQ(model->firstChange(), 1);
    // The text shown joins the rows of the change, so it holds the removed line as well as the
    // added one and is neither of the two documents.
    EXPECT_EQ(model->shownText(), s("Ship the cache.\nKeep it small.\nKeep it tiny."));

    // A click on empty space ends the review; one a control claims does not.
    model->pressed(false, true);
    model->clicked(true);
    EXPECT_EQ(model->bar(), s("review"));
    // The press was in the box, so the review stays although no control claimed the click.
    model->pressed(true, true);
    model->clicked(false);
    EXPECT_EQ(model->bar(), s("review"));
    model->pressed(false, true);
    model->clicked(false);
    // Ending the review decides nothing: the proposal is still pending and the banner comes back.
    EXPECT_EQ(model->bar(), s("banner"));

    // A proposal without a document: no change view, Apply disabled.
    b.setReviewing(b.details()->proposals[1]);
    EXPECT_EQ(model->reviewHeadline(), s("A teammate’s AI suggests this change"));
    EXPECT_EQ(model->reviewReason(), QString());
    EXPECT_FALSE(model->applyEnabled());
    // With no lines of change to show, the box falls back to the published brief on its plain
    // card, and the status explains why Apply is disabled.
    EXPECT_EQ(model->face(), s("reading"));
    EXPECT_EQ(model->fill(), s("card"));
    EXPECT_EQ(model->shownText(), s("Ship the cache.\nKeep it small."));
    EXPECT_EQ(model->statusText(), s("This change no longer fits the brief, which is limited to 1500 characters."));
    // Apply does nothing for it; Dismiss ends the review at once.
    model->apply();
    EXPECT_EQ(model->bar(), s("review"));
    // The review closes at once, while the dismissal itself is a queued job. The count of 1 below
    // also shows that the apply before it queued nothing.
    model->dismiss();
    EXPECT_EQ(model->bar(), s("banner"));
    EXPECT_EQ(b.running(), 1);
    EXPECT_FALSE(model->idle());
    // The session has to be idle again before the model goes. The outcome of the dismissal is not
    // looked at.
    testing_support::eventually([&] { return b.running() == 0; });
}

// ---- history

TEST_F(BriefPanel, HistoryRowsPreviewEarlierVersions) {
    // A guest may read earlier versions as well, but not revert to them.
    setTeam("guest", false, snapshot(3, "Now."));
    auto model = panel();
    BriefSession& b = *model->session();
    EXPECT_TRUE(model->historyRows().isEmpty());  // no details yet
    BriefSnapshot older = snapshot(2, "Before.", "bob");
    older.reason = s("Edited in Ombrel");
    // The history holds the current revision 3 too, which is how one of the rows comes to be
    // marked as current. Revision 1 has no editor, so its stamp is the number alone, without the
    // dot.
    b.setDetails(details(snapshot(3, "Now."), {snapshot(3, "Now."), older, snapshot(1, "First.", nullptr)}));
    b.setShowingHistory(true);

    QVariantList rows = model->historyRows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].toMap()[s("current")], true);
    EXPECT_EQ(rows[0].toMap()[s("help")], s("This is the brief now"));
    EXPECT_EQ(rows[1].toMap()[s("stamp")], s("Revision 2 · bob"));
    EXPECT_EQ(rows[1].toMap()[s("reason")], s("Edited in Ombrel"));
    EXPECT_EQ(rows[1].toMap()[s("help")], s("Show this version in the box"));
    EXPECT_EQ(rows[2].toMap()[s("stamp")], s("Revision 1"));

    // Choosing a row does two things: it opens the preview and closes the popover that the row was
    // in.
    model->showRevision(2);
    EXPECT_FALSE(b.showingHistory());
    EXPECT_EQ(model->bar(), s("preview"));
    EXPECT_EQ(model->previewStamp(), s("Revision 2 · bob"));
    EXPECT_EQ(model->shownText(), s("Before."));
    EXPECT_EQ(model->historyRows()[1].toMap()[s("selected")], true);
    EXPECT_FALSE(model->adds());  // a guest sees no "Revert to this"
    // Called although the button is hidden, to show that the model itself refuses a guest: no job
    // is queued.
    model->revertToPreview();
    EXPECT_EQ(b.running(), 0);

    // The current row while a preview shows: the preview ends, the popover
    // closes.
    b.setShowingHistory(true);
    // Revision 3 is the brief as it is now, so there is nothing to preview. Choosing it means
    // going back to the current text.
    model->showRevision(3);
    EXPECT_FALSE(b.preview());
    EXPECT_FALSE(b.showingHistory());
    EXPECT_EQ(model->shownText(), s("Now."));
}

// ---- acceptance

TEST_F(BriefPanel, TheAcceptancePickerOffersTheTeamsParts) {
    PartsTeam parts;
    parts.id = s("core");
    parts.label = s("Core");
    Part cache;
    cache.id = s("p1");
    cache.summary = s("Cache layer");
    Part docs;
    docs.id = s("p2");
    docs.summary = s("Docs");
    parts.parts = {cache, docs};

    // Joins the titles into one string, so that a case can state the rows and their order in a
    // single literal.
    const auto titles = [](const QVariantList& rows) {
        QStringList out;
        for (const QVariant& row : rows)
            out.append(row.toMap()[s("title")].toString());
        return out.join(u'|');
    };
    // "None" is row 0 and the parts follow in their order, so p2 is at index 2. A chosen id that
    // is not among the parts, such as p9, gets its own row "Earlier work item" at index 1 and
    // moves the parts down by one. The picker is hidden if it could offer nothing but "None", or
    // if the user does not manage the team; the rows are built all the same.
    const struct {
        const char* name;
        const char* level;
        bool parts;
        const char* work;
        bool shown;
        const char* rows;
        int index;
    } cases[] = {
        {"a lead, nothing chosen", "lead", true, nullptr, true, "None|Cache layer|Docs", 0},
        {"a lead, a part chosen", "lead", true, "p2", true, "None|Cache layer|Docs", 2},
        {"a work item no longer offered", "admin", true, "p9", true, "None|Earlier work item|Cache layer|Docs", 1},
        {"no parts, a work item", "lead", false, "p9", true, "None|Earlier work item", 1},
        {"no parts and no work item", "lead", false, nullptr, false, "None", 0},
        {"a member", "member", true, "p1", false, "None|Cache layer|Docs", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BriefSnapshot brief = snapshot(3, "Ship.");
        if (c.work)
            brief.acceptanceWork = s(c.work);
        setTeam(c.level, false, brief);
        // The parts stay in the store from one case to the next, so a case without parts has to
        // set an empty list.
        store.setParts(c.parts ? QList<PartsTeam>{parts} : QList<PartsTeam>{});
        auto model = panel();
        EXPECT_EQ(model->showsAcceptance(), c.shown);
        EXPECT_EQ(titles(model->acceptanceRows()), s(c.rows));
        EXPECT_EQ(model->acceptanceIndex(), c.index);
    }

    setTeam("lead", false, snapshot(3, "Ship."));
    store.setParts({parts});
    auto model = panel();
    BriefSession& b = *model->session();
    EXPECT_TRUE(model->acceptanceEnabled());
    EXPECT_EQ(model->acceptanceLabel(), s("Acceptance check"));
    EXPECT_EQ(model->acceptanceHelp(), s("The work item that shows the current outcome is reached"));
    // The current choice again sends nothing.
    model->chooseAcceptance(0);
    EXPECT_EQ(b.running(), 0);
    // Hidden while previewing; disabled while someone else holds the brief.
    b.setPreview(snapshot(2, "Old."));
    EXPECT_FALSE(model->showsAcceptance());
    b.setPreview(std::nullopt);
    BriefSnapshot held = snapshot(3, "Ship.");
    held.hold = BriefHold{s("bob"), s("person"), now + 60};
    // The hold goes straight into the session. A lead's right to manage does not outweigh it: the
    // picker is disabled until the other person is done.
    b.setSnapshot(held);
    EXPECT_FALSE(model->acceptanceEnabled());
}

// ---- folders

class ChosenFolder : public FileChooser {
public:
    void choose(const FileChoice& choice, QObject*, Chosen chosen) override {
        asked = choice;
        chosen(answer);
    }
    // Unset until choose has been called, which lets a test tell whether the dialog was opened at
    // all.
    std::optional<FileChoice> asked;
    QList<QUrl> answer;
};

TEST_F(BriefPanel, FolderRowsListThisTeamsLinksWithHomeShortened) {
    setTeam("member", false, snapshot(3, "Ship."));
    auto model = panel();
    BriefSession& b = *model->session();
    model->setHome(s("/home/ann"));
    EXPECT_EQ(model->foldersText(),
              s("Link a project folder and AI sessions you start in it get this brief automatically."));
    // The links are out of order on purpose, and the one for "ops" belongs to another team and
    // must be left out. "/home/anna" begins with the same letters as the home folder but is not
    // inside it.
    b.setLinks({{s("/srv/web"), s("core")},
                {s("/home/ann/code/app"), s("core")},
                {s("/home/anna/site"), s("core")},
                {s("/home/ann"), s("core")},
                {s("/home/ann/other"), s("ops")}});
    EXPECT_EQ(model->foldersText(), s("AI sessions you start in these folders get this brief automatically:"));
    QStringList shown, paths;
    for (const QVariant& row : model->folderRows()) {
        paths.append(row.toMap()[s("path")].toString());
        shown.append(row.toMap()[s("shown")].toString());
    }
    // Sorted by the full path, not by the shortened text. "/home/ann/code/app" comes before
    // "/home/anna/site" because the slash sorts before the letter a.
    EXPECT_EQ(paths.join(u'|'), s("/home/ann|/home/ann/code/app|/home/anna/site|/srv/web"));
    EXPECT_EQ(shown.join(u'|'), s("~|~/code/app|/home/anna/site|/srv/web"));

    // Home is replaced only as a whole folder name: "/home/annex" stays as it is. A slash at the
    // end of the home path makes no difference, and a home of "/" or an empty one shortens
    // nothing, as otherwise each path would begin with "~".
    const struct {
        const char* path;
        const char* home;
        const char* shown;
    } cases[] = {
        {"/home/ann/x", "/home/ann/", "~/x"},
        {"/home/annex", "/home/ann", "/home/annex"},
        {"/x", "/", "/x"},
        {"/x", "", "/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BriefPanelModel::abbreviated(s(c.path), s(c.home)), s(c.shown)) << c.path << " " << c.home;

    // The chooser asks for a folder with the team's name; a cancel changes
    // nothing.
    ChosenFolder chooser;
    model->setChooser(&chooser);
    model->chooseFolder();
    ASSERT_TRUE(chooser.asked);
    EXPECT_EQ(chooser.asked->kind, FileChoice::Kind::folder);
    EXPECT_EQ(chooser.asked->accept, s("Link folder"));
    EXPECT_EQ(chooser.asked->message, s("AI sessions you start in this folder will get Core’s brief."));
    // The chooser answered with an empty list, so no link was made and no job was queued.
    EXPECT_EQ(b.running(), 0);
}

// ---- from QML

TEST_F(BriefPanel, QmlBindsToTheModelAndItsSession) {
    // Made before the engine, so that it catches warnings from the loading and the bindings too.
    testing_support::WarningTrap trap;
    QQmlEngine engine;
    registerOmbrelUi(engine, store);
    // The team is set before the component is created, so the bindings find the brief the first
    // time they are evaluated.
    setTeam("member", false, snapshot(3, "Ship."));
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import Ombrel
Item {
    BriefPanelModel { id: panel; teamId: "core" }
    property string status: panel.statusText
    property string shown: panel.shownText
    property bool history: panel.session.showingHistory
    function write(text) { panel.writeDraft(text) }
    function toggle() { panel.session.showingHistory = !panel.session.showingHistory }
}
)",
                      QUrl(QStringLiteral("qrc:/test/BriefPanel.qml")));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    EXPECT_EQ(root->property("status").toString(), s("Revision 3 · ann"));
    EXPECT_EQ(root->property("shown").toString(), s("Ship."));

    // A QML function with untyped parameters takes each of them as a QVariant, so the argument
    // must be passed as one or the call would find no matching method.
    QMetaObject::invokeMethod(root.get(), "write", Q_ARG(QVariant, s("From QML.")));
    // The draft lands in the store under the team's id, and the binding on shownText picks it up
    // without further help.
    EXPECT_EQ(store.briefDrafts().value(s("core")).text, s("From QML."));
    EXPECT_EQ(root->property("shown").toString(), s("From QML."));

    // The session stays the model's, whatever the engine collects.
    engine.collectGarbage();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QMetaObject::invokeMethod(root.get(), "toggle");
    EXPECT_TRUE(root->property("history").toBool());
    // The root is destroyed before the warnings are read, so that bindings that fail while the
    // objects are being taken down are counted as well.
    root.reset();
    EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString();
}

}  // namespace
