// The people section, the invite editor and the two team sheets on a real
// engine, offscreen with the software scene graph (any QML warning fails a
// test): what each shows for its model, and the keys and clicks a person
// uses on them.
#include "hub_process.h"
#include "pieces/ombrel_ui.h"
#include "service_standins.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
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

// Each test fills the store, calls show() with a QML snippet, then finds items by object name and
// drives them with real key and mouse events. The window is a local of the test, so it goes before
// the engine that its items need.
class PeopleViews : public ::testing::Test {
protected:
    // Both registrations have to come before show() loads any QML, since the snippets import
    // Ombrel and read the store. Links that the QML opens end up in `opener`, where a test can
    // count them.
    PeopleViews() {
        registerOmbrelUi(engine, store);
        useLinkOpener(engine, opener);
    }
    // The body runs after the test's window is gone but before the members are destroyed, so
    // warnings from closing the window still count here.
    ~PeopleViews() override { EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString(); }

    // Wraps the snippet in an ApplicationWindow and returns it, owned by the caller. It returns a
    // value, so gtest's ASSERT macros can't be used in it: a QML error is recorded as a failure
    // and gives null, and the caller has to assert on the window before using it.
    std::unique_ptr<QQuickWindow> show(const QByteArray& qml, int width = 640, int height = 720) {
        QQmlComponent component(&engine);
        // The URL names no real file. It gives the inline text a base address and a name for error
        // messages.
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Layouts\nimport Ombrel\n"
                          "ApplicationWindow {\n" +
                              qml + "\n}",
                          QUrl(QStringLiteral("qrc:/test/People.qml")));
        auto window = std::unique_ptr<QQuickWindow>(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (window) {
            window->resize(width, height);
            window->show();
            // Items get no mouse or key events that count until the window is exposed, so the wait
            // belongs here and not in each test.
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        }
        return window;
    }

    // Replaces the store's whole environment with one team, "core". It may be called again while a
    // window is open, and the section on screen then has to follow. `level` is the user's own
    // level, and `canCreate` is passed on as given, unset by default.
    void teamWith(std::optional<QString> level, bool members = true, std::optional<bool> canCreate = std::nullopt) {
        EnvironmentTeam t;
        t.id = s("core");
        t.label = s("Core");
        t.level = std::move(level);
        // Without members neither list is assigned, which is the case of a team whose people are
        // not known, as opposed to one with an empty list.
        if (members) {
            // The user's own row repeats the team's level, or says lead when the team has none.
            // One name carries "@" and one doesn't, which shows that rows print names as they
            // come.
            t.members = QList<TeamMember>{{.username = s("local"), .level = t.level.value_or(s("lead")), .you = true},
                                          {.username = s("@ann"), .level = s("admin")},
                                          {.username = s("bo"), .level = s("member")}};
            // The second invitation has no level, so its row can offer no level menu.
            t.invited = QList<TeamInvite>{{s("cy@x.org"), s("guest")}, {s("di@x.org"), std::nullopt}};
        }
        EnvironmentReply reply;
        reply.david = {t};
        reply.canCreate = canCreate;
        store.setEnvironment(reply);
    }

    // Presses the middle of the item in window coordinates, so the item must already be laid out
    // and in view. A null item fails the test, but the assertion only leaves this function and the
    // test goes on.
    void click(QQuickWindow* window, QQuickItem* item) {
        ASSERT_TRUE(item);
        QTest::mouseClick(window, Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    }

    testing_support::HubPlace place;
    WarningTrap trap;
    Store store;
    testing_support::RecordingLinkOpener opener;
    // Declared last, so it is destroyed first, while the store and the link opener it was given
    // still exist.
    QQmlEngine engine;
};

// Typed into the focused field, key by key.
}  // namespace

