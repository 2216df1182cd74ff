// The update views' rules on their models: what the settings' section and
// the update form show for each state of the Store's updates, the check's
// outcome among them, and what their buttons start.
#include "app_update_steps.h"
#include "fake_update_steps.h"
#include "hub_process.h"
#include "settings/update_status_model.h"
#include "settings/update_view_model.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrel;
using testing_support::FakeUpdateSteps;
using testing_support::offerOf;

namespace {

class UpdateModels : public ::testing::Test {
protected:
    // The raw pointer is taken before the move, which leaves fake empty. The Store then owns the
    // steps, and the tests use the pointer only to script and count them, never to delete them.
    UpdateModels() {
        auto fake = std::make_unique<FakeUpdateSteps>();
        steps = fake.get();
        store.setUpdateSteps(std::move(fake));
    }

    testing_support::HubPlace place;
    Store store;
    FakeUpdateSteps* steps = nullptr;
};

TEST_F(UpdateModels, TheStatusShowsEachStateOfTheUpdates) {
    // One time serves all the rows, since what they vary is whether a check time is present.
    const QDateTime checked = QDateTime::currentDateTimeUtc();
    const struct {
        const char* name;
        std::optional<QString> version;
        std::optional<UpdateOffer> update;
        std::optional<QString> updating;
        std::optional<QString> problem;
        std::optional<QDateTime> checked;
        bool failed;
        // What shows.
        QString versionText;
        // The check button gives way as soon as there is an offer, and stays hidden while that
        // offer is being installed.
        bool check;
        // This depends on the check time and the failed flag alone. Without a time it reads "Not
        // checked yet" even if the flag is set; with one, the flag picks between failure and up to
        // date. An offer does not change it.
        QString checkStatus;
        bool progress;
        // The install button needs an offer and no install under way. A problem does not hide it,
        // and its title stays filled in while the button is hidden.
        bool install;
        QString installTitle;
    } cases[] = {
        {"a development build never checked", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         false, s("Development build"), true, s("Not checked yet"), false, false, QString()},
        {"a check that answered", s("1.0.0"), std::nullopt, std::nullopt, std::nullopt, checked, false, s("1.0.0"),
         true, s("Ombrel is up to date"), false, false, QString()},
        {"a check that failed with an update error", s("1.0.0"), std::nullopt, std::nullopt,
         s("The update list could not be read."), checked, true, s("1.0.0"), true,
         s("Could not check for updates"), false, false, QString()},
        {"a check that failed on the network", s("1.0.0"), std::nullopt, std::nullopt, std::nullopt, checked, true,
         s("1.0.0"), true, s("Could not check for updates"), false, false, QString()},
        {"a failed check before any other", s("1.0.0"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         true, s("1.0.0"), true, s("Not checked yet"), false, false, QString()},
        {"an offer", s("1.0.0"), offerOf("1.0.1"), std::nullopt, std::nullopt, checked, false, s("1.0.0"), false,
         s("Ombrel is up to date"), false, true, s("Install Ombrel 1.0.1")},
        {"an offer that cannot be installed here", s("1.0.0"), offerOf("1.0.1"), std::nullopt,
         s("Ombrel cannot replace itself here."), checked, false, s("1.0.0"), false, s("Ombrel is up to date"),
         false, true, s("Install Ombrel 1.0.1")},
        {"an install under way", s("1.0.0"), offerOf("1.0.1"), s("Checking the download"), std::nullopt, checked,
         false, s("1.0.0"), false, s("Ombrel is up to date"), true, false, s("Install Ombrel 1.0.1")},
        {"an install under way keeps an old problem under it", s("1.0.0"), offerOf("1.0.1"),
         s("Downloading Ombrel 1.0.1"), s("an old problem"), checked, true, s("1.0.0"), false,
         s("Could not check for updates"), true, false, s("Install Ombrel 1.0.1")},
    };
    // The model is built once, before any state is set, so each row also checks that it picks up
    // later changes.
    UpdateStatusModel model(store);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The version is set on the fake steps, while the other five inputs go through the Store's
        // setters.
        steps->version = c.version;
        store.setUpdate(c.update);
        store.setUpdating(c.updating);
        store.setUpdateProblem(c.problem);
        store.setUpdateChecked(c.checked);
        store.setUpdateCheckFailed(c.failed);
        EXPECT_EQ(model.version(), c.versionText);
        EXPECT_EQ(model.checkShown(), c.check);
        EXPECT_EQ(model.checkStatus(), c.checkStatus);
        EXPECT_EQ(model.progressShown(), c.progress);
        EXPECT_EQ(model.progressText(), c.updating.value_or(QString()));
        EXPECT_EQ(model.installShown(), c.install);
        EXPECT_EQ(model.installTitle(), c.installTitle);
        // An absent problem must give both a false flag and an empty text, so the two are checked
        // together.
        EXPECT_EQ(model.problemShown(), c.problem.has_value());
        EXPECT_EQ(model.problem(), c.problem.value_or(QString()));
    }
    EXPECT_EQ(model.title(), s("Updates"));
    EXPECT_EQ(model.versionLabel(), s("Version"));
    EXPECT_EQ(model.checkTitle(), s("Check now"));
}

TEST_F(UpdateModels, TheStatusFollowsEveryUpdateProperty) {
    UpdateStatusModel model(store);
    QSignalSpy changed(&model, &UpdateStatusModel::changed);
    store.setUpdate(offerOf("1.0.1"));
    store.setUpdating(s("Checking the download"));
    store.setUpdateProblem(s("p"));
    store.setUpdateChecked(QDateTime::currentDateTimeUtc());
    store.setUpdateCheckFailed(true);
    // Each of the five setters moves its property away from the fresh Store's value and must
    // signal exactly once. A property left unconnected gives 4, and a doubled signal gives more
    // than 5.
    EXPECT_EQ(changed.count(), 5);
}

TEST_F(UpdateModels, TheStatusButtonsCheckAndInstall) {
    UpdateStatusModel model(store);
    // The fake has to hold the offer before the check starts, because the check is what brings it
    // into the Store.
    steps->offer = offerOf("1.0.1");
    model.checkNow();
    // The check finishes through the event loop, so the offer is waited for. Without it the
    // install steps below would have nothing to work on, hence the assertion.
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.update().has_value(); }));
    EXPECT_EQ(steps->checks, 1);
    EXPECT_FALSE(model.checkShown());
    // Set before install so that the download stays open and the state in progress lasts through
    // the checks below.
    steps->holdDownloads = true;
    model.install();
    // The progress text is there as soon as install returns, while the download itself starts
    // later and needs the wait.
    EXPECT_EQ(model.progressText(), s("Downloading Ombrel 1.0.1"));
    EXPECT_FALSE(model.installShown());
    ASSERT_TRUE(QTest::qWaitFor([&] { return steps->downloads == 1; }));
    // While it installs, "Check now" starts nothing.
    model.checkNow();
    // Nothing signals that a check did not start, so the event loop runs for 50 ms to give a
    // wrongly started one time to be counted. The 1 is the check made at the top.
    QTest::qWait(50);
    EXPECT_EQ(steps->checks, 1);
}

