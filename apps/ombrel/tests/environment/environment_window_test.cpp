// The environment pane in the real window: the app's entry in this process
// on a desktop of its own, signed in to the local team server through the
// hub it starts, with its own state and XDG folders. A file is dragged by the
// X server's pointer from a window that offers it as a file manager does
// onto a team row: the row's spinner runs while the (slowed) upload does and
// goes after it; a file the hub refuses is named on the window's problem
// line.
#include "app_window.h"
#include "build_paths.h"
#include "file_drag_source.h"
#include "texts.h"
#include "x_session.h"

#include <QFile>
#include <QQuickItem>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <thread>

namespace {

using Json = nlohmann::json;

using testing_support::FileDragSource;

class EnvironmentWindow : public testing_support::AppWindow {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.start());
        world_.buildCore();
        placeForApp(testing_support::kelvraTeamsProgram());
    }

    // The app on the environment pane, its teams listed.
    void open() {
        startApp();
        ombrel::Store& store = entry_->store();
        ASSERT_TRUE(waitFor([&] { return store.status() && store.environment(); }, 30000));
        store.setSetupDone(true);
        store.setPane(ombrel::Pane::environment);
        ASSERT_TRUE(waitFor([&] { return item("teamRow-core") != nullptr; }));
        (void)window()->grabWindow();
    }

    QQuickItem* inRow(const char* team, const char* name) {
        QQuickItem* row = item(s("teamRow-") + s(team));
        return row ? qobject_cast<QQuickItem*>(testing_support::searchByName(row, s(name))) : nullptr;
    }
    bool spinning(const char* team) {
        QQuickItem* busy = inRow(team, "teamBusy");
        return busy && busy->isVisible();
    }

    // Drags the file from a window of its own onto the team's row with the
    // X server's pointer; the action the drop was taken with.
    Qt::DropAction dragOnto(const QString& path, const char* team) {
        FileDragSource source(QUrl::fromLocalFile(path));
        source.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&source));
        QQuickItem* row = item(s("teamRow-") + s(team));
        EXPECT_TRUE(row);
        if (!row)
            return Qt::IgnoreAction;
        const QPoint from = source.middle();
        const QPoint to = row->mapToGlobal(QPointF(row->width() / 2, row->height() / 2)).toPoint();
        bool done = false;
        std::thread hand([&] { done = testing_support::XSession::drag(from.x(), from.y(), to.x(), to.y()); });
        // The drag's own loop runs inside the source's event handling here.
        waitFor([&] { return done; }, 15000);
        hand.join();
        EXPECT_TRUE(done) << "no display for the drag";
        QTest::qWait(200);
        return source.result();
    }

    QString writeFile(const char* name, const QByteArray& bytes) {
        QFile f(place_.path(s(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        return f.fileName();
    }

};

TEST_F(EnvironmentWindow, AFileDraggedOntoATeamRowUploadsWithTheRowSpinning) {
    open();
    ombrel::Store& store = entry_->store();
    store.setPlace(s("team-local"));  // another team shows: the drop goes to the row's
    const QString path = writeFile("drawing notes.txt", QByteArray(256 * 1024, 'd'));
    // The storage takes a little, then holds still a while: the upload runs
    // long enough to be seen.
    world_.control("POST", "storage", {{"faults", {{"on", "PUT"}, {"stall_after", 4096}, {"stall_ms", 2500}}}});
    ASSERT_FALSE(spinning("core"));

    EXPECT_EQ(dragOnto(path, "core"), Qt::CopyAction) << "the file stays where it was";
    ASSERT_TRUE(waitFor([&] { return spinning("core"); }, 10000)) << "no spinner while the upload runs";
    EXPECT_FALSE(spinning("team-local"));
    EXPECT_EQ(store.place(), s("team-local"));
    ASSERT_TRUE(waitFor([&] { return !spinning("core"); }, 30000)) << "the spinner stays after the upload";
    const auto uploads = world_.requests();
    bool named = false;
    for (const Json& r : uploads)
        named = named || r.dump().find("drawing notes.txt") != std::string::npos;
    EXPECT_TRUE(named) << "the team server heard nothing of the file";
}

TEST_F(EnvironmentWindow, AFileTheHubRefusesIsNamedOnTheProblemLine) {
    open();
    // What the window's problem line showed, each time it changed (the
    // refresh after the action may put the line away again).
    auto* root = qobject_cast<ombrel::RootModel*>(item("rootView")->property("model").value<QObject*>());
    ASSERT_TRUE(root);
    QStringList shown;
    QObject::connect(root, &ombrel::RootModel::problemChanged, [&] {
        QQuickItem* line = item("problemText");
        if (line && line->isVisible())
            shown.append(line->property("text").toString());
    });
    const QString path = writeFile("empty.txt", QByteArray());
    EXPECT_EQ(dragOnto(path, "core"), Qt::CopyAction) << "the row takes files; the hub decides";
    ASSERT_TRUE(waitFor([&] { return shown.contains(s("empty.txt: The file is empty")); }, 15000))
        << shown.join(u'|').toStdString();
    EXPECT_FALSE(spinning("core"));
}

}  // namespace
