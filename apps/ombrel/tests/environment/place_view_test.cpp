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
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace ombrel;
using testing_support::WarningTrap;

namespace {

using testing_support::shown;
using testing_support::type;

// The cast makes the result null for an object that is not a QQuickItem as well as for a name that
// is not found. Sections that are left out are tested by that null, so a caller that goes on to
// use the item has to be sure it exists.
QQuickItem* item(QObject* root, const char* name) {
    return qobject_cast<QQuickItem*>(testing_support::searchByName(root, s(name)));
}

// What one call of the sharer was given; the sharer's middle argument is not kept.
struct Shared {
    QList<QUrl> urls;
    QString note;
};

// Tests fill the store with teamWith(), build the window with show(), then act on the window, the
// store or the model and look the items up by object name. The window is a local of the test body,
// so it is gone before the engine and the store are, and warnings from its teardown still reach
// the check in the destructor.
class PlaceViews : public ::testing::Test {
protected:
    // The QML module, the link opener and the file chooser have to be on the engine before show()
    // creates a component, since the inline QML imports Ombrel.
    PlaceViews() {
        registerOmbrelUi(engine, store);
        useLinkOpener(engine, opener);
        useFileChooser(engine, chooser);
    }
    // Runs before the members are destroyed, so warnings raised while the engine itself goes down
    // are not counted. EXPECT is used because ASSERT returns from the function, which a destructor
    // does not allow.
    ~PlaceViews() override { EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString(); }

    // Replaces the environment, the threads and the people in the store with one team, "core", in
    // which the user has the given level. Notes get the ids n0, n1 and so on, and files f0, f1 and
    // so on, which is how the tests name their rows.
    void teamWith(const QString& level, bool filesOn = true, int notes = 2, int files = 3) {
        EnvironmentTeam t;
        t.id = s("core");
        t.label = s("Core");
        t.level = level;
        // 100 of 400, which the lead's test expects the meter to show as 0.25.
        t.space = Space{100, 400};
        for (int i = 0; i < notes; ++i)
            t.notes.append(Note{.id = s("n") + QString::number(i), .kind = s("fact"), .text = s("a note")});
        for (int i = 0; i < files; ++i)
            t.files.append(TeamFile{.id = s("f") + QString::number(i), .name = s("f.txt"), .bytes = 10});
        // The environment lists just the user. Ann is a member in the threads below, so her chip
        // shows that members are taken from there too.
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
        // The user has an area, so the responsibilities button reads "Edit". Ann's capital letter
        // is deliberate input: her chip is expected to read "@ann".
        team.members = {{.username = s("local"), .areas = QStringList{s("ci")}}, {.username = s("Ann")}};
        threads.david = {team};
        store.setThreads(threads);
        store.setPeople(People({s("local"), s("Ann")}, s("local")));
    }

    // Returns null after a recorded failure, because ASSERT cannot be used in a function that
    // returns a value; callers stop on it with their own ASSERT_TRUE(window). On success the
    // window is exposed and `model` is set. The height decides how many rows the list builds, so
    // the scrolling tests pass a smaller one.
    std::unique_ptr<QQuickWindow> show(int width = 820, int height = 900) {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\n"
                          "ApplicationWindow {\n"
                          "    PlaceView { objectName: \"place\"; anchors.fill: parent; team: \"core\" }\n"
                          "}",
                          QUrl(QStringLiteral("qrc:/test/Place.qml")));
        // create() hands the object to the caller, so the unique_ptr owns the window and
        // everything beneath it. A QML error gives null here, and errorString() says why.
        auto window = std::unique_ptr<QQuickWindow>(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (!window)
            return window;
        window->resize(width, height);
        window->show();
        // Clicks and item positions depend on a laid-out, exposed window, so nothing is looked up
        // before this.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The view makes its model itself; the test borrows it through the property to drive it
        // and to read its state.
        model = qobject_cast<PlaceModel*>(item(window.get(), "place")->property("model").value<QObject*>());
        EXPECT_TRUE(model);
        // With this sharer a drop or a chosen file ends in `shared`, where the test can read the
        // urls and the note that went with them. It captures the fixture, so it must not be called
        // once the fixture is gone.
        if (model)
            model->setSharer([this](const QList<QUrl>& urls, const QString&, const QString& note) {
                shared.append({urls, note});
            });
        return window;
    }