// The lead's own row shows plain text and a leave menu, while the people below get level menus.
TEST_F(PeopleViews, TheLeadSeesEveryRowAndChangesTheOnesBelow) {
    teamWith(s("lead"));
    auto window = show("ScrollView { anchors.fill: parent; PeopleSection { width: 600; team: \"core\" } }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    EXPECT_EQ(textOf(w, "detail"), s("You lead this team. Levels decide who adds, edits and invites."));
    EXPECT_TRUE(shown(find(w, "inviteButton")));
    EXPECT_TRUE(shown(find(w, "peopleCard")));
    // The rows are members first and then invitations, numbered on without a gap: 0 to 2 are
    // people, 3 and 4 are addresses. The last row has neither menu nor level text because its
    // invitation names no level. The divider is missing only on the first row.
    const struct {
        const char* shown;
        bool menu;
        bool levelText;
        bool leaveMenu;
        bool divider;
        bool envelope;
    } rows[] = {
        {"You", false, true, true, false, false},
        {"@ann", true, false, false, true, false},
        {"bo", true, false, false, true, false},
        {"cy@x.org", true, false, false, true, true},
        {"di@x.org", false, false, false, true, true},
    };
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // The string built here lives until the end of the full expression, so the pointer from
        // c_str() is valid for the whole call to find.
        QQuickItem* row = find(w, ("peopleRow" + std::to_string(i)).c_str());
        ASSERT_TRUE(row);
        EXPECT_EQ(textOf(row, "shown"), s(rows[i].shown));
        EXPECT_EQ(shown(find(row, "levelMenu")), rows[i].menu);
        EXPECT_EQ(shown(find(row, "levelText")), rows[i].levelText);
        EXPECT_EQ(shown(find(row, "leaveMenu")), rows[i].leaveMenu);
        EXPECT_EQ(shown(find(row, "divider")), rows[i].divider);
        EXPECT_EQ(shown(find(row, "envelope")), rows[i].envelope);
        // The mark that says "invited" goes with the envelope, so one column of the table serves
        // for both.
        EXPECT_EQ(shown(find(row, "invitedMark")), rows[i].envelope);
    }
    // Only levels below the lead's own are offered, so "lead" is not among them.
    EXPECT_EQ(find(find(w, "peopleRow1"), "levelMenu")->property("choices").toStringList(),
              (QStringList{s("admin"), s("member"), s("guest")}));
    EXPECT_EQ(textOf(find(w, "peopleRow0"), "levelText"), s("Lead"));

    // "Remove from team" asks; Cancel leaves everyone in.
    QQuickItem* annMenu = find(find(w, "peopleRow1"), "levelMenu");
    click(w, annMenu);
    auto* remove = find<QQuickItem>(annMenu, "removeFromTeam");
    ASSERT_TRUE(remove);
    // Popups may open with an animation, and a click before the item is visible would miss it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return remove->isVisible(); }, 3000));
    click(w, remove);
    auto* dialog = find<QObject>(w, "removeDialog");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 3000));
    EXPECT_EQ(textOf(w, "removeTitle"), s("Remove @ann from Core?"));
    EXPECT_EQ(textOf(w, "removeMessage"),
              s("They stop seeing the team's notes, files and brief. You can invite them again later."));
    click(w, find(w, "removeCancel"));
    // Waits for `visible` and not for `opened`, which already turns false when the closing
    // animation starts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }, 3000));
    auto* section = find<QQuickItem>(w, "peopleSection");
    // Cancel has to clear the person the model was about to remove. If the name stayed, the
    // question would still be pending behind a closed dialog.
    EXPECT_EQ(section->property("model").value<QObject*>()->property("removing").toString(), QString());

    // The invitation's menu cancels; its extra item says so.
    QQuickItem* cyMenu = find(find(w, "peopleRow3"), "levelMenu");
    EXPECT_TRUE(find<QQuickItem>(cyMenu, "cancelInvitation"));
}

// Covers two states in one window: first a guest, then a lead whose team has no member list.
TEST_F(PeopleViews, AGuestSeesNoInvitationsAndAnEmptyTeamNoCard) {
    teamWith(s("guest"));
    auto window = show("PeopleSection { width: 600; team: \"core\" }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    EXPECT_EQ(textOf(w, "detail"),
              s("You are a guest: you read notes, files and the brief. The lead or an admin can make you a member."));
    EXPECT_FALSE(shown(find(w, "inviteButton")));
    // A guest can't change levels, so the row that has a menu for the lead shows the level as text
    // here.
    EXPECT_EQ(textOf(find(w, "peopleRow1"), "levelText"), s("Admin"));
    EXPECT_EQ(textOf(find(w, "peopleRow2"), "shown"), s("bo"));
    // The store does hold two invitations, which would be rows 3 and 4. The section leaves them
    // out for a guest.
    EXPECT_FALSE(testing_support::searchByName(w, s("peopleRow3")));

    // Changes the store under the open section. Without people the card goes, but the legend and
    // the way to leave the team stay.
    teamWith(s("lead"), false);
    EXPECT_FALSE(shown(find(w, "peopleCard")));
    EXPECT_TRUE(shown(find(w, "legend")));
    EXPECT_TRUE(shown(find(w, "leaveButton")));
    EXPECT_EQ(find(w, "leaveButton")->property("text").toString(), s("Leave Core"));
}

