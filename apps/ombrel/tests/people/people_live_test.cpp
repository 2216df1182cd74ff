// The people section and the team sheets on a Store that talks to the hub it
// starts (the build's kelvra-teams) and the local team server with its level
// rules: creating a team, inviting, changing levels, removing and cancelling,
// saving responsibilities, each request's body read from the server's log,
// and the server's refusals shown where the views show them.
#include "app_loop.h"
#include "live_store.h"
#include "people/invite_editor_model.h"
#include "people/new_team_model.h"
#include "people/people_model.h"
#include "people/responsibilities_model.h"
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

using testing_support::kManage;

using Json = nlohmann::json;
using ombrel::Store;
using testing_support::eventually;
using testing_support::finish;


// Puts the people models, and further down the sheets in a real window, on a Store with a running
// hub and a local team server, and compares what an action sends with what is shown afterwards.
// ready() comes before any model or sheet: it connects, refreshes and empties the server's request
// log. Teams and settings posted before it arrive with that refresh; later ones need a refresh of
// their own. Requests are then read with manages(), the Store's problem texts from problems_.
// PeopleSheetsLive adds a QML engine and causes the same requests by keys and clicks.
class PeopleLive : public testing_support::LiveStoreTest {
protected:
    // Connected and through one refresh, with no live loop: every request
    // the server sees comes from the test's own calls.
    Store& ready() {
        store_ = std::make_unique<Store>(&windows_);
        finish(store_->hub().connect());
        finish(store_->refresh());
        EXPECT_TRUE(store_->threads() && store_->environment());
        // Drops what connecting and the first refresh asked for, so manages() counts from the
        // test's first action.
        world_.control("DELETE", "requests");
        // The refresh after an action clears the line again: every text it
        // showed is kept.
        QObject::connect(store_.get(), &Store::problemChanged, [this] {
            // The signal also comes when the line is cleared; then there is no text to keep.
            if (store_->problem())
                problems_.append(*store_->problem());
        });
        return *store_;
    }

    // The Store's action and the refresh after it have ended.
    void settle(Store& store) {
        // The fixed wait gives the refresh time to begin and end, but proves nothing about it, so
        // checks on refreshed rows mostly wait with eventually() as well. A failed ASSERT leaves
        // only this helper; the test goes on.
        ASSERT_TRUE(eventually([&] { return !store.busy(); }));
        QTest::qWait(300);
    }

    QStringList problems_;

    // Oldest first, so back() is the latest request. Refused ones are in it too.
    std::vector<Json> manages() const { return world_.bodies("POST", kManage); }

    // One text for each row, such as "You lead" or "ann member", in the rows' order; comparing the
    // lists therefore checks the order as well. Invitations follow the members.
    static QStringList shown(const ombrel::PeopleModel& people) {
        QStringList out;
        for (const QVariant& row : people.rows())
            out.append(row.toMap()[s("shown")].toString() + u' ' + row.toMap()[s("level")].toString());
        return out;
    }
};