    // Clicks the centre of the item, mapped to window coordinates, so the item has to be scrolled
    // into view. The ASSERT leaves just this helper; the calling test carries on after a null
    // target.
    void click(QQuickWindow* window, QQuickItem* target) {
        ASSERT_TRUE(target);
        QTest::mouseClick(window, Qt::LeftButton, {},
                          target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
    }

    // The text field of the editor of that name; null without one.
    QQuickItem* field(QQuickWindow* window, const char* editor) {
        // Searched from the editor and not from the window, so that the field found belongs to the
        // editor asked for: the note editor and the new-note editor both call theirs "noteText".
        QQuickItem* found = item(window, editor);
        return found ? item(found, "noteText") : nullptr;
    }

    // Scrolls the place to its end (the people section) and back to its
    // top, with the items the list let go of deleted in between; whether
    // `watched` lived through it.
    bool scrollAwayAndBack(QQuickWindow* window, const QPointer<QQuickItem>& watched) {
        QQuickItem* list = item(window, "placeList");
        QMetaObject::invokeMethod(list, "positionViewAtEnd");
        QCoreApplication::processEvents();
        // processEvents() does not deliver deferred deletions posted at this loop level, so they
        // are sent by hand. Without this a released row would still exist and `watched` would look
        // as if it had lived.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Proves that the scroll reached the end; otherwise an item that lived might just never
        // have left the view.
        EXPECT_TRUE(item(window, "placeRow_people")) << "the people section is not in view";
        // Read before scrolling back. A QPointer turns null when its item is deleted and does not
        // follow a new item built for the same row, so the answer is about the original one.
        const bool lived = watched;
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return lived;
    }

    // Members are destroyed in reverse order: the engine goes before the chooser, the opener and
    // the store it was given, and the trap outlives them. Keep the engine below those when adding
    // members.
    testing_support::HubPlace place;
    WarningTrap trap;
    Store store;
    testing_support::RecordingLinkOpener opener;
    testing_support::AnsweringFileChooser chooser;
    QQmlEngine engine;
    // Null until show() has run, and not owned here.
    PlaceModel* model = nullptr;
    // One entry for each call of the sharer, oldest first; a test that shares several times clears
    // it in between.
    QList<Shared> shared;
};

// What a file manager puts on the clipboard of a drag.
std::unique_ptr<QMimeData> fileManagerData(const QByteArray& uriList) {
    // Sets the raw bytes instead of calling setUrls(), so that splitting the lines and decoding
    // the percent escapes is part of what is tested.
    auto data = std::make_unique<QMimeData>();
    data->setData(QStringLiteral("text/uri-list"), uriList);
    return data;
}

// Enters at `at`, then drops there; whether the drop was taken. `overlay`
// says whether the overlay showed while the drag was over the place.
bool dragAndDrop(QQuickWindow* window, const QMimeData& data, QPoint at, bool* overlay) {
    // The events hold a pointer to `data`, which therefore has to outlive them. sendEvent()
    // delivers at once, so the overlay can be read between the move and the drop without waiting.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window, &move);
    *overlay = shown(item(window, "dropOverlay"));
    // Sent whether or not the enter and the move were accepted, so a false result means that the
    // drop itself was refused.
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window, &drop);
    return drop.isAccepted();
}

}  // namespace

