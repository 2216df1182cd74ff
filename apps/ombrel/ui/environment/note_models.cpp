/*
 * Backs the display of one team note and the editor that adds or replaces one. The row keeps an
 * optional note and derives its texts and rights at each read, so a row without a note gives empty
 * texts and no rights. The editor keeps its draft, kind_ and text_, apart from replaced_, the note
 * it will replace, so that a refreshed record can come in under a draft in progress. save() passes
 * both through noteSave(), which decides whether anything is sent, and reset() readies the editor
 * for its next use.
 */
#include "environment/note_models.h"

#include "environment/place_values.h"
#include "note_rules.h"
#include "pieces/system_clock.h"
#include "store.h"

#include <QDateTime>

#include <utility>

namespace ombrel {

namespace {

// The name decides "you" and the rights; the people their colours.
const std::vector<StoreViewModel::StoreSignal> kRowFollows{&Store::environmentChanged, &Store::threadsChanged,
                                                           &Store::peopleChanged};

// Takes an exact Note only, with no conversion; an empty variant or another type means no note.
std::optional<Note> noteFrom(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<Note>())
        return value.value<Note>();
    return std::nullopt;
}

}  // namespace

// ---- the row

NoteRowModel::NoteRowModel(QObject* parent) : StoreViewModel(kRowFollows, parent), now_(systemNow) {}

NoteRowModel::NoteRowModel(Store& store, Clock now, QObject* parent)
    : StoreViewModel(kRowFollows, store, parent), now_(now ? std::move(now) : Clock(systemNow)) {}

QVariant NoteRowModel::noteValue() const {
    return note_ ? QVariant::fromValue(*note_) : QVariant();
}

void NoteRowModel::setNote(const QVariant& value) {
    std::optional<Note> next = noteFrom(value);
    if (next == note_)
        return;
    note_ = std::move(next);
    Q_EMIT changed();
}

void NoteRowModel::setManages(bool value) {
    if (value == manages_)
        return;
    manages_ = value;
    Q_EMIT changed();
}

void NoteRowModel::setAdds(bool value) {
    if (value == adds_)
        return;
    adds_ = value;
    Q_EMIT changed();
}

QString NoteRowModel::me() const {
    return store_ ? store_->me() : QString();
}

// Without a note an empty kind is passed on, so shownNoteKind() still picks a symbol to show.
QString NoteRowModel::symbol() const {
    return noteSymbol(shownNoteKind(note_ ? note_->kind : QString()));
}

QString NoteRowModel::label() const {
    return noteLabel(shownNoteKind(note_ ? note_->kind : QString()));
}

// The time passed is 0 here and in by() and author(), which leave the age unread; only age() asks
// the clock.
bool NoteRowModel::byShown() const {
    return note_ && noteMeta(*note_, me(), 0).byShown;
}

QString NoteRowModel::by() const {
    return note_ ? noteMeta(*note_, me(), 0).by : QString();
}

QString NoteRowModel::author() const {
    return note_ ? noteMeta(*note_, me(), 0).author : QString();
}

QString NoteRowModel::age() const {
    return note_ ? noteMeta(*note_, me(), now_()).age : QString();
}

// A note that does not say whether it is stale counts as not stale.
bool NoteRowModel::stale() const {
    return note_ && note_->stale.value_or(false);
}

bool NoteRowModel::canEdit() const {
    return note_ && noteRights(*note_, me(), adds_, manages_).edit;
}

bool NoteRowModel::canForget() const {
    return note_ && noteRights(*note_, me(), adds_, manages_).forget;
}

// The rights are tested again at the moment of the call, since the name, `adds` or `manages` may
// have changed while the confirmation was open.
void NoteRowModel::forget() {
    if (store_ && note_ && canForget())
        store_->forget(*note_);
}

// ---- the editor

NoteEditorModel::NoteEditorModel(QObject* parent) : StoreViewModel({}, parent) {}

