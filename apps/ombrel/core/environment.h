// Each team's environment (GET /environment): members and levels, open
// invitations, notes, shared files with their space, and the brief; and what
// the levels allow.
#pragma once

#include "brief.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace ombrel {

namespace json {
class Object;
}

// The levels of people in a team, highest first.
enum class TeamLevel { lead, admin, member, guest };

std::optional<TeamLevel> teamLevelFrom(const QString& text);
QString text(TeamLevel level);
QList<TeamLevel> allTeamLevels();
// Lead and admin manage the team.
bool manages(TeamLevel level);
// "Lead", "Admin", "Member", "Guest".
QString title(TeamLevel level);
// Lead outranks every other level, admin outranks member and guest; member
// and guest outrank nobody, and no level outranks itself.
bool outranks(TeamLevel level, TeamLevel other);
// The levels a person of this level may give, highest first: lead gives
// admin, member and guest; admin gives member and guest; the others none.
// Nobody gives lead.
QList<TeamLevel> gives(TeamLevel level);
// What a level allows, as the badge, the level menu and the people section
// explain it.
QString levelDescription(TeamLevel level);
// The signed-in user's own level, as the team place's badge says it.
QString levelBadgeText(TeamLevel level);
// A level text as the views show it: one that names no level is a member.
TeamLevel shownLevel(const QString& text);
size_t qHash(TeamLevel level, size_t seed = 0);

enum class NoteKind { fact, decision, goal, rule, preference };

std::optional<NoteKind> noteKindFrom(const QString& text);
QString text(NoteKind kind);
QList<NoteKind> allNoteKinds();
size_t qHash(NoteKind kind, size_t seed = 0);

struct TeamMember {
    QString username;
    QString level;  // a TeamLevel text, or one the app does not know
    std::optional<bool> you;
    std::optional<QStringList> areas;

    bool operator==(const TeamMember&) const = default;
    static TeamMember decode(const json::Object& o);
};

// An open invitation; the app also makes them for a team it creates.
struct TeamInvite {
    QString email;
    std::optional<QString> level;

    bool operator==(const TeamInvite&) const = default;
    static TeamInvite decode(const json::Object& o);
};

struct Note {
    QString id;
    QString kind;  // a NoteKind text, or one the app does not know
    QString text;
    std::optional<QString> author;
    double created = 0;
    std::optional<QString> area;
    std::optional<bool> stale;

    const QString& identity() const { return id; }
    bool operator==(const Note&) const = default;
    static Note decode(const json::Object& o);
};

struct TeamFile {
    QString id;
    QString name;
    qint64 bytes = 0;
    std::optional<QString> by;
    double created = 0;
    std::optional<QString> keep;  // "first_download": goes after its first download
    std::optional<QString> note;
    std::optional<QStringList> to;
    std::optional<double> until;
    std::optional<bool> yours;

    const QString& identity() const { return id; }
    bool operator==(const TeamFile&) const = default;
    static TeamFile decode(const json::Object& o);
};

// A team's file space in use.
struct Space {
    qint64 used = 0;
    qint64 total = 0;

    bool operator==(const Space&) const = default;
    static Space decode(const json::Object& o);
};

// The user's file space across all teams.
struct Storage {
    std::optional<QString> plan;
    std::optional<QString> name;
    qint64 used = 0;
    qint64 total = 0;

    bool operator==(const Storage&) const = default;
    static Storage decode(const json::Object& o);
};

struct EnvironmentTeam {
    QString id;
    QString label;
    bool lead = false;  // the user leads the team
    QList<Note> notes;
    QList<TeamFile> files;
    std::optional<Space> space;
    std::optional<BriefSnapshot> brief;
    std::optional<QString> level;  // the user's level text
    std::optional<QList<TeamMember>> members;
    std::optional<QList<TeamInvite>> invited;

    const QString& identity() const { return id; }
    // The user may add notes and files and edit the brief: everyone but a
    // guest (no level text counts as lead or member, by `lead`).
    bool adds() const;

    bool operator==(const EnvironmentTeam&) const = default;
    static EnvironmentTeam decode(const json::Object& o);
};

// GET /environment.
struct EnvironmentReply {
    std::optional<QString> me;
    bool filesOn = false;
    std::optional<qint64> fileLimit;  // the largest size of one shared file
    QList<EnvironmentTeam> david;
    std::optional<bool> canCreate;
    std::optional<Storage> storage;

    static EnvironmentReply decode(const json::Object& o);
};

size_t qHash(const TeamMember& v, size_t seed = 0);
size_t qHash(const TeamInvite& v, size_t seed = 0);
size_t qHash(const Note& v, size_t seed = 0);
size_t qHash(const TeamFile& v, size_t seed = 0);
size_t qHash(const Space& v, size_t seed = 0);
size_t qHash(const Storage& v, size_t seed = 0);
size_t qHash(const EnvironmentTeam& v, size_t seed = 0);

}  // namespace ombrel
