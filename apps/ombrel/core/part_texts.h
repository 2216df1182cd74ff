// What the parts pane says about a part: its owner, its stage badge, where it
// stands on its way into the team's code, which parts it goes in with and
// which files it shares with them. Pure rules over the records of one team,
// so each text is tested without a view; the views only lay them out.
#pragma once

#include "parts.h"
#include "people.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace ombrel {

// The owner text of a part: empty without a user name (even for the user's
// own part), "You" for the user's own, else the user name as it came.
QString ownerText(const Part& part, const People& people);

// Whether the part is the user's own: marked so, or its user name is the
// user's.
bool partIsMine(const Part& part, const People& people);

// The badge that says where a part stands: exactly one of "Joining",
// "Ready", "Joined", "Waiting", "Building". `strong` badges are semibold in
// the ink, the others in the tertiary ink; `symbol` is empty for the plain
// text badges.
struct StageBadge {
    QString title;
    QString symbol;
    bool strong = false;

    bool operator==(const StageBadge&) const = default;
};
StageBadge stageBadge(const Part& part);

// The help of a row's link count: "Goes in with 1 other part", "Goes in with
// 3 other parts".
QString goesInWithHelp(qsizetype count);

// The first part of the team with that id, or none.
const Part* partOf(const QList<Part>& team, const QString& id);

// A reference to another part of the team: "your part", "ana's part", or
// "another part" for an id the team does not list.
QString whose(const QList<Part>& team, const QString& id, const People& people);

// Several references, each with its summary in double quotes when the team
// has the part: "a", "a and b", "a, b and c"; empty for none.
QString named(const QList<Part>& team, const QStringList& ids, const People& people);

// Where a ready part was put: the place name continues a sentence (its first
// character lower-cased); with an address the link rule accepts, the name is
// a button that opens `url`; otherwise `text` is the plain ending.
struct PlaceText {
    QString name;
    QString url;   // the address as the record has it; empty for none
    QString text;  // the plain text when there is no address to open

    bool operator==(const PlaceText&) const = default;
};
PlaceText placeText(const Ready& ready);

// The card that says where a part stands, per plan. Every card has a title
// and symbol; `sentences` are the secondary lines in order. A join under way
// has its "Started …" line; a joined part its pull-request address (only one
// the link rule accepts); a ready part its lead-in ("Your AI finished it and
// put it") and place when the part has a ready record.
struct PlanCard {
    QString kind;  // "building", "joining", "joined" or "ready"
    QString title;
    QString symbol;
    QStringList sentences;
    QString started;
    QString pullRequest;
    QString readyLead;
    std::optional<PlaceText> place;

    bool operator==(const PlanCard&) const = default;
};
PlanCard planCard(const Part& part, const QList<Part>& team, const People& people, double now);

// Another part this one goes in with, and why.
struct RelatedPart {
    QString id;
    QString why;

    bool operator==(const RelatedPart&) const = default;
};
// The goes-with entries with their reasons, then the joined ids that no
// goes-with entry names, each "Through …" the first goes-with part that
// lists it, else "In the same join". Nothing is sorted or folded together.
QList<RelatedPart> relatedParts(const Part& part, const QList<Part>& team, const People& people);

// What a changed path shares with the parts the part goes with: "also
// changed in your part and ana's part"; empty when no goes-with entry lists
// the path.
QString alsoChangedIn(const Part& part, const QString& path, const QList<Part>& team, const People& people);

}  // namespace ombrel
