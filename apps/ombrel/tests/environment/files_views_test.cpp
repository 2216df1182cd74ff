// The file row, the transfer row, the drop zone and the drop overlay on a
// real engine, offscreen with the software scene graph (any QML warning
// fails a test): what each shows for its record, the file row's questions
// (Cancel sends nothing), and the overlay letting clicks and drops through.
#include "environment/file_row_models.h"
#include "environment/place_values.h"
#include "hub_process.h"
#include "pieces/icons.h"
#include "pieces/ombrel_ui.h"
#include "service_standins.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QDropEvent>
#include <QMimeData>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrel;
using testing_support::find;
using testing_support::WarningTrap;

namespace {

using testing_support::textOf;

// A missing item and a hidden one both count as not shown. isVisible() also takes the parents into
// account, so an item inside a hidden parent is not shown either.
bool shown(QObject* root, const char* name) {
    auto* item = qobject_cast<QQuickItem*>(testing_support::searchByName(root, QString::fromUtf8(name)));
    return item && item->isVisible();
}

class FilesViews : public ::testing::Test {
protected:
    // The types, the Store and the opener are given to the engine before a test loads any QML. The
    // user's name is set to "local", which is what the ownership rules compare the sharers with.
    FilesViews() {
        registerOmbrelUi(engine, store);
        useLinkOpener(engine, opener);
        EnvironmentReply reply;
        reply.me = s("local");
        store.setEnvironment(reply);
    }
    // Runs while the trap still exists and after the test body has ended, so warnings from closing
    // the test's own window are counted as well.
    ~FilesViews() override { EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString(); }

    // Puts the given QML inside an ApplicationWindow and waits until it is exposed, so that clicks
    // reach it. The caller owns the window and must let it go before the fixture's engine, which a
    // local variable in the test does. If the QML does not load, the errors are reported and the
    // result is null.
    std::unique_ptr<QQuickWindow> show(const QByteArray& qml, int width = 560, int height = 400) {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\n"
                          "ApplicationWindow {\n" +
                              qml + "\n}",
                          QUrl(QStringLiteral("qrc:/test/Files.qml")));
        auto window = std::unique_ptr<QQuickWindow>(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (window) {
            window->resize(width, height);
            window->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        }
        return window;
    }