// The empty list means the editor follows no Store signals.
NoteEditorModel::NoteEditorModel(Store& store, QObject* parent) : StoreViewModel({}, store, parent) {}

void NoteEditorModel::setTeam(const QString& team) {
    if (team == team_)
        return;
    team_ = team;
    Q_EMIT changed();
}

QVariant NoteEditorModel::noteValue() const {
    return replaced_ ? QVariant::fromValue(*replaced_) : QVariant();
}

// The id decides whether the draft is reloaded. If the user has typed over note 7 and note 7
// arrives again with new text, replaced_ takes the new record while kind_ and text_ stay. Note 8
// would overwrite both. Clearing the note leaves the draft as it is; reset() is what empties it.
void NoteEditorModel::setNote(const QVariant& value) {
    std::optional<Note> next = noteFrom(value);
    if (next == replaced_)
        return;
    // Has to be worked out before the move below, which replaces the old id and empties `next`.
    const bool another = !next || !replaced_ || next->id != replaced_->id;
    replaced_ = std::move(next);
    if (another && replaced_) {
        kind_ = shownNoteKind(replaced_->kind);
        text_ = replaced_->text;
    }
    Q_EMIT changed();
}

QString NoteEditorModel::kind() const {
    return ombrel::text(kind_);
}

// Compared after mapping, so an unknown kind signals nothing when fact is already chosen.
void NoteEditorModel::setKind(const QString& kind) {
    const NoteKind next = shownNoteKind(kind);
    if (next == kind_)
        return;
    kind_ = next;
    Q_EMIT changed();
}

void NoteEditorModel::setText(const QString& text) {
    if (text == text_)
        return;
    text_ = text;
    Q_EMIT changed();
}

QVariantList NoteEditorModel::kinds() const {
    QVariantList out;
    for (NoteKind k : allNoteKinds())
        out.append(QVariantMap{{QStringLiteral("kind"), ombrel::text(k)},
                               {QStringLiteral("label"), noteLabel(k)},
                               {QStringLiteral("symbol"), noteSymbol(k)}});
    return out;
}

// Counts in the order of allNoteKinds(), the same list kinds() is built from, so the index fits
// the picker's segments.
int NoteEditorModel::kindIndex() const {
    return int(allNoteKinds().indexOf(kind_));
}

QString NoteEditorModel::symbol() const {
    return noteSymbol(kind_);
}

QString NoteEditorModel::editingText() const {
    return QStringLiteral("Editing a ") + ombrel::text(kind_);
}

QString NoteEditorModel::prompt() const {
    return notePrompt(kind_);
}

QString NoteEditorModel::counter() const {
    return noteCounter(text_);
}

bool NoteEditorModel::counterOver() const {
    return noteTooLong(text_);
}

QString NoteEditorModel::saveTitle() const {
    return replacing() ? tr("Save") : tr("Add note");
}

bool NoteEditorModel::saveEnabled() const {
    return noteSavable(text_);
}

// Returns the opposite of the old flag and sets it: true on the first call, then false until
// reset() clears it.
bool NoteEditorModel::firstShowing() {
    return !std::exchange(shown_, true);
}

// The team is kept. Clearing shown_ lets the text field take the focus again at the next opening.
void NoteEditorModel::reset() {
    replaced_.reset();
    kind_ = NoteKind::fact;
    text_.clear();
    shown_ = false;
    Q_EMIT changed();
}

// When noteSave() gives nothing, the editor stays open with its draft and done() is not emitted.
// After a save the draft is still in place while done() runs, as only reset() clears it.
bool NoteEditorModel::save() {
    const std::optional<NoteSave> sent = noteSave(team_, kind_, text_, replaced_);
    if (!sent)
        return false;
    if (store_)
        store_->saveNote(sent->team, sent->kind, sent->text, sent->replaces);
    Q_EMIT done();
    return true;
}

}  // namespace ombrel