// One pass through the editor's life: open, type a wrong entry, correct it, close with Escape and
// open again.
TEST_F(PeopleViews, TheInviteEditorOpensChecksAndCloses) {
    teamWith(s("admin"));
    auto window = show("PeopleSection { width: 600; team: \"core\" }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    auto* invite = find(w, "inviteButton");
    click(w, invite);
    auto* field = find(w, "inviteAddresses");
    ASSERT_TRUE(field);
    // The button that opened the editor is off while the editor is open, so a second one can't be
    // started.
    EXPECT_FALSE(invite->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasActiveFocus(); }, 2000));
    EXPECT_TRUE(shown(find(field, "hint")));
    EXPECT_EQ(textOf(field, "hint"), s("Email addresses, separated by commas"));
    EXPECT_EQ(find(w, "inviteLevel")->property("currentText").toString(), s("Member"));
    // With no address typed there is nothing to send.
    EXPECT_FALSE(find(w, "inviteSend")->isEnabled());

    // Two entries, one of them wrong. The send button counts both, hence "Invite 2", but stays off
    // until every entry is an address.
    type(w, "ann@x.org, bob");
    EXPECT_EQ(textOf(w, "inviteInfo"), s("Not an email address: bob"));
    EXPECT_FALSE(find(w, "inviteSend")->isEnabled());
    EXPECT_EQ(textOf(w, "inviteSend"), s("Invite 2"));
    // Return does nothing while an entry is wrong.
    QTest::keyClick(w, Qt::Key_Return);
    EXPECT_TRUE(find<QObject>(w, "inviteEditorSlot")->property("active").toBool());
    // Five presses take away ", bob", comma and space included. One valid address is left, and for
    // a single one the label carries no number.
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(w, Qt::Key_Backspace);
    EXPECT_TRUE(find(w, "inviteSend")->isEnabled());
    EXPECT_EQ(textOf(w, "inviteSend"), s("Invite"));

    // Escape closes it, and the next one starts empty.
    QTest::keyClick(w, Qt::Key_Escape);
    // Checked without waiting, so the slot has to turn inactive within the key press itself.
    EXPECT_FALSE(find<QObject>(w, "inviteEditorSlot")->property("active").toBool());
    EXPECT_TRUE(invite->isEnabled());
    click(w, invite);
    // Finds the field by name again, since `field` was found in the editor that Escape has closed.
    EXPECT_EQ(textOf(w, "inviteAddresses"), QString());
}

// Escape must work from each control that can hold the focus, not only from the text field.
TEST_F(PeopleViews, EscapeClosesTheInviteEditorWhereverItsFocusIs) {
    teamWith(s("lead"));
    auto window = show("PeopleSection { width: 600; team: \"core\" }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    auto* slot = find<QObject>(w, "inviteEditorSlot");
    for (const char* control : {"inviteAddresses", "inviteLevel", "inviteCancel", "inviteSend"}) {
        SCOPED_TRACE(control);
        // The previous round closed the editor, so each round opens a fresh one.
        click(w, find(w, "inviteButton"));
        // The null check comes first in the condition because the field may not be there yet when
        // the wait begins.
        ASSERT_TRUE(QTest::qWaitFor([&] { return find(w, "inviteAddresses") && find(w, "inviteAddresses")->hasActiveFocus(); }, 2000));
        // An address, so that the invite button takes the focus too.
        type(w, "ann@x.org");
        QQuickItem* target = find(w, control);
        ASSERT_TRUE(target);
        target->forceActiveFocus(Qt::TabFocusReason);
        // Without this a control that refused the focus would let the key go to another one, and
        // the round would prove nothing about it.
        ASSERT_TRUE(target->hasActiveFocus());
        QTest::keyClick(w, Qt::Key_Escape);
        EXPECT_FALSE(slot->property("active").toBool());
    }

    // An open level list takes the first Escape itself; the next one
    // closes the editor.
    click(w, find(w, "inviteButton"));
    QQuickItem* level = find(w, "inviteLevel");
    ASSERT_TRUE(level);
    click(w, level);
    auto* popup = level->property("popup").value<QObject*>();
    ASSERT_TRUE(popup);
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->property("opened").toBool(); }, 2000));
    // This Escape belongs to the popup. Once it is fully hidden the editor must still be active,
    // which shows that the key did not pass through to it.
    QTest::keyClick(w, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !popup->property("visible").toBool(); }, 2000));
    EXPECT_TRUE(slot->property("active").toBool());
    // Puts the focus back on the level box, so that the second Escape starts from there wherever
    // the closing popup left the focus.
    level->forceActiveFocus();
    QTest::keyClick(w, Qt::Key_Escape);
    EXPECT_FALSE(slot->property("active").toBool());
}

