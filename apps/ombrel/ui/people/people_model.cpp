/*
 * Presents one team from the Store's environment, both as a list of maps and as a list model keyed
 * by id. No copy of the team is kept: the getters look it up again through shownTeam() and fall
 * back when it is not there. The changed signal also runs applyRows(), which carries the current
 * rows into list_. Level changes and removals are handed to the Store without touching the rows
 * here, and a member's removal first waits in removing_ for its confirmation.
 */
#include "people/people_model.h"

#include "people_section.h"
#include "store.h"
#include "text_rules.h"

namespace ombrel {

namespace {

const std::vector<StoreViewModel::StoreSignal> kPeopleFollows{&Store::environmentChanged, &Store::peopleChanged};

// The names must equal the keys of the maps made in rows(), as applyRows() looks each value up by
// its role; a name without a key would give an invalid value.
const QByteArrayList kRoles{"invitation", "member", "shown",      "colourName", "level", "title",
                            "help",       "changeable", "choices", "you",        "divider"};

}  // namespace

PeopleModel::PeopleModel(QObject* parent) : StoreViewModel(kPeopleFollows, parent), list_(new IdListModel(kRoles, this)) {
    connect(this, &StoreViewModel::changed, this, &PeopleModel::applyRows);
}

PeopleModel::PeopleModel(Store& store, QObject* parent)
    : StoreViewModel(kPeopleFollows, store, parent), list_(new IdListModel(kRoles, this)) {
    connect(this, &StoreViewModel::changed, this, &PeopleModel::applyRows);
    // The Store was attached before the list was there.
    applyRows();
}

void PeopleModel::applyRows() {
    QList<IdListModel::Row> rows;
    QHash<QString, int> seen;
    // The local list hides the method of the same name, so this-> is needed to reach it.
    for (const QVariant& v : this->rows()) {
        const QVariantMap row = v.toMap();
        // The prefix keeps a member and an invitation apart even when their texts are equal.
        QString id = (row[QStringLiteral("invitation")].toBool() ? QStringLiteral("i:") : QStringLiteral("m:")) +
                     row[QStringLiteral("member")].toString();
        if (const int repeat = seen[id]++; repeat > 0)
            id += u'#' + QString::number(repeat);
        QVariantList values;
        // Values are added in the order of kRoles, the same list that list_ was built with.
        for (const QByteArray& role : kRoles)
            values.append(row.value(QString::fromLatin1(role)));
        rows.append(IdListModel::Row{id, values});
    }
    list_->apply(std::move(rows));
}

void PeopleModel::setTeam(const QString& team) {
    if (team == team_)
        return;
    // Another team's section starts again.
    team_ = team;
    inviting_ = false;
    // confirmRemove() uses whichever team is set at that moment, so a removal left waiting would
    // be carried out on the new team.
    removing_.clear();
    Q_EMIT changed();
}

// Returns a copy, so a caller's team stays whole if the environment is replaced. It is empty
// without a Store, without an environment or when no team has this id.
std::optional<EnvironmentTeam> PeopleModel::shownTeam() const {
    if (!store_ || !store_->environment())
        return std::nullopt;
    for (const EnvironmentTeam& t : store_->environment()->david)
        if (t.id == team_)
            return t;
    return std::nullopt;
}

// A team that is not found is named by its id.
QString PeopleModel::label() const {
    const std::optional<EnvironmentTeam> t = shownTeam();
    return shownName(t ? t->label : team_);
}

// A team that is not found reads as plain member, here and in level(); manages() is then false.
QString PeopleModel::detail() const {
    const std::optional<EnvironmentTeam> t = shownTeam();
    return peopleDetail(t ? myLevel(*t) : TeamLevel::member);
}

QString PeopleModel::level() const {
    const std::optional<EnvironmentTeam> t = shownTeam();
    return text(t ? myLevel(*t) : TeamLevel::member);
}

bool PeopleModel::manages() const {
    const std::optional<EnvironmentTeam> t = shownTeam();
    // The qualifier picks the free function, which this method's own name would otherwise hide.
    return t && ombrel::manages(myLevel(*t));
}

void PeopleModel::setInviting(bool inviting) {
    if (inviting == inviting_)
        return;
    inviting_ = inviting;
    Q_EMIT changed();
}

QVariantList PeopleModel::rows() const {
    const std::optional<EnvironmentTeam> t = shownTeam();
    if (!t)
        return {};
    QVariantList out;
    const QList<PeopleRow> rows = peopleRows(*t);
    // The index serves the divider: of three rows the first has none and the other two do. A row
    // without a level gets empty level, title and help texts.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const PeopleRow& r = rows[i];
        QStringList choices;
        for (TeamLevel l : r.choices)
            choices.append(text(l));
        out.append(QVariantMap{
            {QStringLiteral("invitation"), r.invitation},
            {QStringLiteral("member"), r.member},
            {QStringLiteral("shown"), r.shown},
            {QStringLiteral("colourName"), r.colourName},
            {QStringLiteral("level"), r.level ? text(*r.level) : QString()},
            {QStringLiteral("title"), r.level ? ombrel::title(*r.level) : QString()},
            // Invitations show their level without help.
            {QStringLiteral("help"), r.level && !r.invitation ? levelDescription(*r.level) : QString()},
            {QStringLiteral("changeable"), r.changeable},
            {QStringLiteral("choices"), choices},
            {QStringLiteral("you"), r.you},
            {QStringLiteral("divider"), i > 0},
        });
    }
    return out;
}

QVariantList PeopleModel::legend() const {
    QVariantList out;
    for (TeamLevel l : allTeamLevels())
        out.append(QVariantMap{{QStringLiteral("title"), ombrel::title(l)},
                               {QStringLiteral("text"), levelDescription(l)}});
    return out;
}

QString PeopleModel::leaveTitle() const {
    return QStringLiteral("Leave ") + label();
}

QString PeopleModel::leaveHelp() const {
    return QStringLiteral("Stop being a member of ") + label();
}

QString PeopleModel::removeTitle() const {
    return removing_.isEmpty() ? QString() : removalTitle(removing_, label());
}

QString PeopleModel::removeMessage() const {
    return removalMessage();
}

// A text that names no level is dropped.
void PeopleModel::setLevel(const QString& member, const QString& level) {
    const std::optional<TeamLevel> l = teamLevelFrom(level);
    if (store_ && l)
        store_->setLevel(team_, member, *l);
}

// Asking again for someone else replaces the waiting name, as only one removal can wait.
void PeopleModel::askRemove(const QString& member) {
    removing_ = member;
    Q_EMIT changed();
}

void PeopleModel::confirmRemove() {
    // The Store must be called first, since dismissRemove() clears the name. The question closes
    // even when there was no Store to call.
    if (store_ && !removing_.isEmpty())
        store_->remove(team_, removing_);
    dismissRemove();
}

void PeopleModel::dismissRemove() {
    if (removing_.isEmpty())
        return;
    removing_.clear();
    Q_EMIT changed();
}

// Invitations go through the same Store call as members, with the address in the username's place.
void PeopleModel::cancelInvitation(const QString& email) {
    if (store_)
        store_->remove(team_, email);
}

void PeopleModel::leave() {
    if (store_)
        store_->askToLeave(team_);
}

}  // namespace ombrel

#include "moc_people_model.cpp"