TEST_F(PeopleLive, ATeamIsCreatedWithInvitationsAndAreasAfterARefusal) {
    Store& store = ready();
    ombrel::NewTeamModel sheet(store);
    QSignalSpy done(&sheet, &ombrel::NewTeamModel::done);
    ASSERT_TRUE(sheet.responsibilitiesShown());
    const std::optional<QString> place = store.place();
    sheet.setName(s("  Launch  "));
    // Rows are addressed by id, not by position, and the id is looked up at each call: row 1 has
    // one only after addRow().
    const auto id = [&](int row) { return sheet.rows()[row].toMap()[s("id")].toString(); };
    sheet.setEmail(id(0), s("Ann.Lee@Example.ORG "));
    sheet.addRow();
    sheet.setEmail(id(1), s("bo@example.org"));
    sheet.setRowLevel(id(1), s("guest"));
    // A comma with a line break after it parts two areas and leaves no empty one between them; the
    // space inside "EU fulfillment" parts nothing.
    sheet.setResponsibilities(s("vendor-approvals,\nEU fulfillment"));

    // The server refuses: the error inline, every input kept.
    world_.script(kManage, 403, {{"error", "Not now."}});
    // True only says that a request has set off. The refusal comes later, as message() once
    // sending() has ended, and without done().
    ASSERT_TRUE(sheet.create());
    EXPECT_TRUE(sheet.sending());
    EXPECT_EQ(sheet.createTitle(), s("Creating\u2026"));
    ASSERT_TRUE(eventually([&] { return !sheet.sending(); }));
    EXPECT_EQ(sheet.message(), s("Not now."));
    EXPECT_EQ(done.size(), 0);
    // The name stays as typed, spaces included; only the body below has it trimmed to "Launch".
    EXPECT_EQ(sheet.name(), s("  Launch  "));
    EXPECT_EQ(sheet.rows().size(), 2);
    EXPECT_EQ(sheet.responsibilities(), s("vendor-approvals,\nEU fulfillment"));
    EXPECT_EQ(store.place(), place);

    // Again: the exact body, the new team shown, the sheet closes.
    ASSERT_TRUE(sheet.create());
    // The scripted refusal served one request, so this one gets the server's real answer.
    ASSERT_TRUE(eventually([&] { return done.size() == 1; }));
    EXPECT_FALSE(sheet.sending());
    const std::vector<Json> sent = manages();
    ASSERT_EQ(sent.size(), 2u);
    const Json body{{"action", "create"},
                    {"name", "Launch"},
                    {"invites",
                     {{{"email", "ann.lee@example.org"}, {"level", "member"}},
                      {{"email", "bo@example.org"}, {"level", "guest"}}}},
                    {"areas", {"vendor-approvals", "EU fulfillment"}}};
    EXPECT_EQ(sent[0], body);
    EXPECT_EQ(sent[1], body);
    ASSERT_TRUE(store.place().has_value());
    // The Store now shows the new team, whose id the people model takes from there.
    EXPECT_NE(store.place(), place);
    ombrel::PeopleModel people(store);
    people.setTeam(*store.place());
    EXPECT_EQ(shown(people),
              (QStringList{s("You lead"), s("ann.lee@example.org member"), s("bo@example.org guest")}));
}

TEST_F(PeopleLive, TheLeadInvitesChangesRemovesAndCancels) {
    // A bare name gets its level from its place: the first leads, the others are members. An entry
    // with a level keeps that one.
    world_.control("POST", "teams",
                   {{"id", "core"},
                    {"members", {"local", "ann", {{"username", "cy"}, {"level", "guest"}}}},
                    {"invites", {{{"email", "di@x.org"}, {"level", "member"}}}}});
    Store& store = ready();
    ombrel::PeopleModel people(store);
    people.setTeam(s("core"));
    EXPECT_EQ(shown(people), (QStringList{s("You lead"), s("ann member"), s("cy guest"), s("di@x.org member")}));

    // Three guests in one body, in the order typed, lower-cased.
    ombrel::InviteEditorModel editor(store);
    editor.setTeam(s("core"));
    // Commas and semicolons part the addresses and the angle brackets fall away, which leaves
    // three, the number on the button.
    editor.setText(s("Eve@x.org, fay@x.org; <gil@x.org>"));
    editor.setLevel(s("guest"));
    EXPECT_EQ(editor.inviteTitle(), s("Invite 3"));
    ASSERT_TRUE(editor.send());
    settle(store);
    EXPECT_EQ(manages().back(), Json({{"action", "invite"},
                                      {"team", "core"},
                                      {"invites",
                                       {{{"email", "eve@x.org"}, {"level", "guest"}},
                                        {{"email", "fay@x.org"}, {"level", "guest"}},
                                        {{"email", "gil@x.org"}, {"level", "guest"}}}}}));
    // The first four rows are the lead, ann, cy and di, so mid(4) is exactly the new invitations.
    EXPECT_TRUE(eventually([&] {
        return shown(people).mid(4) == QStringList{s("eve@x.org guest"), s("fay@x.org guest"), s("gil@x.org guest")};
    })) << shown(people).join(u',').toStdString();

    // ann becomes an admin.
    people.setLevel(s("ann"), s("admin"));
    settle(store);
    EXPECT_EQ(manages().back(), Json({{"action", "level"}, {"team", "core"}, {"member", "ann"}, {"level", "admin"}}));
    EXPECT_TRUE(eventually([&] { return shown(people)[1] == s("ann admin"); }));

    // cy goes only once confirmed.
    people.askRemove(s("cy"));
    QTest::qWait(200);
    // Still the invitation and the level change. The wait before gives a removal sent too early
    // the time to reach the log.
    EXPECT_EQ(manages().size(), 2u);
    people.confirmRemove();
    settle(store);
    EXPECT_EQ(manages().back(), Json({{"action", "remove"}, {"team", "core"}, {"member", "cy"}}));
    EXPECT_TRUE(eventually([&] { return !shown(people).contains(s("cy guest")); }));
    EXPECT_EQ(people.removing(), QString());

    // An invitation is cancelled at once.
    people.cancelInvitation(s("di@x.org"));
    settle(store);
    EXPECT_EQ(manages().back(), Json({{"action", "remove"}, {"team", "core"}, {"member", "di@x.org"}}));
    EXPECT_TRUE(eventually([&] {
        return shown(people) == QStringList{s("You lead"), s("ann admin"), s("eve@x.org guest"), s("fay@x.org guest"),
                                            s("gil@x.org guest")};
    })) << shown(people).join(u',').toStdString();
    EXPECT_TRUE(problems_.isEmpty());
}

