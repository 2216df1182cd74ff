// The people section's rules: the user's own level from the team, the detail
// line it gives, which rows the user may change and to what, and who sees
// invitations.
#include "people_section.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <optional>

using namespace ombrel;

namespace {

// The user's level as the team carries it: a text, or none with `lead`.
struct Mine {
    const char* name;
    std::optional<QString> level;
    bool lead;
};

EnvironmentTeam teamFor(const Mine& mine) {
    EnvironmentTeam t;
    t.id = s("core");
    t.label = s("Core");
    t.level = mine.level;
    t.lead = mine.lead;
    return t;
}

const Mine kMine[] = {
    {"lead", s("lead"), false},
    {"admin", s("admin"), false},
    {"member", s("member"), false},
    {"guest", s("guest"), false},
    // A text that names no level is a member, whatever `lead` says.
    {"unknown", s("owner"), true},
    {"absent, leading", std::nullopt, true},
    {"absent", std::nullopt, false},
};

}  // namespace

TEST(PeopleSection, MyLevelAndTheDetailLine) {
    const struct {
        const char* name;
        TeamLevel level;
        const char* detail;
    } expected[] = {
        {"lead", TeamLevel::lead, "You lead this team. Levels decide who adds, edits and invites."},
        {"admin", TeamLevel::admin, "You are an admin. You invite people and set members' and guests' levels."},
        {"member", TeamLevel::member, "You are a member. The lead and admins invite people and set levels."},
        {"guest", TeamLevel::guest,
         "You are a guest: you read notes, files and the brief. The lead or an admin can make you a member."},
        {"unknown", TeamLevel::member, "You are a member. The lead and admins invite people and set levels."},
        {"absent, leading", TeamLevel::lead, "You lead this team. Levels decide who adds, edits and invites."},
        {"absent", TeamLevel::member, "You are a member. The lead and admins invite people and set levels."},
    };
    for (size_t i = 0; i < std::size(kMine); ++i) {
        SCOPED_TRACE(kMine[i].name);
        const TeamLevel mine = myLevel(teamFor(kMine[i]));
        EXPECT_EQ(mine, expected[i].level);
        EXPECT_EQ(peopleDetail(mine), s(expected[i].detail));
    }
}

// Every level of mine against every level of a row, on someone else's row
// and on my own: a menu only where I outrank the row, offering what I give.
TEST(PeopleSection, WhoseLevelIMayChangeAndToWhat) {
    const char* rowLevels[] = {"lead", "admin", "member", "guest", "owner"};
    // Per my level, the row levels I may change (an unknown one is a member).
    const struct {
        QStringList changes;
        QList<TeamLevel> gives;
    } expected[] = {
        {{s("admin"), s("member"), s("guest"), s("owner")}, {TeamLevel::admin, TeamLevel::member, TeamLevel::guest}},
        {{s("member"), s("guest"), s("owner")}, {TeamLevel::member, TeamLevel::guest}},
        {{}, {}},
        {{}, {}},
        {{}, {}},
        {{s("admin"), s("member"), s("guest"), s("owner")}, {TeamLevel::admin, TeamLevel::member, TeamLevel::guest}},
        {{}, {}},
    };
    for (size_t i = 0; i < std::size(kMine); ++i) {
        for (const char* rowLevel : rowLevels) {
            for (const bool you : {false, true}) {
                SCOPED_TRACE(std::string(kMine[i].name) + " / " + rowLevel + (you ? " / you" : ""));
                EnvironmentTeam t = teamFor(kMine[i]);
                t.members = QList<TeamMember>{{.username = s("@ann"), .level = s(rowLevel), .you = you}};
                const QList<PeopleRow> rows = peopleRows(t);
                ASSERT_EQ(rows.size(), 1);
                const PeopleRow& row = rows[0];
                const bool changes = !you && expected[i].changes.contains(s(rowLevel));
                EXPECT_EQ(row.changeable, changes);
                EXPECT_EQ(row.choices, changes ? expected[i].gives : QList<TeamLevel>());
                EXPECT_EQ(row.you, you);
                EXPECT_EQ(row.shown, you ? s("You") : s("@ann"));
                EXPECT_EQ(row.member, s("@ann"));
                EXPECT_EQ(row.colourName, s("ann"));
                EXPECT_EQ(row.level, shownLevel(s(rowLevel)));
                EXPECT_FALSE(row.invitation);
            }
        }
    }
}

