// A team's place in the real window: the app's entry in this process on a
// desktop of its own, signed in to the local team server through the hub it
// starts. In Core's place the brief is edited (a press in another window
// of the app ending nothing) and saved by a click away,
// responsibilities are saved, a teammate is invited, a member's level is
// changed and a member removed after the confirmation; and a file dragged
// by the X server's pointer from a file source onto the place, with a note
// for it, is shared and its upload runs to its end against a slowed storage.
#include "app_window.h"
#include "build_paths.h"
#include "environment/place_model.h"
#include "file_drag_source.h"
#include "texts.h"
#include "x_session.h"

#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QStyleHints>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

namespace {

using testing_support::kManage;

using Json = nlohmann::json;

const std::string kFiles = "/api/david/v1/files";

using testing_support::FileDragSource;

class PlaceWindow : public testing_support::AppWindow {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.start());
        world_.buildCore();
        world_.control("POST", "people", {{"username", "bo"}});
        world_.control("POST", "teams", {{"id", "core"}, {"members", {"local", "ann", "bo"}}});
        placeForApp(testing_support::kelvraTeamsProgram());
    }

    // The app on the Environment pane with Core's place loaded.
    void open() {
        startApp();
        ombrel::Store& store = entry_->store();
        ASSERT_TRUE(waitFor([&] { return store.status() && store.environment() && store.threads(); }, 30000));
        store.setSetupDone(true);
        store.setPane(ombrel::Pane::environment);
        store.setPlace(s("core"));
        ASSERT_TRUE(waitFor([&] { return model() && model()->found() && item("placeHeader"); }));
        (void)window()->grabWindow();
    }

    ombrel::PlaceModel* model() {
        QQuickItem* view = item("placeView");
        return view ? qobject_cast<ombrel::PlaceModel*>(view->property("model").value<QObject*>()) : nullptr;
    }
    QString text(const char* name) {
        QQuickItem* found = item(name);
        return found ? found->property("text").toString() : QString();
    }
    QPoint centre(QQuickItem* it) {
        return it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint();
    }
    void click(QQuickItem* it) {
        ASSERT_TRUE(it);
        QTest::mouseClick(window(), Qt::LeftButton, {}, centre(it));
    }
    void type(const char* text) {
        for (const char* c = text; *c; ++c)
            QTest::keyClick(window(), *c);
    }
    // Scrolls the place so that a row of a kind is built and on screen.
    void scrollTo(const char* rowId) {
        QQuickItem* list = item("placeList");
        ASSERT_TRUE(list);
        const int index = model()->rows()->indexOf(s(rowId));
        ASSERT_GE(index, 0) << rowId;
        QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 1));
        QCoreApplication::processEvents();
    }
    // The manage calls' bodies, one line each.
    QStringList manages() const {
        QStringList out;
        for (const Json& body : world_.bodies("POST", kManage))
            out.append(QString::fromStdString(body.dump()));
        return out;
    }
    bool heard(const Json& body) const {
        const std::vector<Json> all = world_.bodies("POST", kManage);
        return std::find(all.begin(), all.end(), body) != all.end();
    }
};

