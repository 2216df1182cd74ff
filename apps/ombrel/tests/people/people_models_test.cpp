// The models of the people section, the invite editor and the two team
// sheets on a Store that is not connected (a save then fails at once, as a
// hub that is not running does): their rows, texts, input checks, message
// precedence and coached steps.
#include "hub_process.h"
#include "people/invite_editor_model.h"
#include "people/new_team_model.h"
#include "people/people_model.h"
#include "people/responsibilities_model.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace ombrel;

namespace {

// Each pass appends the whole piece, so `times` counts pieces, not QChars: the flag used below
// takes four UTF-16 units, and 40 of them make a string of size 160.
QString repeated(const char* piece, int times) {
    QString out;
    for (int i = 0; i < times; ++i)
        out += s(piece);
    return out;
}

// `count` entries of `length` characters, joined by commas.
QString entries(int count, int length) {
    // Entry i repeats one letter, starting at 'a' and wrapping after 26 entries: entries(3, 2)
    // gives "aa,bb,cc".
    QStringList list;
    for (int i = 0; i < count; ++i)
        list.append(QString(length, QChar(u'a' + i % 26)));
    return list.join(u',');
}

// Compared word for word with message(). The cases below sit on both sides of the two numbers in
// it, so a changed limit means changing this text and those cases together.
const QString kLimits = s("Enter up to 8 responsibilities of 40 characters each.");
const QString kNotRunning = s("The Kelvra David hub is not running.");

// Members are built in declaration order and destroyed in reverse, so `place` exists before
// `store` and outlives it. Keep that order when adding members.
class PeopleModels : public ::testing::Test {
protected:
    // One team "core" where the user has `level` (none: by `lead`).
    void teamWith(std::optional<QString> level, bool lead = false) {
        // Replaces the whole environment in the store. The models read it from there, so a test
        // can call this again and see an existing model change without another setTeam().
        EnvironmentTeam t;
        t.id = s("core");
        t.label = s("Core");
        t.level = std::move(level);
        t.lead = lead;
        // Reads t.level, not the parameter, which has been moved from by now. With no level the
        // user's own row says "lead", even when `lead` is false.
        t.members = QList<TeamMember>{{.username = s("local"), .level = t.level.value_or(s("lead")), .you = true},
                                      {.username = s("@ann"), .level = s("admin")},
                                      {.username = s("bo"), .level = s("guest")}};
        // The second invitation carries no level, which gives a row with an empty title and no
        // menu.
        t.invited = QList<TeamInvite>{{s("cy@x.org"), s("member")}, {s("di@x.org"), std::nullopt}};
        EnvironmentReply reply;
        reply.david = {t};
        store.setEnvironment(reply);
    }

    testing_support::HubPlace place;
    Store store;
};

// Flattens one key of every row to text so that a whole column compares in one line. A bool
// becomes "true" or "false", while a missing key becomes an empty string, so the two stay
// distinguishable.
QStringList column(const QVariantList& rows, const char* key) {
    QStringList out;
    for (const QVariant& row : rows)
        out.append(row.toMap().value(s(key)).toString());
    return out;
}

}  // namespace

