// The app's update steps as the Store sees them: the install tree's version
// and place from its marker, and the updater's errors turned into the
// Store's, its refusals shown and the network's failures quiet; a watcher
// that pauses ends with the steps.
#include "app_loop.h"
#include "app_update_steps.h"
#include "hub_process.h"
#include "store.h"
#include "test_support.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace {

using ombrel::AppUpdateSteps;
using ombrel::UpdateStepError;
using testing_support::failureOf;
using testing_support::finish;

class AppSteps : public ::testing::Test {
protected:
    void mark(const char* version) {
        QDir().mkpath(place.path(QStringLiteral("install/share/ombrel")));
        QFile file(place.path(QStringLiteral("install/share/ombrel/ombrel-install.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(R"({"app_id":"com.kelvra.Ombrel","version":")") + version + R"(","update_keys":[]})");
        // The tree's own entries: with them the folder is the app's alone.
        QFile list(place.path(QStringLiteral("install/share/ombrel/ombrel-install.entries")));
        ASSERT_TRUE(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
        list.write("share/\nshare/ombrel/\nshare/ombrel/ombrel-install.entries\nshare/ombrel/ombrel-install.json\n");
    }

    // Answers every request with this status, on a port of its own.
    int serve(int status) {
        server.Get(".*", [status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content("{}", "application/json");
        });
        const int port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        return port;
    }

    ~AppSteps() override {
        server.stop();
        if (thread.joinable())
            thread.join();
    }

    testing_support::HubPlace place;
    httplib::Server server;
    std::thread thread;
};

TEST_F(AppSteps, TheMarkerGivesTheVersionAndThePlace) {
    AppUpdateSteps steps;
    EXPECT_FALSE(steps.currentVersion()) << "no marker: a development build";
    EXPECT_FALSE(steps.replaceable());
    EXPECT_TRUE(steps.cannotReplace().startsWith(u"Ombrel cannot replace itself here. Move the Ombrel folder"));
    mark("1.0.0");
    EXPECT_EQ(steps.currentVersion(), QStringLiteral("1.0.0"));
    EXPECT_EQ(steps.replaceable(), QDir(place.path(QStringLiteral("install"))).canonicalPath());
}

TEST_F(AppSteps, RefusalsAreShownAndTheNetworksFailuresAreQuiet) {
    mark("1.0.0");
    AppUpdateSteps steps;
    place.env().set("KELVRA_DAVID_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(serve(500)));
    const std::optional<UpdateStepError> refused = failureOf<UpdateStepError>(steps.check());
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->quiet());
    EXPECT_EQ(refused->text(), QStringLiteral("The update did not download. The server answered 500."));

    // Nobody listens on the port a server has left.
    server.stop();
    thread.join();
    const std::optional<UpdateStepError> down = failureOf<UpdateStepError>(steps.check());
    ASSERT_TRUE(down);
    EXPECT_TRUE(down->quiet());

    // Without a version nothing is asked and nothing offered.
    QFile::remove(place.path(QStringLiteral("install/share/ombrel/ombrel-install.json")));
    EXPECT_FALSE(finish(steps.check()));
}

TEST_F(AppSteps, AStoreEndsItsWatcherWithTheSteps) {
    mark("1.0.0");
    place.env().set("KELVRA_DAVID_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(serve(404)));
    auto store = std::make_unique<ombrel::Store>();
    store->setUpdateSteps(std::make_unique<AppUpdateSteps>());
    store->start();
    // The first check answered 404: nothing offered, and the watcher pauses.
    ASSERT_TRUE(testing_support::eventually([&] { return store->updateChecked().has_value(); }));
    EXPECT_FALSE(store->update());
    EXPECT_FALSE(store->updateCheckFailed());
    store.reset();
}

}  // namespace