TEST_F(PlaceWindow, InAPlaceTheBriefResponsibilitiesAndPeopleChangeOnTheServer) {
    open();
    ombrel::Store& store = entry_->store();

    // The brief: typed in its box, saved by a click away; the new
    // revision's stamp shows.
    scrollTo("brief");
    ASSERT_TRUE(waitFor([&] { return text("statusText").startsWith(s("Revision 1")); }));
    click(item("briefBox"));
    ASSERT_TRUE(waitFor([&] { return text("statusText") == s("Editing. Click anywhere outside the box to save."); }));
    QTest::keyClick(window(), Qt::Key_End, Qt::ControlModifier);
    type(" Then the UI.");
    // A press in another window of the app (a dialog, say) ends no edit;
    // one outside the box in the main window does.
    {
        QQuickWindow other;
        other.resize(240, 160);
        other.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
        QTest::mouseClick(&other, Qt::LeftButton, {}, QPoint(120, 80));
        QCoreApplication::processEvents();
        EXPECT_EQ(text("statusText"), s("Editing. Click anywhere outside the box to save."));
        window()->requestActivate();
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 20);
    }
    click(item("notesTitle"));
    ASSERT_TRUE(waitFor([&] { return text("statusText").startsWith(s("Revision 2")); }))
        << text("statusText").toStdString();

    // Responsibilities: the sheet from the section's button, saved; the
    // section shows them once the list says so.
    scrollTo("responsibilities");
    EXPECT_EQ(text("responsibilitiesButton"), s("Add responsibilities"));
    click(item("responsibilitiesButton"));
    ASSERT_TRUE(waitFor(
        [&] { return item("responsibilitiesField") && item("responsibilitiesField")->hasActiveFocus(); }, 5000));
    type("code-review");
    click(item("saveButton"));
    ASSERT_TRUE(waitFor([&] { return text("areasText") == s("code review"); })) << text("areasText").toStdString();
    EXPECT_EQ(text("responsibilitiesButton"), s("Edit"));
    // The sheet closes itself once saved, and the place hears it.
    EXPECT_TRUE(waitFor([&] { return !model()->editingResponsibilities(); }, 5000));

    // People: an invitation, a level, a removal after its confirmation.
    scrollTo("people");
    click(item("inviteButton"));
    ASSERT_TRUE(waitFor([&] { return item("inviteAddresses") && item("inviteAddresses")->hasActiveFocus(); }, 5000));
    type("zed@example.org");
    click(item("inviteSend"));
    const Json invitation{{"action", "invite"},
                          {"team", "core"},
                          {"invites", {{{"email", "zed@example.org"}, {"level", "member"}}}}};
    ASSERT_TRUE(waitFor([&] { return heard(invitation); })) << manages().join(u'\n').toStdString();

    const auto rowOf = [&](const char* member) -> QQuickItem* {
        for (int i = 0; i < 8; ++i) {
            QQuickItem* row = item(s("peopleRow") + QString::number(i));
            if (!row)
                continue;
            QQuickItem* shown = qobject_cast<QQuickItem*>(testing_support::searchByName(row, s("shown")));
            if (shown && shown->property("text").toString().contains(s(member)))
                return row;
        }
        return nullptr;
    };
    ASSERT_TRUE(waitFor([&] { return rowOf("ann") != nullptr; }, 5000));
    QQuickItem* annMenu = qobject_cast<QQuickItem*>(testing_support::searchByName(rowOf("ann"), s("levelMenu")));
    ASSERT_TRUE(annMenu);
    click(annMenu);
    QQuickItem* guest = qobject_cast<QQuickItem*>(testing_support::searchByName(annMenu, s("level-guest")));
    ASSERT_TRUE(guest);
    ASSERT_TRUE(waitFor([&] { return guest->isVisible(); }, 3000));
    click(guest);
    const Json level{{"action", "level"}, {"team", "core"}, {"member", "ann"}, {"level", "guest"}};
    ASSERT_TRUE(waitFor([&] { return heard(level); })) << manages().join(u'\n').toStdString();

    ASSERT_TRUE(waitFor([&] { return rowOf("bo") != nullptr; }, 5000));
    QQuickItem* boMenu = qobject_cast<QQuickItem*>(testing_support::searchByName(rowOf("bo"), s("levelMenu")));
    ASSERT_TRUE(boMenu);
    click(boMenu);
    QQuickItem* remove = qobject_cast<QQuickItem*>(testing_support::searchByName(boMenu, s("removeFromTeam")));
    ASSERT_TRUE(remove);
    ASSERT_TRUE(waitFor([&] { return remove->isVisible(); }, 3000));
    click(remove);
    QObject* dialog = testing_support::searchByName(window(), s("removeDialog"));
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }, 3000));
    const Json removal{{"action", "remove"}, {"team", "core"}, {"member", "bo"}};
    EXPECT_FALSE(heard(removal));
    click(item("removeButton"));
    ASSERT_TRUE(waitFor([&] { return heard(removal); })) << manages().join(u'\n').toStdString();
    ASSERT_TRUE(waitFor([&] {
        for (const ombrel::EnvironmentTeam& t : store.environment()->david)
            if (t.id == s("core") && t.members)
                return std::none_of(t.members->begin(), t.members->end(),
                                    [](const ombrel::TeamMember& m) { return m.username == u"bo"; });
        return false;
    }));
}

