/*
 * Holds what is typed into the invite form and works out the rest from it on each read. The text
 * is split by emailList(), and the same split feeds the wrong entries, the button's title and
 * state, and send(). The setters and a change of the Store's environment send changed, so the
 * derived values are read again.
 */
#include "people/invite_editor_model.h"

#include "people_section.h"
#include "store.h"
#include "typed_lists.h"

namespace ombrel {

namespace {

const std::vector<StoreViewModel::StoreSignal> kInviteEditorFollows{&Store::environmentChanged};

}  // namespace

InviteEditorModel::InviteEditorModel(QObject* parent) : StoreViewModel(kInviteEditorFollows, parent) {}

InviteEditorModel::InviteEditorModel(Store& store, QObject* parent) : StoreViewModel(kInviteEditorFollows, store, parent) {}

void InviteEditorModel::setTeam(const QString& team) {
    if (team == team_)
        return;
    team_ = team;
    Q_EMIT changed();
}

void InviteEditorModel::setText(const QString& text) {
    if (text == text_)
        return;
    text_ = text;
    Q_EMIT changed();
}

void InviteEditorModel::setLevel(const QString& level) {
    // Text that names no level is ignored, and the former level stays.
    const std::optional<TeamLevel> l = teamLevelFrom(level);
    if (!l || *l == level_)
        return;
    level_ = *l;
    Q_EMIT changed();
}

QList<TeamLevel> InviteEditorModel::given() const {
    // The list is empty without a Store, before an environment is there, or when no team has this
    // id.
    if (store_ && store_->environment())
        for (const EnvironmentTeam& t : store_->environment()->david)
            if (t.id == team_)
                return gives(myLevel(t));
    return {};
}

QVariantList InviteEditorModel::levels() const {
    QVariantList out;
    for (TeamLevel l : given())
        out.append(QVariantMap{{QStringLiteral("level"), ombrel::text(l)}, {QStringLiteral("title"), title(l)}});
    return out;
}

int InviteEditorModel::levelIndex() const {
    // This is -1 when the chosen level is not among those the user may give; level_ itself is not
    // adjusted when the team changes.
    return int(given().indexOf(level_));
}

QStringList InviteEditorModel::wrong() const {
    QStringList out;
    for (const QString& entry : emailList(text_))
        if (!looksLikeEmail(entry))
            out.append(entry);
    return out;
}

QString InviteEditorModel::info() const {
    const QStringList bad = wrong();
    if (!bad.isEmpty())
        return QStringLiteral("Not an email address: ") + bad.join(QStringLiteral(", "));
    return levelHelp();
}

QString InviteEditorModel::inviteTitle() const {
    // Wrong entries count too: none or one gives "Invite", three give "Invite 3".
    const qsizetype count = emailList(text_).size();
    if (count < 2)
        return tr("Invite");
    return QStringLiteral("Invite %1").arg(count);
}

bool InviteEditorModel::inviteEnabled() const {
    return !emailList(text_).isEmpty() && wrong().isEmpty();
}

bool InviteEditorModel::send() {
    const QStringList emails = emailList(text_);
    // The same test as inviteEnabled(), repeated because a call can come without the button.
    if (emails.isEmpty() || !wrong().isEmpty())
        return false;
    if (store_)
        store_->invite(team_, emails, level_);
    Q_EMIT done();
    return true;
}

}  // namespace ombrel

#include "moc_invite_editor_model.cpp"
