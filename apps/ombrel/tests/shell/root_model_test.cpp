// The root view's rules on its model: the content gate, the narrow window,
// the toolbar's texts and flags, the popovers and how the guide closes them,
// the sheets and their dismissal, the leave dialog and the guide's spotlight
// with its fallback.
#include "hub_process.h"
#include "shell/root_model.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrel;
using testing_support::HandTimer;

namespace {

// Only the sign-in flag is set; the other fields keep their defaults, so rows built from it differ
// in that one input.
Status signedIn(bool yes) {
    Status status;
    status.signedIn = yes;
    return status;
}

// Absence and zero are kept apart: nullopt leaves the field unset, while 0 sets it to an empty
// list. threadsWith(3) gives the ids "0", "1" and "2", all for team "t".
Threads threadsWith(std::optional<int> invitations) {
    Threads threads;
    if (invitations) {
        // Assigned before the loop so that zero invitations still leave a list present, and so
        // that append has a list to work on.
        threads.invitations = QList<Invitation>();
        for (int i = 0; i < *invitations; ++i)
            threads.invitations->append(Invitation{.id = QString::number(i), .team = s("t")});
    }
    return threads;
}

// Each test gets its own store and model, and the model's delay runs on a timer the test fires by
// hand, so waits can be checked without sleeping.
class RootModelTest : public ::testing::Test {
protected:
    RootModelTest() {
        // The raw pointer is taken before the move, because the unique_ptr is null afterwards.
        // From then on the model owns the timer.
        auto hand = std::make_unique<HandTimer>();
        timer = hand.get();
        model = std::make_unique<RootModel>(store, std::move(hand));
    }

