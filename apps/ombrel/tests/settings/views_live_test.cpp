// The setup, settings and invitations models on a Store that talks to the
// hub it starts (the build's kelvra-teams) and the local team server: signing
// in through the browser from the setup page, finishing setup, signing out
// from the settings, and answering invitations with the server's replies
// scripted to fail or to take their time.
#include "app_loop.h"
#include "build_paths.h"
#include "live_store.h"
#include "settings/invitations_model.h"
#include "settings/settings_model.h"
#include "setup/setup_model.h"
#include "shell/root_model.h"
#include "store.h"
#include "texts.h"

#include <QDir>
#include <QFile>
#include <QVariantMap>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using testing_support::kManage;

using Json = nlohmann::json;
using ombrel::Store;
using testing_support::eventually;


// Signed out at the start, as a new user is.
class ViewsLive : public testing_support::LiveStoreTest {
protected:
    ViewsLive() : LiveStoreTest(false) {}

    // Connected, with the live loop running as in the app.
    Store& started() {
        store_ = std::make_unique<Store>(&windows_);
        store_->start();
        EXPECT_TRUE(eventually([&] { return store_->status().has_value(); }));
        return *store_;
    }
};

TEST_F(ViewsLive, SignInFinishAndSignOut) {
    // A browser stand-in first on the hub's PATH: it follows the sign-in
    // link and its redirect to the hub's loopback callback.
    place_.browseWithCurl();

    Store& store = started();
    ombrel::SetupModel setup(store);
    ombrel::SettingsModel settings(store);
    ombrel::RootModel root(store);
    EXPECT_EQ(root.content(), s("setup"));
    EXPECT_FALSE(setup.signedIn());
    EXPECT_EQ(setup.card(1).active, true);
    EXPECT_FALSE(setup.finishShown());

    setup.signIn();
    ASSERT_TRUE(eventually([&] { return setup.signedIn(); }, 40));
    EXPECT_TRUE(setup.card(1).done);
    ASSERT_TRUE(eventually([&] { return !setup.signedInLine().isEmpty(); }));
    EXPECT_EQ(setup.signedInLine(), s("Signed in as @") + store.threads()->me.value_or(QString()));
    EXPECT_EQ(setup.signedInLine(), s("Signed in as @local"));

    // Another app: steps 2 and 3 wait for "I did it".
    setup.pick(6);
    EXPECT_TRUE(setup.card(2).active);
    EXPECT_TRUE(setup.card(3).active);
    EXPECT_EQ(setup.finishTitle(), s("Finish later"));
    setup.didIt();
    EXPECT_EQ(setup.finishTitle(), s("Done"));
    setup.finish();
    EXPECT_EQ(root.content(), s("chats"));

    // The settings: help and the account while signed in; "Set up your AI"
    // goes back to the page.
    EXPECT_TRUE(settings.helpShown());
    EXPECT_TRUE(settings.signOutShown());
    settings.setUpAI();
    EXPECT_EQ(root.content(), s("setup"));
    setup.finish();

    // Signing out: the hub reports it and the page returns.
    settings.signOut();
    ASSERT_TRUE(eventually([&] { return store.status() && !store.status()->signedIn; }, 40));
    EXPECT_EQ(root.content(), s("setup"));
    EXPECT_TRUE(setup.signInShown());
    EXPECT_FALSE(settings.signOutShown());
    EXPECT_TRUE(settings.accountShown());
}

