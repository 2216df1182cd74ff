// The Store's update rules over scripted updater steps: what a check leaves
// on screen, the watcher's start and its pause, the development build, and
// one install at a time with its texts, its failures and the quit.
#include "app_loop.h"
#include "fake_update_steps.h"
#include "hub_process.h"
#include "store.h"
#include "test_support.h"
#include "texts.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using ombrel::Store;
using ombrel::UpdateStepError;
using ombrel::UpdateOffer;
using testing_support::eventually;
using testing_support::FakeUpdateSteps;
using testing_support::offerOf;
using testing_support::finish;

// Gives each test a Store driven by scripted steps. The Store owns the fake, and `steps` is a
// plain pointer into it for scripting answers and reading counts, so it must not be used once the
// store is reset. Members are destroyed in reverse order, so the store goes before the archive
// folder and the place its work may depend on.
class StoreUpdates : public ::testing::Test {
protected:
    StoreUpdates() {
        auto fake = std::make_unique<FakeUpdateSteps>();
        // The pointer has to be taken before the move below, which leaves `fake` empty.
        steps = fake.get();
        steps->archive = archiveDir.filePath(QStringLiteral("Ombrel-1.0.1.tar.gz"));
        store = std::make_unique<Store>();
        store->setUpdateSteps(std::move(fake));
    }

    testing_support::HubPlace place;
    QTemporaryDir archiveDir;
    std::unique_ptr<Store> store;
    FakeUpdateSteps* steps = nullptr;
};

