#include "store.h"

#include "connect_relay.h"

#include <QFile>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace ombrel {

using namespace std::chrono_literals;

namespace {

// A set saved as a list in ascending order.
QStringList ascending(const QSet<QString>& set) {
    QStringList list(set.begin(), set.end());
    list.sort();
    return list;
}

QSet<QString> asSet(const std::optional<QStringList>& list) {
    return list ? QSet<QString>(list->begin(), list->end()) : QSet<QString>();
}

// The status's own problem: only a text that says something counts.
std::optional<QString> statusProblem(const std::optional<Status>& status) {
    if (!status || !status->problem || status->problem->isEmpty())
        return std::nullopt;
    return status->problem;
}

}  // namespace

Store::Store(WindowFacts* facts, QObject* parent)
    : QObject(parent), facts_(facts), relay_(newRelay(this)), hub_(std::make_unique<Hub>()) {
    selected_ = preferences_.text("selectedThread");
    pane_ = paneFrom(preferences_.text("pane").value_or(QString())).value_or(Pane::chats);
    place_ = preferences_.text("environmentTeam");
    selectedPart_ = preferences_.text("selectedPart");
    collapsed_ = asSet(preferences_.texts("collapsedDavid"));
    teamOrder_ = preferences_.texts("teamOrder").value_or(QStringList());
    pinned_ = asSet(preferences_.texts("pinnedDavid"));
    dismissed_ = preferences_.integers("dismissedRequests").value_or(QMap<QString, qint64>());
    plain_ = preferences_.boolean("plain").value_or(true);
    onTop_ = preferences_.boolean("onTop").value_or(false);
    appearance_ = appearanceFrom(preferences_.text("appearance").value_or(QString())).value_or(Appearance::system);
    ai_ = aiChoiceFrom(preferences_.text("ai").value_or(QString())).value_or(AIChoice::claudeCode);
    setupDone_ = preferences_.boolean("setupDone").value_or(false);
    guidesSeen_ = asSet(preferences_.texts("guidesSeen"));
}

Store::~Store() {
    cutRelay(relay_);
    // The updater's waits end first: a check or an install waiting on it
    // unwinds while the Store still stands.
    steps_.reset();
    // Tasks waiting on a timer or on the hub are resumed with Stopped and
    // unwind now, while everything they could touch still exists.
    waits_.stop();
    hub_->stop();
}

// ---- properties whose types have no equality: every assignment signals

void Store::setStatus(std::optional<Status> value) {
    status_ = std::move(value);
    Q_EMIT statusChanged();
}

void Store::setThreads(std::optional<Threads> value) {
    threads_ = std::move(value);
    Q_EMIT threadsChanged();
}

void Store::setContinuations(QList<AnswerContinuation> value) {
    continuations_ = std::move(value);
    Q_EMIT continuationsChanged();
}

void Store::setOpen(std::optional<ThreadView> value) {
    open_ = std::move(value);
    if (open_)
        remember(*open_, openTag_);
    Q_EMIT openChanged();
}

void Store::setLeaving(std::optional<LeaveAsk> value) {
    leaving_ = std::move(value);
    Q_EMIT leavingChanged();
}

void Store::setParts(QList<PartsTeam> value) {
    parts_ = std::move(value);
    Q_EMIT partsChanged();
}

void Store::setEnvironment(std::optional<EnvironmentReply> value) {
    environment_ = std::move(value);
    Q_EMIT environmentChanged();
}

void Store::setBriefDrafts(QMap<QString, BriefDraft> value) {
    briefDrafts_ = std::move(value);
    Q_EMIT briefDraftsChanged();
}

void Store::editBriefDrafts(const std::function<void(QMap<QString, BriefDraft>&)>& change) {
    change(briefDrafts_);
    Q_EMIT briefDraftsChanged();
}

// ---- properties that compare: an equal value is stored and followed up,
// but not signalled

