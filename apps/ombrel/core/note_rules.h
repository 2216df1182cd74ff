// What a team note shows and who may change it: each kind's symbol, label
// and the editor's prompt, whether a note is the user's own, the row's menu
// rights and meta line, and the editor's count, limit and what a save
// sends.
#pragma once

#include "environment.h"

#include <QString>

#include <optional>

namespace ombrel {

// The kind a note is shown as: a kind text the app does not know is a fact.
NoteKind shownNoteKind(const QString& kindText);

// The kind's symbol (an icon name), its label ("Fact") and the prompt of the
// editor's empty text field.
QString noteSymbol(NoteKind kind);
QString noteLabel(NoteKind kind);
QString notePrompt(NoteKind kind);

// The note is the user's (`me`, the Store's normalised name): its author
// compares equal once normalised. An absent or empty author is nobody's,
// also while the user's name is still unknown.
bool noteIsMine(const Note& note, const QString& me);

// A preference belongs to its author: others who add notes edit every other
// kind. Forgetting is for the author and for people who manage the team.
struct NoteRights {
    bool edit = false;
    bool forget = false;
    bool menu() const { return edit || forget; }
    bool operator==(const NoteRights&) const = default;
};
NoteRights noteRights(const Note& note, const QString& me, bool adds, bool manages);

// The row's meta line: the kind's label; "by" and a name when the note has
// an author ("you" for the user's own; `author` is the text its colour comes
// from); the age at `now`; the stale mark only when the server says so.
struct NoteMeta {
    QString label;
    bool byShown = false;
    QString by;
    QString author;
    QString age;
    bool stale = false;
};
NoteMeta noteMeta(const Note& note, const QString& me, double now);

// The editor's count: user-perceived characters of the text trimmed of
// white space and line breaks at both ends.
qsizetype noteCount(const QString& text);
// "12 of 2000".
QString noteCounter(const QString& text);
bool noteTooLong(const QString& text);
// Save (or Add note) takes 1 to 2000 characters.
bool noteSavable(const QString& text);

// What Save hands to the Store: the trimmed text, and the replaced note's id
// when the editor replaces one. None while the text cannot be saved.
struct NoteSave {
    QString team;
    NoteKind kind = NoteKind::fact;
    QString text;
    std::optional<QString> replaces;
    bool operator==(const NoteSave&) const = default;
};
std::optional<NoteSave> noteSave(const QString& team, NoteKind kind, const QString& text,
                                 const std::optional<Note>& replaced);

}  // namespace ombrel