// With the app's own steps: a KELVRA_DAVID_URL that names no server asks
// nobody, and the settings say the check failed and why, never that Ombrel
// is up to date.
TEST(UpdateModelsWithTheUpdater, ASettingThatNamesNoServerIsAFailedCheck) {
    testing_support::HubPlace place;
    const QString marker = place.path(QStringLiteral("install/share/ombrel/ombrel-install.json"));
    // QFile does not create missing directories, so the path is made before the marker is opened.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(marker).absolutePath()));
    QFile file(marker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"app_id":"com.kelvra.Ombrel","version":"1.0.0","update_keys":[]})");
    // Closing flushes the JSON to disk before the first Store and its steps are created.
    file.close();
    for (const char* setting : {"ftp://127.0.0.1:9", "not a url", ""}) {
        SCOPED_TRACE(setting);
        place.env().set("KELVRA_DAVID_URL", setting);
        // A new Store for each setting starts without a check time, so the wait below cannot be
        // satisfied by the previous turn. The variable is set first, so the steps are created with
        // it in place.
        Store store;
        store.setUpdateSteps(std::make_unique<AppUpdateSteps>());
        UpdateStatusModel model(store);
        model.checkNow();
        // A failed check records its time too. That ends the wait, and it is also what lets the
        // status say the check failed instead of "Not checked yet".
        ASSERT_TRUE(QTest::qWaitFor([&] { return store.updateChecked().has_value(); }));
        EXPECT_EQ(model.checkStatus(), s("Could not check for updates"));
        EXPECT_TRUE(model.problemShown());
        EXPECT_EQ(model.problem(), UpdateError::noServer(QString::fromUtf8(setting)).text());
        EXPECT_TRUE(model.checkShown());
        EXPECT_FALSE(store.update());
    }
}

TEST_F(UpdateModels, TheFormNamesTheOfferTheInstalledVersionAndTheNotes) {
    // The detail is a sentence about the installed version plus this fixed tail; a build without a
    // version says "an older version" in place of the number.
    const QString rest = s(". Ombrel downloads it, checks it is a genuine Kelvra build, and restarts in under a minute.");
    const struct {
        const char* name;
        std::optional<QString> version;
        std::optional<UpdateOffer> update;
        bool shown;
        QString headline;
        QString detail;
        bool notes;
    } cases[] = {
        {"nothing on offer", s("1.0.0"), std::nullopt, false, QString(), QString(), false},
        {"an offer without notes", s("1.0.0"), offerOf("1.0.1"), true, s("Ombrel 1.0.1 is ready"),
         s("You have 1.0.0") + rest, false},
        {"an offer with notes", s("1.0.0"), offerOf("1.0.1", "Faster start.\nFewer clicks."), true,
         s("Ombrel 1.0.1 is ready"), s("You have 1.0.0") + rest, true},
        {"a development build", std::nullopt, offerOf("2.0.0"), true, s("Ombrel 2.0.0 is ready"),
         s("You have an older version") + rest, false},
    };
    UpdateViewModel model(store);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        steps->version = c.version;
        store.setUpdate(c.update);
        EXPECT_EQ(model.shown(), c.shown);
        EXPECT_EQ(model.headline(), c.headline);
        EXPECT_EQ(model.detail(), c.detail);
        EXPECT_EQ(model.notesShown(), c.notes);
        // Notes must come through unchanged, line break included, and be empty when nothing is on
        // offer, even though the version is known.
        EXPECT_EQ(model.notes(), c.update ? c.update->notes : QString());
    }
}

}  // namespace
