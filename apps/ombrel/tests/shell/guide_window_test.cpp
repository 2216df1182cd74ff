// The onboarding guide in the real window: the app's entry in this process
// on a desktop of its own, signed in to the local team server through the
// hub it starts, as a new user whose setup is done and who belongs to no
// team. The window dims around "New team", "Start a team" opens the coached
// sheet, a created team with an invitation brings its card once the sheet
// has closed, "Got it" puts it away, and a restart brings no spotlight back.
#include "app_window.h"
#include "build_paths.h"
#include "texts.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

class GuideWindow : public testing_support::AppWindow {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.start());
        // The server's own first team loses its one member: "local" is in
        // no team.
        world_.control("POST", "teams", {{"id", "team-local"}, {"members", nlohmann::json::array()}});
        world_.control("POST", "people", {{"username", "ann"}});
        placeForApp(testing_support::kelvraTeamsProgram());
        // Setup was done on an earlier run.
        const QString folder = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Ombrel");
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile preferences(folder + QStringLiteral("/preferences.json"));
        ASSERT_TRUE(preferences.open(QIODevice::WriteOnly | QIODevice::Truncate));
        preferences.write(R"({"setupDone": true})");
    }

    // The app as started anew, its replies loaded.
    void open() {
        startApp();
        ombrel::Store& store = entry_->store();
        ASSERT_TRUE(waitFor([&] { return store.status() && store.environment() && store.threads(); }, 30000));
    }

    void click(QQuickItem* target) {
        ASSERT_TRUE(target);
        QTest::mouseClick(window(), Qt::LeftButton, {},
                          target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
    }
    void type(const char* text) {
        for (const char* c = text; *c; ++c)
            QTest::keyClick(window(), *c);
    }
    // The coached part's note, once faded in.
    QQuickItem* note(const char* part) {
        QQuickItem* found = nullptr;
        waitFor([&] {
            QQuickItem* wrapper = item(part);
            found = wrapper ? wrapper->property("note").value<QQuickItem*>() : nullptr;
            return found && found->opacity() == 1;
        }, 5000);
        return found;
    }

};

TEST_F(GuideWindow, ANewUserIsGuidedToAFirstTeamAndItsCard) {
    open();
    ombrel::Store& store = entry_->store();
    ASSERT_TRUE(waitFor([&] { return store.spotlight(); }, 10000)) << "no team, no invitation: the guide starts";
    EXPECT_EQ(store.pane(), ombrel::Pane::environment);

    // The spotlight surrounds "New team", and its note offers the step.
    QQuickItem* root = item("rootView");
    QQuickItem* button = item("newTeamButton");
    ASSERT_TRUE(root && button);
    QQuickItem* spotlight = nullptr;
    ASSERT_TRUE(waitFor([&] {
        spotlight = item("guideSpotlight");
        return spotlight && spotlight->property("settled").toBool();
    }, 5000));
    const QRectF around = button->mapRectToItem(root, QRectF(0, 0, button->width(), button->height()));
    EXPECT_EQ(spotlight->property("target").toRectF(), around);
    QQuickItem* spotNote = item("spotlightNote", spotlight);
    ASSERT_TRUE(spotNote);
    ASSERT_TRUE(waitFor([&] { return spotNote->opacity() == 1; }, 5000));
    EXPECT_EQ(item("noteTitle", spotNote)->property("text").toString(), s("Start your first team"));
    EXPECT_LT(item("toolbar")->opacity(), 0.2) << "the toolbar fades";

    // A click on the dimmed area does nothing.
    QTest::mouseClick(window(), Qt::LeftButton, {}, QPoint(20, int(window()->height()) - 30));
    QTest::qWait(100);
    EXPECT_TRUE(store.spotlight());

    // "Start a team" opens the sheet, coached step by step; the spotlight ends
    // as a skip does.
    click(item("goButton", spotNote));
    QObject* sheet = testing_support::searchByName(window(), s("newTeamSheet"));
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitFor([&] { return sheet->property("opened").toBool(); }, 5000));
    EXPECT_FALSE(store.spotlight());
    EXPECT_TRUE(store.guidesSeen().contains(s("start")));
    ASSERT_TRUE(waitFor([&] { return item("guideSpotlight") == nullptr; }, 5000)) << "the spotlight fades out";

    // The name, then the invitation, then the create button.
    click(item("nameField"));
    type("Launch");
    QQuickItem* nameNote = note("namePart");
    ASSERT_TRUE(nameNote);
    EXPECT_EQ(item("noteTitle", nameNote)->property("text").toString(), s("Name your team"));
    click(item("goButton", nameNote));
    QQuickItem* inviteNote = note("invitePart");
    ASSERT_TRUE(inviteNote);
    EXPECT_EQ(item("noteTitle", inviteNote)->property("text").toString(), s("Invite your teammates"));
    click(item("inviteEmail", item("inviteRow0")));
    type("Ann.Lee@example.com");
    click(item("goButton", inviteNote));
    QQuickItem* createNote = note("createPart");
    ASSERT_TRUE(createNote);
    EXPECT_EQ(item("noteTitle", createNote)->property("text").toString(), s("Create it"));
    EXPECT_FALSE(item("skipButton", createNote)->isVisible());
    click(item("goButton", createNote));
    ASSERT_TRUE(waitFor([&] { return item("createPart")->property("note").value<QQuickItem*>() == nullptr; }, 5000))
        << "Got it ends the coaching";

    // The card waits for the sheet to close.
    bool cardWhileSheetOpen = false;
    QObject::connect(&store, &ombrel::Store::guideCardChanged, sheet, [&] {
        if (store.guideCard() && sheet->property("shown").toBool())
            cardWhileSheetOpen = true;
    });
    click(item("createButton"));
    ASSERT_TRUE(waitFor([&] { return !sheet->property("opened").toBool(); }, 20000));
    QObject* cardSheet = testing_support::searchByName(window(), s("guideCardSheet"));
    ASSERT_TRUE(cardSheet);
    ASSERT_TRUE(waitFor([&] { return cardSheet->property("opened").toBool(); }, 10000));
    EXPECT_FALSE(cardWhileSheetOpen);
    EXPECT_TRUE(store.guidesSeen().contains(s("created")));
    QQuickItem* card = item("guideCardView");
    ASSERT_TRUE(card);
    EXPECT_EQ(item("cardTitle", card)->property("text").toString(), s("Launch is ready"));
    EXPECT_EQ(item("cardExample", card)->property("text").toString(),
              s("use ob and ask @ann to explain the marketing plan"));
    const QString host = QUrl(QString::fromStdString(world_.base())).host();
    EXPECT_EQ(item("cardTeammatesText", card)->property("text").toString(),
              s("They get your invitation by email. They install Ombrel from ") + host +
                  s(", sign in with that email and accept it from the bell. Then they say ob in their AI too. "
                    "Joining is free."));
    EXPECT_EQ(card->width(), 460);

    // Return presses "Got it".
    QTest::keyClick(window(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !store.guideCard(); }, 5000));
    EXPECT_TRUE(waitFor([&] { return !cardSheet->property("opened").toBool(); }, 5000));

    // A restart on the same folders: the team is there, no guide comes back.
    open();
    ombrel::Store& again = entry_->store();
    ASSERT_TRUE(waitFor([&] { return !again.environment()->david.isEmpty(); }, 20000));
    QTest::qWait(1000);
    EXPECT_FALSE(again.spotlight());
    EXPECT_EQ(item("guideSpotlight"), nullptr);
    EXPECT_FALSE(again.guideCard());
}

}  // namespace
