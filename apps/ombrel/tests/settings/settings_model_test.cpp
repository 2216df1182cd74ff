// The settings and invitations popovers' rules on their models: the
// receiver picker's entries, value and footer, the sections that come and
// go with the status, the switches that write straight through, and each
// invitation's detail line against an injected time.
#include "hub_process.h"
#include "settings/invitations_model.h"
#include "settings/settings_model.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QSignalSpy>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ombrel;

namespace {

// Members are built top to bottom and destroyed in reverse, so place exists before the Store and
// outlives it, and the model never holds a reference to a destroyed Store.
class SettingsModelTest : public ::testing::Test {
protected:
    testing_support::HubPlace place;
    Store store;
    SettingsModel model{store};
};

// The receiver number decides which chat is marked as receiving: 11 marks proj, 12 marks site, and
// 99 matches none of them. The idle chat, 13, keeps its default flag even when it is the receiver.
Status statusWith(bool signedIn, const char* receiving, qint64 receiver, bool pinned) {
    Status status;
    status.signedIn = signedIn;
    status.connected = true;
    status.receiving = s(receiving);
    status.receiver = receiver;
    status.pinned = pinned;
    status.sessions = {Session{.pid = 11, .name = s("proj"), .active = true, .receiving = receiver == 11},
                       Session{.pid = 12, .name = s("site"), .active = true, .receiving = receiver == 12},
                       Session{.pid = 13, .name = s("idle"), .active = false}};
    return status;
}

TEST_F(SettingsModelTest, TheReceiverPickerFollowsTheStatus) {
    const struct {
        std::optional<Status> status;
        bool busy;
        std::vector<const char*> entries;
        // The selected entry is given as text because its index moves with the number of chats:
        // "Inbox only" is at 1 without a status, at 3 with two chats on offer and at 4 once idle
        // joins them.
        const char* shown;
        bool enabled;
    } cases[] = {
        // Before the first status.
        {std::nullopt, false, {"Automatic by chat", "Inbox only"}, "Automatic by chat", false},
        {statusWith(true, "on", 0, false), false,
         {"Automatic by chat", "Always proj", "Always site", "Inbox only"}, "Automatic by chat", true},
        {statusWith(true, "off", 0, false), false,
         {"Automatic by chat", "Always proj", "Always site", "Inbox only"}, "Inbox only", true},
        {statusWith(true, "on", 12, true), false,
         {"Automatic by chat", "Always proj", "Always site", "Inbox only"}, "Always site", true},
        // A pinned chat that is gone reads as automatic.
        {statusWith(true, "on", 99, true), false,
         {"Automatic by chat", "Always proj", "Always site", "Inbox only"}, "Automatic by chat", true},
        // An inactive chat still pinned stays on offer.
        {statusWith(true, "on", 13, true), false,
         {"Automatic by chat", "Always proj", "Always site", "Always idle", "Inbox only"}, "Always idle", true},
        {statusWith(true, "on", 12, true), true,
         {"Automatic by chat", "Always proj", "Always site", "Inbox only"}, "Always site", false},
    };
    // One store and model run through the rows in order, so each row also tests leaving the one
    // before: "Always idle" has to disappear again when the receiver goes from 13 to 12.
    for (const auto& c : cases) {
        store.setStatus(c.status);
        store.setBusy(c.busy);
        QStringList entries;
        for (const char* e : c.entries)
            entries.append(s(e));
        EXPECT_EQ(model.receiverEntries(), entries);
        // Entries and tags are parallel lists with one tag per entry. A mismatch in length ends
        // the test here.
        ASSERT_EQ(model.receiverTags().size(), entries.size());
        // QList::value returns an empty string for an index out of range, so a selection of -1
        // fails the comparison instead of crashing the test.
        EXPECT_EQ(model.receiverEntries().value(model.receiverIndex()), s(c.shown));
        EXPECT_EQ(model.receiverEnabled(), c.enabled);
        EXPECT_EQ(model.receiverFooter(), store.receivingNote());
    }
    store.setStatus(std::nullopt);
    EXPECT_EQ(model.receiverFooter(), QString());
}

// In these rows help needs both a signed-in status and finished setup, the account section needs
// only a status, and signing out follows signedIn even when the hub is not connected.
TEST_F(SettingsModelTest, SectionsComeAndGoWithTheStatus) {
    const struct {
        std::optional<bool> signedIn;  // none: no status
        bool connected;
        bool setupDone;
        bool help;
        bool account;
        const char* connection;
        bool signOut;
    } cases[] = {
        {std::nullopt, false, true, false, false, "Not connected", false},
        {false, true, true, false, true, "Connected", false},
        {false, false, true, false, true, "Not connected", false},
        {true, true, true, true, true, "Connected", true},
        // Setup reopened: no help, even while signed in.
        {true, true, false, false, true, "Connected", true},
        {true, false, false, false, true, "Not connected", true},
    };
    for (const auto& c : cases) {
        if (c.signedIn) {
            Status status;
            status.signedIn = *c.signedIn;
            status.connected = c.connected;
            store.setStatus(status);
        } else {
            store.setStatus(std::nullopt);
        }
        store.setSetupDone(c.setupDone);
        // The trace prints -1 for no status, 0 for signed out and 1 for signed in; rows with the
        // same sign-in state share a number.
        SCOPED_TRACE(c.signedIn ? int(*c.signedIn) : -1);
        EXPECT_EQ(model.helpShown(), c.help);
        EXPECT_EQ(model.accountShown(), c.account);
        // The connection text counts only where the account section shows, so the first row's text
        // is not compared.
        if (c.account) {
            EXPECT_EQ(model.connectionText(), s(c.connection));
        }
        EXPECT_EQ(model.signOutShown(), c.signOut);
    }
}

TEST_F(SettingsModelTest, ControlsWriteStraightToTheStore) {
    QSignalSpy changes(&model, &SettingsModel::changed);
    EXPECT_EQ(model.appearances(), (QStringList{s("System"), s("Light"), s("Dark")}));
    for (int i : {2, 1, 0}) {
        model.setAppearanceIndex(i);
        EXPECT_EQ(store.appearance(), allAppearances()[i]);
        EXPECT_EQ(model.appearanceIndex(), i);
    }
    // Three appearances give the indexes 0 to 2, so 3 is one past the end. The loop finished on 0,
    // and the store must still read system after this call.
    model.setAppearanceIndex(3);
    EXPECT_EQ(store.appearance(), Appearance::system);
    // Negating the current value asks for a real change whatever the store started with.
    model.setPlain(!store.plain());
    EXPECT_EQ(model.plain(), store.plain());
    model.setOnTop(true);
    EXPECT_TRUE(store.onTop());
    // Three appearance changes, plain and on top make five. It is a lower bound, so extra signals
    // are allowed.
    EXPECT_GE(changes.size(), 5);

    store.setSetupDone(true);
    model.setUpAI();
    EXPECT_FALSE(store.setupDone());

    // The picker is refused while it is disabled.
    store.setStatus(std::nullopt);
    // The spy starts after the status is cleared, so it counts only what the choice causes. Index
    // 1 is a real entry, "Inbox only", even without a status, so the refusal is not about a bad
    // index.
    QSignalSpy busy(&store, &Store::busyChanged);
    model.chooseReceiver(1);
    EXPECT_EQ(busy.size(), 0);
}

// Days and their line at a fixed now.
constexpr double now = 1'800'000'000.25;

// Time left is divided by 86400 and rounded up, and a result of 1 or less reads as today: 25 hours
// is 1.04 days and gives 2, 23 hours gives 1, and exactly one day is still today while half a
// second more gives 2.
TEST(InvitationDetail, TheLineNamesTheSenderAndTheDaysLeft) {
    const double far = std::numeric_limits<double>::max();
    const struct {
        // Only a sender starting with "@" is named. Other text becomes "a former member", and an
        // empty or absent sender drops that part together with the dot.
        std::optional<const char*> from;
        double expires;
        const char* line;
    } cases[] = {
        {"@ana", now + 5.5 * 86400, "From @ana \u00b7 Expires in 6 days"},
        {"ana", now + 5.5 * 86400, "From a former member \u00b7 Expires in 6 days"},
        {"", now + 5.5 * 86400, "Expires in 6 days"},
        {std::nullopt, now + 5.5 * 86400, "Expires in 6 days"},
        {std::nullopt, now + 25 * 3600, "Expires in 2 days"},
        {std::nullopt, now + 23 * 3600, "Expires today"},
        {std::nullopt, now + 86400, "Expires today"},
        {std::nullopt, now + 86400 + 0.5, "Expires in 2 days"},
        {std::nullopt, now, "Expires today"},
        {"@bo", now - 3 * 86400, "From @bo \u00b7 Expires today"},
        {std::nullopt, far, "Expires in 9223372036854775807 days"},
        {std::nullopt, std::numeric_limits<double>::infinity(), "Expires in 9223372036854775807 days"},
        {std::nullopt, -far, "Expires today"},
        {std::nullopt, std::nan(""), "Expires in 9223372036854775807 days"},
    };
    for (const auto& c : cases) {
        Invitation invitation{.id = s("i"), .team = s("Core"), .expires = c.expires};
        if (c.from)
            invitation.from = s(*c.from);
        EXPECT_EQ(InvitationsModel::detail(invitation, now), s(c.line)) << c.expires;
    }
    // The line shows every past expiry as today, so the negative counts are checked on daysLeft
    // itself: a huge negative value stops at the smallest qint64, and -1.5 days rounds up to -1,
    // not down to -2.
    EXPECT_EQ(InvitationsModel::daysLeft(-far, now), std::numeric_limits<qint64>::min());
    EXPECT_EQ(InvitationsModel::daysLeft(now - 86400 * 1.5, now), -1);
}

class InvitationsModelTest : public ::testing::Test {
protected:
    testing_support::HubPlace place;
    Store store;
    // The injected clock always returns the same now, so the day counts do not depend on when the
    // test runs.
    InvitationsModel model{store, [] { return now; }};
};

TEST_F(InvitationsModelTest, RowsInTheOrderReceived) {
    EXPECT_TRUE(model.empty());
    EXPECT_TRUE(model.rows().isEmpty());
    store.setThreads(Threads{});
    EXPECT_TRUE(model.empty());
    Threads threads;
    // The received order is the reverse of sorting by id, by team name or by expiry, so a sort on
    // one of these would swap the rows and fail the checks below.
    threads.invitations = QList<Invitation>{
        {.id = s("b"), .team = s("Second team with a long name that stays on one line"), .from = s("@zoe"),
         .expires = now + 10 * 86400},
        {.id = s("a"), .team = s("First"), .expires = now + 3600},
    };
    QSignalSpy changes(&model, &InvitationsModel::changed);
    store.setThreads(threads);
    EXPECT_GE(changes.size(), 1);
    EXPECT_FALSE(model.empty());
    const QVariantList rows = model.rows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap()[s("id")].toString(), s("b"));
    EXPECT_EQ(rows[0].toMap()[s("detail")].toString(), s("From @zoe \u00b7 Expires in 10 days"));
    EXPECT_EQ(rows[1].toMap()[s("team")].toString(), s("First"));
    EXPECT_EQ(rows[1].toMap()[s("detail")].toString(), s("Expires today"));

    // While an action runs every row is disabled and answers are refused.
    store.setBusy(true);
    EXPECT_FALSE(model.rowsEnabled());
    // The spy is created after busy was set and both ids are on the list, so a count of 0 means
    // the answers were refused because an action is running.
    QSignalSpy busy(&store, &Store::busyChanged);
    model.accept(s("a"));
    model.decline(s("b"));
    EXPECT_EQ(busy.size(), 0);
    store.setBusy(false);
    EXPECT_TRUE(model.rowsEnabled());
    // Drops the signal recorded when busy was switched off, so the count below belongs to the
    // unknown id alone.
    busy.clear();
    // An id that is not on the list does nothing.
    model.accept(s("gone"));
    EXPECT_EQ(busy.size(), 0);
}

}  // namespace
