/*
 * Keeps the list of teams, the chosen team and the new-team sheet of the environment pane in step
 * with the Store. Store signals lead to refresh(), which has rebuild() make the rows, the shown
 * order and the shown team anew from the Store's current state. What the user does is passed on to
 * the Store and does not touch the rows directly. Setup comes in two steps under QML: classBegin()
 * fills the rows before bindings read them, and componentComplete() connects the signals.
 */
#include "environment/environment_model.h"

#include "environment.h"
#include "pieces/ombrel_ui.h"
#include "store.h"
#include "team_order.h"
#include "text_rules.h"

namespace ombrel {

namespace {

const std::vector<StoreViewModel::StoreSignal> kEnvironmentFollows = {&Store::environmentChanged, &Store::placeChanged,
                                                           &Store::teamOrderChanged,   &Store::pinnedChanged,
                                                           &Store::transfersChanged};

// Any state other than these two counts as running, so a team stays busy through states not named
// here.
bool running(const Transfer& transfer) {
    return transfer.state != QStringLiteral("done") && transfer.state != QStringLiteral("failed");
}

}  // namespace

// rebuild() fills in the values by position, so a change of order here needs the same change
// there.
const QByteArrayList EnvironmentModel::kRoles = {"label", "pinned", "counts", "busy", "current", "adds"};

EnvironmentModel::EnvironmentModel(QObject* parent) : StoreViewModel({}, parent), rows_(kRoles) {}

EnvironmentModel::EnvironmentModel(Store& store, QObject* parent) : StoreViewModel({}, store, parent), rows_(kRoles) {
    follow();
}

void EnvironmentModel::classBegin() {
    // The Store before the first bindings read the model, so the pane starts
    // with its rows and its place.
    store_ = storeOf(this);
    // Only fills the values; the signals are connected and the first changed() is emitted by
    // follow(), once the component is complete.
    rebuild();
}

void EnvironmentModel::componentComplete() {
    // A second try, for when the engine had no Store yet at classBegin().
    if (!store_)
        store_ = storeOf(this);
    follow();
}

void EnvironmentModel::follow() {
    // Connecting twice would run each handler twice. Without a Store the flag stays false, so a
    // later call can still connect.
    if (!store_ || following_)
        return;
    following_ = true;
    for (StoreSignal signal : kEnvironmentFollows)
        connect(store_.data(), signal, this, &EnvironmentModel::refresh);
    // Only a change to true counts: a flag already set when the pane comes
    // on screen opens nothing.
    connect(store_.data(), &Store::guideStartsNewTeamChanged, this, [this] {
        if (!store_ || !store_->guideStartsNewTeam())
            return;
        // Cleared before the sheet opens, so the request is used up once. If this change calls the
        // handler again, it reads false and returns.
        store_->setGuideStartsNewTeam(false);
        newTeam();
    });
    refresh();
}

void EnvironmentModel::refresh() {
    // rebuild() overwrites shownTeam_, so the old id is kept for comparison. A new count or a
    // running transfer then emits changed() but not shownTeamChanged().
    const QString before = shownTeam_;
    rebuild();
    Q_EMIT changed();
    if (shownTeam_ != before)
        Q_EMIT shownTeamChanged();
}

// Only exactly one takes the singular: 1 and 3 give "1 note, 3 files", 0 and 1 give "0 notes, 1
// file".
QString EnvironmentModel::countsText(qsizetype notes, qsizetype files) {
    return QStringLiteral("%1 %2, %3 %4")
        .arg(QString::number(notes), notes == 1 ? tr("note") : tr("notes"), QString::number(files),
             files == 1 ? tr("file") : tr("files"));
}

void EnvironmentModel::rebuild() {
    if (!store_)
        return;
    const Store& store = *store_;
    const QString place = store.place().value_or(QString());
    QList<EnvironmentTeam> teams;
    // Until the environment has arrived the list stays empty, and the pane shows no rows.
    if (store.environment())
        teams = arrange(store.environment()->david, store.teamOrder(), store.pinned());
    // Collected once, so each row needs a single lookup and not a walk through all transfers.
    // Several transfers for one team leave one entry.
    QSet<QString> busy;
    for (const Transfer& transfer : store.transfers())
        if (running(transfer))
            busy.insert(transfer.team);

    QList<IdListModel::Row> rows;
    rows.reserve(teams.size());
    QStringList ids;
    ids.reserve(teams.size());
    for (const EnvironmentTeam& team : teams) {
        // Keeps the order in which the teams are shown, which drop() needs to place a dragged
        // team.
        ids.append(team.id);
        rows.append({team.id,
                     {shownName(team.label), store.pinned().contains(team.id), countsText(team.notes.size(), team.files.size()),
                      busy.contains(team.id), !place.isEmpty() && team.id == place, team.adds()}});
    }
    rows_.apply(std::move(rows));
    teamIds_ = ids;

    // The first team of the reply with the chosen id.
    shownTeam_.clear();
    // When the place names a team that is not in the reply, shownTeam_ stays empty although
    // selection() still returns that place.
    if (store.environment() && !place.isEmpty())
        for (const EnvironmentTeam& team : store.environment()->david)
            if (team.id == place) {
                shownTeam_ = team.id;
                break;
            }
}

QString EnvironmentModel::selection() const {
    return store_ ? store_->place().value_or(QString()) : QString();
}

QString EnvironmentModel::emptyText() const {
    if (!store_ || !store_->environment())
        return tr("Loading");
    return tr("Start a team, or join one you are invited to");
}

void EnvironmentModel::newTeam() {
    // A second request while the sheet is open is ignored, so the Store hears of each opening
    // once.
    if (creating_ || !store_)
        return;
    // The Store learns first: a sheet that opens at once reads whether the
    // guide coaches it as it opens.
    store_->newTeamOpened();
    creating_ = true;
    Q_EMIT changed();
}

void EnvironmentModel::sheetClosed() {
    if (!creating_ || !store_)
        return;
    // The flag falls before the Store is told, so anything the Store sets off in reply already
    // finds the sheet closed.
    creating_ = false;
    Q_EMIT changed();
    store_->newTeamClosed();
}

void EnvironmentModel::pick(const QString& team) {
    if (store_ && !team.isEmpty())
        store_->setPlace(team);
}

void EnvironmentModel::step(int by) {
    if (store_)
        store_->stepPlace(by);
}

QString EnvironmentModel::leaveTitle(const QString& label) const {
    // The last character is an ellipsis: "Design" gives "Leave Design…".
    return tr("Leave ") + label + QChar(0x2026);
}

void EnvironmentModel::leave(const QString& team) {
    if (store_)
        store_->askToLeave(team);
}

// Takes two kinds of drop, a team dragged to a new position and files to share with the team under
// the pointer. The returned Qt action is move, copy, or ignore when nothing was done.
int EnvironmentModel::drop(const QString& team, const QString& uriList) {
    if (!store_)
        return Qt::IgnoreAction;
    const QStringList entries = uriListEntries(uriList);
    // A dragged team arrives in a URI list just as files do, so it is looked for first; otherwise
    // its entry would be shared as a file.
    if (const std::optional<QString> dragged = teamFromDrag(entries)) {
        store_->moveTeam(*dragged, team, teamIds_);
        return Qt::MoveAction;
    }
    const EnvironmentTeam* target = nullptr;
    // The team is looked up afresh at the drop. If it has gone from the environment, target stays
    // null and the drop is ignored.
    if (store_->environment())
        for (const EnvironmentTeam& t : store_->environment()->david)
            if (t.id == team) {
                target = &t;
                break;
            }
    // Whether sharing is on is the hub's to say; a guest's drop is refused
    // here.
    if (!target || !target->adds())
        return Qt::IgnoreAction;
    QList<QUrl> urls;
    urls.reserve(entries.size());
    for (const QString& entry : entries)
        urls.append(QUrl(entry));
    // A sharer that has been set takes the place of the Store's own share. The answer is a copy
    // either way and says nothing about how the transfer ends.
    if (sharer_)
        sharer_(urls, team);
    else
        store_->share(urls, team, QString());
    return Qt::CopyAction;
}

}  // namespace ombrel
