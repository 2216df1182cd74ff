// The note row and the note editor on a real engine, offscreen with the
// software scene graph (any QML warning fails a test): the row's meta line
// and menu by the person's rights, the forget confirmation, and the editor's
// kinds, counter and keys. What reaches the hub is in notes_live_test.cpp.
#include "environment/note_models.h"
#include "environment/place_values.h"
#include "hub_process.h"
#include "pieces/ombrel_ui.h"
#include "pieces/theme.h"
#include "service_standins.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QDateTime>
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
using testing_support::shown;
using testing_support::type;

// Typed into the focused field, key by key.
Note note(std::optional<QString> author, const char* kind = "decision", std::optional<bool> stale = std::nullopt) {
    // The note the view tests share. They check its text literally and its length through the
    // counter, so a change to the sentence changes those expectations too.
    Note n;
    n.id = s("n-1");
    n.kind = s(kind);
    n.text = s("Use Postgres for the queue.");
    n.author = std::move(author);
    // Counted back from the present clock, because the row works out the age against the real
    // time: two days of 86400 seconds make it read "2 days ago" whenever the test runs.
    n.created = double(QDateTime::currentSecsSinceEpoch()) - 2 * 86400;
    n.stale = stale;
    return n;
}

// Each test gets a fresh store, engine and warning trap from this fixture. A test signs a user in
// where rights matter, loads a piece of QML into a window, then finds items by object name and
// acts on them with mouse and keys.
class NoteViews : public ::testing::Test {
protected:
    // Runs before any QML is loaded, since every window built here imports the Ombrel module.
    NoteViews() {
        registerOmbrelUi(engine, store);
        useLinkOpener(engine, opener);
    }
    // The windows are locals of the test body and are gone by now, so warnings from tearing them
    // down count as well. The trap is still alive here because members are destroyed only after
    // this body.
    ~NoteViews() override { EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString(); }

    // Puts a whole new environment reply in the store with only the user's name filled in. No
    // value means the name is not known yet.
    void signedInAs(std::optional<QString> me) {
        EnvironmentReply reply;
        reply.me = std::move(me);
        store.setEnvironment(reply);
    }

    // Wraps the given QML in an application window and returns it once it is exposed, so that
    // clicks and keys can reach it. On a load error it records a failure with the QML message and
    // returns null, which callers must check. The caller owns the window and must let go of it
    // before the engine goes.
    std::unique_ptr<QQuickWindow> show(const QByteArray& qml) {
        QQmlComponent component(&engine);
        // The text does not come from a file; the URL gives it a base for relative names and a
        // place to show in error messages.
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\n"
                          "ApplicationWindow {\n" +
                              qml + "\n}",
                          QUrl(QStringLiteral("qrc:/test/Notes.qml")));
        auto window = std::unique_ptr<QQuickWindow>(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (window) {
            window->resize(560, 420);
            window->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        }
        return window;
    }

    // A row of this note with these rights.
    std::unique_ptr<QQuickWindow> row(const Note& n, bool adds, bool manages) {
        // The two rights are written into the QML source as true or false, but the note is a C++
        // value and can only be set as a property once the row exists.
        auto window = show(QByteArray("NoteRow { objectName: \"row\"; width: 540; adds: ") + (adds ? "true" : "false") +
                           "; manages: " + (manages ? "true" : "false") + " }");
        if (window)
            find(window.get(), "row")->setProperty("note", QVariant::fromValue(n));
        return window;
    }

    // A click where the item is drawn: after the window's next frame, which
    // lays out what changed since the last one. A menu that has just opened
    // still has the height of its empty list until then, and the list clips
    // its entries: a click on an entry before that frame lands on nothing.
    void click(QQuickWindow* window, QQuickItem* item) {
        // An assertion in a helper leaves only the helper: the test goes on after a failed click,
        // with the failure recorded.
        ASSERT_TRUE(item);
        // The spy is set up before the frame is asked for, so the frame cannot slip by unseen. The
        // request is needed because a window with nothing changed draws no frame, and the wait
        // would run out.
        QSignalSpy frames(window, &QQuickWindow::frameSwapped);
        window->update();
        ASSERT_TRUE(frames.wait(3000));
        // The item's centre, turned into window coordinates, since the item may sit deep inside
        // other items.
        QTest::mouseClick(window, Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    }

    // The order matters: members are destroyed from the bottom up, so the engine goes first, while
    // the store and the link opener handed to it still exist.
    testing_support::HubPlace place;
    WarningTrap trap;
    Store store;
    testing_support::RecordingLinkOpener opener;
    QQmlEngine engine;
};

}  // namespace

