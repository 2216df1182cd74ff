// The fixture of the window tests: the app's entry in this process on the
// test's desktop, against the local team server and a hub place of the
// app's own. Each test prepares the server, then starts the app; the end
// stops both and fails the test on any warning the views printed.
#pragma once

#include "app_entry.h"
#include "hub_process.h"
#include "team_world.h"
#include "ui_support.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace testing_support {

// `Place` is the hub place: HubPlace, or a place with stand-in tools.
template <class Place>
class AppWindowOf : public ::testing::Test {
protected:
    void TearDown() override {
        entry_.reset();
        place_.endHubs();
        world_.stop();
        EXPECT_TRUE(trap_.warnings().isEmpty()) << trap_.warnings().join(u'\n').toStdString();
    }

    static bool waitFor(const std::function<bool()>& condition, int ms = 20000) {
        return QTest::qWaitFor(condition, ms);
    }

    // The hub place runs this program for the app, against the team server;
    // signed in unless the test starts signed out.
    void placeForApp(const QString& program, bool signIn = true) {
        place_.carry(program);
        place_.forApp(world_.base());
        if (signIn)
            world_.signIn(place_.state().toStdString());
    }

    // The app as started anew: its window loaded and its first frame drawn.
    // `setupDone` marks the setup done before the window loads, as a
    // returning user's preferences would.
    void startApp(bool setupDone = false) {
        entry_.reset();
        entry_ = std::make_unique<ombrel::AppEntry>(ombrel::AppEntry::Options{{}, false, false});
        if (setupDone)
            entry_->store().setSetupDone(true);
        ASSERT_TRUE(entry_->load());
        ASSERT_TRUE(waitFor([&] { return entry_->firstFrameShown(); }));
    }

    QQuickWindow* window() { return entry_->window(); }
    QQuickItem* item(const QString& name, QObject* below = nullptr) {
        return qobject_cast<QQuickItem*>(searchByName(below ? below : window(), name));
    }
    QQuickItem* item(const char* name, QObject* below = nullptr) { return item(QString::fromUtf8(name), below); }

    TeamWorld world_;
    Place place_;
    WarningTrap trap_;
    std::unique_ptr<ombrel::AppEntry> entry_;
};

using AppWindow = AppWindowOf<HubPlace>;

}  // namespace testing_support
