// The environment pane's model against the real hub and the local team
// server: files dropped on a team row as a file manager lists them (spaces,
// "#", non-ASCII, all percent-encoded, CRLF lines) reach the team's storage
// under their own names, and a web link dropped beside them is left out.
#include "app_loop.h"
#include "environment/environment_model.h"
#include "live_store.h"
#include "store.h"
#include "team_world.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace {

using Json = nlohmann::json;
using ombrel::EnvironmentModel;
using ombrel::Store;
using testing_support::eventually;
using testing_support::finish;

class EnvironmentLive : public testing_support::LiveStoreTest {
protected:
    Store& ready() {
        store_ = std::make_unique<Store>(&windows_);
        finish(store_->hub().connect());
        finish(store_->refresh());
        EXPECT_TRUE(store_->environment());
        return *store_;
    }

    // The names of the team's complete files in the server's storage.
    std::set<std::string> stored() {
        std::set<std::string> names;
        const Json storage = world_.control("GET", "storage");
        for (const Json& f : storage["files"])
            if (f.value("complete", false))
                names.insert(f["name"].get<std::string>());
        return names;
    }
};

TEST_F(EnvironmentLive, FilesDroppedOnARowReachTheTeamUnderTheirOwnNames) {
    Store& store = ready();
    EnvironmentModel model(store);
    ASSERT_TRUE(model.teamIds().contains(QStringLiteral("core")));

    const QString folder = place_.path(QStringLiteral("drop"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QStringList names = {QStringLiteral("My Report.txt"), QStringLiteral("#1 notes.txt"),
                               QString::fromUtf8("über 日本.txt")};
    QByteArray list;
    for (const QString& name : names) {
        QFile f(folder + u'/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("bytes of " + name.toUtf8());
        f.close();
        // What a file manager writes: the path percent-encoded, CRLF after each.
        list += QUrl::fromLocalFile(f.fileName()).toEncoded() + "\r\n";
    }
    EXPECT_TRUE(list.contains("%23")) << list.constData();
    list += "https://example.com/page\r\n";

    ASSERT_EQ(model.drop(QStringLiteral("core"), QString::fromUtf8(list)), Qt::CopyAction);
    EXPECT_TRUE(store.watching());
    ASSERT_TRUE(eventually([&] { return stored().size() == 3; })) << world_.control("GET", "storage").dump();
    EXPECT_EQ(stored(), (std::set<std::string>{"My Report.txt", "#1 notes.txt", "über 日本.txt"}));
    ASSERT_TRUE(eventually([&] { return !store.busy(); }));
    EXPECT_FALSE(store.problem()) << store.problem()->toStdString();
}

}  // namespace