TEST_F(PeopleLive, TheServersLevelRulesAndFailuresReachTheProblemLine) {
    // local is a member on the server; an out-of-date reply says admin.
    world_.control("POST", "teams",
                   {{"id", "core"},
                    {"members",
                     {"ann", {{"username", "local"}, {"level", "member"}}, {{"username", "bo"}, {"level", "guest"}}}}});
    Store& store = ready();
    ombrel::PeopleModel people(store);
    people.setTeam(s("core"));
    EXPECT_EQ(people.level(), s("member"));
    EXPECT_FALSE(people.manages());
    // A copy of the Store's reply is altered and put back without the server knowing. The model
    // then offers a change that the server must refuse, which the buttons alone would have
    // prevented.
    ombrel::EnvironmentReply stale = *store.environment();
    for (ombrel::EnvironmentTeam& t : stale.david)
        if (t.id == s("core"))
            t.level = s("admin");
    store.setEnvironment(stale);
    // The rows are ann, local and bo, so index 2 is bo.
    ASSERT_TRUE(people.rows()[2].toMap()[s("changeable")].toBool());
    people.setLevel(s("bo"), s("member"));
    settle(store);
    EXPECT_EQ(manages().back(), Json({{"action", "level"}, {"team", "core"}, {"member", "bo"}, {"level", "member"}}));
    // Exactly one text, taken from the kept list because the refresh may have emptied the Store's
    // own line by now.
    EXPECT_EQ(problems_, QStringList{s("Only the lead and admins can change levels.")});
    // The refresh brings the server's truth back.
    EXPECT_TRUE(eventually([&] { return people.level() == s("member"); }));
    EXPECT_EQ(shown(people)[2], s("bo guest"));

    // A server that fails: its text on the problem line.
    world_.control("POST", "teams", {{"id", "core"}, {"members", {"local", "ann"}}});
    finish(store.refresh());
    world_.script(kManage, 500, {{"error", "Server fell over."}});
    people.setLevel(s("ann"), s("guest"));
    settle(store);
    ASSERT_FALSE(problems_.isEmpty());
    // The last one, because the refusal from the first half is still in the list.
    EXPECT_EQ(problems_.last(), s("Server fell over."));
    EXPECT_EQ(shown(people)[1], s("ann member"));
}

