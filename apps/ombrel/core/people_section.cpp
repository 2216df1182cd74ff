/*
 * Derives the rows and texts of a team's people section from the signed-in user's level.
 * peopleRows reads that level through myLevel, then uses it to decide which rows can be changed
 * and, through visibleInvites, whether invitations appear at all. A missing list of members or
 * invitations counts as empty.
 */
#include "people_section.h"

#include "text_rules.h"

namespace ombrel {

TeamLevel myLevel(const EnvironmentTeam& team) {
    if (!team.level)
        return team.lead ? TeamLevel::lead : TeamLevel::member;
    return shownLevel(*team.level);
}

QString peopleDetail(TeamLevel mine) {
    switch (mine) {
    case TeamLevel::lead:
        return QStringLiteral("You lead this team. Levels decide who adds, edits and invites.");
    case TeamLevel::admin:
        return QStringLiteral("You are an admin. You invite people and set members' and guests' levels.");
    case TeamLevel::member:
        // A member leaves the switch for the return after it, which also gives a result for a
        // value outside the four cases.
        break;
    case TeamLevel::guest:
        return QStringLiteral(
            "You are a guest: you read notes, files and the brief. The lead or an admin can make you a member.");
    }
    return QStringLiteral("You are a member. The lead and admins invite people and set levels.");
}

QList<TeamInvite> visibleInvites(const EnvironmentTeam& team) {
    if (!manages(myLevel(team)))
        return {};
    return team.invited.value_or(QList<TeamInvite>());
}

QList<PeopleRow> peopleRows(const EnvironmentTeam& team) {
    const TeamLevel mine = myLevel(team);
    QList<PeopleRow> rows;
    for (const TeamMember& m : team.members.value_or(QList<TeamMember>())) {
        PeopleRow row;
        row.member = m.username;
        row.you = m.you.value_or(false);
        row.shown = row.you ? QStringLiteral("You") : shownName(m.username);
        // At most one "@" goes: "@@ana" becomes "@ana".
        row.colourName = m.username.startsWith(u'@') ? m.username.mid(1) : m.username;
        row.level = shownLevel(m.level);
        // The level was set just above, so it can be dereferenced without a check. The choices
        // stay empty on a row that cannot be changed.
        row.changeable = !row.you && outranks(mine, *row.level);
        if (row.changeable)
            row.choices = gives(mine);
        rows.append(row);
    }
    for (const TeamInvite& i : visibleInvites(team)) {
        PeopleRow row;
        row.invitation = true;
        row.member = i.email;
        row.shown = shownName(i.email);
        row.colourName = i.email;
        // Unlike a member's, a level text that names no level leaves this absent, and the row then
        // cannot be changed.
        row.level = i.level ? teamLevelFrom(*i.level) : std::nullopt;
        row.changeable = row.level && outranks(mine, *row.level);
        if (row.changeable)
            row.choices = gives(mine);
        rows.append(row);
    }
    return rows;
}

QString removalTitle(const QString& member, const QString& team) {
    // Both names go in with one call: with chained calls a "%2" inside the member's name would be
    // replaced too.
    return QStringLiteral("Remove %1 from %2?").arg(shownName(member), shownName(team));
}

QString removalMessage() {
    return QStringLiteral("They stop seeing the team's notes, files and brief. You can invite them again later.");
}

}  // namespace ombrel