TEST_F(PeopleModels, TheSectionFollowsTheTeamAndTheLevel) {
    PeopleModel people(store);
    // The team is chosen before the store knows it: there are no rows and the title falls back to
    // the id, "core". Once the environment arrives the same model finds the team and uses its
    // label, "Core".
    people.setTeam(s("core"));
    EXPECT_FALSE(people.found());
    EXPECT_TRUE(people.rows().isEmpty());
    EXPECT_EQ(people.leaveTitle(), s("Leave core"));

    teamWith(s("admin"));
    EXPECT_TRUE(people.manages());
    EXPECT_EQ(people.detail(), s("You are an admin. You invite people and set members' and guests' levels."));
    EXPECT_EQ(column(people.rows(), "shown"), (QStringList{s("You"), s("@ann"), s("bo"), s("cy@x.org"), s("di@x.org")}));
    // The user's row is shown as "You" but keeps the username "local" here, and "@ann" loses its
    // at sign. Invitations use the full address.
    EXPECT_EQ(column(people.rows(), "colourName"),
              (QStringList{s("local"), s("ann"), s("bo"), s("cy@x.org"), s("di@x.org")}));
    // For an admin, the own row and the other admin are fixed, the guest bo and the invited member
    // cy can be changed, and di has no level to change.
    EXPECT_EQ(column(people.rows(), "changeable"), (QStringList{s("false"), s("false"), s("true"), s("true"), s("false")}));
    EXPECT_EQ(column(people.rows(), "title"), (QStringList{s("Admin"), s("Admin"), s("Guest"), s("Member"), QString()}));
    // The divider belongs above a row, so the first row alone has none. It runs on unbroken from
    // the members into the invitations.
    EXPECT_EQ(column(people.rows(), "divider"), (QStringList{s("false"), s("true"), s("true"), s("true"), s("true")}));
    // A member's level explains itself; an invitation's does not.
    const QVariantMap ann = people.rows()[1].toMap();
    EXPECT_EQ(ann[s("help")].toString(), levelDescription(TeamLevel::admin));
    EXPECT_EQ(people.rows()[3].toMap()[s("help")].toString(), QString());
    EXPECT_EQ(people.rows()[2].toMap()[s("choices")].toStringList(), (QStringList{s("member"), s("guest")}));
    EXPECT_EQ(people.leaveTitle(), s("Leave Core"));
    EXPECT_EQ(people.leaveHelp(), s("Stop being a member of Core"));

    // A guest: no invitations and nothing to change.
    teamWith(s("guest"));
    EXPECT_FALSE(people.manages());
    // The two invitations are still in the team's data; the model leaves them out for a guest, so
    // five rows become three.
    EXPECT_EQ(column(people.rows(), "shown"), (QStringList{s("You"), s("@ann"), s("bo")}));
    EXPECT_EQ(column(people.rows(), "changeable"), (QStringList{s("false"), s("false"), s("false")}));

    // The legend: every level, lead first, with its description.
    ASSERT_EQ(people.legend().size(), 4);
    EXPECT_EQ(people.legend()[3].toMap()[s("title")].toString(), s("Guest"));
    EXPECT_EQ(people.legend()[3].toMap()[s("text")].toString(), levelDescription(TeamLevel::guest));
}

TEST_F(PeopleModels, RemovingAsksAndAnotherTeamStartsAgain) {
    teamWith(s("lead"));
    PeopleModel people(store);
    people.setTeam(s("core"));
    people.setInviting(true);
    people.askRemove(s("@ann"));
    EXPECT_EQ(people.removing(), s("@ann"));
    EXPECT_EQ(people.removeTitle(), s("Remove @ann from Core?"));
    people.dismissRemove();
    EXPECT_EQ(people.removing(), QString());
    EXPECT_EQ(people.removeTitle(), QString());
    people.askRemove(s("bo"));
    // Both the pending removal and the open invite editor belong to the team left behind. If they
    // survived the switch, a question about bo could be answered for the wrong team.
    people.setTeam(s("other"));
    EXPECT_EQ(people.removing(), QString());
    EXPECT_FALSE(people.inviting());
}