TEST_F(PeopleLive, ResponsibilitiesAreSavedThenAFailingSaveKeepsTheText) {
    world_.control("POST", "teams",
                   {{"id", "core"},
                    {"members", {{{"username", "local"}, {"areas", {"vendor-approvals", "EU-fulfillment"}}}, "ann"}}});
    Store& store = ready();
    ombrel::ResponsibilitiesModel sheet(store);
    QSignalSpy done(&sheet, &ombrel::ResponsibilitiesModel::done);
    sheet.setTeam(s("core"));
    // Dashes become spaces in the text field: "EU-fulfillment" reads "EU fulfillment".
    sheet.setAreas({s("vendor-approvals"), s("EU-fulfillment")});
    EXPECT_EQ(sheet.text(), s("vendor approvals, EU fulfillment"));

    // Unchanged: the spaces put for the dashes are what is saved.
    ASSERT_TRUE(sheet.save());
    // Read straight after save(), before the test waits for the reply, so these two see the
    // request under way.
    EXPECT_EQ(sheet.saveTitle(), s("Saving\u2026"));
    EXPECT_FALSE(sheet.saveEnabled());
    ASSERT_TRUE(eventually([&] { return done.size() == 1; }));
    EXPECT_FALSE(sheet.sending());
    EXPECT_EQ(manages().back(),
              Json({{"action", "areas"}, {"team", "core"}, {"areas", {"vendor approvals", "EU fulfillment"}}}));
    // Saved and refreshed before the sheet closes.
    const auto mine = [&]() -> QStringList {
        for (const ombrel::EnvironmentTeam& t : store.environment()->david)
            for (const ombrel::TeamMember& m : t.members.value_or(QList<ombrel::TeamMember>()))
                if (t.id == s("core") && m.you.value_or(false))
                    return m.areas.value_or(QStringList());
        return {};
    };
    EXPECT_EQ(mine(), (QStringList{s("vendor approvals"), s("EU fulfillment")}));

    // A failing save: the error inline, the text kept, nothing closes.
    world_.script(kManage, 403, {{"error", "Guests cannot say that."}});
    // The blank part between the commas is left out of the body, which has "Docs" and "Review",
    // while the field keeps the text as typed.
    sheet.setText(s("Docs, , Review"));
    ASSERT_TRUE(sheet.save());
    ASSERT_TRUE(eventually([&] { return !sheet.sending(); }));
    EXPECT_EQ(sheet.message(), s("Guests cannot say that."));
    EXPECT_EQ(sheet.text(), s("Docs, , Review"));
    // Still the one from the first save; a second would mean the sheet closed on a failure.
    EXPECT_EQ(done.size(), 1);
    EXPECT_EQ(manages().back(), Json({{"action", "areas"}, {"team", "core"}, {"areas", {"Docs", "Review"}}}));
    EXPECT_EQ(mine(), (QStringList{s("vendor approvals"), s("EU fulfillment")}));

    // Separators only: an empty list is saved, not refused.
    sheet.setText(s(" ,\n, "));
    ASSERT_TRUE(sheet.save());
    ASSERT_TRUE(eventually([&] { return done.size() == 2; }));
    // Json::array() is needed for an empty list, since empty braces would make a null.
    EXPECT_EQ(manages().back(), Json({{"action", "areas"}, {"team", "core"}, {"areas", Json::array()}}));
    EXPECT_EQ(sheet.message(), QString());
    EXPECT_TRUE(mine().isEmpty());
}

TEST_F(PeopleLive, WithoutResponsibilitiesNoAreasAreSent) {
    // Posted before ready(), so the first refresh already brings the setting to the Store and the
    // sheet is built with it.
    world_.control("POST", "settings", {{"responsibilities_enabled", false}});
    Store& store = ready();
    ombrel::NewTeamModel sheet(store);
    QSignalSpy done(&sheet, &ombrel::NewTeamModel::done);
    EXPECT_FALSE(sheet.responsibilitiesShown());
    sheet.setName(s("Solo"));
    ASSERT_TRUE(sheet.create());
    ASSERT_TRUE(eventually([&] { return done.size() == 1; }));
    ASSERT_EQ(manages().size(), 1u);
    // The sheet starts with one empty invitation row. An empty row is not sent, so "invites" is
    // missing as a whole, like "areas".
    EXPECT_EQ(manages()[0], Json({{"action", "create"}, {"name", "Solo"}}));
}

TEST_F(PeopleLive, CreationRefusedByTheServer) {
    world_.control("POST", "settings", {{"can_create", false}});
    Store& store = ready();
    ombrel::NewTeamModel sheet(store);
    EXPECT_TRUE(sheet.refused());
    // The hub's status names the local server: an http address, so a link.
    EXPECT_FALSE(sheet.serverLink().isEmpty());
    EXPECT_EQ(sheet.serverLink(), store.status()->server);
    sheet.setName(s("Launch"));
    // False means that nothing set off, so there is no sending() to wait for; the short wait lets
    // a stray request show up in the log.
    EXPECT_FALSE(sheet.create());
    QTest::qWait(200);
    EXPECT_TRUE(manages().empty());
}

}  // namespace

