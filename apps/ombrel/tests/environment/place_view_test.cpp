// The team place on a real engine, offscreen with the software scene graph
// (any QML warning fails a test): what it shows for a lead and a guest, the
// section pieces it hosts, and file-manager drags and drops delivered to the
// window as the system delivers them.
#include "environment/place_model.h"
#include "hub_process.h"
#include "people.h"
#include "pieces/ombrel_ui.h"
#include "service_standins.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QDropEvent>
#include <QMimeData>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrel;
using testing_support::WarningTrap;

namespace {

using testing_support::shown;

QQuickItem* item(QObject* root, const char* name) {
    return qobject_cast<QQuickItem*>(testing_support::searchByName(root, s(name)));
}

struct Shared {
    QList<QUrl> urls;
    QString note;
};

class PlaceViews : public ::testing::Test {
protected:
    PlaceViews() {
        registerOmbrelUi(engine, store);
        useLinkOpener(engine, opener);
        useFileChooser(engine, chooser);
    }
    ~PlaceViews() override { EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString(); }

    void teamWith(const QString& level, bool filesOn = true, int notes = 2, int files = 3) {
        EnvironmentTeam t;
        t.id = s("core");
        t.label = s("Core");
        t.level = level;
        t.space = Space{100, 400};
        for (int i = 0; i < notes; ++i)
            t.notes.append(Note{.id = s("n") + QString::number(i), .kind = s("fact"), .text = s("a note")});
        for (int i = 0; i < files; ++i)
            t.files.append(TeamFile{.id = s("f") + QString::number(i), .name = s("f.txt"), .bytes = 10});
        t.members = QList<TeamMember>{{.username = s("local"), .level = level, .you = true}};
        EnvironmentReply reply;
        reply.me = s("local");
        reply.filesOn = filesOn;
        reply.david = {t};
        store.setEnvironment(reply);
        Threads threads;
        threads.me = s("local");
        threads.responsibilitiesEnabled = true;
        Team team;
        team.id = s("core");
        team.members = {{.username = s("local"), .areas = QStringList{s("ci")}}, {.username = s("Ann")}};
        threads.david = {team};
        store.setThreads(threads);
        store.setPeople(People({s("local"), s("Ann")}, s("local")));
    }

    std::unique_ptr<QQuickWindow> show(int width = 820, int height = 900) {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\n"
                          "ApplicationWindow {\n"
                          "    PlaceView { objectName: \"place\"; anchors.fill: parent; team: \"core\" }\n"
                          "}",
                          QUrl(QStringLiteral("qrc:/test/Place.qml")));
        auto window = std::unique_ptr<QQuickWindow>(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (!window)
            return window;
        window->resize(width, height);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        model = qobject_cast<PlaceModel*>(item(window.get(), "place")->property("model").value<QObject*>());
        EXPECT_TRUE(model);
        if (model)
            model->setSharer([this](const QList<QUrl>& urls, const QString&, const QString& note) {
                shared.append({urls, note});
            });
        return window;
    }

    testing_support::HubPlace place;
    WarningTrap trap;
    Store store;
    testing_support::RecordingLinkOpener opener;
    testing_support::AnsweringFileChooser chooser;
    QQmlEngine engine;
    PlaceModel* model = nullptr;
    QList<Shared> shared;
};

// What a file manager puts on the clipboard of a drag.
std::unique_ptr<QMimeData> fileManagerData(const QByteArray& uriList) {
    auto data = std::make_unique<QMimeData>();
    data->setData(QStringLiteral("text/uri-list"), uriList);
    return data;
}

// Enters at `at`, then drops there; whether the drop was taken. `overlay`
// says whether the overlay showed while the drag was over the place.
bool dragAndDrop(QQuickWindow* window, const QMimeData& data, QPoint at, bool* overlay) {
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window, &move);
    *overlay = shown(item(window, "dropOverlay"));
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window, &drop);
    return drop.isAccepted();
}

}  // namespace

