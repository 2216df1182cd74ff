/*
 * Decides how a team note is shown, who may change it and whether the editor's text can be saved.
 * The meta line and the rights both rest on noteIsMine, so "you" and the author's rights go
 * together. The counter, the limit checks and noteSave rest on the same trimmed text, so the
 * number on screen describes what would be sent.
 */
#include "note_rules.h"

#include "chat_display.h"
#include "people.h"
#include "text_rules.h"

namespace ombrel {

NoteKind shownNoteKind(const QString& kindText) {
    return noteKindFrom(kindText).value_or(NoteKind::fact);
}

QString noteSymbol(NoteKind kind) {
    switch (kind) {
    case NoteKind::fact:
        return QStringLiteral("info.circle");
    case NoteKind::decision:
        return QStringLiteral("checkmark.seal");
    case NoteKind::goal:
        return QStringLiteral("flag");
    case NoteKind::rule:
        return QStringLiteral("list.bullet.rectangle");
    case NoteKind::preference:
        return QStringLiteral("heart");
    }
    // Reached for a value outside the enumerators; matches the fallback of shownNoteKind.
    return QStringLiteral("info.circle");
}

QString noteLabel(NoteKind kind) {
    const QString raw = text(kind);
    return raw.left(1).toUpper() + raw.mid(1);
}

QString notePrompt(NoteKind kind) {
    switch (kind) {
    case NoteKind::fact:
        return QStringLiteral("Something true about the work, such as where the staging server is");
    case NoteKind::decision:
        return QStringLiteral("What the team decided, and why");
    case NoteKind::goal:
        return QStringLiteral("What the team is aiming for");
    case NoteKind::rule:
        return QStringLiteral("How the team works, such as tests pass before a release");
    case NoteKind::preference:
        return QStringLiteral("How you like things done");
    }
    return {};
}

bool noteIsMine(const Note& note, const QString& me) {
    const QString author = normalizedUsername(note.author.value_or(QString()));
    // The empty test keeps a note without an author from matching a user name that is itself still
    // empty.
    return !author.isEmpty() && author == normalizedUsername(me);
}

NoteRights noteRights(const Note& note, const QString& me, bool adds, bool manages) {
    const bool mine = noteIsMine(note, me);
    NoteRights rights;
    // Compares the raw kind text, so a kind the app does not know counts as shared and is editable
    // by those who add. Without adds, even the author cannot edit, though forgetting stays
    // possible.
    rights.edit = adds && (mine || note.kind != QStringLiteral("preference"));
    rights.forget = mine || manages;
    return rights;
}

NoteMeta noteMeta(const Note& note, const QString& me, double now) {
    NoteMeta meta;
    meta.label = noteLabel(shownNoteKind(note.kind));
    // An empty author names nobody: no "by" before nothing.
    if (note.author && !note.author->isEmpty()) {
        meta.byShown = true;
        // Holds the name as it came even when the line reads "you".
        meta.author = *note.author;
        meta.by = noteIsMine(note, me) ? QStringLiteral("you") : shownName(*note.author);
    }
    meta.age = ago(note.created, now);
    meta.stale = note.stale.value_or(false);
    return meta;
}

qsizetype noteCount(const QString& text) {
    return characterCount(trimmedText(text));
}

QString noteCounter(const QString& text) {
    // The limit is written out in this text while the checks use kNoteCharacters; change both
    // together.
    return QStringLiteral("%1 of 2000").arg(noteCount(text));
}

bool noteTooLong(const QString& text) {
    return noteCount(text) > kNoteCharacters;
}

bool noteSavable(const QString& text) {
    // White space alone counts 0 and is refused.
    const qsizetype count = noteCount(text);
    return count >= 1 && count <= kNoteCharacters;
}

std::optional<NoteSave> noteSave(const QString& team, NoteKind kind, const QString& text,
                                 const std::optional<Note>& replaced) {
    if (!noteSavable(text))
        return std::nullopt;
    NoteSave save{team, kind, trimmedText(text), std::nullopt};
    if (replaced)
        save.replaces = replaced->id;
    return save;
}

}  // namespace ombrel