namespace {

// The sheets on the app's engine while their request takes its time.
class PeopleSheetsLive : public PeopleLive {
protected:
    // Wraps the given QML in a window of its own. It uses store_, so ready() must have run. A
    // mistake in the QML gives a null window and its error text. The caller holds the window as a
    // local, so it is gone before engine_, which its items need.
    std::unique_ptr<QQuickWindow> show(const QByteArray& qml) {
        ombrel::registerOmbrelUi(engine_, *store_);
        QQmlComponent component(&engine_);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\nApplicationWindow {\n" + qml + "\n}",
                          QUrl(QStringLiteral("qrc:/test/Sheets.qml")));
        auto window = std::unique_ptr<QQuickWindow>(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (window) {
            window->resize(640, 720);
            window->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        }
        return window;
    }

    static QQuickItem* item(QObject* root, const char* name) {
        return qobject_cast<QQuickItem*>(testing_support::searchByName(root, QString::fromUtf8(name)));
    }

    // Checked in the destructor so that warnings from taking down the test's window count too. The
    // members go after this body, so trap_ is still there, and warnings from engine_ going away
    // come too late to be seen.
    ~PeopleSheetsLive() override {
        EXPECT_TRUE(trap_.warnings().isEmpty()) << trap_.warnings().join(u'\n').toStdString();
    }

    // A level menu's items by name, a divider as "-".
    static QStringList itemsOf(QQuickItem* levelMenu) {
        QStringList out;
        auto* menu = levelMenu ? levelMenu->property("menu").value<QObject*>() : nullptr;
        if (!menu)
            return out;
        // Goes through the menu's property and its invokable itemAt, so no private Qt Quick header
        // is needed. A missing item becomes "?" and keeps its place, so a gap shows up in the
        // comparison.
        for (int i = 0; i < menu->property("count").toInt(); ++i) {
            QQuickItem* entry = nullptr;
            QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
            out.append(!entry ? s("?") : entry->inherits("QQuickMenuSeparator") ? s("-") : entry->objectName());
        }
        return out;
    }

    testing_support::WarningTrap trap_;
    QQmlEngine engine_;
};

}  // namespace

TEST_F(PeopleSheetsLive, WhileCreatingTheSheetHoldsAgainstEscapeAndClosesAfter) {
    ready();
    auto window = show("NewTeamSheet { shown: true }");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    auto* sheet = testing_support::searchByName(w, s("newTeamSheet"));
    // Keys go to whichever item has the focus, so typing before the field has it would lose
    // letters.
    ASSERT_TRUE(QTest::qWaitFor([&] { return item(w, "nameField")->hasActiveFocus(); }, 3000));
    for (const char c : std::string("Launch"))
        QTest::keyClick(w, c);
    // The last argument holds the reply back. That keeps the request open long enough to check the
    // locked sheet and to try Escape.
    world_.script(kManage, 200, {{"team", {{"id", "team-9"}, {"label", "Launch"}}}}, 1500);
    QTest::keyClick(w, Qt::Key_Return);
    ASSERT_TRUE(sheet->property("locked").toBool());
    EXPECT_EQ(item(w, "createButton")->property("text").toString(), s("Creating\u2026"));
    EXPECT_FALSE(item(w, "createButton")->isEnabled());
    EXPECT_FALSE(item(w, "cancelButton")->isEnabled());
    EXPECT_FALSE(item(w, "namePart")->isEnabled());
    EXPECT_FALSE(item(w, "invitePart")->isEnabled());
    QTest::keyClick(w, Qt::Key_Escape);
    QTest::qWait(200);
    EXPECT_TRUE(sheet->property("visible").toBool());
    EXPECT_TRUE(sheet->property("shown").toBool());
    // The held-back reply closes the sheet. The wait is on "visible", and "shown" must have
    // followed, or the caller's property would still ask for an open sheet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->property("visible").toBool(); }, 10000));
    EXPECT_FALSE(sheet->property("shown").toBool());
    ASSERT_EQ(manages().size(), 1u);
    // Responsibilities are on here but none were typed: creating a team leaves empty areas out,
    // whereas saving an emptied list sends it.
    EXPECT_EQ(manages()[0], Json({{"action", "create"}, {"name", "Launch"}}));
}

