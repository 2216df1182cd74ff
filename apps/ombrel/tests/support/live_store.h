// A Store against a real hub, which the app starts from its carried
// program, and the local team server, signed in; the tests' own folders.
#pragma once

#include "build_paths.h"
#include "fake_windows.h"
#include "hub_process.h"
#include "store.h"
#include "team_world.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <memory>

namespace testing_support {

class LiveStoreTest : public ::testing::Test {
protected:
    // Signed out at the start, the hub opens no browser by itself.
    explicit LiveStoreTest(bool signedIn = true) : signedIn_(signedIn) {}

    void SetUp() override {
        ASSERT_TRUE(world_.start());
        place_.carry(testing_support::kelvraTeamsProgram());
        place_.env().set("KELVRA_DAVID_URL", QByteArray::fromStdString(world_.base()));
        // Events are routed in batches: a tenth of the usual window.
        place_.env().set("KELVRA_DAVID_TEST_HUB_TIMINGS", R"({"scale":0.1})");
        world_.buildCore();
        if (signedIn_)
            world_.signIn(place_.state().toStdString());
        else
            place_.env().set("KELVRA_DAVID_AUTO_SIGN_IN", "0");
    }

    void TearDown() override {
        store_.reset();
        // The hub first: its kept-alive connections would hold the server's
        // stop for seconds.
        place_.endHubs();
        world_.stop();
    }

    HubPlace place_;
    TeamWorld world_;
    FakeWindows windows_;
    std::unique_ptr<ombrel::Store> store_;

private:
    bool signedIn_;
};

}  // namespace testing_support