    // Clicks the middle of the item, converted to the window's coordinates. A null item fails the
    // test but only leaves this function, so the caller goes on.
    void click(QQuickWindow* window, QQuickItem* item) {
        ASSERT_TRUE(item);
        QTest::mouseClick(window, Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // engine and its QML objects go before the opener and the Store they use.
    testing_support::HubPlace place;
    WarningTrap trap;
    Store store;
    testing_support::RecordingLinkOpener opener;
    QQmlEngine engine;
};

// Like the real record but with fixed values: 2048 bytes reads "2.0 KiB", and the pdf ending
// decides the icon. The to list, the note and the yours flag stay absent unless a test sets them.
TeamFile teamFile(std::optional<QString> by, std::optional<QString> keep = std::nullopt) {
    return TeamFile{.id = s("file-1"),
                    .name = s("plan.pdf"),
                    .bytes = 2048,
                    .by = std::move(by),
                    .created = 0,
                    .keep = std::move(keep)};
}

}  // namespace

// The cache must never change an answer, so it is compared with the uncached mapping for names
// that are easy to split wrongly: no ending, a leading or trailing dot, several dots, a folder in
// front, and the same ending in upper and lower case.
TEST(FileIcons, RememberedByExtensionAsTheMappingGivesThem) {
    for (const char* name : {"README", ".profile", "draft.", "a.tar.gz", "b.TAR.GZ", "photo.JPG", "photo.jpg",
                             "x.unknownext", "main.cpp", "sheet.xlsx", "dir/notes.md", "movie.mp4", "a.b.c.pdf"}) {
        // Twice: the first fills the cache, the second reads it.
        EXPECT_EQ(cachedFileIconName(s(name)), fileIconName(s(name))) << name;
        EXPECT_EQ(cachedFileIconName(s(name)), fileIconName(s(name))) << name;
    }
    // A name without an ending and one with an unknown ending both get the general document icon.
    EXPECT_EQ(cachedFileIconName(s("README")), s("doc"));
    EXPECT_EQ(cachedFileIconName(s("x.unknownext")), s("doc"));
}

// One row is given each file in turn, as a list would reuse it. A line shown for one case must
// therefore go away again for the next: the "goes after the first download" text has to give way
// to "for bo, cy".
TEST_F(FilesViews, AFileRowShowsItsLinesAndTheButtonsItsRightsAllow) {
    auto window = show("FileRow { objectName: \"row\"; width: 540; team: \"core\" }");
    ASSERT_TRUE(window);
    QQuickItem* row = find(window.get(), "row");
    ASSERT_TRUE(row);
    const struct {
        const char* what;
        TeamFile file;
        bool manages;
        const char* from;  // empty: no "from"
        const char* keeping;
        const char* note;
        bool deletable;
    } cases[] = {
        {"own", teamFile(s("@Local")), false, "you", "", "", true},
        {"someone else's", teamFile(s("ann")), false, "ann", "", "", false},
        {"someone else's, to a manager", teamFile(s("ann")), true, "ann", "", "", true},
        {"without a sharer", teamFile(std::nullopt), false, "", "", "", false},
        {"first download with to", [] {
             // Built in place because the to list is not among the parameters of teamFile().
             TeamFile f = teamFile(s("ann"), s("first_download"));
             f.to = QStringList{s("bo")};
             return f;
         }(), false, "ann", "goes after the first download", "", false},
        {"to two with a note", [] {
             TeamFile f = teamFile(s("ann"));
             f.to = QStringList{s("bo"), s("cy")};
             // The tags belong to the note and are expected back unchanged.
             f.note = s("<b>the March numbers</b>");
             return f;
         }(), false, "ann", "for bo, cy", "<b>the March numbers</b>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The record travels to the QML property as a QVariant. The bindings follow at once, so
        // the lines below can be checked without waiting.
        row->setProperty("file", QVariant::fromValue(c.file));
        row->setProperty("manages", c.manages);
        EXPECT_EQ(textOf(row, "fileName"), s("plan.pdf"));
        EXPECT_EQ(textOf(row, "fileSize"), s("2.0 KiB"));
        // Looks at the first character of the expected text: an empty text means that the line
        // must be hidden.
        EXPECT_EQ(shown(row, "fileFrom"), *c.from != 0);
        if (*c.from) {
            EXPECT_EQ(textOf(row, "fileFrom"), s(c.from));
        }
        EXPECT_EQ(shown(row, "fileKeeping"), *c.keeping != 0);
        EXPECT_EQ(textOf(row, "fileKeeping"), s(c.keeping));
        EXPECT_EQ(shown(row, "fileNote"), *c.note != 0);
        EXPECT_EQ(textOf(row, "fileNote"), s(c.note));
        // Downloading is open to everyone on the team, so this button does not depend on the case.
        EXPECT_TRUE(shown(row, "downloadButton"));
        EXPECT_EQ(shown(row, "deleteButton"), c.deletable);
        EXPECT_EQ(find(row, "fileIcon")->property("name").toString(), s("doc.richtext"));
    }
}

// Each question is asked twice, first cancelled and then confirmed, so the test also shows that a
// cancelled dialog can be opened again.
TEST_F(FilesViews, TheQuestionsOfAFileRowSendOnlyWhenConfirmed) {
    auto window = show("FileRow { objectName: \"row\"; width: 540; team: \"core\"; manages: true }");
    ASSERT_TRUE(window);
    QQuickItem* row = find(window.get(), "row");
    ASSERT_TRUE(row);
    row->setProperty("file", QVariant::fromValue(teamFile(s("@ann"), s("first_download"))));
    // The Store turning busy is taken as the sign that something was sent.
    QSignalSpy busy(&store, &Store::busyChanged);
    // Looked up as a plain QObject, since a dialog in Qt Quick Controls is a popup and not an
    // item. A dialog that cannot be found counts as not shown.
    const auto dialogShown = [&](const char* name) {
        auto* dialog = find<QObject>(window.get(), name);
        return dialog && dialog->property("visible").toBool();
    };

    const struct {
        const char* button;
        const char* dialog;
        const char* title;
        const char* message;
        const char* action;
    } questions[] = {
        {"downloadButton", "takeFile", "Download plan.pdf?", "This file goes away for everyone else once you download it.",
         "Download"},
        {"deleteButton", "deleteFile", "Delete plan.pdf for everyone?", "Nobody on the team can download it after this.",
         "Delete"},
    };
    for (const auto& q : questions) {
        SCOPED_TRACE(q.dialog);
        // The dialog's parts share a prefix: "takeFile" leads to takeFileDialog, takeFileTitle,
        // takeFileMessage, takeFileButton and takeFileCancel.
        const std::string name(q.dialog);
        click(window.get(), find(row, q.button));
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialogShown((name + "Dialog").c_str()); }, 5000));
        EXPECT_EQ(textOf(window.get(), (name + "Title").c_str()), s(q.title));
        EXPECT_EQ(textOf(window.get(), (name + "Message").c_str()), s(q.message));
        EXPECT_EQ(textOf(window.get(), (name + "Button").c_str()), s(q.action));
        click(window.get(), find(window.get(), (name + "Cancel").c_str()));
        // Closing is waited for, because a dialog that is still open would take the next click on
        // the row.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogShown((name + "Dialog").c_str()); }, 5000));
        QTest::qWait(50);
        EXPECT_EQ(busy.size(), 0) << "Cancel sends nothing";