TEST_F(PlaceViews, ALeadsPlaceShowsEverySection) {
    teamWith(s("lead"));
    // A finished download keeps its row in the place, as the look-up of "placeRow_t:t1" below
    // checks.
    store.setTransfers({Transfer{.id = s("t1"), .kind = s("download"), .team = s("core"), .name = s("f.txt"),
                                 .size = 10, .done = 10, .state = s("done")}});
    auto window = show();
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    EXPECT_EQ(item(w, "placeLabel")->property("text").toString(), s("Core"));
    EXPECT_EQ(item(w, "placeLevel")->property("level").toString(), s("lead"));
    EXPECT_TRUE(shown(item(w, "storageMeter")));
    EXPECT_DOUBLE_EQ(item(w, "meterBar")->property("value").toDouble(), 0.25);
    // The user's own chip says "You" instead of the username; the others show "@" and the name in
    // lower case.
    EXPECT_EQ(item(w, "memberChip0")->findChild<QQuickItem*>(s("memberName"))->property("text").toString(), s("You"));
    EXPECT_EQ(item(w, "memberChip1")->findChild<QQuickItem*>(s("memberName"))->property("text").toString(), s("@ann"));
    EXPECT_EQ(item(w, "responsibilitiesButton")->property("text").toString(), s("Edit"));
    EXPECT_EQ(item(w, "areasText")->property("text").toString(), s("ci"));
    EXPECT_TRUE(shown(item(w, "addNoteButton")));
    EXPECT_TRUE(shown(item(w, "dropZone")));
    EXPECT_TRUE(shown(item(w, "clearButton")));
    EXPECT_TRUE(item(w, "chooseFilesButton")->isEnabled());
    // A row's object name is "placeRow_" followed by a letter for its kind and the record's id:
    // "t:" for transfers, "f:" for files and "n:" for notes. The prefix keeps a note and a file
    // with equal ids apart.
    EXPECT_TRUE(item(w, "placeRow_t:t1"));
    EXPECT_TRUE(item(w, "placeRow_f:f0"));
    EXPECT_FALSE(shown(item(w, "dropOverlay")));

    // "Add note" opens the new-note editor and is disabled meanwhile; the
    // editor's done closes it.
    QTest::mouseClick(w, Qt::LeftButton, {},
                      item(w, "addNoteButton")->mapToScene(QPointF(10, 5)).toPoint());
    // The editor is a row that the list builds after the click, so it is waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(item(w, "newNoteEditor")); }, 5000));
    EXPECT_FALSE(item(w, "addNoteButton")->isEnabled());
    QMetaObject::invokeMethod(item(w, "newNoteEditor"), "done");
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!item(w, "newNoteEditor")); }, 5000));

    // The responsibilities button opens the sheet with the user's areas.
    QTest::mouseClick(w, Qt::LeftButton, {},
                      item(w, "responsibilitiesButton")->mapToScene(QPointF(10, 5)).toPoint());
    // Kept as a QObject because item() would give null for a sheet that is not a QQuickItem.
    QObject* sheet = testing_support::searchByName(w, s("responsibilitiesSheet"));
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(sheet->property("shown").toBool()); }, 5000));
    EXPECT_EQ(sheet->property("areas").toStringList(), QStringList{s("ci")});
    // Closing the sheet from its own side has to reset the model's flag as well, and at once: the
    // next line does not wait.
    sheet->setProperty("shown", false);
    EXPECT_FALSE(model->editingResponsibilities());
}

TEST_F(PlaceViews, AGuestsPlaceListsButTakesNothing) {
    // One note and no files, so that the note still lists while the files section shows the
    // guest's empty state.
    teamWith(s("guest"), true, 1, 0);
    auto window = show();
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    EXPECT_FALSE(shown(item(w, "addNoteButton")));
    EXPECT_FALSE(shown(item(w, "chooseFilesButton")));
    // The drop zone is not built at all for a guest, while the two buttons above are checked for
    // not being shown.
    EXPECT_FALSE(item(w, "dropZone"));
    EXPECT_TRUE(shown(item(w, "guestEmpty")));
    EXPECT_TRUE(item(w, "placeRow_n:n0"));
    // Starts as true so that the false expected below must have been written by dragAndDrop().
    bool overlay = true;
    // A refused drop must not use up the note; it is checked again after the drop.
    model->setFileNote(s("stays"));
    const auto data = fileManagerData("file:///tmp/a.txt\r\n");
    EXPECT_FALSE(dragAndDrop(w, *data, QPoint(400, 300), &overlay));
    EXPECT_FALSE(overlay);
    EXPECT_TRUE(shared.isEmpty());
    EXPECT_EQ(model->fileNote(), s("stays"));
}