    // The order of these members matters: they are built from the top and destroyed from the
    // bottom, so the model goes before the store it was built on, and the store before its place.
    testing_support::HubPlace place;
    Store store;
    // Not owned; it points into the model and is valid only as long as the model lives.
    HandTimer* timer;
    std::unique_ptr<RootModel> model;
};

// A missing status is not the same as being signed out: with no status the chosen pane shows even
// though setup is not done. Once there is a status, both sign-in and setup are needed; {true,
// false} and {false, true} each give "setup".
TEST_F(RootModelTest, TheGateShowsSetupUntilSignedInAndSetUp) {
    const struct {
        std::optional<bool> signedIn;  // none: no status yet
        bool setupDone;
        Pane pane;
        const char* content;
    } cases[] = {
        {std::nullopt, false, Pane::chats, "chats"},
        {std::nullopt, false, Pane::environment, "environment"},
        {false, false, Pane::chats, "setup"},
        {false, true, Pane::parts, "setup"},
        {true, false, Pane::chats, "setup"},
        {true, true, Pane::chats, "chats"},
        {true, true, Pane::parts, "parts"},
        {true, true, Pane::environment, "environment"},
    };
    // One model goes through all the rows, so each row sets all three inputs and nothing is
    // carried over from the row before.
    for (const auto& c : cases) {
        store.setStatus(c.signedIn ? std::optional(signedIn(*c.signedIn)) : std::nullopt);
        store.setSetupDone(c.setupDone);
        store.setPane(c.pane);
        // In the failure text -1 stands for "no status yet", beside 0 and 1 for the flag.
        EXPECT_EQ(model->content(), s(c.content))
            << "signed in " << (c.signedIn ? int(*c.signedIn) : -1) << ", set up " << c.setupDone;
    }

    // Signing out goes back to the setup, and it is announced.
    QSignalSpy content(model.get(), &RootModel::contentChanged);
    // The last row left the model signed in, set up and on the environment pane, so this one
    // change moves the content from "environment" to "setup".
    store.setStatus(signedIn(false));
    EXPECT_EQ(model->content(), s("setup"));
    // The text must be announced, but how often is left open.
    EXPECT_GE(content.size(), 1);
}

// The limit itself counts as wide: 600 is not compact. 599.5 is, so the width is compared as a
// fraction; rounded to 600 first, it would come out wide.
TEST_F(RootModelTest, NarrowBelowSixHundred) {
    const struct {
        double width;
        bool compact;
        int pickerWidth;
    } cases[] = {
        {820, false, 280}, {600, false, 280}, {599.5, true, 120}, {599, true, 120}, {434, true, 120}, {1e6, false, 280},
    };
    EXPECT_FALSE(model->compact()) << "before the first measurement";
    for (const auto& c : cases) {
        model->setWidth(c.width);
        EXPECT_EQ(model->compact(), c.compact) << c.width;
        EXPECT_EQ(model->pickerWidth(), c.pickerWidth) << c.width;
    }
    // Only crossing the line is a change.
    QSignalSpy compact(model.get(), &RootModel::compactChanged);
    // The last row left the width at 1e6, so this starts wide. 700 stays wide, 500 crosses, 550
    // stays narrow and 800 crosses back, which makes two signals for four calls.
    for (const double width : {700.0, 500.0, 550.0, 800.0})
        model->setWidth(width);
    EXPECT_EQ(compact.size(), 2);
}

// The index is the position in panes(): 0 for chats, 1 for parts, 2 for the environment. The
// choice itself lives in the store, and the model reads it back from there.
TEST_F(RootModelTest, ThePanePicker) {
    EXPECT_EQ(model->pickerTitle(), s("View"));
    EXPECT_EQ(model->panes(), (QStringList{s("Chats"), s("Parts"), s("Environment")}));
    model->setPaneIndex(2);
    EXPECT_EQ(store.pane(), Pane::environment);
    EXPECT_EQ(model->paneIndex(), 2);
    // The values just outside the list are ignored, not clamped; a clamped -1 would have moved the
    // store to chats.
    for (const int wrong : {-1, 3})
        model->setPaneIndex(wrong);
    EXPECT_EQ(store.pane(), Pane::environment);
    // The other direction: a pane set on the store by someone else shows up in the picker's index.
    store.setPane(Pane::parts);
    EXPECT_EQ(model->paneIndex(), 1);
}

// The title and symbol depend on the invitations alone, the enabled flag on the sign-in alone.
// Three waiting while signed out still read "(3 waiting)", but the button is off.
TEST_F(RootModelTest, TheInvitationsButton) {
    const struct {
        // The rows spell out std::optional<int>(std::nullopt) to fill the outer level with an
        // empty inner one: threads loaded, but no invitations in them. A bare std::nullopt empties
        // the outer level.
        std::optional<std::optional<int>> threads;  // none: not loaded; then the invitations
        std::optional<bool> signedIn;
        const char* title;
        const char* symbol;
        bool enabled;
    } cases[] = {
        {std::nullopt, std::nullopt, "Invitations", "bell", false},
        {std::optional<int>(std::nullopt), true, "Invitations", "bell", true},
        {std::optional<int>(0), true, "Invitations", "bell", true},
        {std::optional<int>(1), true, "Invitations (1 waiting)", "bell.badge", true},
        {std::optional<int>(3), true, "Invitations (3 waiting)", "bell.badge", true},
        {std::optional<int>(3), false, "Invitations (3 waiting)", "bell.badge", false},
        {std::optional<int>(1000), std::nullopt, "Invitations (1000 waiting)", "bell.badge", false},
    };
    EXPECT_EQ(model->invitationsTip(), s("Team invitations"));
    for (const auto& c : cases) {
        store.setThreads(c.threads ? std::optional(threadsWith(*c.threads)) : std::nullopt);
        // A missing status disables the button just as being signed out does, as the first and
        // last rows show.
        store.setStatus(c.signedIn ? std::optional(signedIn(*c.signedIn)) : std::nullopt);
        EXPECT_EQ(model->invitationsTitle(), s(c.title));
        EXPECT_EQ(model->invitationsSymbol(), s(c.symbol)) << c.title;
        EXPECT_EQ(model->invitationsEnabled(), c.enabled) << c.title;
    }
}

TEST_F(RootModelTest, TheUpdateButtonFollowsTheOffer) {
    EXPECT_FALSE(model->updateShown());
    // Watching starts before the offer arrives, so the count at the end covers its arrival and its
    // withdrawal.
    QSignalSpy update(model.get(), &RootModel::updateChanged);
    store.setUpdate(UpdateOffer{.version = s("2.7.0"), .url = s("https://example.com/o.dmg"), .size = 1});
    EXPECT_TRUE(model->updateShown());
    EXPECT_EQ(model->updateTitle(), s("Update to Ombrel 2.7.0"));
    EXPECT_EQ(model->updateTip(), s("A new version of Ombrel is ready"));
    EXPECT_EQ(model->updateSymbol(), s("arrow.down.circle.fill"));
    // The popover is opened first; otherwise its being closed after the withdrawal would prove
    // nothing.
    model->setUpdates(true);
    store.setUpdate(std::nullopt);
    EXPECT_FALSE(model->updateShown());
    EXPECT_FALSE(model->updates()) << "the popover of a withdrawn offer closes";
    // One signal for the offer and one for its withdrawal; opening and closing the popover adds
    // none to this signal.
    EXPECT_EQ(update.size(), 2);
}

TEST_F(RootModelTest, NewMessageOpensAnEmptySheetAndDismissalClearsPresets) {
    EXPECT_FALSE(model->newMessageEnabled()) << "before the first thread list";
    // An empty thread list is enough: the button waits for a list to exist, not for threads in it.
    store.setThreads(Threads());
    EXPECT_TRUE(model->newMessageEnabled());
    EXPECT_EQ(model->newMessageTitle(), s("New message"));
    EXPECT_EQ(model->newMessageTip(), s("Write to a teammate's AI"));

    // A team's sheet with presets, closed by the user.
    store.setComposeTeam(s("team-1"));
    store.setComposeTo({s("ana")});
    store.setComposeSubject(s("Deploy"));
    store.setComposing(true);
    EXPECT_TRUE(model->composeShown());
    // One call has to end composing and clear the team, the recipients and the subject, or the
    // next sheet would open with old values.
    model->composeDismissed();
    EXPECT_FALSE(store.composing());
    EXPECT_FALSE(model->composeShown());
    EXPECT_EQ(store.composeTeam(), std::nullopt);
    EXPECT_TRUE(store.composeTo().isEmpty());
    EXPECT_TRUE(store.composeSubject().isEmpty());

    // A sheet that closed itself (composing cleared by it) is dismissed too.
    store.setComposeTo({s("bo")});
    store.setComposing(true);
    store.setComposing(false);
    // Composing is already false here, so the dismissal must clear the presets whatever that flag
    // says. Returning early on a closed sheet would leave "bo" behind.
    model->composeDismissed();
    EXPECT_TRUE(store.composeTo().isEmpty());

    // The toolbar's button: no presets, then the sheet.
    store.setComposeTeam(s("team-2"));
    store.setComposeSubject(s("left over"));
    // Holds the store's composing flag as it was at each change of the team, which shows the order
    // of the steps inside newMessage().
    QList<bool> composingWhenPresetsSet;
    // Connected after "team-2" is set, so only the change made by newMessage() is recorded.
    QObject::connect(&store, &Store::composeTeamChanged, [&] { composingWhenPresetsSet.append(store.composing()); });
    model->newMessage();
    EXPECT_TRUE(store.composing());
    EXPECT_EQ(store.composeTeam(), std::nullopt);
    EXPECT_TRUE(store.composeSubject().isEmpty());
    EXPECT_TRUE(store.composeTo().isEmpty());
    // Exactly one entry, and it is false. A sheet opened first would have recorded true and could
    // have shown the left-over team.
    EXPECT_EQ(composingWhenPresetsSet, QList<bool>{false}) << "presets are cleared before the sheet opens";
}

TEST_F(RootModelTest, TheGuideClosesPopoversThatWouldHideIt) {
    model->setSettings(true);
    model->setInvites(true);
    model->setUpdates(true);
    // All three popovers are open at this point, so the checks below tell which of them the
    // spotlight closes.
    store.setSpotlight(true);
    EXPECT_FALSE(model->settings());
    EXPECT_FALSE(model->invites());
    EXPECT_TRUE(model->updates()) << "the update popover stays";

    // Turning the spotlight off closes nothing.
    model->setSettings(true);
    // Both are reopened while the spotlight is still on, and they stay open. The closing happens
    // at the moment the spotlight turns on and is not a lasting ban.
    model->setInvites(true);
    store.setSpotlight(false);
    EXPECT_TRUE(model->settings());
    EXPECT_TRUE(model->invites());

    // A card closes the invitations popover; its going away does not.
    GuideCard card{.id = QUuid::createUuid(), .kind = GuideCard::Kind::joined, .team = s("Core"), .teammate = s("ana")};
    // The card closes less than the spotlight does: only the invitations go, the settings stay
    // open.
    store.setGuideCard(card);
    EXPECT_FALSE(model->invites());
    EXPECT_TRUE(model->settings());
    EXPECT_TRUE(model->guideCardShown());
    // The id is handed out as text without the braces that QUuid::toString() adds by default.
    EXPECT_EQ(model->guideCardId(), card.id.toString(QUuid::WithoutBraces));
    model->setInvites(true);
    // The dismissal goes through the store: the card is removed there, and the model's shown flag
    // follows.
    model->guideCardDismissed();
    EXPECT_EQ(store.guideCard(), std::nullopt);
    EXPECT_FALSE(model->guideCardShown());
    EXPECT_TRUE(model->invites());

    // The toggles.
    model->toggleSettings();
    EXPECT_FALSE(model->settings());
    // The updates popover has been open since the start of the test, so one toggle closes it.
    model->toggleUpdates();
    EXPECT_FALSE(model->updates());
}

// The overlay needs both the spotlight and the environment pane. In a wide window newTeam comes
// before newTeamEmpty; in a narrow one newTeam does not count, so with newTeam alone the overlay
// is "waiting". A name the guide does not know, such as "other", is no target either.
TEST_F(RootModelTest, TheSpotlightPicksItsTarget) {
    const struct {
        bool spotlight;
        Pane pane;
        bool compact;
        QStringList targets;
        const char* overlay;
        const char* target;
    } cases[] = {
        {false, Pane::environment, false, {s("newTeam")}, "none", ""},
        {true, Pane::chats, false, {s("newTeam")}, "none", ""},
        {true, Pane::parts, false, {}, "none", ""},
        {true, Pane::environment, false, {s("newTeam"), s("newTeamEmpty")}, "spotlight", "newTeam"},
        {true, Pane::environment, false, {s("newTeamEmpty")}, "spotlight", "newTeamEmpty"},
        {true, Pane::environment, true, {s("newTeam"), s("newTeamEmpty")}, "spotlight", "newTeamEmpty"},
        {true, Pane::environment, true, {s("newTeam")}, "waiting", ""},
        {true, Pane::environment, false, {}, "waiting", ""},
        {true, Pane::environment, false, {s("other")}, "waiting", ""},
    };
    // Each row switches all three names on or off, so a target from an earlier row cannot stay
    // behind and be picked.
    for (const auto& c : cases) {
        for (const QString& name : {s("newTeam"), s("newTeamEmpty"), s("other")})
            model->setGuideTarget(name, c.targets.contains(name));
        // 500 and 800 lie on either side of the 600 limit.
        model->setWidth(c.compact ? 500 : 800);
        store.setPane(c.pane);
        store.setSpotlight(c.spotlight);
        EXPECT_EQ(model->overlay(), s(c.overlay)) << c.targets.join(u',').toStdString() << " compact " << c.compact;
        EXPECT_EQ(model->spotlightTarget(), s(c.target)) << c.targets.join(u',').toStdString();
        // The fading does not depend on a target: it also holds while the overlay is only waiting.
        EXPECT_EQ(model->guideFaded(), c.spotlight && c.pane == Pane::environment);
    }
    store.setSpotlight(false);

    // The spotlight's own step starts the new-team flow.
    model->startNewTeam();
    // The flow is asked for directly, with the spotlight already off and no wait involved.
    EXPECT_TRUE(store.guideStartsNewTeam());
}

TEST_F(RootModelTest, WithoutATargetTheFlowStartsOnceAfterTheWait) {
    // The pane and the width are set before the spotlight, so the waiting layer appears in one
    // step and the timer starts once.
    store.setPane(Pane::environment);
    model->setWidth(800);
    store.setSpotlight(true);
    ASSERT_EQ(model->overlay(), s("waiting"));
    EXPECT_EQ(timer->starts, 1);
    EXPECT_EQ(timer->lastMilliseconds, 400);
    EXPECT_FALSE(store.guideStartsNewTeam()) << "not before the wait";
    timer->fire();
    EXPECT_TRUE(store.guideStartsNewTeam());

    // The environment pane takes it back; the same waiting layer does not
    // start the flow again.
    store.setGuideStartsNewTeam(false);
    // 800 to 700 stays wide and the pane is set to the value it has, so the overlay remains
    // "waiting" throughout. A new wait on every such update would raise the count to 2 and bring
    // the flow back.
    model->setWidth(700);
    store.setPane(Pane::environment);
    EXPECT_EQ(timer->starts, 1);
    EXPECT_FALSE(timer->running);
}

// Each row ends the waiting layer in a different way, and each must stop the timer before the flow
// can start.
TEST_F(RootModelTest, TheWaitIsCutShortWhenTheLayerGoes) {
    const struct {
        const char* what;
        std::function<void(Store&, RootModel&)> meanwhile;
    } cases[] = {
        {"another pane", [](Store& st, RootModel&) { st.setPane(Pane::chats); }},
        {"the spotlight ends", [](Store& st, RootModel&) { st.setSpotlight(false); }},
        {"a target shows", [](Store&, RootModel& m) { m.setGuideTarget(QStringLiteral("newTeamEmpty"), true); }},
        {"the window widens to show newTeam",
         [](Store&, RootModel& m) {
             // At width 500 newTeam is no valid target, so this call alone leaves the wait
             // running. Only the widening to 900 makes it count.
             m.setGuideTarget(QStringLiteral("newTeam"), true);
             m.setWidth(900);
         }},
    };
    for (const auto& c : cases) {
        // The spotlight goes off first, so that switching it on below begins a new wait. The
        // targets are hidden as well, since one left from the row before would prevent it.
        store.setSpotlight(false);
        store.setGuideStartsNewTeam(false);
        for (const QString& name : {s("newTeam"), s("newTeamEmpty")})
            model->setGuideTarget(name, false);
        model->setWidth(500);
        store.setPane(Pane::environment);
        store.setSpotlight(true);
        // Without a running wait the rest of the row would pass for the wrong reason.
        ASSERT_TRUE(timer->running) << c.what;
        c.meanwhile(store, *model);
        EXPECT_FALSE(timer->running) << c.what;
        // Even a late firing, after the stop, must not start the flow.
        timer->fire();
        EXPECT_FALSE(store.guideStartsNewTeam()) << c.what;
    }
}

// Being the only member outweighs being the lead: both rows with alone set give the same button
// and message. The lead flag matters only when others remain.
TEST_F(RootModelTest, TheLeaveDialog) {
    const struct {
        bool alone;
        bool lead;
        const char* button;
        const char* message;
    } cases[] = {
        {true, false, "Leave and delete",
         "You are its only member, so the team is deleted with its conversations, notes and files."},
        {true, true, "Leave and delete",
         "You are its only member, so the team is deleted with its conversations, notes and files."},
        {false, true, "Leave",
         "An admin becomes the lead, or a member when there is no admin. Its conversations leave this computer, "
         "and you stop seeing them until someone invites you again."},
        {false, false, "Leave",
         "Its conversations leave this computer, and you stop seeing its notes, files and brief until someone "
         "invites you again."},
    };
    QStringList left;
    // Replaces the model's own action, so the test sees which team is to be left without a hub
    // taking part.
    model->setLeaveAction([&](const QString& team) { left.append(team); });
    EXPECT_FALSE(model->leaveShown());
    EXPECT_EQ(model->leaveTitle(), s("Leave this team?"));
    for (const auto& c : cases) {
        // Each row replaces the ask while the dialog is still open, and the texts have to follow
        // without a close in between.
        store.setLeaving(LeaveAsk{.team = s("t-1"), .label = s("Core Crew"), .alone = c.alone, .lead = c.lead});
        EXPECT_TRUE(model->leaveShown());
        EXPECT_EQ(model->leaveTitle(), s("Leave Core Crew?"));
        EXPECT_EQ(model->leaveButton(), s(c.button));
        EXPECT_EQ(model->leaveMessage(), s(c.message));
    }
    model->leaveConfirmed();
    // The action gets the team's id, "t-1", and not the label shown in the title.
    EXPECT_EQ(left, QStringList{s("t-1")});
    // Closing, for any reason, clears the ask; the same team can be asked
    // about again.
    model->leaveClosed();
    EXPECT_EQ(store.leaving(), std::nullopt);
    EXPECT_FALSE(model->leaveShown());
    EXPECT_EQ(model->leaveTitle(), s("Leave this team?"));
    // With no ask there is no team to pass on, so the action is not called and the list keeps its
    // one entry.
    model->leaveConfirmed();
    EXPECT_EQ(left.size(), 1) << "nothing to leave once closed";
    store.setLeaving(LeaveAsk{.team = s("t-1"), .label = s("Core Crew")});
    EXPECT_TRUE(model->leaveShown());
}

TEST_F(RootModelTest, LeavingGoesThroughTheStoresAction) {
    // The model's own action: the Store's leave, which runs as an action
    // (busy at once; without a hub it ends on the problem line).
    RootModel own(store);
    // Collects each busy value as it is announced, so a short busy spell is seen even if it is
    // over before the test looks.
    QList<bool> busy;
    QObject::connect(&store, &Store::busyChanged, [&] { busy.append(store.busy()); });
    store.setLeaving(LeaveAsk{.team = s("t-1"), .label = s("Core Crew")});
    own.leaveConfirmed();
    // Two changes are needed, on and off again. The 30 seconds are only an upper bound; the event
    // loop runs meanwhile, so the action can finish.
    EXPECT_TRUE(QTest::qWaitFor([&] { return busy.size() >= 2 && !store.busy(); }, 30000));
    EXPECT_EQ(busy.value(0), true);
    EXPECT_TRUE(store.problem().has_value());
}

TEST_F(RootModelTest, TheProblemLine) {
    EXPECT_FALSE(model->problemShown());
    QSignalSpy problem(model.get(), &RootModel::problemChanged);
    store.setProblem(s("The Kelvra David hub is not running."));
    EXPECT_TRUE(model->problemShown());
    EXPECT_EQ(model->problem(), s("The Kelvra David hub is not running."));
    // An empty text is a text.
    store.setProblem(QString());
    // Whether the line shows depends on the optional holding a value, not on the length of the
    // text.
    EXPECT_TRUE(model->problemShown());
    store.setProblem(std::nullopt);
    EXPECT_FALSE(model->problemShown());
    // Three changes: the first text, the empty text that replaces it, and the removal.
    EXPECT_EQ(problem.size(), 3);
}

TEST_F(RootModelTest, TheRealTimerStartsTheFlow) {
    // The model's own timer, not a hand-fired one.
    RootModel own(store);
    store.setPane(Pane::environment);
    store.setSpotlight(true);
    // The fixture's model watches the same store, but its timer is never fired here, so only this
    // model's own timer can set the flag.
    ASSERT_EQ(own.overlay(), s("waiting"));
    // The wait itself is 400 milliseconds; 10 seconds leave room for a slow machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return store.guideStartsNewTeam(); }, 10000));
}

}  // namespace