TEST_F(PlaceWindow, AFileDraggedOntoThePlaceIsSharedWithItsNoteAndItsUploadRuns) {
    // 2 MiB through a storage that waits after each 256 KiB.
    const QString path = place_.path(s("drop me.bin"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(2 * 1024 * 1024, 'x'));
    }
    world_.control("POST", "storage", {{"faults", {{"on", "PUT"}, {"piece_ms", 250}}}});
    open();
    ombrel::Store& store = entry_->store();

    // The note typed in the drop zone goes with the next files.
    scrollTo("dropZone");
    ASSERT_TRUE(waitFor([&] { return item("dropZoneNote") != nullptr; }, 5000));
    click(item("dropZoneNote"));
    type("Figures for Monday");
    ASSERT_TRUE(waitFor([&] { return model()->fileNote() == s("Figures for Monday"); }, 5000)) << model()->fileNote().toStdString();

    FileDragSource source(QUrl::fromLocalFile(path));
    source.setGeometry(window()->x() + 10, window()->y() + 10, 60, 60);
    source.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&source));
    const QPoint from = source.geometry().center();
    // Anywhere over the place: the list is scrolled to the drop zone now.
    QQuickItem* over = item("dropZoneHeading");
    ASSERT_TRUE(over);
    const QPoint to = over->mapToGlobal(QPointF(over->width() / 2, over->height() / 2)).toPoint();

    bool done = false;
    std::thread hand([&] { done = testing_support::XSession::drag(from.x(), from.y(), to.x(), to.y()); });
    const auto upload = [&]() -> std::optional<ombrel::Transfer> {
        for (const ombrel::Transfer& t : store.transfers())
            if (t.kind == u"upload" && t.team == u"core" && t.name == u"drop me.bin")
                return t;
        return std::nullopt;
    };
    const bool running = waitFor([&] {
        const auto t = upload();
        return t && t->state != u"done" && t->state != u"failed";
    });
    hand.join();
    ASSERT_TRUE(done) << "no display for the drag";
    ASSERT_TRUE(source.started());
    ASSERT_TRUE(running) << "no running upload";
    EXPECT_EQ(model()->fileNote(), s(""));
    // The running upload has its row in the place.
    ASSERT_TRUE(waitFor([&] { return model()->rows()->indexOf(s("t:") + upload()->id) >= 0; }, 5000));
    scrollTo(("t:" + upload()->id.toStdString()).c_str());
    EXPECT_TRUE(waitFor([&] { return item(s("placeRow_t:") + upload()->id) != nullptr; }, 5000));
    // While it runs the row says what it does; once shared it leaves the
    // list (finished uploads show as the team's files).
    if (QQuickItem* row = item(s("placeRow_t:") + upload()->id)) {
        auto* verb = qobject_cast<QQuickItem*>(testing_support::searchByName(row, s("transferVerb")));
        ASSERT_TRUE(verb);
        EXPECT_TRUE(QStringList({s("Waiting"), s("Checking"), s("Sharing"), s("Shared")}).contains(verb->property("text").toString()))
            << verb->property("text").toString().toStdString();
    }
    EXPECT_TRUE(item("dropZoneNote")->property("text").toString().isEmpty()) << "the note went with the batch";

    // It runs to its end; a finished upload leaves the place's list.
    ASSERT_TRUE(waitFor([&] { return upload() && upload()->state == u"done"; }, 30000))
        << (upload() ? upload()->state.toStdString() : "gone");
    EXPECT_TRUE(waitFor([&] { return model()->rows()->indexOf(s("t:") + upload()->id) < 0; }, 5000));

    // The server heard the note with the batch, once.
    int withNote = 0;
    for (const Json& body : world_.bodies("POST", kFiles))
        if (body.value("note", "") == "Figures for Monday")
            ++withNote;
    EXPECT_EQ(withNote, 1);
    EXPECT_TRUE(waitFor([&] {
        for (const ombrel::EnvironmentTeam& t : store.environment()->david)
            for (const ombrel::TeamFile& f : t.files)
                if (f.name == u"drop me.bin")
                    return f.note == s("Figures for Monday");
        return false;
    }));
}

}  // namespace
