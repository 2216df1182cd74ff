// A team's brief: its revisions as the hub passes them on (inside the
// environment, and the "details" action), the folders linked to teams, the
// user's unsent edit, and the text rules over them (brief_text.cpp).
#pragma once

#include "dates.h"

#include <QList>
#include <QLocale>
#include <QMap>
#include <QString>

#include <optional>

namespace ombrel {

namespace json {
class Object;
}

// An edit hold on a brief.
struct BriefHold {
    std::optional<QString> editor;
    QString source;  // "agent" when the holder's AI holds it
    double expires = 0;

    bool operator==(const BriefHold&) const = default;
    static BriefHold decode(const json::Object& o);
};

// One revision of a team's brief.
struct BriefSnapshot {
    qint64 revision = 0;
    QMap<QString, QString> fields;    // field key to text
    std::optional<QString> document;  // when present, the brief's text, even when empty
    std::optional<QString> editor;
    std::optional<double> updated;
    std::optional<QString> source;    // "agent": saved by the editor's AI
    std::optional<QString> reason;
    std::optional<BriefHold> hold;
    std::optional<QString> acceptanceWork;
    bool acceptanceCompleted = false;

    qint64 identity() const { return revision; }
    bool operator==(const BriefSnapshot&) const = default;
    static BriefSnapshot decode(const json::Object& o);

    // The brief as one text: the document when there is one, else the named
    // fields rendered as markdown.
    QString text() const;

    // The one-line summary of the revision: "Revision 7 · anna’s AI · <time>".
    QString stamp(const QLocale& locale = QLocale(), const Calendar& calendar = Calendar::current()) const;
};

// The reply of the "details" action.
struct BriefDetails {
    struct Proposal {
        QString id;
        std::optional<QString> author;
        std::optional<QString> reason;
        std::optional<QString> proposedDocument;

        const QString& identity() const { return id; }
        bool operator==(const Proposal&) const = default;
        static Proposal decode(const json::Object& o);
    };
    // Kept as the server sends it; nothing reads it yet.
    struct Trust {
        QString member;
        QString level;

        bool operator==(const Trust&) const = default;
        static Trust decode(const json::Object& o);
    };

    BriefSnapshot brief;
    QList<BriefSnapshot> history;
    QList<Proposal> proposals;
    std::optional<QList<Trust>> trust;

    static BriefDetails decode(const json::Object& o);
};

// GET /brief/workspaces: folder path to team id.
struct BriefWorkspaces {
    QMap<QString, QString> workspaces;

    static BriefWorkspaces decode(const json::Object& o);
};

// An unsent edit of one team's brief.
struct BriefDraft {
    BriefSnapshot base;  // the revision the edit started from
    QString text;

    // The draft says something other than its base (ends trimmed, compared
    // as canonically equivalent Unicode).
    bool changed() const;
    // A newer revision changed the brief while this draft changed it too,
    // and the two do not say the same.
    bool conflicts(const BriefSnapshot& latest) const;
};

// One line of a line diff.
struct BriefDiffLine {
    enum class Kind { same, added, removed };

    Kind kind = Kind::same;
    QString text;  // without its line break

    bool operator==(const BriefDiffLine&) const = default;
};

// A failed brief operation; the user sees its message unchanged.
struct BriefProblem {
    QString message;

    const QString& description() const { return message; }
};

// The named fields of a brief (purpose, current outcome, scope, references)
// as markdown sections; other keys are left out.
QString briefMarkdown(const QMap<QString, QString>& fields);

// The line diff that turns `before` into `after`.
QList<BriefDiffLine> briefDiff(const QString& before, const QString& after);

size_t qHash(const BriefHold& v, size_t seed = 0);
size_t qHash(const BriefSnapshot& v, size_t seed = 0);
size_t qHash(const BriefDetails::Proposal& v, size_t seed = 0);
size_t qHash(const BriefDetails::Trust& v, size_t seed = 0);
size_t qHash(const BriefDiffLine& v, size_t seed = 0);

}  // namespace ombrel