// Follows one sheet through a limit, a failed save, a cancel and a second opening.
TEST_F(PeopleViews, TheResponsibilitiesSheetShowsItsLimitsAndItsFailure) {
    auto window = show(R"(
        ResponsibilitiesSheet { id: sheet; team: "core"; areas: ["vendor-approvals", "docs"]; shown: true }
    )");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    auto* field = find(w, "responsibilitiesField");
    ASSERT_TRUE(QTest::qWaitFor([&] { return field && field->hasActiveFocus(); }, 3000));
    // Each stored slug is shown with spaces for its hyphens, and the list is joined with a comma
    // and a space.
    EXPECT_EQ(field->property("text").toString(), s("vendor approvals, docs"));
    EXPECT_FALSE(shown(find(w, "message")));
    EXPECT_TRUE(find(w, "saveButton")->isEnabled());

    // Two responsibilities are there already, so seven more make nine, one over the limit.
    type(w, ", a, b, c, d, e, f, g");
    EXPECT_EQ(textOf(w, "message"), s("Enter up to 8 responsibilities of 40 characters each."));
    EXPECT_FALSE(find(w, "saveButton")->isEnabled());
    // Takes away ", g", which leaves eight. The limit itself is allowed, so the message goes.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(w, Qt::Key_Backspace);
    EXPECT_FALSE(shown(find(w, "message")));

    // Return saves; with no hub it fails, the sheet stays with the text.
    QTest::keyClick(w, Qt::Key_Return);
    // The failure uses the same line as the limit message, and it is there as soon as the key
    // press returns.
    EXPECT_EQ(textOf(w, "message"), s("The Kelvra David hub is not running."));
    EXPECT_TRUE(find<QObject>(w, "responsibilitiesSheet")->property("opened").toBool());
    EXPECT_EQ(field->property("text").toString(), s("vendor approvals, docs, a, b, c, d, e, f"));

    // Escape cancels.
    QTest::keyClick(w, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !find<QObject>(w, "responsibilitiesSheet")->property("visible").toBool(); }, 3000));
    // Closing by key has to set `shown` back to false. If it stayed true, setting it to true below
    // would be no change and the sheet would not open again.
    EXPECT_FALSE(find<QObject>(w, "responsibilitiesSheet")->property("shown").toBool());

    // Opened again: the responsibilities passed in, no error.
    find<QObject>(w, "responsibilitiesSheet")->setProperty("shown", true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QObject>(w, "responsibilitiesSheet")->property("opened").toBool(); }, 3000));
    // The text comes from `areas` again and not from the edit that failed and was cancelled.
    EXPECT_EQ(field->property("text").toString(), s("vendor approvals, docs"));
    EXPECT_FALSE(shown(find(w, "message")));
}

