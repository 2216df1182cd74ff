// What the people section of a team shows and lets the signed-in user do:
// their own level read from the team, the line that explains it, and per
// member and invitation row the name, the level and whether the user may
// change it (and to what). Members and guests never see invitations.
#pragma once

#include "environment.h"

#include <QList>
#include <QString>

#include <optional>

namespace ombrel {

// The user's level: the team's level text; without one, lead when the team
// says so, else member; a text that names no level counts as member.
TeamLevel myLevel(const EnvironmentTeam& team);

// The section's detail line for the user's level.
QString peopleDetail(TeamLevel mine);

// The invitations the user sees: all of them for the lead and admins, none
// for the others.
QList<TeamInvite> visibleInvites(const EnvironmentTeam& team);

struct PeopleRow {
    bool invitation = false;
    // A member's username as received (with any "@"), or the address.
    QString member;
    // "You" on the user's own row, else `member`.
    QString shown;
    // Without one leading "@": the name the colours come from.
    QString colourName;
    // Absent for an invitation without a known level.
    std::optional<TeamLevel> level;
    // The user outranks the row's level: a level menu offering `choices`,
    // with "Remove from team" or "Cancel invitation".
    bool changeable = false;
    QList<TeamLevel> choices;
    // The user's own row, with its leave menu.
    bool you = false;

    bool operator==(const PeopleRow&) const = default;
};

// The rows of the card: members in the team's order, then the visible
// invitations in theirs. Nothing is sorted.
QList<PeopleRow> peopleRows(const EnvironmentTeam& team);

// "Remove NAME from TEAM?" and the message under it.
QString removalTitle(const QString& member, const QString& team);
QString removalMessage();

}  // namespace ombrel