TEST_F(PlaceViews, ALeadsPlaceShowsEverySection) {
    teamWith(s("lead"));
    store.setTransfers({Transfer{.id = s("t1"), .kind = s("download"), .team = s("core"), .name = s("f.txt"),
                                 .size = 10, .done = 10, .state = s("done")}});
    auto window = show();
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    EXPECT_EQ(item(w, "placeLabel")->property("text").toString(), s("Core"));
    EXPECT_EQ(item(w, "placeLevel")->property("level").toString(), s("lead"));
    EXPECT_TRUE(shown(item(w, "storageMeter")));
    EXPECT_DOUBLE_EQ(item(w, "meterBar")->property("value").toDouble(), 0.25);
    EXPECT_EQ(item(w, "memberChip0")->findChild<QQuickItem*>(s("memberName"))->property("text").toString(), s("You"));
    EXPECT_EQ(item(w, "memberChip1")->findChild<QQuickItem*>(s("memberName"))->property("text").toString(), s("@ann"));
    EXPECT_EQ(item(w, "responsibilitiesButton")->property("text").toString(), s("Edit"));
    EXPECT_EQ(item(w, "areasText")->property("text").toString(), s("ci"));
    EXPECT_TRUE(shown(item(w, "addNoteButton")));
    EXPECT_TRUE(shown(item(w, "dropZone")));
    EXPECT_TRUE(shown(item(w, "clearButton")));
    EXPECT_TRUE(item(w, "chooseFilesButton")->isEnabled());
    EXPECT_TRUE(item(w, "placeRow_t:t1"));
    EXPECT_TRUE(item(w, "placeRow_f:f0"));
    EXPECT_FALSE(shown(item(w, "dropOverlay")));

    // "Add note" opens the new-note editor and is disabled meanwhile; the
    // editor's done closes it.
    QTest::mouseClick(w, Qt::LeftButton, {},
                      item(w, "addNoteButton")->mapToScene(QPointF(10, 5)).toPoint());
    QTRY_VERIFY(item(w, "newNoteEditor"));
    EXPECT_FALSE(item(w, "addNoteButton")->isEnabled());
    QMetaObject::invokeMethod(item(w, "newNoteEditor"), "done");
    QTRY_VERIFY(!item(w, "newNoteEditor"));

    // The responsibilities button opens the sheet with the user's areas.
    QTest::mouseClick(w, Qt::LeftButton, {},
                      item(w, "responsibilitiesButton")->mapToScene(QPointF(10, 5)).toPoint());
    QObject* sheet = testing_support::searchByName(w, s("responsibilitiesSheet"));
    ASSERT_TRUE(sheet);
    QTRY_VERIFY(sheet->property("shown").toBool());
    EXPECT_EQ(sheet->property("areas").toStringList(), QStringList{s("ci")});
    sheet->setProperty("shown", false);
    EXPECT_FALSE(model->editingResponsibilities());
}

TEST_F(PlaceViews, AGuestsPlaceListsButTakesNothing) {
    teamWith(s("guest"), true, 1, 0);
    auto window = show();
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    EXPECT_FALSE(shown(item(w, "addNoteButton")));
    EXPECT_FALSE(shown(item(w, "chooseFilesButton")));
    EXPECT_FALSE(item(w, "dropZone"));
    EXPECT_TRUE(shown(item(w, "guestEmpty")));
    EXPECT_TRUE(item(w, "placeRow_n:n0"));
    bool overlay = true;
    model->setFileNote(s("stays"));
    const auto data = fileManagerData("file:///tmp/a.txt\r\n");
    EXPECT_FALSE(dragAndDrop(w, *data, QPoint(400, 300), &overlay));
    EXPECT_FALSE(overlay);
    EXPECT_TRUE(shared.isEmpty());
    EXPECT_EQ(model->fileNote(), s("stays"));
}

TEST_F(PlaceViews, WithSharingOffTheFilesSectionIsTheOffCard) {
    teamWith(s("member"), false);
    auto window = show();
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    EXPECT_TRUE(shown(item(w, "filesOff")));
    EXPECT_TRUE(shown(item(w, "chooseFilesButton")));
    EXPECT_FALSE(item(w, "chooseFilesButton")->isEnabled());
    EXPECT_FALSE(item(w, "dropZone"));
    EXPECT_FALSE(item(w, "placeRow_f:f0"));
}