TEST(PeopleSection, OnlyTheLeadAndAdminsSeeInvitations) {
    const QList<TeamInvite> invited{
        {s("a@x.org"), s("admin")}, {s("g@x.org"), s("guest")}, {s("b@x.org"), std::nullopt}, {s("o@x.org"), s("owner")}};
    const bool sees[] = {true, true, false, false, false, true, false};
    for (size_t i = 0; i < std::size(kMine); ++i) {
        SCOPED_TRACE(kMine[i].name);
        EnvironmentTeam t = teamFor(kMine[i]);
        t.invited = invited;
        EXPECT_EQ(visibleInvites(t), sees[i] ? invited : QList<TeamInvite>());
        EXPECT_EQ(peopleRows(t).size(), sees[i] ? 4 : 0);
    }

    // For an admin: the admin's invitation shows its level only; the guest's
    // has a menu; without a known level there is neither level nor menu.
    EnvironmentTeam t = teamFor(kMine[1]);
    t.invited = invited;
    const QList<PeopleRow> rows = peopleRows(t);
    ASSERT_EQ(rows.size(), 4);
    for (const PeopleRow& row : rows) {
        EXPECT_TRUE(row.invitation);
        EXPECT_FALSE(row.you);
        EXPECT_EQ(row.shown, row.member);
    }
    EXPECT_EQ(rows[0].level, TeamLevel::admin);
    EXPECT_FALSE(rows[0].changeable);
    EXPECT_EQ(rows[1].level, TeamLevel::guest);
    EXPECT_TRUE(rows[1].changeable);
    EXPECT_EQ(rows[1].choices, (QList<TeamLevel>{TeamLevel::member, TeamLevel::guest}));
    EXPECT_EQ(rows[2].level, std::nullopt);
    EXPECT_FALSE(rows[2].changeable);
    EXPECT_EQ(rows[3].level, std::nullopt);
    EXPECT_FALSE(rows[3].changeable);
}

TEST(PeopleSection, MembersThenInvitationsInTheTeamsOrder) {
    EnvironmentTeam t = teamFor(kMine[0]);
    t.members = QList<TeamMember>{{.username = s("zed"), .level = s("guest")},
                                  {.username = s("local"), .level = s("lead"), .you = true},
                                  {.username = s("@amy"), .level = s("admin"), .you = false}};
    // The same address twice stays twice.
    t.invited = QList<TeamInvite>{{s("z@x.org"), s("member")}, {s("a@x.org"), s("guest")}, {s("z@x.org"), s("member")}};
    QStringList order;
    for (const PeopleRow& row : peopleRows(t))
        order.append(row.shown);
    EXPECT_EQ(order, (QStringList{s("zed"), s("You"), s("@amy"), s("z@x.org"), s("a@x.org"), s("z@x.org")}));
    // No members and no invitations: no rows.
    t.members.reset();
    t.invited.reset();
    EXPECT_TRUE(peopleRows(t).isEmpty());
}

TEST(PeopleSection, TheRemovalQuestionNamesThePersonAsListed) {
    EXPECT_EQ(removalTitle(s("@ann"), s("Core")), s("Remove @ann from Core?"));
    // Texts from the server are put in once, never read as placeholders.
    EXPECT_EQ(removalTitle(s("%2"), s("100%1")), s("Remove %2 from 100%1?"));
    EXPECT_EQ(removalMessage(),
              s("They stop seeing the team's notes, files and brief. You can invite them again later."));
}