TEST_F(PlaceViews, WithSharingOffTheFilesSectionIsTheOffCard) {
    // The team still has its three files in the reply, so the missing file row below comes from
    // the switch and not from an empty list.
    teamWith(s("member"), false);
    auto window = show();
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    EXPECT_TRUE(shown(item(w, "filesOff")));
    EXPECT_TRUE(shown(item(w, "chooseFilesButton")));
    // For a member the button stays visible but disabled; a guest does not see it.
    EXPECT_FALSE(item(w, "chooseFilesButton")->isEnabled());
    EXPECT_FALSE(item(w, "dropZone"));
    EXPECT_FALSE(item(w, "placeRow_f:f0"));
}

TEST_F(PlaceViews, FileManagerDropsAreSharedWithTheNote) {
    teamWith(s("member"));
    auto window = show();
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    // Five entries that are easy to get wrong: %20 is a space, %23 a "#" that must not start a
    // fragment, %C3%A9 the two UTF-8 bytes of "é", then a web address and a folder with its
    // trailing slash. All five are expected to reach the sharer in this order, as the place does
    // not filter them.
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
        // Taken again in each round, since the target is a different item each time.
        const QPoint at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        // Set in each round because a share empties it, which the last check of the round
        // confirms.
        model->setFileNote(s("read these"));
        bool overlay = false;
        const auto data = fileManagerData(list);
        EXPECT_TRUE(dragAndDrop(w, *data, at, &overlay));
        EXPECT_TRUE(overlay);
        // The overlay may take a moment to go. Waiting also makes sure that the next round's
        // overlay is a new one and not what is left of this one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!shown(item(w, "dropOverlay"))); }, 5000));
        ASSERT_EQ(shared.size(), 1);
        // ASSERT, because the lines below index into the list.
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
    // Just an enter, with no move after it: that alone has to bring the overlay up.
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return shared.size() == 1; }, 5000));
    // One click asks once; a second request would show here even if its files were not shared.
    EXPECT_EQ(chooser.asked.size(), 1);
    EXPECT_EQ(shared[0].note, s("with x"));
    EXPECT_EQ(model->fileNote(), s(""));
}

// A team's name shows whole while the header has room for it, whatever
// the fraction of a pixel its width ends in; a name too long for the
// window is cut at its end.
TEST_F(PlaceViews, TheTeamNameShowsWholeWhenItFits) {
    // Without notes and files, so that little besides the header is laid out between one name and
    // the next.
    teamWith(s("lead"), true, 0, 0);
    auto window = show();
    ASSERT_TRUE(window);
    QQuickItem* label = item(window.get(), "placeLabel");
    ASSERT_TRUE(label);
    // The header is laid out before the next frame is drawn.
    const auto relabel = [&](const char* name) {
        // Made before the store changes, so that it is already listening when the new label causes
        // a frame. Reading the label earlier could give the width that belonged to the previous
        // name.
        QSignalSpy frames(window.get(), &QQuickWindow::frameSwapped);
        // A copy is changed and set again, so the new name arrives the way a reply from the server
        // does.
        EnvironmentReply reply = *store.environment();
        reply.david[0].label = s(name);
        store.setEnvironment(reply);
        EXPECT_TRUE(frames.wait(5000));
    };
    // Names of many lengths and letter shapes, so that their widths end in different fractions of
    // a pixel. A label given a width rounded down would be cut for some of them and not for
    // others.
    for (const char* name : {"Core", "Co", "Ops", "Design", "Platform", "Mobile apps", "Infrastructure", "Q",
                             "Data & ML", "Wellington office", "iOS", "Web"}) {
        relabel(name);
        EXPECT_EQ(label->property("text").toString(), s(name));
        EXPECT_FALSE(label->property("truncated").toBool())
            << name << " is cut at " << label->width() << " of " << label->implicitWidth();
    }
    // 200 wide letters are far more than an 820 pixel window can hold. The temporary string lives
    // until the call returns, so its c_str() is valid throughout.
    relabel(std::string(200, 'W').c_str());
    EXPECT_TRUE(label->property("truncated").toBool());
    EXPECT_LE(label->width(), window->width());
}