TEST_F(ViewsLive, InvitationsAreAnsweredThroughTheServer) {
    world_.signIn(place_.state().toStdString());
    world_.control("POST", "people", {{"username", "local"}, {"email", "local@x.org"}});
    for (const char* team : {"Red", "Blue", "Gray", "Teal"})
        world_.control("POST", "teams",
                       {{"id", QString::fromUtf8(team).toLower().toStdString()},
                        {"label", team},
                        {"members", {"ann"}},
                        {"emails", {"local@x.org"}}});
    Store& store = started();
    store.setSetupDone(true);
    ombrel::InvitationsModel invitations(store);
    ombrel::RootModel root(store);
    ASSERT_TRUE(eventually([&] { return invitations.rows().size() == 4; }));
    EXPECT_EQ(root.invitationsTitle(), s("Invitations (4 waiting)"));
    const auto idOf = [&](const char* team) {
        for (const QVariant& row : invitations.rows())
            if (row.toMap()[s("team")].toString() == s(team))
                return row.toMap()[s("id")].toString();
        return QString();
    };
    const auto shown = [&](const char* team) { return !idOf(team).isEmpty(); };

    // A failing answer: the problem line, and the row stays.
    world_.script(kManage, 500, {{"error", "broken"}});
    invitations.decline(idOf("Gray"));
    ASSERT_TRUE(eventually([&] { return !store.busy() && store.problem().has_value(); }));
    EXPECT_TRUE(shown("Gray"));

    // Declining: the server hears it and the row leaves after the refresh.
    const QString gray = idOf("Gray");
    invitations.decline(gray);
    ASSERT_TRUE(eventually([&] { return !shown("Gray"); }));
    EXPECT_EQ(world_.bodies("POST", kManage).back(), Json({{"action", "decline"}, {"invitation", gray.toStdString()}}));
    EXPECT_EQ(root.invitationsTitle(), s("Invitations (3 waiting)"));

    // A delayed answer disables every row until it ends; joining shows the
    // environment pane.
    world_.script(kManage, 200, {{"team", {{"id", "red"}, {"label", "Red"}}}}, 1500);
    const QString red = idOf("Red");
    invitations.accept(red);
    EXPECT_FALSE(invitations.rowsEnabled());
    QTest::qWait(500);
    EXPECT_FALSE(invitations.rowsEnabled());
    ASSERT_TRUE(eventually([&] { return invitations.rowsEnabled(); }));
    EXPECT_EQ(world_.bodies("POST", kManage).back(), Json({{"action", "join"}, {"invitation", red.toStdString()}}));
    EXPECT_EQ(store.pane(), ombrel::Pane::environment);

    const QString blue = idOf("Blue");
    invitations.accept(blue);
    ASSERT_TRUE(eventually([&] { return !shown("Blue"); }));
    EXPECT_EQ(world_.bodies("POST", kManage).back(), Json({{"action", "join"}, {"invitation", blue.toStdString()}}));
}

TEST_F(ViewsLive, ChatsWithDavidOnFinishSetupAndTakeMessages) {
    world_.signIn(place_.state().toStdString());
    Store& store = started();
    ombrel::SetupModel setup(store);
    ombrel::SettingsModel settings(store);
    store.setAI(ombrel::AIChoice::claudeCode);
    store.setConnectedAIs({{ombrel::AIChoice::claudeCode, s("Connected.")}});
    ASSERT_TRUE(eventually([&] { return setup.signedIn(); }));
    EXPECT_EQ(setup.sessionRow(), s("waiting"));
    EXPECT_TRUE(setup.card(3).active);
    EXPECT_EQ(setup.finishTitle(), s("Finish later"));

    const qint64 proj = place_.chatWithDavidOn(testing_support::kelvraTeamsProgram(), s("proj"));
    ASSERT_TRUE(eventually([&] { return setup.sessionRow() == s("on"); }, 40));
    EXPECT_EQ(setup.sessionText(), s("David is on in proj"));
    EXPECT_TRUE(setup.card(3).done);
    EXPECT_EQ(setup.finishTitle(), s("Done"));

    // Another app counts the session as tried, and still waits for "I did it".
    setup.pick(6);
    EXPECT_TRUE(setup.card(3).done);
    EXPECT_TRUE(setup.card(2).active);
    EXPECT_TRUE(setup.triedShown());

    // Two chats: "Always proj" pins it, "Inbox only" switches delivery off.
    place_.chatWithDavidOn(testing_support::kelvraTeamsProgram(), s("site"));
    ASSERT_TRUE(eventually([&] { return settings.receiverEntries().size() == 4; }, 40));
    const int always = int(settings.receiverEntries().indexOf(s("Always proj")));
    ASSERT_GT(always, 0) << settings.receiverEntries().join(u',').toStdString();
    settings.chooseReceiver(always);
    ASSERT_TRUE(eventually([&] { return store.status()->pinned && store.status()->receiver == proj; }, 40));
    EXPECT_EQ(settings.receiverEntries().value(settings.receiverIndex()), s("Always proj"));
    settings.chooseReceiver(int(settings.receiverEntries().indexOf(s("Inbox only"))));
    ASSERT_TRUE(eventually([&] { return store.status()->receiving == s("off"); }, 40));
    EXPECT_EQ(settings.receiverEntries().value(settings.receiverIndex()), s("Inbox only"));
}

}  // namespace