// The create button depends on both the name and the addresses, and each is checked with every
// key.
TEST_F(PeopleViews, TheNewTeamSheetChecksAsTyped) {
    auto window = show("NewTeamSheet { shown: true }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    auto* name = find(w, "nameField");
    ASSERT_TRUE(QTest::qWaitFor([&] { return name && name->hasActiveFocus(); }, 3000));
    // The name is still empty.
    EXPECT_FALSE(find(w, "createButton")->isEnabled());
    EXPECT_FALSE(shown(find(w, "refusedText")));
    EXPECT_EQ(textOf(find(w, "inviteRow0"), "hint"), s("name@example.com"));
    EXPECT_FALSE(shown(find(w, "areasPart")));
    type(w, "Launch");
    EXPECT_TRUE(find(w, "createButton")->isEnabled());

    auto* email = find(find(w, "inviteRow0"), "inviteEmail");
    email->forceActiveFocus();
    type(w, "Bob");
    // The entry is reported in lower case, so the address is normalised before it is checked.
    EXPECT_EQ(textOf(w, "message"), s("Not an email address: bob"));
    EXPECT_FALSE(find(w, "createButton")->isEnabled());

    // Rows come and go; the last one leaves a fresh one.
    click(w, find(w, "addRow"));
    EXPECT_TRUE(find(w, "inviteRow1"));
    // After this click the row added above moves up and is called inviteRow0, so the next line
    // removes a different row under the same name.
    click(w, find(find(w, "inviteRow0"), "removeRow"));
    click(w, find(find(w, "inviteRow0"), "removeRow"));
    ASSERT_TRUE(find(w, "inviteRow0"));
    // The sheet never stands without a row: removing the last one puts an empty one in its place.
    EXPECT_EQ(find(find(w, "inviteRow0"), "inviteEmail")->property("text").toString(), QString());
    EXPECT_FALSE(testing_support::searchByName(w, s("inviteRow1")));
    EXPECT_FALSE(shown(find(w, "message")));
    // An empty row counts as no invitation and does not hold up a team that has a name.
    EXPECT_TRUE(find(w, "createButton")->isEnabled());

    // Five rows high at most; then it scrolls, and at 24 no more come.
    auto* list = find(w, "inviteRows");
    auto* add = find(w, "addRow");
    // Starts at 1 because one row is already there: 23 clicks make 24. The button has to be on
    // before each of them and off only after the last.
    for (int i = 1; i < 24; ++i) {
        EXPECT_TRUE(add->isEnabled());
        click(w, add);
    }
    EXPECT_FALSE(add->isEnabled());
    EXPECT_EQ(list->property("count").toInt(), 24);
    // The list stops growing at this height, while its content is taller and scrolls.
    EXPECT_EQ(list->height(), 145);
    EXPECT_GT(list->property("contentHeight").toDouble(), 145);

    // Closed and opened again: nothing typed is left.
    auto* sheet = find<QObject>(w, "newTeamSheet");
    QTest::keyClick(w, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->property("visible").toBool(); }, 3000));
    // The sheet object is the same one as before, so it has to clear its name and rows itself when
    // it is closed or opened.
    sheet->setProperty("shown", true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->property("opened").toBool(); }, 3000));
    EXPECT_EQ(find(w, "nameField")->property("text").toString(), QString());
    EXPECT_EQ(list->property("count").toInt(), 1);
    EXPECT_FALSE(find(w, "createButton")->isEnabled());
    EXPECT_TRUE(find(w, "nameField")->hasActiveFocus());
}

// With canCreate false the sheet shows only an explanation and a link to the server in place of
// the form.
TEST_F(PeopleViews, ARefusedNewTeamSheetExplainsAndLinksOnlyAWebAddress) {
    teamWith(s("lead"), true, false);
    Status status;
    status.signedIn = true;
    status.server = s("https://david.example.com/");
    store.setStatus(status);
    // The guide is on when the sheet opens. A refused sheet has no steps to coach, so it has to
    // switch the guide off in the store and stay at step -1.
    store.setGuidingNewTeam(true);
    auto window = show("NewTeamSheet { shown: true }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    auto* sheet = find<QObject>(w, "newTeamSheet");
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->property("opened").toBool(); }, 3000));
    EXPECT_TRUE(shown(find(w, "refusedText")));
    EXPECT_FALSE(shown(find(w, "sheetSubtitle")));
    EXPECT_FALSE(shown(find(w, "namePart")));
    EXPECT_FALSE(shown(find(w, "createPart")));
    EXPECT_FALSE(store.guidingNewTeam());
    EXPECT_EQ(sheet->property("model").value<QObject*>()->property("step").toInt(), -1);
    click(w, find(w, "openServer"));
    // Compares the whole list, so the click must open exactly one link, with the server's address
    // unchanged.
    EXPECT_EQ(opener.opened, QList<QUrl>{QUrl(s("https://david.example.com/"))});

    // The sheet stays open while the status changes, so the button has to follow each new address.
    // A scheme other than the web's hides it, and so does text that is no URL.
    for (const char* server : {"file:///etc/passwd", "javascript:alert(1)", "not a url"}) {
        status.server = s(server);
        store.setStatus(status);
        EXPECT_FALSE(shown(find(w, "openServer"))) << server;
    }
    // Return is "Done".
    QTest::keyClick(w, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->property("visible").toBool(); }, 3000));
    // Still the one link from the click above: Return closes the sheet and opens nothing.
    EXPECT_EQ(opener.opened.size(), 1);
}

