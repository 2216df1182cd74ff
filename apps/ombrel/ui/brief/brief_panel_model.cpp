/*
 * Turns the state of one team's brief into the values the panel binds to, and passes the panel's
 * actions on to a session. follow() makes the session for the current team, forwards its changed
 * signal and hands it newer briefs from the environment. The getters store nothing: they recompute
 * from the session, the team's record and the draft on each read, so a single changed signal is
 * enough to refresh them. Review comes before preview, and preview before the draft or the
 * published text, when the box's content is chosen. The Store and a team id must be in place
 * before follow() can make a session, and until then the getters give empty or default values.
 */
#include "brief/brief_panel_model.h"

#include "environment.h"
#include "pieces/file_chooser.h"
#include "pieces/ombrel_ui.h"
#include "parts.h"
#include "store.h"
#include "text_rules.h"

#include <QDateTime>
#include <QDir>
#include <QQmlEngine>
#include <QUrl>

#include <algorithm>

namespace ombrel {

namespace {

// The count at which the counter shows without the focus.
constexpr qsizetype kCounterFrom = 1200;

// The fallback goes through BriefPanelModel::tr because a free function has no translation context
// of its own.
QString ofTeammate(const std::optional<QString>& name) {
    return name.value_or(BriefPanelModel::tr("A teammate"));
}

}  // namespace

// No session is made here, since neither the Store nor the team id is known yet; classBegin(),
// setTeamId() and componentComplete() lead to it.
BriefPanelModel::BriefPanelModel(QObject* parent)
    : StoreViewModel({&Store::environmentChanged, &Store::briefDraftsChanged, &Store::partsChanged}, parent),
      home_(QDir::homePath()) {}

// With the Store and team given, the session exists when the constructor returns. It is not told
// it is on screen until the caller calls appear().
BriefPanelModel::BriefPanelModel(Store& store, const QString& team, Clock now, QObject* parent)
    : StoreViewModel({&Store::environmentChanged, &Store::briefDraftsChanged, &Store::partsChanged}, store, parent),
      teamId_(team),
      now_(std::move(now)),
      home_(QDir::homePath()) {
    follow();
}

BriefPanelModel::~BriefPanelModel() {
    // The session outlives the model while its queue holds it: leaving the
    // screen here commits an edit the panel was in the middle of.
    if (session_) {
        // Disconnected first, so that signals raised by disappear() do not reach a model that is
        // being destroyed.
        disconnect(session_.get(), nullptr, this, nullptr);
        if (shown_)
            session_->disappear();
    }
}

// The session is there before the panel's bindings first read it: the
// engine's Store is known as soon as the model has its context.
void BriefPanelModel::classBegin() {
    StoreViewModel::classBegin();
    store_ = storeOf(this);
}

// Made by QML, the panel is on screen from its completion until it is
// destroyed.
void BriefPanelModel::componentComplete() {
    StoreViewModel::componentComplete();
    // Returns early if setting teamId has already made the session; appear() then marks the panel
    // as shown and tells that session.
    follow();
    appear();
}

void BriefPanelModel::setTeamId(const QString& value) {
    if (teamId_ == value)
        return;
    // The id must be stored before follow(), which compares it with the session's team.
    teamId_ = value;
    follow();
    // follow() emits both signals too when it makes a session; these cover the cases where it
    // returns early.
    Q_EMIT teamIdChanged();
    Q_EMIT changed();
}

void BriefPanelModel::setHome(const QString& home) {
    home_ = home;
    Q_EMIT changed();
}

void BriefPanelModel::setChooser(FileChooser* chooser) {
    // The pointer is kept without ownership, so the chooser must live as long as chooseFolder()
    // may be called.
    chooser_ = chooser;
}

// A session per team; the environment's newer briefs reach it as they come.
void BriefPanelModel::follow() {
    if (!store_ || teamId_.isEmpty())
        return;
    // Keeping the session for an unchanged team preserves its edit, preview and review state.
    if (session_ && session_->team() == teamId_)
        return;
    if (session_) {
        // The old session is cut off before it leaves the screen, so its last changes no longer
        // refresh a panel that is moving to another team.
        disconnect(session_.get(), nullptr, this, nullptr);
        if (shown_)
            session_->disappear();
    }
    // The session starts from the brief the environment has now, or from a default snapshot when
    // the team has no record or no brief.
    const std::optional<EnvironmentTeam> t = team();
    session_ = BriefSession::make(*store_, teamId_, t && t->brief ? *t->brief : BriefSnapshot());
    // The shared pointer owns the session. Without this, the QML engine could take ownership of a
    // parentless object it is handed and delete it.
    QQmlEngine::setObjectOwnership(session_.get(), QQmlEngine::CppOwnership);
    connect(session_.get(), &BriefSession::changed, this, &BriefPanelModel::changed);
    // Connected once for the model's life. The lambda reads session_ when it runs, so it serves
    // later sessions as well; connecting again for each team would deliver every snapshot several
    // times.
    if (!environmentFollowed_) {
        environmentFollowed_ = true;
        connect(store_.data(), &Store::environmentChanged, this, [this] {
            if (!session_)
                return;
            // When the team or its brief is missing from the new environment, the session keeps
            // the snapshot it had.
            if (const std::optional<EnvironmentTeam> mine = team(); mine && mine->brief)
                session_->setSnapshot(*mine->brief);
        });
    }
    // A panel already on screen passes that on to its new session; otherwise appear() does so
    // later.
    if (shown_)
        session_->appear();
    // The session property notifies through teamIdChanged, so it must be emitted for a new session
    // even where the id itself stayed the same.
    Q_EMIT teamIdChanged();
    Q_EMIT changed();
}

// Seconds with a fraction, to match the expiry times of holds: 1500 ms becomes 1.5. A clock given
// to the constructor replaces the system's.
double BriefPanelModel::now() const {
    return now_ ? now_() : double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// ---- derived values

std::optional<EnvironmentTeam> BriefPanelModel::team() const {
    // Returns a copy of the record, so a caller's result does not depend on the environment
    // staying in place.
    if (!store_ || !store_->environment())
        return std::nullopt;
    for (const EnvironmentTeam& t : store_->environment()->david)
        if (t.id == teamId_)
            return t;
    return std::nullopt;
}

BriefSnapshot BriefPanelModel::latest() const {
    return session_ ? session_->latest() : BriefSnapshot();
}

std::optional<BriefDraft> BriefPanelModel::draft() const {
    return session_ ? session_->draft() : std::nullopt;
}

std::optional<BriefHold> BriefPanelModel::heldByOther() const {
    if (!session_ || session_->token() || session_->editing())
        return std::nullopt;
    const BriefSnapshot l = latest();
    if (l.hold && l.hold->expires > now())
        return l.hold;
    return std::nullopt;
}

bool BriefPanelModel::adds() const {
    const std::optional<EnvironmentTeam> t = team();
    return t && t->adds();
}

bool BriefPanelModel::manages() const {
    const std::optional<EnvironmentTeam> t = team();
    if (!t)
        return false;
    // An explicit level wins over the lead flag, and a level that teamLevelFrom() does not
    // recognise counts as member.
    const QString level = t->level.value_or(t->lead ? QStringLiteral("lead") : QStringLiteral("member"));
    // The qualifier is needed because this method's own name hides the free function.
    return ombrel::manages(teamLevelFrom(level).value_or(TeamLevel::member));
}

// Tells whether an edit may begin or go on. A conflict turns it off, yet face() still shows the
// editor while the session is editing, so the user's text stays in view.
bool BriefPanelModel::canEdit() const {
    return session_ && adds() && !session_->preview() && !session_->reviewing() && !heldByOther() &&
           !session_->conflict();
}

// Empty both when nothing is under review and when the proposal has no document. statusText()
// tells the two apart and explains the second.
std::optional<QList<BriefDiffLine>> BriefPanelModel::diff() const {
    if (!session_ || !session_->reviewing() || !session_->reviewing()->proposedDocument)
        return std::nullopt;
    return briefDiff(trimmedText(latest().text()), trimmedText(*session_->reviewing()->proposedDocument));
}

// The first source that applies wins. The diff's text includes removed lines, and a draft is
// returned as typed, while preview and published text are trimmed.
QString BriefPanelModel::shownText() const {
    if (const auto lines = diff()) {
        QStringList texts;
        for (const BriefDiffLine& line : *lines)
            texts.append(line.text);
        return texts.join(u'\n');
    }
    if (session_ && session_->preview())
        return trimmedText(session_->preview()->text());
    if (const auto drafted = draft())
        return drafted->text;
    return trimmedText(latest().text());
}

bool BriefPanelModel::showsHistoryButton() const {
    return latest().revision > 0;
}

// The order matters: a review or preview covers the editor even during an edit. "empty" is reached
// only by someone who cannot edit, as an editable brief without text still gets the editor and its
// placeholder.
QString BriefPanelModel::face() const {
    if (diff())
        return QStringLiteral("changes");
    if (session_ && session_->preview())
        return QStringLiteral("reading");
    if (canEdit() || (adds() && session_ && session_->editing()))
        return QStringLiteral("editor");
    if (!shownText().isEmpty())
        return QStringLiteral("reading");
    return QStringLiteral("empty");
}

// A previewed version shares the "selection" fill with a proposed change, which sets it apart from
// the published text on its "card".
QString BriefPanelModel::fill() const {
    const QString f = face();
    if (f == u"changes" || (f == u"reading" && session_ && session_->preview()))
        return QStringLiteral("selection");
    if (f == u"editor")
        return QStringLiteral("field");
    if (f == u"reading")
        return QStringLiteral("card");
    return QString();
}

QString BriefPanelModel::border() const {
    const QString f = fill();
    if (f == u"selection")
        return QStringLiteral("fieldFocus");
    if (f == u"field")
        return session_ && session_->editing() ? QStringLiteral("fieldFocus") : QStringLiteral("fieldStroke");
    if (f == u"card")
        return QStringLiteral("cardStroke");
    return QString();
}

QString BriefPanelModel::fadeColor() const {
    return fill();
}

QVariantList BriefPanelModel::diffLines() const {
    QVariantList out;
    if (const auto lines = diff())
        for (const BriefDiffLine& line : *lines) {
            const QString kind = line.kind == BriefDiffLine::Kind::added     ? QStringLiteral("added")
                                 : line.kind == BriefDiffLine::Kind::removed ? QStringLiteral("removed")
                                                                             : QStringLiteral("same");
            out.append(QVariantMap{{QStringLiteral("kind"), kind}, {QStringLiteral("text"), line.text}});
        }
    return out;
}

// Stays -1 both without a diff and when each line of the diff is unchanged.
int BriefPanelModel::firstChange() const {
    if (const auto lines = diff())
        for (qsizetype i = 0; i < lines->size(); ++i)
            if (lines->at(i).kind != BriefDiffLine::Kind::same)
                return int(i);
    return -1;
}

// Unlike shownText(), this ignores review and preview, so the editor's content does not change
// while they cover it.
QString BriefPanelModel::editorText() const {
    if (const auto drafted = draft())
        return drafted->text;
    return trimmedText(latest().text());
}

QString BriefPanelModel::placeholder() const {
    return tr("Click to write what the team is building, the outcome you want now, and where to look.");
}

bool BriefPanelModel::showsPlaceholder() const {
    return shownText().isEmpty() && !(session_ && session_->editing());
}

QString BriefPanelModel::editorHelp() const {
    return session_ && session_->editing() ? tr("Click outside the box to save") : tr("Click to edit");
}

// One line for several states, so the order decides. Saving comes first but gives way to an edit
// in progress, and the stamp of the published brief shows only when nothing else applies.
QString BriefPanelModel::statusText() const {
    if (!session_)
        return QString();
    const bool editing = session_->editing();
    if (session_->running() > 0 && !editing)
        return tr("Saving…");
    if (session_->reviewing()) {
        if (diff())
            return tr("Green lines are added, struck lines removed. Click anywhere else to decide later.");
        return tr("This change no longer fits the brief, which is limited to %1 characters.")
            .arg(QString::number(kBriefCharacters));
    }
    if (editing)
        return tr("Editing. Click anywhere outside the box to save.");
    if (const std::optional<BriefHold> hold = heldByOther()) {
        QString name = ofTeammate(hold->editor);
        if (hold->source == u"agent")
            name += tr("’s AI");
        return tr("%1 is editing. You can edit when they finish.").arg(name);
    }
    if (session_->preview())
        return QString();
    const BriefSnapshot l = latest();
    // A revision of zero or less has no stamp to show; showsHistoryButton() hides the history
    // button on the same test.
    if (l.revision <= 0)
        return QString();
    QString stamp = l.stamp();
    if (l.acceptanceCompleted)
        stamp += QStringLiteral(" · Acceptance work done");
    return stamp;
}

// Counts the trimmed form of the draft, or of the published text when there is no draft, so the
// figure follows typing.
int BriefPanelModel::count() const {
    const auto drafted = draft();
    return int(characterCount(trimmedText(drafted ? drafted->text : latest().text())));
}

int BriefPanelModel::limit() const {
    return int(kBriefCharacters);
}

bool BriefPanelModel::counterShown() const {
    if (!session_ || session_->preview() || session_->reviewing())
        return false;
    // Without an edit the counter appears only above the threshold: 1200 characters hide it, 1201
    // show it.
    return session_->editing() || count() > kCounterFrom;
}

QString BriefPanelModel::counterText() const {
    return tr("%1 of %2").arg(QString::number(count()), QString::number(kBriefCharacters));
}

bool BriefPanelModel::counterOver() const {
    // A text exactly at the limit is not over it.
    return count() > kBriefCharacters;
}

QString BriefPanelModel::bar() const {
    if (!session_)
        return QString();
    if (session_->preview())
        return QStringLiteral("preview");
    if (session_->reviewing())
        return QStringLiteral("review");
    // pending() is empty for those who do not manage the team, so they get no banner.
    return pending().isEmpty() ? QString() : QStringLiteral("banner");
}

QString BriefPanelModel::previewStamp() const {
    return session_ && session_->preview() ? session_->preview()->stamp() : QString();
}

bool BriefPanelModel::idle() const {
    // No session counts as idle, so a caller that needs a session must test for it separately, as
    // applyEnabled() does.
    return !session_ || session_->running() == 0;
}

bool BriefPanelModel::conflicted() const {
    return session_ && session_->conflict();
}

QString BriefPanelModel::conflictText() const {
    if (!conflicted())
        return QString();
    return tr("The brief changed while you were editing (%1). The box shows your version.")
        .arg(session_->conflict()->stamp());
}

QString BriefPanelModel::errorText() const {
    return session_ ? session_->error().value_or(QString()) : QString();
}

// ---- proposals

QList<BriefDetails::Proposal> BriefPanelModel::pending() const {
    // Proposals stay hidden until the details are there and the user manages the team. The banner
    // and reviewFirst() both read this list, so they agree on which proposal is first.
    if (!session_ || !session_->details() || !manages())
        return {};
    return session_->details()->proposals;
}

QString BriefPanelModel::bannerMessage() const {
    const QList<BriefDetails::Proposal> list = pending();
    if (list.isEmpty())
        return QString();
    const BriefDetails::Proposal& first = list.first();
    if (first.reason)
        return tr("%1’s AI wants to change the brief: %2").arg(ofTeammate(first.author), *first.reason);
    return tr("%1’s AI wants to change the brief.").arg(ofTeammate(first.author));
}

QString BriefPanelModel::bannerMore() const {
    const qsizetype n = pending().size();
    // The banner already shows the first proposal, so three waiting ones give "+2 more" and a
    // single one gives nothing.
    return n >= 2 ? tr("+%1 more").arg(QString::number(n - 1)) : QString();
}

QString BriefPanelModel::reviewHeadline() const {
    if (!session_ || !session_->reviewing())
        return QString();
    return tr("%1’s AI suggests this change").arg(ofTeammate(session_->reviewing()->author));
}

QString BriefPanelModel::reviewReason() const {
    if (!session_ || !session_->reviewing())
        return QString();
    return session_->reviewing()->reason.value_or(QString());
}

bool BriefPanelModel::applyEnabled() const {
    // A proposal without a document cannot be applied but can still be dismissed, as dismissing
    // needs only an idle session.
    return idle() && session_ && session_->reviewing() && session_->reviewing()->proposedDocument;
}

// ---- history

QVariantList BriefPanelModel::historyRows() const {
    QVariantList out;
    if (!session_ || !session_->details())
        return out;
    const qint64 current = latest().revision;
    const std::optional<BriefSnapshot>& preview = session_->preview();
    for (const BriefSnapshot& s : session_->details()->history) {
        // Current is compared with the published revision and selected with the previewed one, so
        // two different rows can be marked at once.
        const bool isCurrent = s.revision == current;
        out.append(QVariantMap{
            {QStringLiteral("revision"), s.revision},
            {QStringLiteral("stamp"), s.stamp()},
            {QStringLiteral("reason"), s.reason.value_or(QString())},
            {QStringLiteral("current"), isCurrent},
            {QStringLiteral("selected"), preview && preview->revision == s.revision},
            {QStringLiteral("help"), isCurrent ? tr("This is the brief now") : tr("Show this version in the box")},
        });
    }
    return out;
}

// ---- acceptance

namespace {

QList<Part> offeredParts(const Store& store, const QString& team) {
    for (const PartsTeam& t : store.parts())
        if (t.id == team)
            return t.ordered();
    return {};
}

}  // namespace

bool BriefPanelModel::showsAcceptance() const {
    if (!session_ || !manages() || session_->preview() || session_->reviewing())
        return false;
    // A link that is already set keeps the picker visible even when no parts are offered, so it
    // can still be seen and changed to "None".
    return latest().acceptanceWork || (store_ && !offeredParts(*store_, teamId_).isEmpty());
}

QVariantList BriefPanelModel::acceptanceRows() const {
    const auto row = [](const QString& tag, const QString& title) {
        return QVariantMap{{QStringLiteral("tag"), tag}, {QStringLiteral("title"), title}};
    };
    // Row 0 is "None" with an empty tag, which is also how acceptanceIndex() finds it when nothing
    // is linked.
    QVariantList out{row(QString(), tr("None"))};
    const QList<Part> parts = store_ ? offeredParts(*store_, teamId_) : QList<Part>();
    const std::optional<QString> work = latest().acceptanceWork;
    // A linked item that is no longer offered gets its own row, so the picker can show it as
    // chosen. With "w9" linked and parts p1 and p2 offered, the rows are None, w9, p1, p2 and the
    // index is 1.
    if (work && std::none_of(parts.begin(), parts.end(), [&](const Part& p) { return p.id == *work; }))
        out.append(row(*work, tr("Earlier work item")));
    for (const Part& p : parts)
        out.append(row(p.id, p.summary));
    return out;
}

int BriefPanelModel::acceptanceIndex() const {
    const QString work = latest().acceptanceWork.value_or(QString());
    const QVariantList rows = acceptanceRows();
    for (qsizetype i = 0; i < rows.size(); ++i)
        if (rows.at(i).toMap().value(QStringLiteral("tag")).toString() == work)
            return int(i);
    return 0;
}

bool BriefPanelModel::acceptanceEnabled() const {
    return idle() && !heldByOther();
}

// ---- folders

QStringList BriefPanelModel::folders() const {
    QStringList out;
    if (!session_)
        return out;
    // The links map a folder's path to a team id, and only this team's are kept.
    for (auto it = session_->links().cbegin(); it != session_->links().cend(); ++it)
        if (it.value() == teamId_)
            out.append(it.key());
    std::sort(out.begin(), out.end());
    return out;
}

QString BriefPanelModel::foldersText() const {
    return folders().isEmpty()
               ? tr("Link a project folder and AI sessions you start in it get this brief automatically.")
               : tr("AI sessions you start in these folders get this brief automatically:");
}

QVariantList BriefPanelModel::folderRows() const {
    QVariantList out;
    for (const QString& path : folders())
        out.append(QVariantMap{{QStringLiteral("path"), path}, {QStringLiteral("shown"), abbreviated(path, home_)}});
    return out;
}

QString BriefPanelModel::abbreviated(const QString& path, const QString& home) {
    QString root = home;
    // Trailing slashes are dropped so that "/home/u/" and "/home/u" give the same result; the size
    // test keeps a lone "/" from becoming empty.
    while (root.size() > 1 && root.endsWith(u'/'))
        root.chop(1);
    // With the root folder as home, every absolute path would be shortened, so the path is left
    // alone.
    if (root.isEmpty() || root == u"/")
        return path;
    if (path == root)
        return QStringLiteral("~");
    // The index is valid because a path that starts with root but is not equal to it must be
    // longer. With home "/home/u", "/home/u/x" becomes "~/x" while "/home/user/x" stays as it is.
    if (path.startsWith(root) && path.at(root.size()) == u'/')
        return QStringLiteral("~") + path.mid(root.size());
    return path;
}

// ---- actions

void BriefPanelModel::writeDraft(const QString& text) {
    if (!store_ || !session_)
        return;
    // The snapshot the draft starts from is stored with it. Later keystrokes replace only the
    // text, so the base still names the version the user began with after a newer brief arrives.
    const BriefSnapshot base = latest();
    store_->editBriefDrafts([&](QMap<QString, BriefDraft>& drafts) {
        auto it = drafts.find(teamId_);
        if (it == drafts.end())
            it = drafts.insert(teamId_, BriefDraft{base, trimmedText(base.text())});
        it->text = text;
    });
}

void BriefPanelModel::toggleHistory() {
    if (session_)
        session_->setShowingHistory(!session_->showingHistory());
}

void BriefPanelModel::showRevision(qint64 revision) {
    if (!session_)
        return;
    // Review is ended first because it takes precedence over a preview in the box.
    session_->setReviewing(std::nullopt);
    std::optional<BriefSnapshot> shown;
    // For the current revision, or one not in the history, nothing is found and the empty value
    // set below ends the preview.
    if (revision != latest().revision && session_->details())
        for (const BriefSnapshot& s : session_->details()->history)
            if (s.revision == revision)
                shown = s;
    session_->setPreview(shown);
    session_->setShowingHistory(false);
}

void BriefPanelModel::revertToPreview() {
    if (session_ && session_->preview() && adds())
        session_->revert(*session_->preview());
}

void BriefPanelModel::saveMyVersion() {
    if (!session_ || !store_)
        return;
    if (const auto drafted = draft(); drafted && session_->conflict()) {
        // The draft is moved onto the version it conflicted with, keeping the user's text: a draft
        // begun on revision 4 that met revision 5 now has 5 as its base.
        const BriefSnapshot base = *session_->conflict();
        store_->editBriefDrafts([&](QMap<QString, BriefDraft>& drafts) {
            drafts[teamId_] = BriefDraft{base, drafted->text};
        });
    }
    // Cleared only after its snapshot was read above, and before the commit, which then runs with
    // the new base and no conflict.
    session_->setConflict(std::nullopt);
    session_->commit();
}

void BriefPanelModel::usePublished() {
    if (!session_ || !store_)
        return;
    // With the draft gone, the box falls back to the published text. The test avoids a Store edit
    // that would change nothing.
    if (store_->briefDrafts().contains(teamId_))
        store_->editBriefDrafts([this](QMap<QString, BriefDraft>& drafts) { drafts.remove(teamId_); });
    session_->setConflict(std::nullopt);
}

void BriefPanelModel::reviewFirst() {
    const QList<BriefDetails::Proposal> list = pending();
    if (session_ && !list.isEmpty())
        session_->setReviewing(list.first());
}

void BriefPanelModel::dismiss() {
    if (session_ && session_->reviewing())
        session_->decide(*session_->reviewing(), false);
}

void BriefPanelModel::apply() {
    // Checks for the document itself rather than relying on the button's state, as apply() can be
    // called from QML directly.
    if (session_ && session_->reviewing() && session_->reviewing()->proposedDocument)
        session_->decide(*session_->reviewing(), true);
}

void BriefPanelModel::chooseAcceptance(int index) {
    // The index refers to the rows as they are now, so they are rebuilt and checked against it.
    // Choosing "None" passes on an empty tag.
    const QVariantList rows = acceptanceRows();
    if (!session_ || index < 0 || index >= rows.size())
        return;
    session_->linkAcceptance(rows.at(index).toMap().value(QStringLiteral("tag")).toString());
}

void BriefPanelModel::chooseFolder() {
    if (!session_)
        return;
    FileChooser* chooser = chooser_ ? chooser_ : fileChooserOf(this);
    if (!chooser)
        return;
    const std::optional<EnvironmentTeam> t = team();
    FileChoice choice;
    choice.kind = FileChoice::Kind::folder;
    choice.message = tr("AI sessions you start in this folder will get %1’s brief.").arg(t ? t->label : teamId_);
    choice.accept = tr("Link folder");
    // The open dialog does not keep the session alive. If the panel has moved to another team, the
    // folder is linked for the team the dialog was opened for, or the choice is dropped when that
    // session is gone.
    std::weak_ptr<BriefSession> weak = session_;
    chooser->choose(choice, this, [weak](const QList<QUrl>& urls) {
        const std::shared_ptr<BriefSession> session = weak.lock();
        if (!session || urls.isEmpty())
            return;
        // Empty for a URL that is not a local file, in which case nothing is linked.
        const QString path = urls.first().toLocalFile();
        if (path.isEmpty())
            return;
        // The work captures a plain pointer and so depends on the session staying alive until its
        // queue has run it. The false means link; unlink() passes true.
        session->perform([session = session.get(), path] { return session->link(path, false); });
    });
}

void BriefPanelModel::unlink(const QString& path) {
    if (session_)
        session_->perform([session = session_.get(), path] { return session->link(path, true); });
}

bool BriefPanelModel::pressed(bool inBox, bool inWindow) {
    if (!session_)
        return false;
    // Recorded on the press because clicked() reads it at the end of the same click to tell where
    // it began.
    session_->setBoxActive(inBox);
    const bool ends = !inBox && inWindow;
    // Ending the edit leaves the draft alone here. A press in a dialog gives inBox and inWindow
    // both false, so the edit goes on and the result is false.
    if (ends && session_->editing())
        session_->setEditing(false);
    return ends;
}

// A click on free space closes preview and review without deciding anything, so a proposal under
// review remains waiting. One that began in the box or was claimed by a control leaves both open.
void BriefPanelModel::clicked(bool claimed) {
    if (!session_ || claimed || session_->boxActive())
        return;
    session_->setPreview(std::nullopt);
    session_->setReviewing(std::nullopt);
}

void BriefPanelModel::appear() {
    // Remembered even without a session, so that follow() can tell one made later that it is on
    // screen.
    shown_ = true;
    if (session_)
        session_->appear();
}

void BriefPanelModel::disappear() {
    // Cleared so that a session made while the panel is off screen is not told to appear, and the
    // destructor does not report the departure a second time.
    shown_ = false;
    if (session_)
        session_->disappear();
}

}  // namespace ombrel

#include "moc_brief_panel_model.cpp"