namespace {
template <class T>
bool replaced(T& field, T&& value) {
    const bool same = field == value;
    field = std::move(value);
    return !same;
}
}  // namespace

#define OMBREL_PLAIN_SETTER(Type, name, Name)        \
    void Store::set##Name(Type value) {              \
        if (replaced(name##_, std::move(value)))     \
            Q_EMIT name##Changed();                  \
    }

OMBREL_PLAIN_SETTER(QList<Transfer>, transfers, Transfers)
OMBREL_PLAIN_SETTER(bool, composing, Composing)
OMBREL_PLAIN_SETTER(std::optional<QString>, composeTeam, ComposeTeam)
OMBREL_PLAIN_SETTER(QStringList, composeTo, ComposeTo)
OMBREL_PLAIN_SETTER(QString, composeSubject, ComposeSubject)
OMBREL_PLAIN_SETTER(People, people, People)
OMBREL_PLAIN_SETTER(std::optional<QString>, problem, Problem)
OMBREL_PLAIN_SETTER(bool, busy, Busy)
OMBREL_PLAIN_SETTER(std::optional<UpdateOffer>, update, Update)
OMBREL_PLAIN_SETTER(std::optional<QString>, updating, Updating)
OMBREL_PLAIN_SETTER(std::optional<QString>, updateProblem, UpdateProblem)
OMBREL_PLAIN_SETTER(std::optional<QDateTime>, updateChecked, UpdateChecked)
OMBREL_PLAIN_SETTER(bool, updateCheckFailed, UpdateCheckFailed)
OMBREL_PLAIN_SETTER(QList<Outgoing>, outgoing, Outgoing)
OMBREL_PLAIN_SETTER(bool, spotlight, Spotlight)
OMBREL_PLAIN_SETTER(bool, guideStartsNewTeam, GuideStartsNewTeam)
OMBREL_PLAIN_SETTER(bool, guidingNewTeam, GuidingNewTeam)
OMBREL_PLAIN_SETTER(std::optional<GuideCard>, guideCard, GuideCard)
OMBREL_PLAIN_SETTER(std::optional<GuideCard>, waitingGuideCard, WaitingGuideCard)
OMBREL_PLAIN_SETTER(std::optional<QString>, connecting, Connecting)
OMBREL_PLAIN_SETTER(std::optional<QString>, connectProblem, ConnectProblem)
OMBREL_PLAIN_SETTER(bool, triedInAI, TriedInAI)

#undef OMBREL_PLAIN_SETTER

void Store::setConnectedAIs(QMap<AIChoice, QString> value) {
    if (replaced(connectedAIs_, std::move(value)))
        Q_EMIT connectedAIsChanged();
}

void Store::editConnectedAIs(const std::function<void(QMap<AIChoice, QString>&)>& change) {
    change(connectedAIs_);
    Q_EMIT connectedAIsChanged();
}

// ---- preferences: saved on every assignment, equal or not

template <class T>
void Store::assign(T& field, T&& value, const std::function<void()>& followUp, void (Store::*changed)()) {
    const bool differs = replaced(field, std::move(value));
    followUp();
    if (differs)
        Q_EMIT(this->*changed)();
}

template <class T>
void Store::edit(T& field, const std::function<void(T&)>& change, const std::function<void()>& followUp,
                 void (Store::*changed)()) {
    change(field);
    followUp();
    Q_EMIT(this->*changed)();
}

void Store::saveText(const char* key, const std::optional<QString>& value) {
    if (value)
        preferences_.set(key, *value);
    else
        preferences_.remove(key);
}

void Store::saveSet(const char* key, const QSet<QString>& value) {
    preferences_.set(key, ascending(value));
}

void Store::setSelected(std::optional<QString> value) {
    assign(selected_, std::move(value), [this] { saveText("selectedThread", selected_); }, &Store::selectedChanged);
}

void Store::setPane(Pane value) {
    assign(pane_, std::move(value), [this] { preferences_.set("pane", text(pane_)); }, &Store::paneChanged);
}

void Store::setPlace(std::optional<QString> value) {
    assign(place_, std::move(value), [this] { saveText("environmentTeam", place_); }, &Store::placeChanged);
}

void Store::setSelectedPart(std::optional<QString> value) {
    assign(selectedPart_, std::move(value), [this] { saveText("selectedPart", selectedPart_); },
           &Store::selectedPartChanged);
}

void Store::setCollapsed(QSet<QString> value) {
    assign(collapsed_, std::move(value), [this] { saveSet("collapsedDavid", collapsed_); }, &Store::collapsedChanged);
}

void Store::editCollapsed(const std::function<void(QSet<QString>&)>& change) {
    edit(collapsed_, change, [this] { saveSet("collapsedDavid", collapsed_); }, &Store::collapsedChanged);
}

void Store::setTeamOrder(QStringList value) {
    assign(teamOrder_, std::move(value), [this] { preferences_.set("teamOrder", teamOrder_); },
           &Store::teamOrderChanged);
}

void Store::setPinned(QSet<QString> value) {
    assign(pinned_, std::move(value), [this] { saveSet("pinnedDavid", pinned_); }, &Store::pinnedChanged);
}

void Store::editPinned(const std::function<void(QSet<QString>&)>& change) {
    edit(pinned_, change, [this] { saveSet("pinnedDavid", pinned_); }, &Store::pinnedChanged);
}

void Store::setDismissed(QMap<QString, qint64> value) {
    assign(dismissed_, std::move(value), [this] { preferences_.set("dismissedRequests", dismissed_); },
           &Store::dismissedChanged);
}

void Store::editDismissed(const std::function<void(QMap<QString, qint64>&)>& change) {
    edit(dismissed_, change, [this] { preferences_.set("dismissedRequests", dismissed_); }, &Store::dismissedChanged);
}

void Store::setPlain(bool value) {
    assign(plain_, std::move(value), [this] { preferences_.set("plain", plain_); }, &Store::plainChanged);
}

void Store::setOnTop(bool value) {
    assign(
        onTop_, std::move(value),
        [this] {
            preferences_.set("onTop", onTop_);
            applyOnTop();
        },
        &Store::onTopChanged);
}

void Store::setAppearance(Appearance value) {
    assign(
        appearance_, std::move(value),
        [this] {
            preferences_.set("appearance", text(appearance_));
            applyAppearance();
        },
        &Store::appearanceChanged);
}

void Store::setAI(AIChoice value) {
    assign(
        ai_, std::move(value),
        [this] {
            preferences_.set("ai", text(ai_));
            setConnectProblem(std::nullopt);
            setTriedInAI(false);
            if (ai_ == AIChoice::claudeCode)
                startPluginCheck();
        },
        &Store::aiChanged);
}

void Store::setSetupDone(bool value) {
    assign(
        setupDone_, std::move(value),
        [this] {
            preferences_.set("setupDone", setupDone_);
            considerGuide();
        },
        &Store::setupDoneChanged);
}

void Store::setGuidesSeen(QSet<QString> value) {
    assign(guidesSeen_, std::move(value), [this] { saveSet("guidesSeen", guidesSeen_); }, &Store::guidesSeenChanged);
}

void Store::editGuidesSeen(const std::function<void(QSet<QString>&)>& change) {
    edit(guidesSeen_, change, [this] { saveSet("guidesSeen", guidesSeen_); }, &Store::guidesSeenChanged);
}

// A text that names no case is ignored: the views offer only the cases.
void Store::setPaneText(const QString& value) {
    if (const auto pane = paneFrom(value))
        setPane(*pane);
}

void Store::setAppearanceText(const QString& value) {
    if (const auto appearance = appearanceFrom(value))
        setAppearance(*appearance);
}

void Store::setAIText(const QString& value) {
    if (const auto choice = aiChoiceFrom(value))
        setAI(*choice);
}

// ---- windows

void Store::applyOnTop() {
    if (!facts_)
        return;
    for (const QString& window : facts_->windows())
        if (window.startsWith(u"main"))
            facts_->setFloating(window, onTop_);
}

void Store::applyAppearance() {
    if (facts_)
        facts_->setAppearance(appearance_);
}

std::optional<Session> Store::sessionOn() const {
    if (!status_)
        return std::nullopt;
    for (const Session& session : status_->sessions)
        if (session.active)
            return session;
    return std::nullopt;
}

// ---- the thread-view cache

void Store::remember(const ThreadView& view, std::optional<QString> tag) {
    const QString& id = view.thread.id;
    Remembered kept{view, std::move(tag)};
    // What the view was read against says nothing once it is shown again
    // later, and would keep the older messages alive.
    kept.view.basis.clear();
    kept.view.unchanged.clear();
    recent_.insert(id, std::move(kept));
    recentOrder_.removeAll(id);
    recentOrder_.append(id);
    while (recentOrder_.size() > 12)
        recent_.remove(recentOrder_.takeFirst());
}

// ---- the connection loop and the refresh

std::optional<QString> Store::threadPath(const QString& id) {
    // An id from a link may hold "/", "?" or "#": every byte but the
    // unreserved ones is escaped, so it stays one segment of this route.
    if (id == u"." || id == u"..")
        return std::nullopt;
    return QStringLiteral("/thread/") + QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QString Store::connectionProblem(const HubError& error) {
    if (!Hub::program() && !Hub::published())
        return QStringLiteral(
            "The Kelvra David hub is not running. Mention teams in a Claude session, or reinstall Ombrel.");
    return error.description();
}

void Store::start() {
    if (started_)
        return;
    started_ = true;
    startConnecting();
    watchForUpdates();
    refreshPluginAfterUpdate();
}

void Store::startConnecting() {
    if (looping_)
        return;
    looping_ = true;
    // Nothing keeps the task: it runs for the Store's life.
    run();
}

QCoro::Task<> Store::run() {
    // (Linux has no process activity to hold for live updates.)
    for (;;) {
        try {
            co_await hub_->connect();
            following_ = true;
            setProblem(std::nullopt);
            co_await showSaved();
            co_await refresh();
            for (;;) {
                const qint64 now = co_await hub_->changes(version_);
                if (now == version_)
                    continue;
                // A restarted hub counts from 0 again: lower is news too.
                version_ = now;
                co_await refresh();
            }
        } catch (const HubError& error) {
            following_ = false;
            setProblem(connectionProblem(error));
        }
        co_await waits_.sleep(3s);
    }
}

QCoro::Task<> Store::showSaved() {
    if (threads_)
        co_return;
    std::optional<Tagged<Threads>> list = co_await hub_->saved<Threads>(QStringLiteral("/threads"));
    if (list && !threads_) {
        threadsTag_ = list->tag;
        setThreads(std::move(list->value));
        updatePeople();
    }
    if (selected_ && !open_ && threadPath(*selected_)) {
        const QString id = *selected_;
        std::optional<Tagged<ThreadView>> view = co_await hub_->saved<ThreadView>(*threadPath(id));
        if (view && selected_ == id && !open_) {
            setOpenTag(view->tag);
            setOpen(std::move(view->value));
        }
    }
}

QCoro::Task<> Store::refresh() {
    try {
        setStatus(co_await hub_->get<Status>(QStringLiteral("/status")));
    } catch (const HubError& error) {
        actionProblem_.reset();
        setProblem(error.description());
        co_return;
    }
    if (!status_ || !status_->signedIn) {
        actionProblem_.reset();
        setProblem(statusProblem(status_));
        co_return;
    }
    std::optional<HubError> failed;
    try {
        co_await loadThreads();
    } catch (const HubError& error) {
        failed = error;
    }
    if (failed) {
        actionProblem_.reset();
        setProblem(failed->description());
        co_return;
    }
    QList<AnswerContinuation> continuations;
    try {
        continuations = (co_await hub_->get<AnswerContinuations>(QStringLiteral("/continuations"))).items;
    } catch (const HubError&) {
    }
    setContinuations(std::move(continuations));
    updatePeople();
    restoreSelection();
    QList<PartsTeam> parts;
    try {
        parts = (co_await hub_->get<PartsReply>(QStringLiteral("/parts"))).david;
    } catch (const HubError&) {
    }
    setParts(std::move(parts));
    co_await loadEnvironment();
    considerGuide();
    if (co_await pollTransfers() > 0)
        watchTransfers();
    if (selected_)
        co_await load(*selected_);
    const std::optional<QString> fromStatus = statusProblem(status_);
    const std::optional<QString> fromAction = std::exchange(actionProblem_, std::nullopt);
    setProblem(fromStatus ? fromStatus : fromAction);
}

QCoro::Task<> Store::loadThreads() {
    Tagged<Threads> reply = co_await hub_->fresh<Threads>(QStringLiteral("/threads"), threadsTag_);
    if (!reply.value)
        co_return;
    setThreads(std::move(reply.value));
    threadsTag_ = reply.tag;
    pruneDismissed();
}

void Store::updatePeople() {
    QStringList names;
    if (threads_)
        for (const Team& team : threads_->david)
            for (const Member& member : team.members)
                names.append(member.username);
    QString me;
    if (threads_ && threads_->me)
        me = *threads_->me;
    else if (environment_ && environment_->me)
        me = *environment_->me;
    People next(names, me);
    if (next != people_)
        setPeople(std::move(next));
}

void Store::restoreSelection() {
    if (restored_)
        return;
    restored_ = true;
    if (!selected_)
        return;
    bool listed = false;
    if (threads_)
        for (const Team& team : threads_->david)
            for (const ThreadItem& item : team.threads)
                listed = listed || item.id == *selected_;
    if (!listed)
        setSelected(std::nullopt);
}

QCoro::Task<> Store::loadEnvironment() {
    std::optional<EnvironmentReply> reply;
    try {
        reply = co_await hub_->get<EnvironmentReply>(QStringLiteral("/environment"));
    } catch (const HubError&) {
        co_return;
    }
    setEnvironment(std::move(reply));
    const QList<EnvironmentTeam>& teams = environment_->david;
    const bool placed = place_ && std::any_of(teams.begin(), teams.end(),
                                              [this](const EnvironmentTeam& t) { return t.id == *place_; });
    if (!placed)
        setPlace(teams.isEmpty() ? std::nullopt : std::optional<QString>(teams.first().id));
}

QCoro::Task<qint64> Store::pollTransfers() {
    TransfersReply reply;
    try {
        reply = co_await hub_->get<TransfersReply>(QStringLiteral("/transfers"));
    } catch (const HubError&) {
        co_return 0;
    }
    setTransfers(std::move(reply.transfers));
    co_return reply.active;
}

void Store::watchTransfers() {
    if (watching_)
        return;
    watching_ = true;
    followTransfers();
}

QCoro::Task<> Store::followTransfers() {
    co_await waits_.sleep(150ms);
    for (;;) {
        std::optional<TransfersReply> reply;
        try {
            reply = co_await hub_->get<TransfersReply>(QStringLiteral("/transfers"));
        } catch (const HubError&) {
        }
        if (!reply)
            break;
        setTransfers(std::move(reply->transfers));
        if (reply->active <= 0)
            break;
        co_await waits_.sleep(400ms);
    }
    watching_ = false;
    co_await loadEnvironment();
}

// ---- the selected thread

void Store::select(std::optional<QString> id) {
    setSelected(id);
    if (!id) {
        setOpen(std::nullopt);
        return;
    }
    const auto cached = recent_.constFind(*id);
    if (cached != recent_.constEnd()) {
        // Copied first: remembering it again rewrites the cache entry.
        Remembered shown = *cached;
        setOpenTag(std::move(shown.tag));
        setOpen(std::move(shown.view));
    } else {
        setOpen(std::nullopt);
    }
    showSelected(*id);
}

QCoro::Task<> Store::showSelected(QString id) {
    if (!threadPath(id))
        co_return;
    if (!open_) {
        std::optional<Tagged<ThreadView>> copy = co_await hub_->saved<ThreadView>(*threadPath(id));
        if (copy && selected_ == id && !open_) {
            setOpenTag(copy->tag);
            setOpen(std::move(copy->value));
        }
    }
    co_await load(id);
}

QCoro::Task<Tagged<ThreadView>> Store::readThread(QString id, std::optional<QString> tag) {
    const std::optional<QString> path = threadPath(id);
    if (!path)
        co_return Tagged<ThreadView>{};
    // A copy taken now, which the pool reads while this thread goes on: the
    // lists it shares with the open view never change under it (a change
    // here copies them first).
    std::optional<ThreadView> held;
    if (open_ && open_->thread.id == id) {
        held = open_;
        held->basis.clear();
        held->unchanged.clear();
    }
    std::function<void(ThreadView&)> compare;
    if (held)
        compare = [held = std::move(*held)](ThreadView& view) { keepUnchanged(view, held); };
    co_return co_await hub_->fresh<ThreadView>(*path, std::move(tag), std::move(compare));
}

QCoro::Task<> Store::load(QString id) {
    if (!threadPath(id))
        co_return;
    const std::optional<QString> tag = open_ && open_->thread.id == id ? openTag_ : std::nullopt;
    Tagged<ThreadView> reply;
    try {
        reply = co_await readThread(id, tag);
    } catch (const HubError&) {
        co_return;
    }
    if (selected_ != id)
        co_return;
    if (reply.value) {
        setOpenTag(reply.tag);
        setOpen(std::move(reply.value));
    }
    co_await markOpenThreadSeen();
}

QCoro::Task<> Store::markOpenThreadSeen() {
    if (!facts_ || !facts_->appActive())
        co_return;
    const std::optional<QString> key = facts_->keyWindow();
    if (!key || !key->startsWith(u"main"))
        co_return;
    if (pane_ != Pane::chats || !setupDone_)
        co_return;
    if (!status_ || !status_->signedIn)
        co_return;
    if (!selected_ || !open_ || open_->thread.id != *selected_)
        co_return;
    if (open_->messages.isEmpty())
        co_return;
    const qint64 seq = open_->messages.last().seq;
    if (seq <= open_->seenSeq)
        co_return;
    const QString id = *selected_;
    // Once per thread and message: a server that keeps its mark below it
    // would otherwise be asked again by every refresh, and the hub announces
    // each post as a change, which brings the next refresh. Taken before the
    // post, so that two calls at once post once.
    if (seenMarks_.value(id, -1) >= seq)
        co_return;
    seenMarks_.insert(id, seq);
    QJsonObject body;
    body.insert(u"thread", id);
    body.insert(u"seq", seq);
    try {
        co_await hub_->post(QStringLiteral("/seen"), std::move(body));
    } catch (const HubError&) {
        // Not taken: the next load tries again.
        if (seenMarks_.value(id) == seq)
            seenMarks_.remove(id);
        co_return;
    }
    if (open_ && open_->thread.id == id && open_->seenSeq < seq) {
        // Without its tag the next load reads the view whole, and the cache
        // keeps the changed view untagged.
        setOpenTag(std::nullopt);
        ThreadView seen = *open_;
        seen.seenSeq = seq;
        setOpen(std::move(seen));
    }
    // The hub announces the post as a change, and the connection loop's
    // refresh reads the list then: reading it here too would ask the team
    // server twice. Without the loop nothing else reads it.
    if (following_)
        co_return;
    try {
        co_await loadThreads();
    } catch (const HubError&) {
    }
}

}  // namespace ombrel

#include "moc_store.cpp"