TEST_F(PeopleSheetsLive, WhileSavingTheResponsibilitiesSheetHoldsAndShowsSaving) {
    ready();
    auto window = show(R"(ResponsibilitiesSheet { team: "core"; areas: ["docs"]; shown: true })");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    auto* sheet = testing_support::searchByName(w, s("responsibilitiesSheet"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return item(w, "responsibilitiesField")->hasActiveFocus(); }, 3000));
    // This test sets up no team on the server: the scripted reply answers the save, and the delay
    // leaves time to look at the locked sheet.
    world_.script(kManage, 403, {{"error", "Not yours to say."}}, 1200);
    QTest::keyClick(w, Qt::Key_Return);
    EXPECT_TRUE(sheet->property("locked").toBool());
    EXPECT_EQ(item(w, "saveButton")->property("text").toString(), s("Saving\u2026"));
    EXPECT_FALSE(item(w, "saveButton")->isEnabled());
    EXPECT_FALSE(item(w, "cancelButton")->isEnabled());
    EXPECT_FALSE(item(w, "responsibilitiesField")->isEnabled());
    QTest::keyClick(w, Qt::Key_Escape);
    QTest::qWait(200);
    EXPECT_TRUE(sheet->property("visible").toBool());
    // The failure: open again, enabled, the error under the field.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->property("locked").toBool(); }, 10000));
    EXPECT_TRUE(sheet->property("visible").toBool());
    EXPECT_EQ(item(w, "message")->property("text").toString(), s("Not yours to say."));
    EXPECT_TRUE(item(w, "saveButton")->isEnabled());
    EXPECT_EQ(item(w, "saveButton")->property("text").toString(), s("Save"));
}

TEST_F(PeopleSheetsLive, ThePeopleSectionsMenusAndEditorReachTheServer) {
    world_.control("POST", "teams",
                   {{"id", "core"},
                    {"members", {"local", "ann", {{"username", "bo"}, {"level", "guest"}}}},
                    {"invites", {{{"email", "cy@x.org"}, {"level", "member"}}}}});
    Store& store = ready();
    auto window = show(R"(PeopleSection { width: 600; team: "core" })");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    // Menu items become visible only once their menu is open, hence the wait before the click on
    // the item's middle, in window coordinates. A failed ASSERT leaves only the lambda, and the
    // test goes on.
    const auto click = [&](QQuickItem* target) {
        ASSERT_TRUE(target);
        ASSERT_TRUE(QTest::qWaitFor([&] { return target->isVisible(); }, 3000));
        QTest::mouseClick(w, Qt::LeftButton, {},
                          target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
    };
    // Looked up anew at each call, since an index means another person once a row has gone.
    const auto row = [&](int index) { return item(w, ("peopleRow" + std::to_string(index)).c_str()); };

    // ann's menu: Guest.
    QQuickItem* annMenu = item(row(1), "levelMenu");
    click(annMenu);
    click(item(annMenu, "level-guest"));
    settle(store);
    EXPECT_EQ(manages().back(), Json({{"action", "level"}, {"team", "core"}, {"member", "ann"}, {"level", "guest"}}));

    // bo: "Remove from team", then the dialog's "Remove".
    QQuickItem* boMenu = item(row(2), "levelMenu");
    click(boMenu);
    click(item(boMenu, "removeFromTeam"));
    // Still only ann's level change: choosing the menu item opens the dialog and sends nothing.
    EXPECT_EQ(manages().size(), 1u);
    click(item(w, "removeButton"));
    settle(store);
    EXPECT_EQ(manages().back(), Json({{"action", "remove"}, {"team", "core"}, {"member", "bo"}}));
    // cy moves up from row 3 once bo is gone. Without this wait, the menu fetched next could still
    // be bo's.
    ASSERT_TRUE(QTest::qWaitFor([&] { return item(row(2), "shown")->property("text").toString() == s("cy@x.org"); }, 5000));

    // The invitation: cancelled from its menu at once.
    QQuickItem* cyMenu = item(row(2), "levelMenu");
    click(cyMenu);
    click(item(cyMenu, "cancelInvitation"));
    settle(store);
    EXPECT_EQ(manages().back(), Json({{"action", "remove"}, {"team", "core"}, {"member", "cy@x.org"}}));

    // The editor: typed addresses and Return.
    click(item(w, "inviteButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return item(w, "inviteAddresses") && item(w, "inviteAddresses")->hasActiveFocus(); }, 3000));
    // A space parts the addresses here. "Dee" arrives in lower case, and both get the editor's
    // starting level, member.
    for (const char c : std::string("Dee@x.org eve@x.org"))
        QTest::keyClick(w, c);
    QTest::keyClick(w, Qt::Key_Return);
    settle(store);
    EXPECT_EQ(manages().back(), Json({{"action", "invite"},
                                      {"team", "core"},
                                      {"invites",
                                       {{{"email", "dee@x.org"}, {"level", "member"}},
                                        {{"email", "eve@x.org"}, {"level", "member"}}}}}));
    EXPECT_FALSE(item(w, "inviteEditorSlot")->property("active").toBool());
    // The viewer and ann hold rows 0 and 1, and cy's invitation is gone, so the two new
    // invitations are rows 2 and 3.
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(3) != nullptr; }, 5000));
    EXPECT_EQ(item(row(2), "shown")->property("text").toString(), s("dee@x.org"));
    EXPECT_EQ(item(row(3), "shown")->property("text").toString(), s("eve@x.org"));

    // Leaving goes to the app's confirmation.
    click(item(w, "leaveButton"));
    ASSERT_TRUE(store.leaving().has_value());
    EXPECT_EQ(store.leaving()->team, s("core"));
    // The level change, two removals and the invitation: asking to leave has sent nothing yet.
    EXPECT_EQ(manages().size(), 4u);
}