        // Asked again, the action goes to the Store.
        click(window.get(), find(row, q.button));
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialogShown((name + "Dialog").c_str()); }, 5000));
        click(window.get(), find(window.get(), (name + "Button").c_str()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogShown((name + "Dialog").c_str()); }, 5000));
        // At least one change and not exactly one, since the Store may already have turned idle
        // again.
        EXPECT_GE(busy.size(), 1);
        // The Store must be idle before the spy is cleared. Otherwise the change back would be
        // counted in the next round, where Cancel expects none.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !store.busy(); }, 10000));
        busy.clear();
    }

    // The user's own first-download file (and one shared with the user's own
    // name) goes at once.
    for (const TeamFile& own : {teamFile(s("LOCAL"), s("first_download")), [] {
             // No sharer at all: only the yours flag makes this file the user's. The other file is
             // recognised by its name, "LOCAL" being equal to "local" whatever the case.
             TeamFile f = teamFile(std::nullopt, s("first_download"));
             f.yours = true;
             return f;
         }()}) {
        row->setProperty("file", QVariant::fromValue(own));
        click(window.get(), find(row, "downloadButton"));
        // Checked right after the click without waiting, since the click's handler has run by
        // then.
        EXPECT_GE(busy.size(), 1);
        EXPECT_FALSE(dialogShown("takeFileDialog"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !store.busy(); }, 10000));
        busy.clear();
    }
}

TEST_F(FilesViews, AFileWithoutASharerAsksWhileTheNameIsUnknown) {
    // A reply with nothing in it takes back the name the fixture had set.
    store.setEnvironment(EnvironmentReply{});
    ASSERT_TRUE(store.me().isEmpty());
    auto window = show("FileRow { objectName: \"row\"; width: 540; team: \"core\" }");
    ASSERT_TRUE(window);
    QQuickItem* row = find(window.get(), "row");
    ASSERT_TRUE(row);
    // An absent sharer and an empty one are both tried, since an empty name compared with an empty
    // sharer would be equal and would make the file the user's. The download would then go out
    // without a question.
    for (const std::optional<QString>& by : {std::optional<QString>(), std::optional<QString>(s(""))}) {
        row->setProperty("file", QVariant::fromValue(teamFile(by, s("first_download"))));
        // Nobody's file and a user who does not manage the team, so there is no right to delete
        // it.
        EXPECT_FALSE(shown(row, "deleteButton"));
        QSignalSpy busy(&store, &Store::busyChanged);
        click(window.get(), find(row, "downloadButton"));
        auto* dialog = find<QObject>(window.get(), "takeFileDialog");
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("visible").toBool(); }, 5000));
        EXPECT_EQ(busy.size(), 0);
        click(window.get(), find(window.get(), "takeFileCancel"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }, 5000));
    }

    // The user's own file reads as someone's until the name arrives, then
    // as the user's.
    row->setProperty("file", QVariant::fromValue(teamFile(s("@local"))));
    // Without a name the sharer is shown as it came, with its @ sign.
    EXPECT_EQ(textOf(row, "fileFrom"), s("@local"));
    EXPECT_FALSE(shown(row, "deleteButton"));
    // Only the Store changes here and the row's file is not set again, so the row must follow the
    // name by itself. "Local" and "@local" count as the same person, because case and the @ sign
    // are ignored.
    EnvironmentReply named;
    named.me = s("Local");
    store.setEnvironment(named);
    EXPECT_EQ(textOf(row, "fileFrom"), s("you"));
    EXPECT_TRUE(shown(row, "deleteButton"));
}