// Each row sets the Store's state, scripts one answer and compares what remains. In the network
// row, for example, 1.0.1 is on offer with "an earlier problem" showing; the check fails quietly
// with "Host not found", so both stay and only the failed flag turns true.
TEST_F(StoreUpdates, ACheckLeavesTheStateTheRulesSay) {
    const UpdateOffer earlier = offerOf("1.0.1");
    const UpdateOffer newer = offerOf("1.0.2", "Faster start.");
    const struct {
        const char* name;
        std::optional<UpdateOffer> before;
        std::optional<QString> problemBefore;
        bool failedBefore;
        // The check's answer.
        std::optional<UpdateOffer> answer;
        // The failing rows also script 1.0.2 as the answer, yet expect 1.0.1 afterwards, so an
        // offer that slipped through despite the failure would be noticed.
        std::optional<UpdateStepError> failure;
        bool plainError;
        std::optional<UpdateOffer> after;
        std::optional<QString> problemAfter;
        bool failedAfter;
    } cases[] = {
        {"a newer version is offered and an old problem goes", std::nullopt, s("The update list could not be read."),
         true, newer, std::nullopt, false, newer, std::nullopt, false},
        {"nothing newer takes an earlier offer away", earlier, std::nullopt, false, std::nullopt, std::nullopt,
         false, std::nullopt, std::nullopt, false},
        {"an update error shows and keeps the offer", earlier, std::nullopt, false, newer,
         UpdateStepError(s("The update list could not be read.")), false, earlier,
         s("The update list could not be read."), true},
        {"a network failure shows nothing and keeps both", earlier, s("an earlier problem"), false, newer,
         UpdateStepError(s("Host not found"), true), false, earlier, s("an earlier problem"), true},
        {"any other error counts as the network's", earlier, s("an earlier problem"), false, newer, std::nullopt,
         true, earlier, s("an earlier problem"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one Store, so all four values are set afresh; otherwise a row would start
        // from what the previous one left.
        store->setUpdate(c.before);
        store->setUpdateProblem(c.problemBefore);
        store->setUpdateCheckFailed(c.failedBefore);
        // Emptied so that a time found after the check can only come from this check, whether it
        // succeeded or failed.
        store->setUpdateChecked(std::nullopt);
        steps->offer = c.answer;
        steps->checkFailure = c.failure;
        steps->plainError = c.plainError;
        const QDateTime before = QDateTime::currentDateTimeUtc();
        finish(store->checkForUpdate());
        EXPECT_EQ(store->update(), c.after);
        EXPECT_EQ(store->updateProblem(), c.problemAfter);
        EXPECT_EQ(store->updateCheckFailed(), c.failedAfter);
        ASSERT_TRUE(store->updateChecked());
        EXPECT_GE(*store->updateChecked(), before);
    }
}

// The running text set by hand is enough to make the Store count as installing. The scripted
// answer is "nothing newer", so a check that did run would take the 1.0.1 offer away as well as
// raise the count.
TEST_F(StoreUpdates, ACheckWhileInstallingAsksNothingAndChangesNothing) {
    // A fixed time in the past, so a fresh stamp could not be mistaken for it.
    const QDateTime then = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    store->setUpdate(offerOf("1.0.1"));
    store->setUpdating(s("Downloading Ombrel 1.0.1"));
    store->setUpdateChecked(then);
    store->setUpdateProblem(s("kept"));
    steps->offer = std::nullopt;
    finish(store->checkForUpdate());
    EXPECT_EQ(steps->checks, 0);
    EXPECT_EQ(store->updateChecked(), then);
    EXPECT_EQ(store->update(), offerOf("1.0.1"));
    EXPECT_EQ(store->updateProblem(), s("kept"));
}

// The app connects while its window loads and starts the rest after the
// first frame: the early loop must not bring the update check (its own
// network work) forward, nor keep start() from running it.
TEST_F(StoreUpdates, ConnectingEarlyLeavesTheUpdateWatcherToTheStart) {
    steps->offer = offerOf("1.0.1");
    store->startConnecting();
    // The loop runs: with no hub in this place, its problem line shows.
    ASSERT_TRUE(eventually([&] { return store->problem().has_value(); }));
    // The wait above has already let the loop turn, which gives the zero count its meaning. The
    // store must also still count as not started, as start() has the watcher left to launch.
    EXPECT_FALSE(store->started());
    EXPECT_EQ(steps->checks, 0);
    store->start();
    EXPECT_TRUE(store->started());
    ASSERT_TRUE(eventually([&] { return steps->checks == 1; }));
    EXPECT_EQ(store->update(), offerOf("1.0.1"));
}

TEST_F(StoreUpdates, TheWatcherChecksAtStartAndAgainAfterSixHours) {
    steps->offer = offerOf("1.0.1");
    store->start();
    // Waiting for the pause as well as the check means the watcher has finished its first round
    // and is held at the gate, so the offer can be read.
    ASSERT_TRUE(eventually([&] { return steps->checks == 1 && steps->pauses.size() == 1; }));
    // Six hours are 6 * 3600 = 21600 seconds; the fake records the length and waits on its gate
    // instead of the clock.
    EXPECT_EQ(steps->pauses.front(), std::chrono::seconds(21600));
    EXPECT_EQ(store->update(), offerOf("1.0.1"));
    // A second start starts no second watcher.
    store->start();
    // Changed while the watcher is still held, so the second round finds nothing newer and the
    // 1.0.1 offer must disappear.
    steps->offer = std::nullopt;
    steps->pauseGate.open();
    ASSERT_TRUE(eventually([&] { return steps->checks == 2 && steps->pauses.size() == 2; }));
    EXPECT_FALSE(store->update());
}

TEST_F(StoreUpdates, ADevelopmentBuildChecksOnlyWhenAsked) {
    steps->version = std::nullopt;
    store->start();
    // The condition never holds, so this just runs the loop until the time limit, giving a watcher
    // the chance to show itself before the counts are read.
    eventually([] { return false; }, 0.3);
    EXPECT_EQ(steps->checks, 0);
    EXPECT_TRUE(steps->pauses.empty());
    EXPECT_FALSE(store->appVersion());
    // Asked, it checks; without a version the updater offers nothing.
    finish(store->checkForUpdate());
    EXPECT_EQ(steps->checks, 1);
    EXPECT_FALSE(store->update());
    EXPECT_FALSE(store->updateProblem());
    EXPECT_FALSE(store->updateCheckFailed());
    EXPECT_TRUE(store->updateChecked());
}

// Uses a Store of its own that was never given steps. A check still records its time without
// reporting a failure, and an install leaves neither a running text nor a problem even with an
// offer set.
TEST_F(StoreUpdates, WithoutStepsNothingIsCheckedOrInstalled) {
    Store bare;
    EXPECT_FALSE(bare.appVersion());
    finish(bare.checkForUpdate());
    EXPECT_FALSE(bare.update());
    EXPECT_FALSE(bare.updateCheckFailed());
    EXPECT_TRUE(bare.updateChecked());
    bare.setUpdate(offerOf("1.0.1"));
    bare.installUpdate();
    EXPECT_FALSE(bare.updating());
    EXPECT_FALSE(bare.updateProblem());
}

TEST_F(StoreUpdates, AnInstallRunsItsStepsThenQuits) {
    store->setUpdate(offerOf("1.0.1"));
    store->setUpdateProblem(s("an earlier problem"));
    QStringList texts;
    QObject::connect(store.get(), &Store::updatingChanged, [&] { texts.append(store->updating().value_or(s("<none>"))); });
    store->installUpdate();
    // The problem goes and the first text shows before anything is awaited.
    EXPECT_FALSE(store->updateProblem());
    ASSERT_TRUE(eventually([&] { return steps->quits == 1; }));
    EXPECT_EQ(texts, QStringList({s("Downloading Ombrel 1.0.1"), s("Checking the download"), s("Restarting Ombrel")}));
    EXPECT_EQ(store->updating(), s("Restarting Ombrel")) << "the last text stays until the app ends";
    EXPECT_EQ(steps->stagedArchive, steps->archive);
    EXPECT_FALSE(QFile::exists(steps->archive)) << "the archive goes once staged";
    EXPECT_EQ(steps->relaunches, QStringList({s("/opt/Ombrel -> /opt/.Ombrel-staged/Ombrel")}));
    EXPECT_FALSE(store->updateProblem());
    EXPECT_EQ(store->update(), offerOf("1.0.1"));
}

// Fails one step per row, in the order they run. A failed download never reaches staging; a failed
// stage leaves the archive in place; a failed relaunch comes after staging, when the archive is
// already gone. In every row the running text clears, the reason shows and the app does not quit.
TEST_F(StoreUpdates, AFailedInstallSaysWhyAndMayBeTriedAgain) {
    const QString mismatch = s("The download does not match the published update, so it was not installed.");
    const QString another = s("The downloaded app is not a genuine Ombrel build (another app), so it was not installed.");
    const struct {
        const char* name;
        std::optional<UpdateStepError> download;
        std::optional<UpdateStepError> stage;
        std::optional<UpdateStepError> relaunch;
        QString problem;
        bool archiveStays;
        int stages;
    } cases[] = {
        {"download", UpdateStepError(mismatch), std::nullopt, std::nullopt, mismatch, false, 0},
        {"stage", std::nullopt, UpdateStepError(another), std::nullopt, another, true, 1},
        {"relaunch", std::nullopt, std::nullopt, UpdateStepError(s("The update did not download. sh: not found")),
         s("The update did not download. sh: not found"), false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stage row leaves its archive behind, and the relaunch row after it expects none, so
        // each row starts without the file.
        QFile::remove(steps->archive);
        steps->downloads = steps->stages = 0;
        steps->downloadFailure = c.download;
        steps->stageFailure = c.stage;
        steps->relaunchFailure = c.relaunch;
        store->setUpdate(offerOf("1.0.1"));
        store->installUpdate();
        // This wait relies on installUpdate() setting its text before it returns; otherwise it
        // would pass at once, before the install had begun.
        ASSERT_TRUE(eventually([&] { return !store->updating(); }));
        EXPECT_EQ(store->updateProblem(), c.problem);
        EXPECT_EQ(QFile::exists(steps->archive), c.archiveStays);
        EXPECT_EQ(steps->downloads, 1);
        EXPECT_EQ(steps->stages, c.stages);
        EXPECT_EQ(steps->quits, 0);
        EXPECT_EQ(store->update(), offerOf("1.0.1")) << "the next check replaces the offer, not the install";
    }
    // Once the cause is gone, the next install goes through, downloading
    // again over the kept archive.
    steps->downloadFailure = steps->stageFailure = steps->relaunchFailure = std::nullopt;
    steps->downloads = 0;
    // The offer is not set again: it has survived the failures, which is what makes a retry
    // possible. No row has quit, so a quit count of one belongs to this install.
    store->installUpdate();
    ASSERT_TRUE(eventually([&] { return steps->quits == 1; }));
    EXPECT_EQ(steps->downloads, 1);
    EXPECT_FALSE(store->updateProblem());
}

TEST_F(StoreUpdates, AnAppThatCannotReplaceItselfSaysSoBeforeDownloading) {
    steps->installFolder = std::nullopt;
    store->setUpdate(offerOf("1.0.1"));
    store->installUpdate();
    // Read with no loop run in between, so the refusal must be set within the call itself. The
    // short run below then gives a late download time to show up.
    EXPECT_EQ(store->updateProblem(), steps->cannotReplaceText);
    EXPECT_FALSE(store->updating());
    eventually([] { return false; }, 0.2);
    EXPECT_EQ(steps->downloads, 0);
}

TEST_F(StoreUpdates, OneInstallAtATimeAndNoCheckMeanwhile) {
    // Holding the download keeps the first install under way while the second install and the
    // check are asked for.
    steps->holdDownloads = true;
    store->installUpdate();
    EXPECT_FALSE(store->updating()) << "nothing on offer, nothing installed";
    store->setUpdate(offerOf("1.0.1"));
    store->installUpdate();
    store->installUpdate();
    // The install must have reached the held download before the check is asked, so the check
    // meets an install in progress.
    ASSERT_TRUE(eventually([&] { return steps->downloads == 1; }));
    finish(store->checkForUpdate());
    EXPECT_EQ(steps->checks, 0);
    steps->downloadGate.open();
    ASSERT_TRUE(eventually([&] { return steps->quits == 1; }));
    EXPECT_EQ(steps->downloads, 1);
    EXPECT_EQ(steps->relaunches.size(), 1);
}

// The reverse order of a check asked during an install: this one began first, so its answer still
// counts. The offer moves to 1.0.2 while the running install keeps naming 1.0.1, the version it
// started with.
TEST_F(StoreUpdates, ACheckUnderWayWhenAnInstallStartsEndsNormally) {
    steps->holdChecks = true;
    steps->holdDownloads = true;
    steps->offer = offerOf("1.0.2");
    store->setUpdate(offerOf("1.0.1"));
    auto out = std::make_shared<testing_support::Outcome<void>>();
    // Started without waiting, as finish() could not return while the check is held at its gate.
    testing_support::capture(store->checkForUpdate(), out);
    ASSERT_TRUE(eventually([&] { return steps->checks == 1; }));
    store->installUpdate();
    steps->checkGate.open();
    ASSERT_TRUE(eventually([&] { return out->done; }));
    EXPECT_EQ(store->update(), offerOf("1.0.2"));
    EXPECT_TRUE(store->updateChecked());
    EXPECT_EQ(store->updating(), s("Downloading Ombrel 1.0.1"));
}

TEST_F(StoreUpdates, AStoreThatEndsMidwayLeavesNoTaskBehind) {
    // A held check, a held install and the watcher's pause, all cut short.
    steps->holdChecks = true;
    steps->holdDownloads = true;
    store->start();
    ASSERT_TRUE(eventually([&] { return steps->checks == 1; }));
    store->setUpdate(offerOf("1.0.1"));
    store->installUpdate();
    ASSERT_TRUE(eventually([&] { return steps->downloads == 1; }));
    // Ends the Store while its tasks are still waiting at gates that are never opened. The fake
    // goes with it, so no count can be read afterwards, and the test passes by getting past this
    // line.
    store.reset();
    SUCCEED();
}

}  // namespace