// Names from the server and from other people show without the characters
// that would make them read other than they are: a right-to-left override
// makes "\u202Etxt.exe" read "exe.txt". The records keep the names as they
// came, for the requests.
TEST_F(PlaceViews, NamesShowWithoutBidiAndFormatControls) {
    teamWith(s("lead"), true, 0, 0);
    EnvironmentReply reply = *store.environment();
    // Refers into the copy, so the changes reach the store when `reply` is set below.
    EnvironmentTeam& team = reply.david[0];
    // An override in front and a zero-width space in the middle: with both removed, "Core" is
    // left.
    team.label = s("\u202ECo\u200Bre");
    // The controls sit at the start, in the middle and around a name, and in the sender and the
    // receivers as well as in the file's name, since each of these is shown in its own text.
    team.files = {TeamFile{.id = s("f1"),
                           .name = s("\u202Etxt.exe"),
                           .bytes = 10,
                           .by = s("\u2067ann\u2069"),
                           .to = QStringList{s("b\u200Eo"), s("\u202Bcy")}}};
    store.setEnvironment(reply);
    Threads threads = *store.threads();
    // A third member after the user and Ann, which makes it the third chip.
    threads.david[0].members.append({.username = s("\u202Ezed")});
    store.setThreads(threads);
    store.setTransfers({Transfer{.id = s("t1"), .kind = s("download"), .team = s("core"),
                                 .name = s("\u202Efdp.exe"), .size = 100, .done = 10, .state = s("receiving")}});
    auto window = show();
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    const auto text = [](QObject* in, const char* name) { return testing_support::textOf(in, name); };

    EXPECT_EQ(text(w, "placeLabel"), s("Core"));
    EXPECT_TRUE(text(item(w, "filesTitle"), "detail").startsWith(s("Shared with everyone on Core;")));
    QStringList chips;
    for (int i = 0; i < 3; ++i)
        chips.append(text(item(w, ("memberChip" + std::to_string(i)).c_str()), "memberName"));
    EXPECT_EQ(chips, (QStringList{s("You"), s("@ann"), s("@zed")}));

    QQuickItem* fileRow = item(w, "placeRow_f:f1");
    ASSERT_TRUE(fileRow);
    // The control is removed, not acted on: the name reads "txt.exe", in its stored order, so the
    // real ending stays visible.
    EXPECT_EQ(text(fileRow, "fileName"), s("txt.exe"));
    EXPECT_EQ(text(fileRow, "fileFrom"), s("ann"));
    EXPECT_EQ(text(fileRow, "fileKeeping"), s("for bo, cy"));
    // The questions asked before a download and a deletion repeat the name, so they have to be
    // cleaned too.
    EXPECT_EQ(text(fileRow, "takeFileTitle"), s("Download txt.exe?"));
    EXPECT_EQ(text(fileRow, "deleteFileTitle"), s("Delete txt.exe for everyone?"));
    QQuickItem* transferRow = item(w, "placeRow_t:t1");
    ASSERT_TRUE(transferRow);
    EXPECT_EQ(text(transferRow, "transferName"), s("fdp.exe"));
}

