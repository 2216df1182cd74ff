#include "environment/place_model.h"

#include "pieces/file_chooser.h"
#include "people.h"
#include "people_section.h"
#include "environment/place_values.h"
#include "space_meter.h"
#include "store.h"
#include "team_order.h"
#include "text_rules.h"

#include <algorithm>
#include <utility>

namespace ombrel {

namespace {

const QByteArrayList kRowRoles{"kind", "record", "first", "last", "gap", "key"};
const QByteArrayList kMemberRoles{"shown", "colourName", "tip"};

// Below the header, each section stands this far from the one above; rows
// inside a section stand `kInside` apart, rows of one card touch.
constexpr int kSection = 26;
constexpr int kInside = 10;

// The per-file limit when the environment names none: 25 MiB.
constexpr qint64 kDefaultFileLimit = 26'214'400;

// A row of the place; a card row's `key` is its record's own id.
IdListModel::Row row(const QString& id, const char* kind, int gap, QVariant record = {}, bool first = true,
                     bool last = true, const QString& key = {}) {
    return {id, {QString::fromLatin1(kind), std::move(record), first, last, gap, key}};
}

// A card row of a record. When the row that stood at `at` before is the
// same, it is taken whole, so that the list's change check sees one shared
// row and does not compare the records again: with 2,000 files a refresh
// that changed one file stays cheap.
template <class T>
IdListModel::Row cardRow(const QList<IdListModel::Row>& before, qsizetype at, const QString& id, const char* kind,
                         int gap, const T& record, bool first, bool last) {
    if (at < before.size() && before[at].id == id) {
        const IdListModel::Row& old = before[at];
        const QVariant& held = old.values[1];
        if (held.metaType() == QMetaType::fromType<T>() && *static_cast<const T*>(held.constData()) == record &&
            old.values[2].toBool() == first && old.values[3].toBool() == last && old.values[4].toInt() == gap)
            return old;
    }
    return row(id, kind, gap, QVariant::fromValue(record), first, last, record.id);
}

}  // namespace

struct PlaceModel::Meter {
    SpaceMeter value;
    bool acrossTeams = false;
};

PlaceModel::PlaceModel(QObject* parent)
    : StoreViewModel({}, parent), members_(new IdListModel(kMemberRoles, this)),
      rows_(new IdListModel(kRowRoles, this)) {}

PlaceModel::PlaceModel(Store& store, QObject* parent) : PlaceModel(parent) {
    store_ = &store;
    componentComplete();
}

void PlaceModel::componentComplete() {
    if (!store_)
        StoreViewModel::componentComplete();
    if (!store_)
        return;
    if (!newNoteDraft_) {
        newNoteDraft_ = new NoteEditorModel(*store_, this);
        editDraft_ = new NoteEditorModel(*store_, this);
        newNoteDraft_->setTeam(team_);
        editDraft_->setTeam(team_);
        Q_EMIT draftsMade();
    }
    // A transfer poll only touches the transfer rows and the Clear button;
    // everything else follows the replies.
    connect(store_, &Store::environmentChanged, this, &PlaceModel::refresh);
    connect(store_, &Store::threadsChanged, this, &PlaceModel::refresh);
    connect(store_, &Store::peopleChanged, this, &PlaceModel::refresh);
    connect(store_, &Store::transfersChanged, this, &PlaceModel::refreshTransfers);
    refresh();
}

void PlaceModel::setTeam(const QString& team) {
    if (team == team_)
        return;
    // Another team's place starts over.
    team_ = team;
    adding_ = false;
    editing_.clear();
    fileNote_.clear();
    editingResponsibilities_ = false;
    dropping_ = false;
    for (NoteEditorModel* draft : {newNoteDraft_, editDraft_})
        if (draft) {
            draft->reset();
            draft->setTeam(team_);
        }
    refresh();
}

void PlaceModel::refresh() {
    shown_.reset();
    if (store_ && store_->environment())
        for (const EnvironmentTeam& t : store_->environment()->david)
            if (t.id == team_) {
                shown_ = t;
                break;
            }
    // An edited note that went shows no editor; the id is kept out so that
    // a note coming back later does not open one either.
    if (!editing_.isEmpty() &&
        (!shown_ || std::none_of(shown_->notes.begin(), shown_->notes.end(),
                                 [this](const Note& n) { return n.id == editing_; })))
        editing_.clear();
    followEdited();

    QList<IdListModel::Row> memberRows;
    if (store_ && store_->threads())
        for (const Team& t : store_->threads()->david)
            if (t.id == team_) {
                for (const Member& m : t.members) {
                    const QString name = normalizedUsername(m.username);
                    const QString shown = store_->people().isMe(m.username) ? tr("You") : u'@' + shownName(name);
                    memberRows.append({name, {shown, name, m.workingOn.value_or(QString())}});
                }
                break;
            }
    members_->apply(std::move(memberRows));

    const QList<IdListModel::Row> aboveBefore = std::exchange(above_, {});
    const QList<IdListModel::Row> belowBefore = std::exchange(below_, {});
    if (shown_) {
        const EnvironmentTeam& t = *shown_;
        above_.append(row(QStringLiteral("header"), "header", 0));
        if (responsibilitiesShown())
            above_.append(row(QStringLiteral("responsibilities"), "responsibilities", kSection));
        if (t.brief)
            above_.append(row(QStringLiteral("brief"), "brief", kSection));
        above_.append(row(QStringLiteral("notesTitle"), "notesTitle", kSection));
        const bool newNote = adding_ && t.adds();
        if (newNote)
            above_.append(row(QStringLiteral("newNote"), "newNote", kInside));
        for (qsizetype i = 0; i < t.notes.size(); ++i) {
            const Note& n = t.notes[i];
            above_.append(cardRow(aboveBefore, above_.size(), QStringLiteral("n:") + n.id, "note", i == 0 ? kInside : 0,
                                  n, i == 0, i == t.notes.size() - 1));
        }
        if (t.notes.isEmpty() && !adding_)
            above_.append(row(QStringLiteral("notesEmpty"), "notesEmpty", kInside));
        above_.append(row(QStringLiteral("filesTitle"), "filesTitle", kSection));
        if (!filesOn()) {
            above_.append(row(QStringLiteral("filesOff"), "filesOff", kInside));
        } else {
            if (t.adds())
                above_.append(row(QStringLiteral("dropZone"), "dropZone", kInside));
            else if (t.files.isEmpty())
                above_.append(row(QStringLiteral("guestEmpty"), "guestEmpty", kInside));
            for (qsizetype i = 0; i < t.files.size(); ++i) {
                const TeamFile& f = t.files[i];
                below_.append(cardRow(belowBefore, below_.size(), QStringLiteral("f:") + f.id, "file",
                                      i == 0 ? kInside : 0, f, i == 0, i == t.files.size() - 1));
            }
        }
        below_.append(row(QStringLiteral("people"), "people", kSection));
    }
    transferRows_ = transferRowsNow();
    applyRows();
    Q_EMIT changed();
    Q_EMIT transfersShown();
}

// The transfers' card: none while sharing is off or the team is not found.
QList<IdListModel::Row> PlaceModel::transferRowsNow() const {
    QList<IdListModel::Row> rows;
    if (!shown_ || !filesOn())
        return rows;
    for (const Transfer& t : visibleTransfers())
        rows.append(row(QStringLiteral("t:") + t.id, "transfer", rows.isEmpty() ? kInside : 0, QVariant::fromValue(t),
                        rows.isEmpty(), false, t.id));
    if (!rows.isEmpty())
        rows.last().values[3] = true;
    return rows;
}

void PlaceModel::refreshTransfers() {
    QList<IdListModel::Row> rows = transferRowsNow();
    if (rows == transferRows_)
        return;
    transferRows_ = std::move(rows);
    applyRows();
    Q_EMIT transfersShown();
}

void PlaceModel::applyRows() {
    QList<IdListModel::Row> all;
    all.reserve(above_.size() + transferRows_.size() + below_.size());
    all.append(above_);
    all.append(transferRows_);
    all.append(below_);
    rows_->apply(std::move(all));
}

QString PlaceModel::label() const {
    return shownName(shown_ ? shown_->label : team_);
}

QString PlaceModel::level() const {
    return text(shown_ ? myLevel(*shown_) : TeamLevel::member);
}

bool PlaceModel::manages() const {
    return shown_ && ombrel::manages(myLevel(*shown_));
}

bool PlaceModel::adds() const {
    return shown_ && shown_->adds();
}

// The Store's storage record decides alone when there is one; otherwise the
// team's own space. A total below one byte shows no meter.
std::optional<PlaceModel::Meter> PlaceModel::meter() const {
    const std::optional<EnvironmentReply>* env = store_ ? &store_->environment() : nullptr;
    if (env && *env && (**env).storage) {
        const Storage& s = *(**env).storage;
        if (s.total < 1)
            return std::nullopt;
        return Meter{{s.used, s.total, s.name}, true};
    }
    if (shown_ && shown_->space && shown_->space->total >= 1)
        return Meter{{shown_->space->used, shown_->space->total, std::nullopt}, false};
    return std::nullopt;
}

bool PlaceModel::meterShown() const {
    return meter().has_value();
}

QString PlaceModel::meterText() const {
    const std::optional<Meter> m = meter();
    return m ? m->value.text() : QString();
}

double PlaceModel::meterValue() const {
    const std::optional<Meter> m = meter();
    if (!m)
        return 0;
    return std::clamp(static_cast<double>(m->value.used) / static_cast<double>(m->value.total), 0.0, 1.0);
}

QString PlaceModel::meterTip() const {
    const std::optional<Meter> m = meter();
    if (!m)
        return QString();
    return m->acrossTeams ? tr("Your file space across all your teams") : tr("The team's file space in use");
}

bool PlaceModel::responsibilitiesShown() const {
    return shown_ && store_ && store_->threads() && store_->threads()->responsibilitiesEnabled.value_or(false);
}

// The areas of the user's own entry among the conversation list's members;
// an entry with an empty name is nobody's.
QStringList PlaceModel::myResponsibilities() const {
    if (!store_ || !store_->threads())
        return {};
    for (const Team& t : store_->threads()->david)
        if (t.id == team_) {
            for (const Member& m : t.members)
                if (store_->people().isMe(m.username))
                    return m.areas.value_or(QStringList());
            break;
        }
    return {};
}

QString PlaceModel::responsibilitiesButton() const {
    return myResponsibilities().isEmpty() ? tr("Add responsibilities") : tr("Edit");
}

QString PlaceModel::areasText() const {
    QStringList shown;
    for (const QString& area : myResponsibilities())
        shown.append(QString(area).replace(u'-', u' '));
    return shown.join(QStringLiteral(", "));
}

void PlaceModel::setEditingResponsibilities(bool editing) {
    if (editing == editingResponsibilities_)
        return;
    editingResponsibilities_ = editing;
    Q_EMIT changed();
}

QString PlaceModel::notesEmptyText() const {
    return adds() ? tr("No notes yet. Add a goal, a rule or a decision your team's AIs should keep in mind.")
                  : tr("No notes yet.");
}

void PlaceModel::addNote() {
    if (adding_ && editing_.isEmpty())
        return;
    adding_ = true;
    editing_.clear();
    refresh();
}

void PlaceModel::newNoteDone() {
    if (!adding_)
        return;
    adding_ = false;
    // The next new note starts empty.
    if (newNoteDraft_)
        newNoteDraft_->reset();
    refresh();
}

void PlaceModel::editNote(const QString& id) {
    adding_ = false;
    if (id != editing_ && editDraft_)
        editDraft_->reset();
    editing_ = id;
    refresh();
}

// The draft takes the edited note's record on every refresh: its kind and
// text the first time, and after that the typed text stays (a note that
// changed on the server meanwhile does not overwrite it).
void PlaceModel::followEdited() {
    if (!editDraft_)
        return;
    if (editing_.isEmpty() || !shown_) {
        if (editDraft_->replacing())
            editDraft_->reset();
        return;
    }
    for (const Note& n : shown_->notes)
        if (n.id == editing_) {
            editDraft_->setNote(QVariant::fromValue(n));
            return;
        }
}

void PlaceModel::editDone() {
    if (editing_.isEmpty())
        return;
    editing_.clear();
    refresh();
}

QString PlaceModel::filesDetail() const {
    const qint64 limit = store_ && store_->environment() && store_->environment()->fileLimit
                             ? *store_->environment()->fileLimit
                             : kDefaultFileLimit;
    return tr("Shared with everyone on %1; up to %2 each").arg(label(), byteCount(limit));
}

bool PlaceModel::filesOn() const {
    return store_ && store_->environment() && store_->environment()->filesOn;
}

QList<Transfer> PlaceModel::visibleTransfers() const {
    QList<Transfer> out;
    if (!store_)
        return out;
    for (const Transfer& t : store_->transfers())
        if (t.team == team_ && !(t.kind == u"upload" && t.state == u"done"))
            out.append(t);
    return out;
}

bool PlaceModel::clearShown() const {
    if (!shown_ || !filesOn())
        return false;
    const QList<Transfer> shown = visibleTransfers();
    return std::any_of(shown.begin(), shown.end(),
                       [](const Transfer& t) { return t.state == u"done" || t.state == u"failed"; });
}

void PlaceModel::clearTransfers() {
    if (store_)
        store_->clearTransfers();
}

void PlaceModel::setFileNote(const QString& note) {
    if (note == fileNote_)
        return;
    fileNote_ = note;
    Q_EMIT changed();
}

bool PlaceModel::takesFiles() const {
    return shown_ && filesOn() && shown_->adds();
}

void PlaceModel::choose() {
    if (!takesFiles())
        return;
    FileChooser* chooser = chooser_ ? chooser_ : fileChooserOf(this);
    if (!chooser)
        return;
    FileChoice choice;
    choice.kind = FileChoice::Kind::files;
    choice.message = tr("Share files with %1").arg(label());
    choice.accept = tr("Share");
    chooser->choose(choice, this, [this](const QList<QUrl>& urls) {
        // Cancelling keeps the note for the next files.
        if (!urls.isEmpty())
            share(urls);
    });
}

void PlaceModel::dragOver(bool uris) {
    const bool dropping = uris && takesFiles();
    if (dropping == dropping_)
        return;
    dropping_ = dropping;
    Q_EMIT changed();
}

void PlaceModel::dragLeft() {
    if (!dropping_)
        return;
    dropping_ = false;
    Q_EMIT changed();
}

bool PlaceModel::dropList(const QString& uriList) {
    QList<QUrl> urls;
    for (const QString& entry : uriListEntries(uriList))
        urls.append(QUrl(entry));
    return drop(urls);
}

bool PlaceModel::drop(const QList<QUrl>& urls) {
    dropping_ = false;
    if (!takesFiles()) {
        Q_EMIT changed();
        return false;
    }
    share(urls);
    return true;
}

// The note goes with exactly this batch, even one without a file.
void PlaceModel::share(const QList<QUrl>& urls) {
    const QString note = fileNote_;
    fileNote_.clear();
    // Only local files can be shared; a batch without one shares nothing.
    const bool anyFile = std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
    if (anyFile && sharer_)
        sharer_(urls, team_, note);
    else if (anyFile && store_)
        store_->share(urls, team_, note);
    Q_EMIT changed();
}

}  // namespace ombrel

#include "moc_place_model.cpp"