TEST_F(PlaceViews, FileManagerDropsAreSharedWithTheNote) {
    teamWith(s("member"));
    auto window = show();
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    const QByteArray list = "file:///tmp/My%20Notes.txt\r\nfile:///tmp/a%23b.txt\r\n"
                            "file:///tmp/%C3%A9t%C3%A9.txt\r\nhttps://example.org/page\r\nfile:///tmp/folder/\r\n";
    // On the header, over a file row, and on the drop zone: the overlay
    // covers the place by then and lets the drop through.
    const struct {
        const char* where;
        const char* item;
    } places[] = {{"header", "placeHeader"}, {"file row", "placeRow_f:f1"}, {"drop zone", "dropZone"}};
    for (const auto& p : places) {
        SCOPED_TRACE(p.where);
        shared.clear();
        QQuickItem* target = item(w, p.item);
        ASSERT_TRUE(target);
        const QPoint at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        model->setFileNote(s("read these"));
        bool overlay = false;
        const auto data = fileManagerData(list);
        EXPECT_TRUE(dragAndDrop(w, *data, at, &overlay));
        EXPECT_TRUE(overlay);
        QTRY_VERIFY(!shown(item(w, "dropOverlay")));
        ASSERT_EQ(shared.size(), 1);
        ASSERT_EQ(shared[0].urls.size(), 5);
        EXPECT_EQ(shared[0].urls[0].toLocalFile(), s("/tmp/My Notes.txt"));
        EXPECT_EQ(shared[0].urls[1].toLocalFile(), s("/tmp/a#b.txt"));
        EXPECT_EQ(shared[0].urls[2].toLocalFile(), s("/tmp/été.txt"));
        EXPECT_EQ(shared[0].urls[3], QUrl(s("https://example.org/page")));
        EXPECT_EQ(shared[0].urls[4].toLocalFile(), s("/tmp/folder/"));
        EXPECT_EQ(shared[0].note, s("read these"));
        EXPECT_EQ(model->fileNote(), s(""));
    }

    // A drag that leaves takes the overlay with it.
    const auto data = fileManagerData(list);
    QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, data.get(), Qt::LeftButton, {});
    QCoreApplication::sendEvent(w, &enter);
    EXPECT_TRUE(shown(item(w, "dropOverlay")));
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(w, &leave);
    EXPECT_FALSE(shown(item(w, "dropOverlay")));

    // Text alone is no file drag.
    QMimeData text;
    text.setText(s("just words"));
    bool overlay = true;
    EXPECT_FALSE(dragAndDrop(w, text, QPoint(400, 300), &overlay));
    EXPECT_FALSE(overlay);
}

TEST_F(PlaceViews, ChooseFilesAsksTheChooserAndSharesWithTheNote) {
    teamWith(s("member"));
    auto window = show();
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    chooser.paths = {s("/tmp/x.txt")};
    model->setFileNote(s("with x"));
    QQuickItem* button = item(w, "chooseFilesButton");
    QTest::mouseClick(w, Qt::LeftButton, {}, button->mapToScene(QPointF(10, 5)).toPoint());
    QTRY_COMPARE(shared.size(), 1);
    EXPECT_EQ(chooser.asked.size(), 1);
    EXPECT_EQ(shared[0].note, s("with x"));
    EXPECT_EQ(model->fileNote(), s(""));
}

TEST_F(PlaceViews, OpenEditorsAndTheScrollSurviveTheLongPollAndTheTransferPoll) {
    teamWith(s("member"), true, 3, 60);
    store.setTransfers({Transfer{.id = s("t1"), .kind = s("upload"), .team = s("core"), .name = s("a.bin"),
                                 .size = 100, .done = 10, .state = s("sending")}});
    auto window = show(820, 600);
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    model->editNote(s("n1"));
    QTRY_VERIFY(item(w, "noteEditor"));
    const QPointer<QQuickItem> editor = item(w, "noteEditor");
    const QPointer<QQuickItem> header = item(w, "placeHeader");

    // A file row's own item, and the list scrolled a little.
    QQuickItem* list = item(w, "placeList");
    list->setProperty("contentY", list->property("contentY").toReal() + 120);
    const qreal scrolled = list->property("contentY").toReal();
    const QPointer<QQuickItem> fileRow = item(w, "placeRow_f:f0");
    ASSERT_TRUE(fileRow);

    // The transfer poll: the upload moves on.
    store.setTransfers({Transfer{.id = s("t1"), .kind = s("upload"), .team = s("core"), .name = s("a.bin"),
                                 .size = 100, .done = 60, .state = s("sending")}});
    // The long poll: one file changed, a note added at the end.
    EnvironmentReply reply = *store.environment();
    reply.david[0].files[5].bytes = 99;
    reply.david[0].notes.append(Note{.id = s("n9"), .kind = s("goal"), .text = s("new")});
    store.setEnvironment(reply);
    QCoreApplication::processEvents();
    // Items a view let go of are deleted later: that is now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_TRUE(editor) << "the open editor was made again";
    EXPECT_EQ(item(w, "noteEditor"), editor.data());
    EXPECT_TRUE(header);
    EXPECT_TRUE(fileRow);
    EXPECT_EQ(model->editing(), s("n1"));
    EXPECT_DOUBLE_EQ(list->property("contentY").toReal(), scrolled);
}
