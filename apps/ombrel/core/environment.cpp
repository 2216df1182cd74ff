/*
 * Decodes the environment reply into plain records and answers what a team level may do. Two
 * tables tie each level and note kind to its text, and parsing, writing, listing and hashing all
 * go through them. Records keep levels and kinds as raw text, so a text the app does not know
 * survives decoding; it becomes an enum value only when a rule or a view asks. The hashes at the
 * end cover the records' fields, so that equal records hash alike.
 */
#include "environment.h"

#include "enum_text.h"
#include "field_hash.h"
#include "json_decode.h"

#include <array>

namespace ombrel {

namespace {
// The row order is the order allTeamLevels() returns, highest first. A level added to the enum
// needs a row here too, or text() gives an empty string for it and teamLevelFrom() never finds it.
constexpr std::array<EnumText<TeamLevel>, 4> kLevels{{
    {TeamLevel::lead, u"lead"},
    {TeamLevel::admin, u"admin"},
    {TeamLevel::member, u"member"},
    {TeamLevel::guest, u"guest"},
}};
constexpr std::array<EnumText<NoteKind>, 5> kNoteKinds{{
    {NoteKind::fact, u"fact"},
    {NoteKind::decision, u"decision"},
    {NoteKind::goal, u"goal"},
    {NoteKind::rule, u"rule"},
    {NoteKind::preference, u"preference"},
}};
}  // namespace

std::optional<TeamLevel> teamLevelFrom(const QString& text) {
    return enumFrom(kLevels, text);
}
QString text(TeamLevel level) {
    return enumText(kLevels, level);
}
QList<TeamLevel> allTeamLevels() {
    return enumAll(kLevels);
}
size_t qHash(TeamLevel level, size_t seed) {
    // The level is hashed through its text. The leading :: picks Qt's global overload, which the
    // qHash functions of this namespace would otherwise hide.
    return ::qHash(text(level), seed);
}

bool manages(TeamLevel level) {
    return level == TeamLevel::lead || level == TeamLevel::admin;
}

QString title(TeamLevel level) {
    QString t = text(level);
    // A value without a table row has an empty text, and t[0] must not be touched then.
    if (!t.isEmpty())
        t[0] = t[0].toUpper();
    return t;
}

bool outranks(TeamLevel level, TeamLevel other) {
    switch (level) {
    // Lead is compared with itself only, so lead over lead is false while lead over admin, member
    // or guest is true.
    case TeamLevel::lead: return other != TeamLevel::lead;
    case TeamLevel::admin: return other == TeamLevel::member || other == TeamLevel::guest;
    case TeamLevel::member:
    case TeamLevel::guest: return false;
    }
    return false;
}

// Each list holds exactly the levels that outranks() puts below this one, so the two functions
// must change together. An empty list means there is no level to offer.
QList<TeamLevel> gives(TeamLevel level) {
    switch (level) {
    case TeamLevel::lead: return {TeamLevel::admin, TeamLevel::member, TeamLevel::guest};
    case TeamLevel::admin: return {TeamLevel::member, TeamLevel::guest};
    case TeamLevel::member:
    case TeamLevel::guest: return {};
    }
    return {};
}

QString levelDescription(TeamLevel level) {
    switch (level) {
    case TeamLevel::lead: return QStringLiteral("Started the team. Does everything an admin does and makes admins.");
    case TeamLevel::admin:
        return QStringLiteral("Invites people, sets members' and guests' levels and reviews guests' brief changes.");
    case TeamLevel::member:
        return QStringLiteral("Adds notes and files and edits the brief. Their AI changes the brief at once.");
    case TeamLevel::guest:
        return QStringLiteral("Reads notes, files and the brief. Their AI's brief changes wait for review.");
    }
    return {};
}

QString levelBadgeText(TeamLevel level) {
    switch (level) {
    case TeamLevel::lead: return QStringLiteral("You lead this team");
    case TeamLevel::admin: return QStringLiteral("You are an admin");
    case TeamLevel::member: return QStringLiteral("You are a member");
    case TeamLevel::guest: return QStringLiteral("You are a guest");
    }
    return {};
}

TeamLevel shownLevel(const QString& text) {
    // Only the view falls back to member; the record keeps the unknown text.
    return teamLevelFrom(text).value_or(TeamLevel::member);
}

std::optional<NoteKind> noteKindFrom(const QString& text) {
    return enumFrom(kNoteKinds, text);
}
QString text(NoteKind kind) {
    return enumText(kNoteKinds, kind);
}
QList<NoteKind> allNoteKinds() {
    return enumAll(kNoteKinds);
}
size_t qHash(NoteKind kind, size_t seed) {
    return ::qHash(text(kind), seed);
}

bool EnvironmentTeam::adds() const {
    // The level text wins over `lead`: a team with lead true and level "guest" gives false. `lead`
    // counts only when there is no level text.
    const QString mine = level.value_or(lead ? QStringLiteral("lead") : QStringLiteral("member"));
    // An unknown text parses to no value, which differs from guest, so the result is true, in line
    // with shownLevel() treating it as a member.
    return teamLevelFrom(mine) != TeamLevel::guest;
}

TeamMember TeamMember::decode(const json::Object& o) {
    // The values fill the struct by position, here and in the decoders below, so their order must
    // follow the field declarations. Swapping two fields of the same type would still compile and
    // mix up the data.
    return {o.required<QString>("username"), o.required<QString>("level"), o.optional<bool>("you"),
            o.optional<QStringList>("areas")};
}

TeamInvite TeamInvite::decode(const json::Object& o) {
    return {o.required<QString>("email"), o.optional<QString>("level")};
}

Note Note::decode(const json::Object& o) {
    return {o.required<QString>("id"),      o.required<QString>("kind"),    o.required<QString>("text"),
            o.optional<QString>("author"),  o.required<double>("created"),  o.optional<QString>("area"),
            o.optional<bool>("stale")};
}

TeamFile TeamFile::decode(const json::Object& o) {
    return {o.required<QString>("id"),       o.required<QString>("name"),   o.required<qint64>("bytes"),
            o.optional<QString>("by"),       o.required<double>("created"), o.optional<QString>("keep"),
            o.optional<QString>("note"),     o.optional<QStringList>("to"), o.optional<double>("until"),
            o.optional<bool>("yours")};
}

Space Space::decode(const json::Object& o) {
    return {o.required<qint64>("used"), o.required<qint64>("total")};
}

Storage Storage::decode(const json::Object& o) {
    return {o.optional<QString>("plan"), o.optional<QString>("name"), o.required<qint64>("used"),
            o.required<qint64>("total")};
}

EnvironmentTeam EnvironmentTeam::decode(const json::Object& o) {
    // `invited` is last in the struct and starts empty, because it can come from either of two
    // keys and is settled after the other fields.
    EnvironmentTeam team{o.required<QString>("id"),
                         o.required<QString>("label"),
                         o.required<bool>("lead"),
                         o.required<QList<Note>>("notes"),
                         o.required<QList<TeamFile>>("files"),
                         o.optional<Space>("space"),
                         o.optional<BriefSnapshot>("brief"),
                         o.optional<QString>("level"),
                         o.optional<QList<TeamMember>>("members"),
                         std::nullopt};
    // Servers that predate invitation records send only the addresses, in
    // invited_emails. A usable `invited` wins; anything else in it falls back.
    team.invited = o.attempt<QList<TeamInvite>>("invited");
    // Old addresses become invitations without a level: two addresses give two records with
    // `level` unset. When neither key gives a list, `invited` stays unset, which is distinct from
    // an empty list.
    if (!team.invited) {
        if (const auto emails = o.optional<QStringList>("invited_emails")) {
            QList<TeamInvite> invites;
            for (const QString& email : *emails)
                invites.append({email, std::nullopt});
            team.invited = invites;
        }
    }
    return team;
}

EnvironmentReply EnvironmentReply::decode(const json::Object& o) {
    // The list of teams is read from the key "david"; the braces follow the declaration order of
    // EnvironmentReply.
    return {o.optional<QString>("me"),
            o.required<bool>("files_on"),
            o.optional<qint64>("file_limit"),
            o.required<QList<EnvironmentTeam>>("david"),
            o.optional<bool>("can_create"),
            o.optional<Storage>("storage")};
}

// In this and the hashes below, hash only fields that operator== compares. A field left out merely
// causes more collisions, but one that equality ignores would let equal records hash differently
// and break lookups in a QSet or QHash.
size_t qHash(const TeamMember& v, size_t seed) {
    return hashFields(seed, v.username, v.level, v.you, v.areas);
}
size_t qHash(const TeamInvite& v, size_t seed) {
    return hashFields(seed, v.email, v.level);
}
size_t qHash(const Note& v, size_t seed) {
    return hashFields(seed, v.id, v.kind, v.text, v.author, v.created, v.area, v.stale);
}
size_t qHash(const TeamFile& v, size_t seed) {
    return hashFields(seed, v.id, v.name, v.bytes, v.by, v.created, v.keep, v.note, v.to, v.until, v.yours);
}
size_t qHash(const Space& v, size_t seed) {
    return hashFields(seed, v.used, v.total);
}
size_t qHash(const Storage& v, size_t seed) {
    return hashFields(seed, v.plan, v.name, v.used, v.total);
}
size_t qHash(const EnvironmentTeam& v, size_t seed) {
    // Notes, files, members and invitations are hashed element by element through their own qHash,
    // so a change inside one note changes the team's hash input too.
    return hashFields(seed, v.id, v.label, v.lead, v.notes, v.files, v.space, v.brief, v.level, v.members,
                      v.invited);
}

}  // namespace ombrel