// The part that holds a `note` is the current step, so the checks follow the note from the name to
// the invitations to the create step.
TEST_F(PeopleViews, TheCoachedNewTeamSheetMovesTheFocusWithItsSteps) {
    store.setGuidingNewTeam(true);
    auto window = show("NewTeamSheet { shown: true }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    auto* name = find(w, "nameField");
    ASSERT_TRUE(QTest::qWaitFor([&] { return name && name->hasActiveFocus(); }, 3000));
    auto* namePart = find(w, "namePart");
    auto* invitePart = find(w, "invitePart");
    ASSERT_TRUE(namePart->property("note").value<QQuickItem*>());
    EXPECT_FALSE(invitePart->property("note").value<QQuickItem*>());

    // The first character of an address: the invitations, focus in the row.
    auto* email = find(find(w, "inviteRow0"), "inviteEmail");
    // Sets the text from code while the focus is still in the name field, so the focus found in
    // the row below is the sheet's doing and not the test's.
    email->setProperty("text", s("a"));
    // TextEdited is sent only for a user's own edits, not when the property is set, so it has to
    // be raised by hand.
    QMetaObject::invokeMethod(email, "textEdited");
    ASSERT_TRUE(QTest::qWaitFor([&] { return invitePart->property("note").value<QQuickItem*>() != nullptr; }, 3000));
    EXPECT_TRUE(email->hasActiveFocus());
    EXPECT_FALSE(namePart->property("note").value<QQuickItem*>());

    // Next: the create step takes the focus out of every field.
    auto* note = invitePart->property("note").value<QQuickItem*>();
    click(w, find(note, "goButton"));
    auto* createPart = find(w, "createPart");
    ASSERT_TRUE(QTest::qWaitFor([&] { return createPart->property("note").value<QQuickItem*>() != nullptr; }, 3000));
    // With no field focused, the create step does not leave typing going into a part that is
    // already done.
    EXPECT_FALSE(email->hasActiveFocus());
    EXPECT_FALSE(name->hasActiveFocus());
    note = createPart->property("note").value<QQuickItem*>();
    // The last step has nothing after it to skip to.
    EXPECT_FALSE(shown(find(note, "skipButton")));
    // Going on from the last step ends the coaching, so the note goes and no other step takes it.
    click(w, find(note, "goButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !createPart->property("note").value<QQuickItem*>(); }, 3000));
}

// A refresh must not rebuild the rows: a menu that is open would close under the pointer.
TEST_F(PeopleViews, ARefreshChangesRowsInPlaceAndAnOpenMenuStays) {
    teamWith(s("lead"));
    auto window = show("PeopleSection { width: 600; team: \"core\" }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    QQuickItem* ann = find(w, "peopleRow1");
    QQuickItem* annMenu = find(ann, "levelMenu");
    click(w, annMenu);
    auto* items = find<QObject>(annMenu, "levelMenuItems");
    ASSERT_TRUE(QTest::qWaitFor([&] { return items->property("visible").toBool(); }, 3000));

    // The same team again with one more member, ann's level changed and an
    // address invited twice.
    EnvironmentReply reply = *store.environment();
    EnvironmentTeam& t = reply.david[0];
    (*t.members)[1].level = s("member");
    t.members->append(TeamMember{.username = s("eve"), .level = s("guest")});
    t.invited->append(TeamInvite{s("cy@x.org"), s("guest")});
    store.setEnvironment(reply);
    // Compares pointers: the same item has to stand there with a new level, not a new item that
    // looks alike.
    EXPECT_EQ(find(w, "peopleRow1"), ann) << "the row lives on";
    EXPECT_TRUE(items->property("visible").toBool()) << "its open menu too";
    EXPECT_EQ(annMenu->property("current").toString(), s("member"));
    // The new member comes after the other members, which moves the invitations from rows 3 and 4
    // to 4 and 5. The repeated address then gets a row of its own, 6.
    EXPECT_EQ(textOf(find(w, "peopleRow3"), "shown"), s("eve"));
    EXPECT_EQ(textOf(find(w, "peopleRow4"), "shown"), s("cy@x.org"));
    EXPECT_EQ(textOf(find(w, "peopleRow6"), "shown"), s("cy@x.org"));
}