TEST_F(PeopleModels, TheInviteEditorNamesWhatIsNoAddress) {
    teamWith(s("admin"));
    InviteEditorModel editor(store);
    editor.setTeam(s("core"));
    const struct {
        const char* text;
        const char* title;
        bool enabled;
        const char* info;  // empty: the level's description
    } cases[] = {
        {"", "Invite", false, ""},
        {" ,; \n", "Invite", false, ""},
        {"ann@x.org", "Invite", true, ""},
        {"Ann@X.org, bo@x.org; <cy@x.org>", "Invite 3", true, ""},
        {"ann@x.org, bob", "Invite 2", false, "Not an email address: bob"},
        {"Bob, ann@x.org; cy@, x@y", "Invite 4", false, "Not an email address: bob, cy@, x@y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        editor.setText(s(c.text));
        EXPECT_EQ(editor.inviteTitle(), s(c.title));
        EXPECT_EQ(editor.inviteEnabled(), c.enabled);
        EXPECT_EQ(editor.infoWrong(), *c.info != 0);
        EXPECT_EQ(editor.info(), *c.info ? s(c.info) : levelDescription(TeamLevel::member));
    }
    // Nothing to send, or a wrong entry: the editor stays open.
    QSignalSpy done(&editor, &InviteEditorModel::done);
    editor.setText(s(" , "));
    EXPECT_FALSE(editor.send());
    // The space splits this into a good address and "bob". One wrong entry holds back the whole
    // batch, so ann is not invited alone.
    editor.setText(s("ann@x.org bob"));
    EXPECT_FALSE(editor.send());
    EXPECT_EQ(done.size(), 0);

    // An admin gives member and guest; the lead admin too.
    editor.setText(QString());
    // levelIndex() is a position in this list, not a rank: member is 0 and guest 1 for an admin,
    // whereas the lead's list puts admin in front.
    EXPECT_EQ(column(editor.levels(), "level"), (QStringList{s("member"), s("guest")}));
    EXPECT_EQ(editor.levelIndex(), 0);
    editor.setLevel(s("guest"));
    EXPECT_EQ(editor.levelIndex(), 1);
    EXPECT_EQ(editor.info(), levelDescription(TeamLevel::guest));
    teamWith(std::nullopt, true);
    EXPECT_EQ(column(editor.levels(), "title"), (QStringList{s("Admin"), s("Member"), s("Guest")}));
}

TEST_F(PeopleModels, TheResponsibilitiesSheetChecksTheLimits) {
    // Hyphens become spaces and the case is kept, so "EU-ful-fillment" reads "EU ful fillment".
    // Stored areas are joined with a comma and a space, ready to edit.
    EXPECT_EQ(ResponsibilitiesModel::fieldText({s("vendor-approvals"), s("EU-ful-fillment")}),
              s("vendor approvals, EU ful fillment"));
    EXPECT_EQ(ResponsibilitiesModel::fieldText({}), QString());

    ResponsibilitiesModel sheet(store);
    sheet.setAreas({s("vendor-approvals"), s("docs")});
    EXPECT_EQ(sheet.text(), s("vendor approvals, docs"));
    EXPECT_EQ(sheet.entries(), (QStringList{s("vendor approvals"), s("docs")}));
    // Count and length are checked separately: nine entries of one character fail on the count,
    // and seven of 40 plus one of 41 fail on the length although there are eight. Text of
    // separators alone has no entries and may be saved, which leaves the list empty.
    const struct {
        QString text;
        bool fits;
    } cases[] = {
        {QString(), true},
        {s(" ,\n, \r\n"), true},
        {entries(8, 40), true},
        {entries(9, 1), false},
        {entries(7, 40) + u',' + QString(41, u'z'), false},
        // Characters as the user sees them: a flag is one.
        {repeated("\U0001F1E9\U0001F1EA", 40), true},
        {repeated("\U0001F1E9\U0001F1EA", 41), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        sheet.setText(c.text);
        EXPECT_EQ(sheet.overLimits(), !c.fits);
        EXPECT_EQ(sheet.saveEnabled(), c.fits);
        EXPECT_EQ(sheet.message(), c.fits ? QString() : kLimits);
    }
    EXPECT_EQ(sheet.saveTitle(), s("Save"));
}

TEST_F(PeopleModels, AFailedSaveStaysUntilTheNextSave) {
    ResponsibilitiesModel sheet(store);
    sheet.setTeam(s("core"));
    sheet.setAreas({s("docs")});
    QSignalSpy done(&sheet, &ResponsibilitiesModel::done);
    // True means that the save was started, not that it succeeded. The outcome shows in error(),
    // and done() is not emitted on failure, so the sheet stays open with its text.
    ASSERT_TRUE(sheet.save());
    // No hub: the save fails where it starts.
    EXPECT_FALSE(sheet.sending());
    EXPECT_EQ(sheet.error(), kNotRunning);
    EXPECT_EQ(sheet.message(), kNotRunning);
    EXPECT_EQ(done.size(), 0);
    // Editing keeps it; over the limits the limit message takes its place,
    // and it comes back within them.
    sheet.setText(s("docs, review"));
    EXPECT_EQ(sheet.message(), kNotRunning);
    sheet.setText(entries(9, 3));
    EXPECT_EQ(sheet.message(), kLimits);
    // A save turned down for the limits returns before it touches the old error, which is why the
    // hub's message is back once the text fits again.
    EXPECT_FALSE(sheet.save());
    sheet.setText(s("docs"));
    EXPECT_EQ(sheet.message(), kNotRunning);
    // The next save clears it as it starts.
    QStringList errors;
    // The slot runs inside save(), so the list is complete when that call returns. It catches the
    // short moment in which the error is empty, before the new failure sets it again; hence at
    // least two entries.
    QObject::connect(&sheet, &ResponsibilitiesModel::changed, [&] { errors.append(sheet.error()); });
    ASSERT_TRUE(sheet.save());
    ASSERT_GE(errors.size(), 2);
    EXPECT_EQ(errors.first(), QString());
    EXPECT_EQ(sheet.error(), kNotRunning);
}

TEST_F(PeopleModels, AFreshNewTeamSheet) {
    NewTeamModel sheet(store);
    // The sheet starts with one blank row at the level "member", so there is a field to type in
    // without adding a row first.
    ASSERT_EQ(sheet.rows().size(), 1);
    EXPECT_EQ(sheet.rows()[0].toMap()[s("email")].toString(), QString());
    EXPECT_EQ(sheet.rows()[0].toMap()[s("level")].toString(), s("member"));
    EXPECT_FALSE(sheet.createEnabled());
    EXPECT_EQ(sheet.createTitle(), s("Create team"));
    EXPECT_EQ(sheet.message(), QString());
    // -1 stands for no coaching; the coached steps count from 0.
    EXPECT_EQ(sheet.step(), -1);
    // No environment reply yet: the form.
    EXPECT_FALSE(sheet.refused());
    EXPECT_FALSE(sheet.responsibilitiesShown());
    EXPECT_EQ(sheet.texts()[s("emailPlaceholder")].toString(), s("name@example.com"));
    EXPECT_EQ(column(sheet.rowLevels(), "title"), (QStringList{s("Admin"), s("Member"), s("Guest")}));
}

TEST_F(PeopleModels, TheNewTeamNameFits) {
    NewTeamModel sheet(store);
    // Spaces at the ends are trimmed before counting, so 80 letters with two spaces on each side
    // fit. Length goes by visible characters: 80 flags fit although they take 320 UTF-16 units.
    const struct {
        QString name;
        bool fits;
    } cases[] = {
        {s("   "), false},
        {s("\n Launch \t"), true},
        {s("  ") + QString(80, u'n') + s("  "), true},
        {QString(81, u'n'), false},
        {repeated("\U0001F1E9\U0001F1EA", 80), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        sheet.setName(c.name);
        EXPECT_EQ(sheet.createEnabled(), c.fits);
        // A name only keeps the button disabled: no message.
        EXPECT_EQ(sheet.message(), QString());
    }
}

TEST_F(PeopleModels, TheNewTeamsInvitationsAndMessages) {
    NewTeamModel sheet(store);
    sheet.setName(s("Launch"));
    // Looks the id up afresh on each call, because rows are addressed by id while their positions
    // shift as rows are added and removed.
    const auto id = [&](int row) { return sheet.rows()[row].toMap()[s("id")].toString(); };
    // A blank address is skipped rather than reported as wrong, so an untouched row does not block
    // the button.
    sheet.setEmail(id(0), s("  "));
    EXPECT_TRUE(sheet.invites().isEmpty());
    EXPECT_TRUE(sheet.createEnabled());
    sheet.setEmail(id(0), s(" Ann@X.org "));
    sheet.addRow();
    sheet.setEmail(id(1), s("ann@x.org"));
    sheet.setRowLevel(id(1), s("guest"));
    // "lead" cannot be given to an invited person. The call changes nothing and the row keeps
    // "guest", as the list below shows.
    sheet.setRowLevel(id(1), s("lead"));
    // Addresses are trimmed and lower-cased. The same address in two rows stays twice, each with
    // its own level.
    EXPECT_EQ(sheet.invites(),
              (QList<TeamInvite>{{s("ann@x.org"), s("member")}, {s("ann@x.org"), s("guest")}}));
    EXPECT_TRUE(sheet.createEnabled());

    // Wrong rows in row order; then the areas; an error before both.
    sheet.addRow();
    sheet.addRow();
    sheet.setEmail(id(2), s("Bob"));
    sheet.setEmail(id(3), s("x@y"));
    EXPECT_EQ(sheet.wrong(), (QStringList{s("bob"), s("x@y")}));
    EXPECT_EQ(sheet.message(), s("Not an email address: bob, x@y"));
    EXPECT_FALSE(sheet.createEnabled());
    sheet.setResponsibilities(entries(9, 2));
    EXPECT_EQ(sheet.message(), s("Not an email address: bob, x@y"));
    // The last row goes first. Removing row 2 first would move the other wrong row up to position
    // 2 and leave no row 3 for id(3) to read.
    sheet.removeRow(id(3));
    sheet.removeRow(id(2));
    EXPECT_EQ(sheet.message(), kLimits);
    EXPECT_TRUE(sheet.badAreas());
    EXPECT_FALSE(sheet.createEnabled());
    sheet.setResponsibilities(entries(8, 40));
    EXPECT_EQ(sheet.message(), QString());

    // A failed create: its error before everything else until the next one.
    ASSERT_TRUE(sheet.create());
    EXPECT_FALSE(sheet.sending());
    EXPECT_EQ(sheet.message(), kNotRunning);
    EXPECT_EQ(sheet.rows().size(), 2);
    sheet.setEmail(id(1), s("nobody"));
    EXPECT_EQ(sheet.message(), kNotRunning);
    EXPECT_FALSE(sheet.createEnabled());
    // A create that is turned down for a wrong address does not count as the next one: the hub's
    // error stays in front of the address message.
    EXPECT_FALSE(sheet.create());
    EXPECT_EQ(sheet.message(), kNotRunning);
    sheet.setEmail(id(1), s("bo@x.org"));
    QStringList messages;
    QObject::connect(&sheet, &NewTeamModel::changed, [&] { messages.append(sheet.message()); });
    ASSERT_TRUE(sheet.create());
    ASSERT_FALSE(messages.isEmpty());
    // The first change already shows no message: the old error is cleared as the create starts,
    // before the new failure arrives.
    EXPECT_EQ(messages.first(), QString());
}

TEST_F(PeopleModels, TheNewTeamsRowsComeAndGo) {
    NewTeamModel sheet(store);
    QSignalSpy rows(&sheet, &NewTeamModel::rowsChanged);
    const QString first = sheet.rows()[0].toMap()[s("id")].toString();
    sheet.setEmail(first, s("ann@x.org"));
    // Typing changes no row, so that a field keeps its focus.
    EXPECT_EQ(rows.size(), 0);
    // Removing the only row puts a blank one in its place with a new id, so the list is never
    // empty and the old id no longer matches a row.
    sheet.removeRow(first);
    ASSERT_EQ(sheet.rows().size(), 1);
    EXPECT_NE(sheet.rows()[0].toMap()[s("id")].toString(), first);
    EXPECT_EQ(sheet.rows()[0].toMap()[s("email")].toString(), QString());
    // Starts at 1 because one row is already there: 23 additions reach 24. The check comes before
    // each addition, so the last free place still counts as open.
    for (int i = 1; i < NewTeamModel::kMostRows; ++i) {
        EXPECT_TRUE(sheet.addEnabled());
        sheet.addRow();
    }
    EXPECT_EQ(sheet.rows().size(), 24);
    EXPECT_FALSE(sheet.addEnabled());
    sheet.addRow();
    EXPECT_EQ(sheet.rows().size(), 24);
}

TEST_F(PeopleModels, TheNewTeamSheetWhenCreationIsRefused) {
    NewTeamModel sheet(store);
    EnvironmentReply reply;
    reply.canCreate = false;
    store.setEnvironment(reply);
    EXPECT_TRUE(sheet.refused());
    // A link is given for http and https alone, whatever the case of the scheme, and the text is
    // passed on unchanged. Other schemes, and a bare host name without a scheme, give no link.
    const struct {
        const char* server;
        const char* link;
    } cases[] = {
        {"https://david.example.com/", "https://david.example.com/"},
        {"HTTP://david.example.com", "HTTP://david.example.com"},
        {"file:///etc/passwd", ""},
        {"javascript:alert(1)", ""},
        {"ombrel-team:core", ""},
        {"", ""},
        {"david.example.com", ""},
    };
    EXPECT_EQ(sheet.serverLink(), QString());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        Status status;
        status.server = s(c.server);
        store.setStatus(status);
        EXPECT_EQ(sheet.serverLink(), s(c.link));
    }
    sheet.setName(s("Launch"));
    // The name is valid here, so the refusal alone stops the create.
    EXPECT_FALSE(sheet.create());

    // The guide's request is used up, but a refused sheet coaches nothing.
    store.setGuidingNewTeam(true);
    sheet.opened();
    EXPECT_EQ(sheet.step(), -1);
    EXPECT_FALSE(store.guidingNewTeam());

    reply.canCreate = true;
    store.setEnvironment(reply);
    EXPECT_FALSE(sheet.refused());
}

TEST_F(PeopleModels, TheNewTeamSheetCoachesItsSteps) {
    NewTeamModel sheet(store);
    // Both signals write to one list, which also checks their order relative to each other.
    QStringList focus;
    QObject::connect(&sheet, &NewTeamModel::focusRow, [&](const QString& row) { focus.append(row); });
    QObject::connect(&sheet, &NewTeamModel::clearFocus, [&] { focus.append(s("none")); });

    // Not asked for: no step.
    sheet.opened();
    EXPECT_EQ(sheet.step(), -1);

    store.setGuidingNewTeam(true);
    // opened() takes the request from the store and clears it, so the next sheet is not coached
    // unless it is asked for again.
    sheet.opened();
    EXPECT_EQ(sheet.step(), 0);
    EXPECT_FALSE(store.guidingNewTeam());
    // A blank address moves nothing; the first character does, with focus.
    const QString first = sheet.rows()[0].toMap()[s("id")].toString();
    sheet.setEmail(first, s(" "));
    EXPECT_EQ(sheet.step(), 0);
    sheet.setEmail(first, s("a"));
    EXPECT_EQ(sheet.step(), 1);
    EXPECT_EQ(focus, QStringList{first});
    sheet.advance();
    EXPECT_EQ(sheet.step(), 2);
    EXPECT_EQ(focus, (QStringList{first, s("none")}));
    // Step 2 is the last; going on from it ends the coaching, and further calls leave it at -1
    // instead of starting over.
    sheet.advance();
    EXPECT_EQ(sheet.step(), -1);
    sheet.advance();
    EXPECT_EQ(sheet.step(), -1);

    // Later addresses at another step move nothing; skip ends any step.
    for (int at = 0; at < 3; ++at) {
        NewTeamModel again(store);
        // Set again on each pass, since the previous sheet's opened() used up the request.
        store.setGuidingNewTeam(true);
        again.opened();
        for (int i = 0; i < at; ++i)
            again.advance();
        EXPECT_EQ(again.step(), at);
        again.skip();
        EXPECT_EQ(again.step(), -1);
        // At step 0 a first address would move to step 1. After a skip it must not bring the
        // coaching back.
        again.setEmail(again.rows()[0].toMap()[s("id")].toString(), s("b@x.org"));
        EXPECT_EQ(again.step(), -1);
    }
}