TEST_F(PeopleSheetsLive, ALevelMenuKeepsItsDividerAndItsLastItemAfterTheLevelChanges) {
    // Each viewer sees a member and an invitation at member, offered guest.
    const struct {
        const char* viewer;
        Json members;
        const char* member;
        QStringList levels;
    } viewers[] = {
        {"lead",
         {"local", "ann", {{"username", "bo"}, {"level", "guest"}}},
         "ann",
         {s("level-admin"), s("level-member"), s("level-guest")}},
        {"admin",
         {"ann", {{"username", "local"}, {"level", "admin"}}, "bo", {{"username", "cy"}, {"level", "guest"}}},
         "bo",
         {s("level-member"), s("level-guest")}},
    };
    Store& store = ready();
    for (const auto& v : viewers) {
        SCOPED_TRACE(v.viewer);
        world_.control("POST", "teams",
                       {{"id", "core"},
                        {"members", v.members},
                        {"invites", {{{"email", "di@x.org"}, {"level", "member"}}}}});
        // The Store is shared by both rounds, so the second viewer's team reaches it only through
        // this refresh. The window is built after it, new for each round.
        finish(store.refresh());
        auto window = show(R"(PeopleSection { width: 600; team: "core" })");
        ASSERT_TRUE(window);
        QQuickWindow* w = window.get();
        // Finds a row by its text because the positions differ: ann is row 1 for the lead, bo row
        // 2 for the admin. Null if none of the first eight fits.
        const auto rowOf = [&](const char* shown) -> QQuickItem* {
            for (int i = 0; i < 8; ++i) {
                QQuickItem* row = item(w, ("peopleRow" + std::to_string(i)).c_str());
                QQuickItem* name = row ? item(row, "shown") : nullptr;
                if (name && name->property("text").toString() == s(shown))
                    return row;
            }
            return nullptr;
        };
        const auto click = [&](QQuickItem* target) {
            ASSERT_TRUE(target);
            ASSERT_TRUE(QTest::qWaitFor([&] { return target->isVisible(); }, 3000));
            QTest::mouseClick(w, Qt::LeftButton, {},
                              target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
        };
        const struct {
            const char* row;
            const char* last;
        } rows[] = {{v.member, "removeFromTeam"}, {"di@x.org", "cancelInvitation"}};
        for (const auto& r : rows) {
            SCOPED_TRACE(r.row);
            QQuickItem* menu = item(rowOf(r.row), "levelMenu");
            ASSERT_TRUE(menu);
            // For the admin and bo this is level-member, level-guest, "-", removeFromTeam: the
            // levels on offer, the divider, then the item the row itself adds.
            const QStringList expected = v.levels + QStringList{s("-"), s(r.last)};
            EXPECT_EQ(itemsOf(menu), expected);

            // Guest picked from the menu: the server changes the level, the
            // refresh brings it back to the same menu, which keeps its items.
            click(menu);
            click(item(menu, "level-guest"));
            settle(store);
            ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("current").toString() == s("guest"); }, 5000));
            // The same object, not just an equal one: the refresh must update the row in place.
            // The pointer is used again below and would dangle if the row had been rebuilt.
            EXPECT_EQ(item(rowOf(r.row), "levelMenu"), menu) << "the row lives on";
            EXPECT_EQ(itemsOf(menu), expected);

            // The caller's last item still does its work.
            click(menu);
            click(item(menu, r.last));
            // Only a member's removal asks first; an invitation goes at once. The string_view
            // compares the text, where == on two char pointers would compare addresses.
            if (std::string_view(r.last) == "removeFromTeam")
                click(item(w, "removeButton"));
            settle(store);
            // The text shown in the row is also what the server takes as the member: a user name,
            // or an invitation's address.
            EXPECT_EQ(manages().back(), Json({{"action", "remove"}, {"team", "core"}, {"member", r.row}}));
        }
    }
    EXPECT_TRUE(problems_.isEmpty()) << problems_.join(u'\n').toStdString();
}