TEST_F(NoteViews, TheRowShowsItsNoteAndTheMenuByRights) {
    // The last two columns are the expected menu entries. The author " @ANN" is ann despite the
    // space, sign and capitals, which is what gives both entries on a preference with no managing
    // right.
    const struct {
        const char* name;
        std::optional<QString> me;
        std::optional<QString> author;
        const char* kind;
        bool adds;
        bool manages;
        bool edit;
        bool forget;
    } table[] = {
        {"a member on another's decision", s("ann"), s("bo"), "decision", true, false, true, false},
        {"a member on another's preference", s("ann"), s("bo"), "preference", true, false, false, false},
        {"a manager without adds", s("ann"), s("bo"), "decision", false, true, false, true},
        {"the author, differently spelt", s("ann"), s(" @ANN"), "preference", true, false, true, true},
        {"no author while the name is unknown", std::nullopt, std::nullopt, "preference", true, false, false, false},
        {"no author, a member", s("ann"), std::nullopt, "goal", true, false, true, false},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // The user is set before the row is made, so the row starts out with the right name.
        signedInAs(c.me);
        auto window = row(note(c.author, c.kind), c.adds, c.manages);
        ASSERT_TRUE(window);
        QQuickWindow* w = window.get();
        QQuickItem* button = find(w, "noteMenuButton");
        EXPECT_EQ(shown(button), c.edit || c.forget);
        // With neither right there is no button to press, and so no menu to look into.
        if (!shown(button))
            continue;
        // A menu is a popup and not an item, so it has to be looked up as a plain object.
        auto* menu = find<QObject>(w, "noteMenu");
        click(w, button);
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 3000));
        QQuickItem* edit = find(w, "editItem");
        QQuickItem* forget = find(w, "forgetItem");
        // An entry counts as present only if it is visible and takes up height, so one that is
        // hidden or collapsed to nothing counts as absent.
        EXPECT_EQ(edit->isVisible() && edit->height() > 0, c.edit);
        EXPECT_EQ(forget->isVisible() && forget->height() > 0, c.forget);
    }
}

TEST_F(NoteViews, TheMetaLine) {
    signedInAs(s("ann"));
    // One note covers several rules: the unknown kind shows as a fact, "@Ann " is the signed-in
    // ann and reads "you", and the stale mark is on.
    auto window = row(note(s("@Ann "), "mystery", true), true, false);
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    EXPECT_EQ(textOf(w, "noteText"), s("Use Postgres for the queue."));
    EXPECT_EQ(find(w, "noteText")->property("readOnly").toBool(), true);
    EXPECT_EQ(find(w, "kindSymbol")->property("name").toString(), s("info.circle"));
    EXPECT_EQ(textOf(w, "kindLabel"), s("Fact"));
    EXPECT_TRUE(shown(find(w, "byWord")));
    EXPECT_EQ(textOf(w, "byName"), s("you"));
    EXPECT_EQ(textOf(w, "age"), s("2 days ago"));
    EXPECT_TRUE(shown(find(w, "staleMark")));
    EXPECT_EQ(textOf(w, "staleText"), s("Check it is still true"));

    QQuickItem* r = find(w, "row");
    // The same row gets another note instead of a new window, so this also checks that the labels
    // follow the property. Without an author both the word before the name and the name itself go
    // away.
    r->setProperty("note", QVariant::fromValue(note(std::nullopt, "rule", false)));
    EXPECT_EQ(textOf(w, "kindLabel"), s("Rule"));
    EXPECT_FALSE(shown(find(w, "byWord")));
    EXPECT_FALSE(shown(find(w, "byName")));
    EXPECT_FALSE(shown(find(w, "staleMark")));

    // The menu button is faint until the pointer is over the row.
    r->setProperty("note", QVariant::fromValue(note(s("bo"), "rule")));
    QQuickItem* button = find(w, "noteMenuButton");
    // Moves the pointer near the bottom of the 420 high window first, so that the hover state does
    // not depend on where it was before.
    QTest::mouseMove(w, QPoint(300, 400));
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->opacity() < 1; }, 2000));
    EXPECT_DOUBLE_EQ(button->opacity(), 0.45);
    QTest::mouseMove(w, r->mapToScene(QPointF(30, 15)).toPoint());
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->opacity() == 1.0; }, 2000));
}