// The bar and the amount belong to a running transfer; once it is done or failed they go away, and
// the error or the folder button may take their place.
TEST_F(FilesViews, ATransferRowShowsItsStateProgressAndError) {
    auto window = show("TransferRow { objectName: \"row\"; width: 540 }");
    ASSERT_TRUE(window);
    QQuickItem* row = find(window.get(), "row");
    ASSERT_TRUE(row);
    const struct {
        Transfer transfer;
        const char* verb;
        // Whether the progress bar and the amount are shown. When this is false, the value and the
        // amount of the case are not compared.
        bool bar;
        double value;
        const char* amount;
        const char* error;
        bool folder;
    } cases[] = {
        {{.kind = s("upload"), .name = s("a.png"), .size = 0, .done = 0, .state = s("waiting")}, "Waiting", true, 0,
         "0 bytes of 0 bytes", "", false},
        {{.kind = s("upload"), .name = s("a.png"), .size = 4096, .done = 1024, .state = s("sending")}, "Sharing", true,
         0.25, "1.0 KiB of 4.0 KiB", "", false},
        {{.kind = s("download"), .name = s("a.png"), .size = 10, .done = 40, .state = s("receiving")}, "Downloading",
         true, 1, "40 bytes of 10 bytes", "", false},
        {{.kind = s("upload"), .name = s("a.png"), .path = s("/tmp/a.png"), .size = 10, .done = 10, .state = s("done")},
         "Shared", false, 1, "", "", false},
        {{.kind = s("download"), .name = s("a.png"), .path = s("/tmp/dl/a.png"), .size = 10, .done = 10,
          .state = s("done")},
         "Saved to Downloads", false, 1, "", "", true},
        {{.kind = s("download"), .name = s("a.png"), .size = 10, .done = 10, .state = s("done")}, "Saved to Downloads",
         false, 1, "", "", false},
        {{.kind = s("upload"), .name = s("a.png"), .size = 10, .done = 2, .state = s("failed"),
          .error = s("<i>Storage full</i>")},
         "Failed", false, 0.2, "", "<i>Storage full</i>", false},
        {{.kind = s("upload"), .name = s("a.png"), .size = 10, .done = 2, .state = s("failed")}, "Failed", false, 0.2, "",
         "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        // As with the file row, one row goes through the cases in turn, so each one must also
        // clear what the case before it showed.
        row->setProperty("transfer", QVariant::fromValue(c.transfer));
        EXPECT_EQ(textOf(row, "transferName"), s("a.png"));
        EXPECT_EQ(find(row, "transferIcon")->property("name").toString(), s("photo"));
        EXPECT_EQ(textOf(row, "transferVerb"), s(c.verb));
        EXPECT_EQ(shown(row, "transferBar"), c.bar);
        EXPECT_EQ(shown(row, "transferAmount"), c.bar);
        if (c.bar) {
            // 1024 of 4096 gives 0.25, and 40 of 10 stops at 1.
            EXPECT_DOUBLE_EQ(find(row, "transferBar")->property("value").toDouble(), c.value);
            EXPECT_EQ(textOf(row, "transferAmount"), s(c.amount));
        }
        EXPECT_EQ(shown(row, "transferError"), *c.error != 0);
        EXPECT_EQ(textOf(row, "transferError"), s(c.error));
        EXPECT_EQ(shown(row, "showInFolderButton"), c.folder);
    }

    // This program has no session bus: with no file manager to ask, the
    // saved file's folder goes to the opener.
    row->setProperty("transfer", QVariant::fromValue(cases[4].transfer));
    // Case 4 is the finished download with a path. It is set again because the loop left the row
    // on a failed upload, which has no such button. Its place in the table counts here.
    EXPECT_EQ(textOf(row, "showInFolderButton"), s("Show in Folder"));
    click(window.get(), find(row, "showInFolderButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opener.opened.isEmpty(); }, 5000));
    // The file is /tmp/dl/a.png, so what opens is its folder.
    EXPECT_EQ(opener.opened, QList<QUrl>{QUrl(s("file:///tmp/dl"))});
}

// The zone itself shares nothing: it reports the typed note and the wish to choose files as
// signals, and the place around it acts on them and sets the note.
TEST_F(FilesViews, TheDropZoneHandsOverItsNoteAndItsChooser) {
    auto window = show("DropZone { objectName: \"zone\"; width: 540; label: \"Core\" }");
    ASSERT_TRUE(window);
    QQuickItem* zone = find(window.get(), "zone");
    ASSERT_TRUE(zone);
    EXPECT_EQ(textOf(zone, "dropZoneHeading"), s("Drop files here to share them with Core"));
    EXPECT_EQ(textOf(find(zone, "dropZoneNote"), "hint"), s("Note with the next files (optional)"));
    EXPECT_LE(find(zone, "dropZoneNote")->width(), 260);
    // These signals are declared in QML and have no C++ member to point to, so they are connected
    // by their text form.
    QSignalSpy edited(zone, SIGNAL(noteEdited(QString)));
    QSignalSpy chosen(zone, SIGNAL(choose()));

    // The click gives the field the focus; without it the keys would not reach it.
    click(window.get(), find(zone, "dropZoneNote"));
    QTest::keyClick(window.get(), Qt::Key_V, Qt::NoModifier);
    QTest::keyClick(window.get(), Qt::Key_2, Qt::NoModifier);
    QTest::keyClick(window.get(), Qt::Key_Return);
    // One signal for each typed character, carrying the whole text so far: "v", then "v2". Return
    // adds none.
    ASSERT_EQ(edited.size(), 2);
    EXPECT_EQ(edited.last().at(0).toString(), s("v2"));
    // As the place: it keeps the typed note.
    zone->setProperty("note", edited.last().at(0).toString());
    EXPECT_EQ(chosen.size(), 0) << "Return shares nothing";

    // The place empties its note after a share; the field follows.
    zone->setProperty("note", s(""));
    // The note was set to "v2" above, so emptying it is a real change that the field has to take
    // over, although its text was typed by the user.
    EXPECT_EQ(find(zone, "dropZoneNote")->property("text").toString(), s(""));

    // Choosing files happens through the button alone, which gives exactly one signal.
    click(window.get(), find(zone, "chooseFilesButton"));
    EXPECT_EQ(chosen.size(), 1);
}

// The overlay is declared last and so lies on top of the mouse and drop areas. They can only get a
// click or a drop if the overlay lets it pass.
TEST_F(FilesViews, TheDropOverlayLetsClicksAndDropsThrough) {
    auto window = show("Item { anchors.fill: parent\n"
                       "  property int clicks: 0\n"
                       "  property var dropped: []\n"
                       "  objectName: \"place\"\n"
                       "  MouseArea { anchors.fill: parent; onClicked: parent.clicks += 1 }\n"
                       "  DropArea { anchors.fill: parent; keys: [\"text/uri-list\"]\n"
                       "    onDropped: (drop) => { parent.dropped = drop.urls; drop.accept() } }\n"
                       "  DropOverlay { objectName: \"overlay\"; anchors.fill: parent; label: \"Core\" }\n"
                       "}");
    ASSERT_TRUE(window);
    QQuickItem* placeItem = find(window.get(), "place");
    QQuickItem* overlay = find(window.get(), "overlay");
    ASSERT_TRUE(placeItem && overlay);
    EXPECT_EQ(textOf(overlay, "dropOverlayHeading"), s("Share with Core"));

    // Clicked in the middle of the overlay, which covers the place completely, so the click is
    // counted only if it goes through to the area below.
    click(window.get(), overlay);
    EXPECT_EQ(placeItem->property("clicks").toInt(), 1);

    QMimeData data;
    // A uri-list has one URI to a line, each ended by a carriage return and a line feed.
    data.setData(s("text/uri-list"), "file:///tmp/a%20b.txt\r\n");
    const QPoint at(window->width() / 2, window->height() / 2);
    // A drag is played by sending its events to the window in their natural order: enter, move,
    // drop. The order is needed, because the drop goes to the area that took the drag when it
    // entered.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &move);
    EXPECT_TRUE(move.isAccepted()) << "the place below takes the drag";
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &drop);
    // sendEvent() returns after the event is handled, so the dropped URLs can be read straight
    // away.
    const QVariantList dropped = placeItem->property("dropped").toList();
    ASSERT_EQ(dropped.size(), 1);
    // The %20 must still stand for the space in the name, so the URL arrives as it was sent.
    EXPECT_EQ(dropped[0].toUrl(), QUrl(s("file:///tmp/a%20b.txt")));
}
