// The note editor and the note row on the app's engine with a Store that
// talks to the hub it starts (the build's kelvra-teams) and the local team
// server: adding, replacing and forgetting a note, each request's body read
// from the server's log and the notes as the next refresh brings them; the
// forget confirmation's Cancel sends nothing; a failed save shows on the
// problem line.
#include "app_loop.h"
#include "environment/place_values.h"
#include "live_store.h"
#include "pieces/ombrel_ui.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using testing_support::type;

using Json = nlohmann::json;
using ombrel::Note;
using ombrel::Store;
using testing_support::eventually;
using testing_support::finish;

// Paths the server's log is searched by. A new note and a replacement both post to kNotes; only
// the replaces key in the body tells them apart.
const std::string kNotes = "/api/david/v1/notes";
const std::string kForget = "/api/david/v1/notes/forget";

// Typed into the focused field, key by key.
class NotesLive : public testing_support::LiveStoreTest {
protected:
    // The check sits in the destructor body, after the test body and while trap_ still exists, so
    // one gathered warning fails a test whose other expectations all held.
    ~NotesLive() override { EXPECT_TRUE(trap_.warnings().isEmpty()) << trap_.warnings().join(u'\n').toStdString(); }

    // Connected and through one refresh, with no live loop: every request
    // the server sees comes from the test's own calls.
    Store& ready() {
        // Made here and not in the constructor, so a test can first prepare the server through
        // world_.control and have the refresh below bring that state.
        store_ = std::make_unique<Store>(&windows_);
        finish(store_->hub().connect());
        finish(store_->refresh());
        // An EXPECT, because the fatal ASSERT macros need a function that returns void.
        EXPECT_TRUE(store_->environment());
        // Drops what the server recorded during the connect and the refresh, so later comparisons
        // can name the complete list of bodies.
        world_.control("DELETE", "requests");
        // Must come before show(), whose QML imports Ombrel.
        ombrel::registerOmbrelUi(engine_, *store_);
        return *store_;
    }

    // The Store's action and the refresh after it have ended.
    void settle(Store& store) {
        // A timeout here ends only settle; the calling test goes on to its own checks.
        ASSERT_TRUE(eventually([&] { return !store.busy(); }));
        // qWait keeps handling events, so replies that arrive after the action can still reach the
        // Store before notes() is read.
        QTest::qWait(300);
    }

    // Reads the Store's last reply, not the editor, so a note counts only once a refresh has
    // brought it. The result is empty for a team without notes and also when the reply or the team
    // is absent.
    QList<Note> notes() const {
        if (store_ && store_->environment())
            for (const ombrel::EnvironmentTeam& t : store_->environment()->david)
                if (t.id == s("core"))
                    return t.notes;
        return {};
    }

    // Wraps the snippet in a window of its own. The caller owns the result and must keep it while
    // using its items; it is null when the QML does not compile, so callers assert on it.
    std::unique_ptr<QQuickWindow> show(const QByteArray& qml) {
        QQmlComponent component(&engine_);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\nApplicationWindow {\n" + qml + "\n}",
                          QUrl(QStringLiteral("qrc:/test/Notes.qml")));
        auto window = std::unique_ptr<QQuickWindow>(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_TRUE(window) << component.errorString().toStdString();
        // The expectation above does not stop the function, so null has to be kept from the calls
        // below.
        if (window) {
            window->resize(560, 420);
            window->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        }
        return window;
    }

    // Finds items only: an object of that name that is no QQuickItem gives null and a failed
    // expectation here.
    static QQuickItem* item(QObject* root, const char* name) {
        auto* found = qobject_cast<QQuickItem*>(testing_support::searchByName(root, QString::fromUtf8(name)));
        EXPECT_TRUE(found) << "no " << name;
        return found;
    }