TEST_F(NoteViews, EditAsksThePlaceAndForgetAsksFirst) {
    signedInAs(s("ann"));
    // The user may add but does not manage, so Forget is in this menu only because the note is
    // their own.
    auto window = row(note(s("ann")), true, false);
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    QQuickItem* r = find(w, "row");
    // The signal is named as a string because it belongs to the QML row, which has no C++ class
    // here to take a member pointer from.
    QSignalSpy edits(r, SIGNAL(edit()));
    QQuickItem* button = find(w, "noteMenuButton");
    auto* menu = find<QObject>(w, "noteMenu");

    click(w, button);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 3000));
    QQuickItem* editItem = find(w, "editItem");
    ASSERT_TRUE(QTest::qWaitFor([&] { return editItem->isVisible() && editItem->height() > 0; }, 3000));
    click(w, editItem);
    // Choosing Edit only emits the signal; opening an editor is left to whoever holds the row.
    EXPECT_EQ(edits.count(), 1);

    click(w, button);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 3000));
    click(w, find(w, "forgetItem"));
    auto* dialog = find<QObject>(w, "forgetDialog");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 3000));
    // The row keeps this flag on for as long as the question is open.
    EXPECT_TRUE(r->property("forgetting").toBool());
    EXPECT_EQ(textOf(w, "forgetTitle"), s("Forget this note for the whole team?"));
    EXPECT_EQ(textOf(w, "forgetMessage"), s("Every AI on the team stops reading it."));
    EXPECT_EQ(textOf(w, "forgetButton"), s("Forget"));
    click(w, find(w, "forgetCancel"));
    // Waits on visible rather than opened: opened turns false as soon as closing starts, while
    // visible stays true until the closing transition has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }, 3000));
    EXPECT_FALSE(r->property("forgetting").toBool());
    // Still the one from before: asking to forget and then cancelling does not count as an edit.
    EXPECT_EQ(edits.count(), 1);
}