TEST_F(PlaceViews, OpenEditorsAndTheScrollSurviveTheLongPollAndTheTransferPoll) {
    // 60 files in a window 600 high make the list long enough to scroll and to let go of rows that
    // are far out of view.
    teamWith(s("member"), true, 3, 60);
    store.setTransfers({Transfer{.id = s("t1"), .kind = s("upload"), .team = s("core"), .name = s("a.bin"),
                                 .size = 100, .done = 10, .state = s("sending")}});
    auto window = show(820, 600);
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    // Typing needs active focus, and an item gets that only in an active window.
    w->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    model->editNote(s("n1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(item(w, "noteEditor")); }, 5000));
    // QPointers tell an item that was kept from one built again under the same name: if the list
    // recreates the row, these turn null.
    const QPointer<QQuickItem> editor = item(w, "noteEditor");
    const QPointer<QQuickItem> header = item(w, "placeHeader");

    // A file row's own item, and the list scrolled a little.
    QQuickItem* list = item(w, "placeList");
    list->setProperty("contentY", list->property("contentY").toReal() + 120);
    // Read back instead of computed, so the later comparison is with the position the list really
    // took.
    const qreal scrolled = list->property("contentY").toReal();
    const QPointer<QQuickItem> fileRow = item(w, "placeRow_f:f0");
    ASSERT_TRUE(fileRow);

    // The transfer poll: the upload moves on.
    store.setTransfers({Transfer{.id = s("t1"), .kind = s("upload"), .team = s("core"), .name = s("a.bin"),
                                 .size = 100, .done = 60, .state = s("sending")}});
    // The long poll: one file changed, a note added at the end.
    EnvironmentReply reply = *store.environment();
    // One changed file and one added note must update the rows in place. A full reset of the rows
    // would build the editor again and lose the scroll position, which is what the checks below
    // look for.
    reply.david[0].files[5].bytes = 99;
    reply.david[0].notes.append(Note{.id = s("n9"), .kind = s("goal"), .text = s("new")});
    store.setEnvironment(reply);
    QCoreApplication::processEvents();
    // Items a view let go of are deleted later: that is now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_TRUE(editor) << "the open editor was made again";
    // The same item as before, not just one with the same name.
    EXPECT_EQ(item(w, "noteEditor"), editor.data());
    EXPECT_TRUE(header);
    EXPECT_TRUE(fileRow);
    EXPECT_EQ(model->editing(), s("n1"));
    EXPECT_DOUBLE_EQ(list->property("contentY").toReal(), scrolled);

    // Words typed into the editor, the place scrolled down to People, so far
    // that the list lets go of the editor's row, and back: the words are
    // still there, and the note's own text does not come back over them.
    click(w, field(w, "noteEditor"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(field(w, "noteEditor")->hasActiveFocus()); }, 5000));
    type(w, " typed");
    // The whole text is taken as it is, because where the words land depends on where the click
    // put the cursor.
    const QString typed = field(w, "noteEditor")->property("text").toString();
    ASSERT_TRUE(typed.contains(s("typed"))) << typed.toStdString();
    // False is the wanted answer: the editor must really have been destroyed, or the text found
    // afterwards would prove nothing. From here on `editor` is null and the field is looked up by
    // name.
    EXPECT_FALSE(scrollAwayAndBack(w, editor)) << "the editor's row was never let go of";
    ASSERT_TRUE(item(w, "noteEditor"));
    EXPECT_EQ(field(w, "noteEditor")->property("text").toString(), typed);
    EXPECT_EQ(model->editing(), s("n1"));
}

TEST_F(PlaceViews, ANewNoteBeingTypedOutlivesItsRowUntilItIsDone) {
    teamWith(s("member"), true, 3, 60);
    auto window = show(820, 600);
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    w->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    model->addNote();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(item(w, "newNoteEditor")); }, 5000));
    const QPointer<QQuickItem> editor = item(w, "newNoteEditor");
    // Picks a kind other than the first, which is the default, so that a rebuilt editor that
    // forgot the choice can be told from one that kept it.
    click(w, item(w, "kindSegment2"));
    click(w, field(w, "newNoteEditor"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(field(w, "newNoteEditor")->hasActiveFocus()); }, 5000));
    type(w, "Ship on Friday");

    EXPECT_FALSE(scrollAwayAndBack(w, editor)) << "the editor's row was never let go of";
    ASSERT_TRUE(item(w, "newNoteEditor"));
    EXPECT_EQ(field(w, "newNoteEditor")->property("text").toString(), s("Ship on Friday"));
    EXPECT_TRUE(item(w, "kindSegment2")->property("checked").toBool());
    // The choice must replace the default and not be added to it.
    EXPECT_FALSE(item(w, "kindSegment0")->property("checked").toBool());

    // Escape is done with it: the next new note starts empty, on fact.
    field(w, "newNoteEditor")->forceActiveFocus();
    // The key goes to the item with active focus. Scrolling built the field again, so it is given
    // the focus first.
    QTest::keyClick(w, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!model->adding()); }, 5000));
    model->addNote();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(item(w, "newNoteEditor")); }, 5000));
    // An unfinished note outlives its row, but not its end: if the kept text were not cleared,
    // "Ship on Friday" would come back here.
    EXPECT_EQ(field(w, "newNoteEditor")->property("text").toString(), s(""));
    EXPECT_TRUE(item(w, "kindSegment0")->property("checked").toBool());
}