    static void click(QQuickWindow* window, QQuickItem* target) {
        // Stops the click when item() has returned null.
        ASSERT_TRUE(target);
        // mouseClick takes window coordinates, so the item's centre is mapped first: an item of
        // 100 by 40 placed at (10, 20) is clicked at (60, 40).
        QTest::mouseClick(window, Qt::LeftButton, {},
                          target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
    }

    // Declared before engine_, so it is built first and destroyed last and is there for the
    // engine's whole life.
    testing_support::WarningTrap trap_;
    QQmlEngine engine_;
};

}  // namespace

// The three steps build on each other: the note added first is the one replaced, and the
// replacement is the one forgotten.
TEST_F(NotesLive, ANoteIsAddedReplacedAndForgotten) {
    Store& store = ready();
    ASSERT_TRUE(notes().isEmpty());

    // Added: a decision, its text trimmed.
    {
        auto window = show("NoteEditor { objectName: \"editor\"; width: 540; team: \"core\" }");
        // The window ends with this block, before the answer is waited for, so the save must
        // finish without its editor.
        ASSERT_TRUE(window);
        QQuickWindow* w = window.get();
        // The signal is named by text because it is looked up on an item known here only as a
        // QQuickItem.
        QSignalSpy done(item(w, "editor"), SIGNAL(done()));
        click(w, item(w, "kindSegment1"));
        // Key events go to the focused item, and the click on the segment came in between.
        item(w, "noteText")->forceActiveFocus();
        type(w, "  Use Postgres.");
        // Return without Ctrl does not save: done fires once in all and one body is sent. What it
        // adds to the text is trimmed along with the two leading spaces.
        QTest::keyClick(w, Qt::Key_Return);
        click(w, item(w, "noteSave"));
        EXPECT_EQ(done.count(), 1) << "done at once, before the hub answers";
    }
    settle(store);
    // Comparing the whole list also rules out a second request and a replaces key on a new note.
    EXPECT_EQ(world_.bodies("POST", kNotes),
              std::vector<Json>({Json({{"team", "core"}, {"kind", "decision"}, {"text", "Use Postgres."}})}));
    ASSERT_EQ(notes().size(), 1);
    // A copy, since the list is a temporary and the id is needed after the note has been replaced.
    const Note added = notes()[0];
    EXPECT_EQ(added.kind, s("decision"));
    // The request names no author, so this value comes with the refreshed note.
    EXPECT_EQ(added.author, s("local"));

    // Replaced with Ctrl+Return: the old note goes, the new one stands.
    {
        auto window = show("NoteEditor { objectName: \"editor\"; width: 540; team: \"core\" }");
        ASSERT_TRUE(window);
        QQuickWindow* w = window.get();
        // Handing the editor a note turns the next save into a replacement and fills in the text,
        // as the next line checks.
        item(w, "editor")->setProperty("note", QVariant::fromValue(added));
        EXPECT_EQ(item(w, "noteText")->property("text").toString(), s("Use Postgres."));
        item(w, "noteText")->forceActiveFocus();
        // Ctrl+End puts the cursor after the last character. Backspace then takes the full stop,
        // "Use Postgres" is left, and typing " 16." makes "Use Postgres 16."
        QTest::keyClick(w, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(w, Qt::Key_Backspace);
        type(w, " 16.");
        QTest::keyClick(w, Qt::Key_Return, Qt::ControlModifier);
    }
    settle(store);
    // The log is not cleared between steps, so the first save is still entry 0 and this one is
    // entry 1.
    const auto sent = world_.bodies("POST", kNotes);
    ASSERT_EQ(sent.size(), 2u);
    // No kind segment was clicked this time: the kind comes from the note being replaced.
    EXPECT_EQ(sent[1], Json({{"team", "core"},
                             {"kind", "decision"},
                             {"text", "Use Postgres 16."},
                             {"replaces", added.id.toStdString()}}));
    ASSERT_EQ(notes().size(), 1);
    const Note replaced = notes()[0];
    // A replacement has an id of its own, so the forget step below must use the new one.
    EXPECT_NE(replaced.id, added.id);
    EXPECT_EQ(replaced.text, s("Use Postgres 16."));

    // Forgotten: Cancel sends nothing, Forget sends the note's id.
    auto window = show("NoteRow { objectName: \"row\"; width: 540; adds: true }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    item(w, "row")->setProperty("note", QVariant::fromValue(replaced));
    auto* menu = testing_support::searchByName(w, s("noteMenu"));
    auto* dialog = testing_support::searchByName(w, s("forgetDialog"));
    ASSERT_TRUE(menu && dialog);
    // Cancel goes first because Forget removes the note. Both passes use the same row, which also
    // shows that a cancelled dialog opens again.
    for (const char* answer : {"forgetCancel", "forgetButton"}) {
        SCOPED_TRACE(answer);
        click(w, item(w, "noteMenuButton"));
        // A popup's opened turns true only after its enter transition, when its items have stopped
        // moving and can be clicked.
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 3000));
        QQuickItem* forget = item(w, "forgetItem");
        ASSERT_TRUE(forget && forget->isVisible()) << "the author may forget";
        click(w, forget);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 3000));
        click(w, item(w, answer));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }, 3000));
        settle(store);
        // Wrapped in a QByteArray to compare the text; two char pointers would compare addresses.
        if (QByteArray(answer) == "forgetCancel") {
            // Looked at after settle, so a request sent late would have shown up as well.
            EXPECT_TRUE(world_.bodies("POST", kForget).empty());
            EXPECT_EQ(notes().size(), 1);
        }
    }
    EXPECT_EQ(world_.bodies("POST", kForget), std::vector<Json>({Json({{"note", replaced.id.toStdString()}})}));
    EXPECT_TRUE(notes().isEmpty());
}