TEST_F(NoteViews, ANewNoteTakesItsKindTextAndKeys) {
    // No note is set, which makes this an editor for a new note, with the kind picker and "Add
    // note" on the button.
    auto window = show("NoteEditor { objectName: \"editor\"; width: 540; team: \"core\" }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    QQuickItem* editor = find(w, "editor");
    QSignalSpy done(editor, SIGNAL(done()));
    // The editor's own model, used to read what typing did and to put in long texts without
    // thousands of key presses.
    auto* model = editor->property("model").value<NoteEditorModel*>();
    ASSERT_TRUE(model);
    QQuickItem* field = find(w, "noteText");
    // The editor takes the focus by itself when it appears, so a person can type at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasActiveFocus(); }, 2000));

    EXPECT_TRUE(shown(find(w, "noteEditorCard")));
    EXPECT_TRUE(shown(find(w, "kindPicker")));
    EXPECT_FALSE(shown(find(w, "editingLabel")));
    const char* labels[] = {"Fact", "Decision", "Goal", "Rule", "Preference"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(textOf(w, ("kindSegment" + std::to_string(i)).c_str()), s(labels[i]));
    EXPECT_TRUE(find(w, "kindSegment0")->property("checked").toBool());
    EXPECT_EQ(textOf(w, "notePrompt"),
              s("Something true about the work, such as where the staging server is"));
    // Index 2 is the goal, so the picked segment, the model's kind and the prompt below must all
    // change together.
    click(w, find(w, "kindSegment2"));
    EXPECT_EQ(model->kind(), s("goal"));
    EXPECT_TRUE(find(w, "kindSegment2")->property("checked").toBool());
    EXPECT_FALSE(find(w, "kindSegment0")->property("checked").toBool());
    // Only the picked kind has the theme's picked fill, its label in the
    // colour that reads on it.
    for (int i = 0; i < 5; ++i) {
        QQuickItem* segment = find(w, ("kindSegment" + std::to_string(i)).c_str());
        // Looked up inside the segment, because every segment has a fill of this name and a search
        // from the window could return another one's.
        QQuickItem* fill = find(segment, "pickedFill");
        ASSERT_TRUE(fill);
        EXPECT_EQ(shown(fill), i == 2) << i;
        EXPECT_EQ(fill->property("color").value<QColor>(), Theme::instance().pickedSegment());
        EXPECT_EQ(segment->property("contentItem").value<QObject*>()->property("color").value<QColor>(),
                  i == 2 ? Theme::instance().onPickedSegment() : Theme::instance().ink())
            << i;
    }
    EXPECT_EQ(textOf(w, "notePrompt"), s("What the team is aiming for"));
    EXPECT_EQ(textOf(w, "noteSave"), s("Add note"));

    // Nothing but white space: Save is off and Ctrl+Return does nothing.
    field->forceActiveFocus();
    // The space and the plain Return do go into the text, leaving " \n", but the counter ignores
    // white space at the ends and stays at 0.
    QTest::keyClick(w, Qt::Key_Space);
    QTest::keyClick(w, Qt::Key_Return);
    EXPECT_EQ(textOf(w, "noteCounter"), s("0 of 2000"));
    EXPECT_FALSE(find(w, "noteSave")->isEnabled());
    QTest::keyClick(w, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(done.count(), 0);
    EXPECT_EQ(model->text(), s(" \n")) << "Ctrl+Return is no line break";

    // Over the limit the counter turns red and Ctrl+Return still does nothing.
    model->setText(QString(2001, u'a'));
    EXPECT_EQ(textOf(w, "noteCounter"), s("2001 of 2000"));
    EXPECT_EQ(find(w, "noteCounter")->property("color").value<QColor>(), Theme::instance().alert());
    QTest::keyClick(w, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(done.count(), 0);
    model->setText(QString(2000, u'a'));
    // Exactly 2000 is within the limit, so the counter must lose the alert colour again.
    EXPECT_NE(find(w, "noteCounter")->property("color").value<QColor>(), Theme::instance().alert());

    // One letter: Ctrl+Return saves and the editor is done at once.
    model->setText(s(" \n"));
    QTest::keyClick(w, Qt::Key_X);
    EXPECT_TRUE(find(w, "noteSave")->isEnabled());
    QTest::keyClick(w, Qt::Key_Return, Qt::ControlModifier);
    // Checked without any wait: the editor reports done while the key press is handled and does
    // not hold on for the hub's answer.
    EXPECT_EQ(done.count(), 1);
}

TEST_F(NoteViews, EscapeCancels) {
    auto window = show("NoteEditor { objectName: \"editor\"; width: 540; team: \"core\" }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    QQuickItem* editor = find(w, "editor");
    QSignalSpy done(editor, SIGNAL(done()));
    QQuickItem* field = find(w, "noteText");
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasActiveFocus(); }, 2000));
    // There is text in the field, so this also shows that Escape leaves without asking about it.
    type(w, "kept?");
    QTest::keyClick(w, Qt::Key_Escape);
    // The editor only reports done and stays in the window, as nothing here closes it. That is why
    // the same one can be cancelled twice more, with the count rising by one each time.
    EXPECT_EQ(done.count(), 1);
    // From a kind segment too.
    find(w, "kindSegment1")->forceActiveFocus();
    QTest::keyClick(w, Qt::Key_Escape);
    EXPECT_EQ(done.count(), 2);
    click(w, find(w, "noteCancel"));
    EXPECT_EQ(done.count(), 3);
    EXPECT_EQ(store.problem(), std::nullopt) << "nothing was sent";
}

TEST_F(NoteViews, AReplacedNoteOfAnUnknownKindIsEditedAsAFact) {
    auto window = show("Card { width: 540; NoteEditor { objectName: \"editor\"; width: 520; team: \"core\" } }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    QQuickItem* editor = find(w, "editor");
    auto* model = editor->property("model").value<NoteEditorModel*>();
    ASSERT_TRUE(model);
    // The kind "warning" is not one of the five, so the editor must name the note a fact and show
    // the fact's symbol.
    Note old = note(s("bo"), "warning");
    old.id = s("n-7");
    // Setting a note turns the editor from adding to replacing: the picker gives way to a label,
    // since the kind comes from the note, and the button reads "Save".
    editor->setProperty("note", QVariant::fromValue(old));
    EXPECT_FALSE(shown(find(w, "kindPicker")));
    EXPECT_FALSE(shown(find(w, "noteEditorCard")));
    EXPECT_TRUE(shown(find(w, "editingLabel")));
    EXPECT_EQ(textOf(w, "editingLabel"), s("Editing a fact"));
    EXPECT_EQ(find(w, "editingSymbol")->property("name").toString(), s("info.circle"));
    EXPECT_EQ(textOf(w, "noteText"), old.text);
    EXPECT_EQ(textOf(w, "noteSave"), s("Save"));
    // The length of the shared sentence, "Use Postgres for the queue.", with its spaces and full
    // stop.
    EXPECT_EQ(textOf(w, "noteCounter"), s("27 of 2000"));

    // A refresh hands the same note again: what was typed stays.
    model->setText(s("Use Postgres for everything."));
    Note refreshed = old;
    // The id stays n-7 and only the stale mark differs, so the editor must take it as the same
    // note and keep the typed text.
    refreshed.stale = true;
    editor->setProperty("note", QVariant::fromValue(refreshed));
    EXPECT_EQ(model->text(), s("Use Postgres for everything."));
    // Another note starts over on its own kind and text.
    Note other = note(s("bo"), "rule");
    // A different id marks this as another note, and the unsaved text about Postgres is dropped
    // for it.
    other.id = s("n-8");
    other.text = s("Tests pass first.");
    editor->setProperty("note", QVariant::fromValue(other));
    EXPECT_EQ(textOf(w, "editingLabel"), s("Editing a rule"));
    EXPECT_EQ(model->text(), s("Tests pass first."));
}