TEST_F(PeopleSheetsLive, WhenTheViewersOwnLevelChangesTheMenusOfferItsLevelsAndKeepTheirLastItems) {
    world_.control("POST", "teams",
                   {{"id", "core"},
                    {"members", {"local", "bo"}},
                    {"invites", {{{"email", "di@x.org"}, {"level", "member"}}}}});
    Store& store = ready();
    auto window = show(R"(PeopleSection { width: 600; team: "core" })");
    ASSERT_TRUE(window);
    QQuickWindow* w = window.get();
    // Both menus are fetched once and kept over the change of level below, so the later checks are
    // on the very same objects.
    QQuickItem* boMenu = item(item(w, "peopleRow1"), "levelMenu");
    QQuickItem* diMenu = item(item(w, "peopleRow2"), "levelMenu");
    ASSERT_TRUE(boMenu && diMenu);
    const QStringList lead{s("level-admin"), s("level-member"), s("level-guest"), s("-")};
    EXPECT_EQ(itemsOf(boMenu), lead + QStringList{s("removeFromTeam")});
    EXPECT_EQ(itemsOf(diMenu), lead + QStringList{s("cancelInvitation")});

    // ann leads now and local is an admin: the same menus offer fewer
    // levels, their own items after them.
    world_.control("POST", "teams",
                   {{"id", "core"},
                    {"members", {"ann", {{"username", "local"}, {"level", "admin"}}, "bo"}},
                    {"invites", {{{"email", "di@x.org"}, {"level", "member"}}}}});
    finish(store.refresh());
    // Three choices become two once the refresh has reached the menu, which makes the count a sign
    // that the items can be compared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return boMenu->property("choices").toStringList().size() == 2; }, 5000));
    const QStringList admin{s("level-member"), s("level-guest"), s("-")};
    // The row's name follows its new position while the menu stays the same object, so it was
    // moved and not built again.
    EXPECT_EQ(item(item(w, "peopleRow2"), "levelMenu"), boMenu) << "bo's row lives on";
    EXPECT_EQ(itemsOf(boMenu), admin + QStringList{s("removeFromTeam")});
    EXPECT_EQ(itemsOf(diMenu), admin + QStringList{s("cancelInvitation")});

    // The invitation's own item still cancels it.
    QTest::mouseClick(w, Qt::LeftButton, {}, diMenu->mapToScene(QPointF(diMenu->width() / 2, diMenu->height() / 2)).toPoint());
    // Looked for only after the click that opens the menu, then waited for, as an item in a closed
    // menu cannot be clicked.
    QQuickItem* cancel = item(diMenu, "cancelInvitation");
    ASSERT_TRUE(cancel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cancel->isVisible(); }, 3000));
    QTest::mouseClick(w, Qt::LeftButton, {}, cancel->mapToScene(QPointF(cancel->width() / 2, cancel->height() / 2)).toPoint());
    settle(store);
    EXPECT_EQ(manages().back(), Json({{"action", "remove"}, {"team", "core"}, {"member", "di@x.org"}}));
}