TEST_F(NotesLive, ANoteOfAnUnknownKindIsReplacedAsAFact) {
    // Has to run before ready(), whose refresh fetches this team and its note.
    world_.control("POST", "teams",
                   {{"id", "core"},
                    {"notes", {{{"id", "n-odd"}, {"kind", "warning"}, {"text", "Mind the gap"}, {"author", "ann"}}}}});
    Store& store = ready();
    ASSERT_EQ(notes().size(), 1);
    auto window = show("NoteEditor { objectName: \"editor\"; width: 540; team: \"core\" }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    item(w, "editor")->setProperty("note", QVariant::fromValue(notes()[0]));
    EXPECT_EQ(item(w, "editingLabel")->property("text").toString(), s("Editing a fact"));
    // Saved without touching text or kind, so the body shows what the editor itself made of
    // "warning".
    click(w, item(w, "noteSave"));
    settle(store);
    // The author "ann" is not sent; the old note is named by its id alone.
    EXPECT_EQ(world_.bodies("POST", kNotes),
              std::vector<Json>({Json({{"team", "core"}, {"kind", "fact"}, {"text", "Mind the gap"}, {"replaces", "n-odd"}})}));
    ASSERT_EQ(notes().size(), 1);
    EXPECT_EQ(notes()[0].kind, s("fact"));
}

TEST_F(NotesLive, AFailedSaveShowsOnTheProblemLine) {
    Store& store = ready();
    // Set after ready(), so only the save below meets the 500.
    world_.script(kNotes, 500, {{"message", "Notes are read-only today."}});
    auto window = show("NoteEditor { objectName: \"editor\"; width: 540; team: \"core\" }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    QSignalSpy done(item(w, "editor"), SIGNAL(done()));
    item(w, "noteText")->forceActiveFocus();
    type(w, "Ship on Friday");
    click(w, item(w, "noteSave"));
    // done tells that the editor has handed the note over, not that it was saved: it fires here
    // too.
    EXPECT_EQ(done.count(), 1);
    ASSERT_TRUE(eventually([&] { return store.problem() == s("Notes are read-only today."); }));
    // One body means the failed save was not sent again.
    EXPECT_EQ(world_.bodies("POST", kNotes).size(), 1u);
    settle(store);
    EXPECT_TRUE(notes().isEmpty());
}
