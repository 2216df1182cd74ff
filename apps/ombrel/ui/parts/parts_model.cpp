/*
 * Turns the Store's teams and parts into one flat list of rows for QML. A followed Store signal
 * runs refresh(), which rebuilds the rows and the values derived from them, then sends changed,
 * and selectionMoved if the selection differs from the one last built for. Clicks, keys and folds
 * are only written to the Store; the rows follow when its signals come back.
 */
#include "parts/parts_model.h"

#include "part_texts.h"
#include "pieces/ombrel_ui.h"
#include "store.h"
#include "team_order.h"
#include "text_rules.h"

namespace ombrel {

namespace {

const std::vector<StoreViewModel::StoreSignal> kPartsFollows = {
    &Store::partsChanged,  &Store::teamOrderChanged, &Store::pinnedChanged,
    &Store::collapsedChanged, &Store::peopleChanged,  &Store::selectedPartChanged};

// rebuild() tests the fold with this prefix and foldKeys() hands out keys with it, so the two must
// agree.
const QString kFoldPrefix = QStringLiteral("parts:");

}  // namespace

// Row values are matched to these roles by position, so each row in rebuild() lists fifteen values
// in this order. "picked" has to stay last, because rebuild() reads it with values.last().
const QByteArrayList PartsModel::kRoles = {
    "kind",  "team",     "label", "pinned", "partId",      "summary",     "strong", "owner",
    "ownerUser", "links", "linkHelp", "stage", "stageSymbol", "stageStrong", "picked"};

PartsModel::PartsModel(QObject* parent) : StoreViewModel({}, parent), rows_(kRoles) {}

PartsModel::PartsModel(Store& store, QObject* parent) : StoreViewModel({}, store, parent), rows_(kRoles) {
    follow();
}

void PartsModel::follow() {
    if (!store_)
        return;
    for (StoreSignal signal : kPartsFollows)
        connect(store_.data(), signal, this, &PartsModel::refresh);
    refresh();
}

void PartsModel::refresh() {
    // rebuild() overwrites builtFor_, so the old value is copied first for the comparison below.
    const QString before = builtFor_;
    rebuild();
    Q_EMIT changed();
    if (builtFor_ != before)
        Q_EMIT selectionMoved();
}

QString PartsModel::headerId(const QString& team) {
    return QStringLiteral("team:") + team;
}

// The length of the team id keeps the join unambiguous: team "a/b" with part "c" gives
// "part:3:a/b/c", team "a" with part "b/c" gives "part:1:a/b/c". Without it both would end in the
// same "a/b/c".
QString PartsModel::partId(const QString& team, const QString& part) {
    // A part id may repeat under two teams: each row keeps its own.
    return QStringLiteral("part:") + QString::number(team.size()) + u':' + team + u'/' + part;
}

QString PartsModel::emptyId(const QString& team) {
    return QStringLiteral("empty:") + team;
}

void PartsModel::rebuild() {
    if (!store_)
        return;
    const Store& store = *store_;
    const QList<PartsTeam> teams = arrange(store.parts(), store.teamOrder(), store.pinned());
    const QString selected = selection();
    builtFor_ = selected;
    const People& people = store.people();

    QList<IdListModel::Row> rows;
    QStringList ids;
    ids.reserve(teams.size());
    bool picked = false;
    bool anyPart = false;
    // This looks at the Store's teams rather than at the rows, so a selected part under a folded
    // team still counts as picked, while pickedRow_ is -1.
    for (const PartsTeam& team : store.parts())
        for (const Part& part : team.parts)
            picked = picked || (!selected.isEmpty() && part.id == selected);
    for (const PartsTeam& team : teams) {
        ids.append(team.id);
        anyPart = anyPart || !team.parts.isEmpty();
        rows.append({headerId(team.id),
                     {QStringLiteral("header"), team.id, shownName(team.label), store.pinned().contains(team.id), QString(),
                      QString(), false, QString(), QString(), 0, QString(), QString(), QString(), false, false}});
        // The header, the team id and anyPart are already recorded, so a folded team keeps its
        // header and its fold key.
        if (store.collapsed().contains(kFoldPrefix + team.id))
            continue;
        if (team.parts.isEmpty()) {
            rows.append({emptyId(team.id),
                         {QStringLiteral("empty"), team.id, tr("No parts yet"), false, QString(), QString(), false,
                          QString(), QString(), 0, QString(), QString(), QString(), false, false}});
            continue;
        }
        for (const Part& part : team.ordered()) {
            const StageBadge badge = stageBadge(part);
            // An absent list and an empty one both count as 0 links, and then the help text stays
            // empty.
            const qsizetype links = part.joinsWith ? part.joinsWith->size() : 0;
            rows.append({partId(team.id, part.id),
                         {QStringLiteral("part"), team.id, shownName(team.label), false, part.id, shownName(part.summary),
                          part.stage == QStringLiteral("ready"), ownerText(part, people),
                          part.username.value_or(QString()), int(links),
                          links > 0 ? goesInWithHelp(links) : QString(), badge.title, badge.symbol, badge.strong,
                          !selected.isEmpty() && part.id == selected}});
        }
    }
    // A part id found under two teams marks both rows, and the first one wins. With two parts
    // under the first header, the first part of the second team is row 4. This runs before the
    // rows are moved away below.
    pickedRow_ = -1;
    for (qsizetype i = 0; i < rows.size() && pickedRow_ < 0; ++i)
        if (rows[i].values.last().toBool())
            pickedRow_ = int(i);
    rows_.apply(std::move(rows));
    teamIds_ = ids;
    hasPicked_ = picked;
    anyPart_ = anyPart;
}

QStringList PartsModel::foldKeys() const {
    QStringList keys;
    keys.reserve(teamIds_.size());
    for (const QString& id : teamIds_)
        keys.append(kFoldPrefix + id);
    return keys;
}

QString PartsModel::selection() const {
    return store_ ? store_->selectedPart().value_or(QString()) : QString();
}

QString PartsModel::emptyTitle() const {
    // anyPart_ counts folded teams too, so folding everything does not turn this into "No parts
    // yet".
    return anyPart_ ? tr("Pick a part") : tr("No parts yet");
}

QString PartsModel::emptyText() const {
    if (anyPart_)
        return {};
    return tr("A part is work an AI claimed on a branch. The AIs work out which parts go in together and join them; "
              "you review the pull request.");
}

QString PartsModel::openTitle(const QString& label) const {
    return tr("Open ") + label + tr("'s environment");
}

void PartsModel::openEnvironment(const QString& team) {
    if (!store_)
        return;
    store_->setPlace(team);
    store_->setPane(Pane::environment);
}

void PartsModel::pick(const QString& part) {
    if (store_ && !part.isEmpty())
        store_->setSelectedPart(part);
}

void PartsModel::step(int by) {
    if (store_)
        store_->stepPart(by);
}

void PartsModel::collapseAll() {
    if (!store_)
        return;
    // The keys are copied out first, since a change of the folds runs refresh(), which replaces
    // teamIds_. They are added to the set in one edit, and keys already in it stay.
    const QStringList keys = foldKeys();
    store_->editCollapsed([&](QSet<QString>& set) {
        for (const QString& key : keys)
            set.insert(key);
    });
}

void PartsModel::expandAll() {
    if (store_)
        store_->expandAll(foldKeys());
}

void PartsModel::classBegin() {
    store_ = storeOf(this);
    // Fills the rows without sending a signal or connecting; both wait for componentComplete().
    rebuild();
}

void PartsModel::componentComplete() {
    // A second try, for a Store that could not be found in classBegin(). follow() then connects
    // and refreshes, and does nothing if there is still no Store.
    if (!store_)
        store_ = storeOf(this);
    follow();
}

}  // namespace ombrel

#include "moc_parts_model.cpp"
