/*
 * Keeps one team's brief in step with the hub while a panel shows and edits it. User actions
 * become jobs that `perform` queues and `serve` runs one at a time; a job usually reloads the
 * details first, then sends its request through `action`, and saves go through `publish`, which
 * takes the edit hold if none is held. The load task and the hold's renewal run beside that queue,
 * so shared state such as `token_` and `details_` can change at each suspension and is copied or
 * checked again afterwards. The user's text lives in the Store's drafts, and a commit compares its
 * base revision with the newest one to find conflicts.
 */
#include "brief/brief_session.h"

#include "hub_client.h"
#include "json_decode.h"
#include "store.h"
#include "text_rules.h"
#include "waits.h"

#include <QGuiApplication>
#include <QJsonValue>
#include <QUuid>

#include <exception>

namespace ombrel {

using namespace std::chrono_literals;

namespace {

// Only an HTTP 409 counts as a conflict; other statuses and transport failures go on to the error
// line.
bool isConflict(const HubError& e) {
    return e.kind() == HubError::Kind::http && e.status() == 409;
}

// A missing or non-string hold gives none, so passing the result to `setToken` leaves the session
// without a hold rather than with an empty one.
std::optional<QString> holdOf(const QJsonObject& reply) {
    const QJsonValue hold = reply.value(u"hold");
    return hold.isString() ? std::optional<QString>(hold.toString()) : std::nullopt;
}

// What the error line says for a failed job; Stopped passes on.
QString describe(std::exception_ptr failure) {
    try {
        // Rethrowing lets the handlers below choose by type. Stopped leaves this function again
        // because `serve` ends the whole queue on it instead of showing a text.
        std::rethrow_exception(failure);
    } catch (const Stopped&) {
        throw;
    } catch (const HubError& e) {
        return e.description();
    } catch (const BriefProblem& e) {
        return e.description();
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
    }
    return QStringLiteral("Unknown error");
}

// The revision a save made, as its reply names it; none when the reply
// does not say.
std::optional<BriefSnapshot> savedBrief(const QJsonObject& reply) {
    const QJsonValue brief = reply.value(u"brief");
    if (!brief.isObject())
        return std::nullopt;
    Decoded<BriefSnapshot> decoded = decode<BriefSnapshot>(brief.toObject());
    if (!decoded)
        return std::nullopt;
    return std::move(decoded).value();
}

// A body of one field. (Built outside the coroutines: GCC cannot keep a
// string literal's array alive across a suspension.)
QJsonObject field(const QString& key, const QJsonValue& value) {
    return QJsonObject{{key, value}};
}

QString text(const char* latin1) {
    return QString::fromLatin1(latin1);
}

}  // namespace

std::shared_ptr<BriefSession> BriefSession::make(Store& store, QString team, BriefSnapshot snapshot) {
    // The constructor is private, which `std::make_shared` cannot reach, so the pointer is built
    // from a plain `new`. Without a shared owner `shared_from_this` would throw in `perform`,
    // `startLoad` and the renewal.
    return std::shared_ptr<BriefSession>(new BriefSession(store, std::move(team), std::move(snapshot)));
}

BriefSession::BriefSession(Store& store, QString team, BriefSnapshot snapshot)
    : store_(&store), team_(std::move(team)), snapshot_(std::move(snapshot)) {
    renewal_.setInterval(30s);
    renewal_.setTimerType(Qt::PreciseTimer);
    connect(&renewal_, &QTimer::timeout, this, [this] {
        // A tick sends nothing unless the hold is still the one the timer was started for and the
        // application is active. An empty `active_` counts as active.
        if (!token_ || *token_ != renewHeld_ || !(active_ ? active_() : true))
            return;
        renew(shared_from_this(), renewHeld_);
    });
    active_ = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    connect(store_.data(), &Store::briefDraftsChanged, this, &BriefSession::changed);
}

BriefSession::~BriefSession() = default;

// ---- state

void BriefSession::setSnapshot(const BriefSnapshot& snapshot) {
    if (snapshot == snapshot_)
        return;
    // Compared before the assignment below, after which both revisions would be equal and the
    // reload would not start.
    const bool moved = snapshot.revision != snapshot_.revision;
    snapshot_ = snapshot;
    Q_EMIT changed();
    if (moved && onScreen_)
        startLoad();
}

QVariantMap BriefSession::linksMap() const {
    QVariantMap out;
    for (auto it = links_.cbegin(); it != links_.cend(); ++it)
        out.insert(it.key(), it.value());
    return out;
}

QVariant BriefSession::conflictValue() const {
    return conflict_ ? QVariant::fromValue(*conflict_) : QVariant();
}

QVariant BriefSession::previewValue() const {
    return preview_ ? QVariant::fromValue(*preview_) : QVariant();
}

QVariant BriefSession::reviewingValue() const {
    return reviewing_ ? QVariant::fromValue(*reviewing_) : QVariant();
}

// The body of a plain setter: an equal value returns from the setter with no signal, otherwise the
// property's own signal goes out before the general `changed`. Setters with further effects, such
// as `setToken` and `setEditing`, are written out instead.
#define BRIEF_SETTER(Name, field, Signal) \
    if (field == value)                   \
        return;                           \
    field = std::move(value);             \
    Q_EMIT Signal();                      \
    Q_EMIT changed();

void BriefSession::setConflict(std::optional<BriefSnapshot> value) {
    BRIEF_SETTER(Conflict, conflict_, conflictChanged)
}
void BriefSession::setPreview(std::optional<BriefSnapshot> value) {
    BRIEF_SETTER(Preview, preview_, previewChanged)
}
void BriefSession::setReviewing(std::optional<BriefDetails::Proposal> value) {
    BRIEF_SETTER(Reviewing, reviewing_, reviewingChanged)
}
void BriefSession::setShowingHistory(bool value) {
    BRIEF_SETTER(ShowingHistory, showingHistory_, showingHistoryChanged)
}
void BriefSession::setWidth(qreal value) {
    BRIEF_SETTER(Width, width_, widthChanged)
}
void BriefSession::setScrolledToEnd(bool value) {
    BRIEF_SETTER(ScrolledToEnd, scrolledToEnd_, scrolledToEndChanged)
}
void BriefSession::setBoxActive(bool value) {
    BRIEF_SETTER(BoxActive, boxActive_, boxActiveChanged)
}
void BriefSession::setError(std::optional<QString> value) {
    BRIEF_SETTER(Error, error_, errorChanged)
}
void BriefSession::setRunning(int value) {
    BRIEF_SETTER(Running, running_, runningChanged)
}
void BriefSession::setLinks(QMap<QString, QString> value) {
    BRIEF_SETTER(Links, links_, linksChanged)
}

#undef BRIEF_SETTER

// A real change of hold also restarts the renewal, so the timer follows the new hold or stops when
// there is none. Setting the same hold again leaves the running interval alone.
void BriefSession::setToken(std::optional<QString> value) {
    if (token_ == value)
        return;
    token_ = std::move(value);
    Q_EMIT tokenChanged();
    Q_EMIT changed();
    restartRenewal();
}

// There is no comparison here: each reload signals, even when the details are the same as before.
void BriefSession::setDetails(std::optional<BriefDetails> value) {
    details_ = std::move(value);
    Q_EMIT detailsChanged();
    Q_EMIT changed();
}

void BriefSession::setEditing(bool value) {
    if (editing_ == value)
        return;
    // The new state is stored and signalled before the job is queued, and the check above keeps a
    // repeated focus change from queuing a second begin or commit.
    editing_ = value;
    Q_EMIT editingChanged();
    Q_EMIT changed();
    if (editing_)
        begin();
    else
        commit();
}

// A failed start of an edit takes the focus away this way, without
// committing: the unchanged draft is already gone, and the error of the
// start stays shown.
void BriefSession::setFocusOnly(bool value) {
    if (editing_ == value)
        return;
    editing_ = value;
    Q_EMIT editingChanged();
    Q_EMIT changed();
}

// With details at revision 7 and a snapshot at 8 the snapshot wins; with both at 7 the details
// win. The reference points into a member that a reload or a new snapshot overwrites, so copy it
// before suspending or calling a setter.
const BriefSnapshot& BriefSession::latest() const {
    if (details_ && details_->brief.revision >= snapshot_.revision)
        return details_->brief;
    return snapshot_;
}

// Returns a copy, so a job can keep it over a suspension and compare it with the draft as it
// stands later.
std::optional<BriefDraft> BriefSession::draft() const {
    if (!store_)
        return std::nullopt;
    const auto it = store_->briefDrafts().constFind(team_);
    if (it == store_->briefDrafts().cend())
        return std::nullopt;
    return *it;
}

void BriefSession::removeDraft() {
    if (store_ && store_->briefDrafts().contains(team_))
        store_->editBriefDrafts([this](QMap<QString, BriefDraft>& drafts) { drafts.remove(team_); });
}

void BriefSession::setRenewInterval(std::chrono::milliseconds interval) {
    renewal_.setInterval(interval);
    restartRenewal();
}

void BriefSession::setActiveSource(std::function<bool()> active) {
    active_ = std::move(active);
}

// ---- requests

QCoro::Task<QJsonObject> BriefSession::action(QString name, QJsonObject fields) {
    // These inserts replace fields of the same name, so a caller cannot send another action or
    // team by way of `fields`.
    fields.insert(text("action"), name);
    fields.insert(text("team"), team_);
    // Checked when the request is made, not when the job is queued, because the Store can go away
    // in between.
    if (!store_)
        throw HubError::notRunning();
    const QString path = text("/brief");
    QJsonObject reply = co_await store_->hub().post(path, fields);
    if (replyHold_) {
        // Copied so that `setReplyHold` can replace the member while this call is still suspended
        // in the old one.
        const ReplyHold hold = replyHold_;
        co_await hold(name);
    }
    co_return reply;
}

void BriefSession::setReplyHold(ReplyHold hold) {
    replyHold_ = std::move(hold);
}

// Leaves `details_` untouched, so that `load` can drop an overtaken reply; `reload` stores it
// unconditionally.
QCoro::Task<BriefDetails> BriefSession::fetchDetails() {
    const QString name = text("details");
    const QJsonObject reply = co_await action(name, {});
    Decoded<BriefDetails> decoded = decode<BriefDetails>(reply);
    if (!decoded)
        throw HubError::decoding(decoded.error().message());
    co_return std::move(decoded).value();
}

QCoro::Task<> BriefSession::reload() {
    BriefDetails details = co_await fetchDetails();
    setDetails(std::move(details));
}

// ---- the job queue

void BriefSession::perform(Job job) {
    // Counts waiting jobs as well as the running one: two jobs queued in a row give 2, then 1 and
    // 0 as they finish. Queuing also clears the error of an earlier job.
    setRunning(running_ + 1);
    setError(std::nullopt);
    queue_.push_back(std::move(job));
    if (serving_)
        return;
    // Set before the coroutine starts, so that a second `perform` in the same turn only adds to
    // the queue and does not start a second server.
    serving_ = true;
    // The queue's coroutine starts on the next turn of the event loop, and
    // holds the session until the last job has run.
    QMetaObject::invokeMethod(
        this, [self = shared_from_this()] { self->serve(self); }, Qt::QueuedConnection);
}

QCoro::Task<> BriefSession::serve([[maybe_unused]] std::shared_ptr<BriefSession> self) {
    while (!queue_.empty()) {
        // Taken out of the queue and kept in a local until the job ends: the job may capture state
        // its coroutine uses, and new jobs can be pushed while it is suspended.
        const Job job = std::move(queue_.front());
        queue_.pop_front();
        std::exception_ptr failure;
        try {
            co_await job();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            try {
                setError(describe(failure));
            } catch (const Stopped&) {
                // The Store is going away: nothing queued can run any more.
                queue_.clear();
                // Reset by hand because this path skips the end of the loop; the count goes
                // straight to 0 since the discarded jobs will not decrement it.
                serving_ = false;
                setRunning(0);
                co_return;
            }
        }
        setRunning(running_ - 1);
    }
    serving_ = false;
}

void BriefSession::begin() {
    setPreview(std::nullopt);
    // Capturing plain `this` is enough in these jobs, as `serve` owns a reference to the session
    // until the queue is empty.
    perform([this] { return beginJob(); });
}

// Starts an edit in three steps: load the newest details, bring a leftover draft onto the newest
// revision or report a conflict, then acquire the hold unless one is already held.
QCoro::Task<> BriefSession::beginJob() {
    co_await reload();
    if (const std::optional<BriefDraft> d = draft(); d && d->base.revision != latest().revision) {
        const BriefSnapshot newest = latest();
        // A conflict ends the job before a hold is acquired, and the draft stays as it is for the
        // user to resolve.
        if (d->conflicts(newest)) {
            setConflict(newest);
            co_return;
        }
        if (store_)
            store_->editBriefDrafts([&](QMap<QString, BriefDraft>& drafts) {
                // The text is kept and only its base moves. For example, a draft on revision 5
                // that does not conflict with revision 6 becomes the same text on 6, so its save
                // is no longer taken for an outdated one.
                drafts[team_] = BriefDraft{newest, d->text};
            });
    }
    if (token_)
        co_return;
    const std::optional<BriefDraft> d = draft();
    // The hold is asked for on the revision the draft was written against, or on the newest one
    // when there is no draft yet.
    const qint64 base = d ? d->base.revision : latest().revision;
    std::exception_ptr failure;
    try {
        const QJsonObject body = field(text("base_revision"), base);
        const QJsonObject reply = co_await action(text("acquire"), body);
        setToken(holdOf(reply));
    } catch (const Stopped&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // Only a draft without changes is dropped; words already typed survive a failed acquire.
    if (const std::optional<BriefDraft> now = draft(); !now || !now->changed())
        removeDraft();
    setFocusOnly(false);
    std::rethrow_exception(failure);
}

void BriefSession::commit() {
    perform([this] { return commitJob(); });
}

QCoro::Task<> BriefSession::commitJob() {
    const std::optional<BriefDraft> d = draft();
    // Nothing to save: the draft goes and the hold is given back, so no new revision is made.
    if (!d || !d->changed()) {
        removeDraft();
        co_await releaseHold();
        co_return;
    }
    const QString trimmed = trimmedText(d->text);
    const qsizetype count = characterCount(trimmed);
    // The trimmed text is measured, and exactly the limit still passes. Beyond it the throw comes
    // before any request, so the draft and the hold both stay for another try.
    if (count > kBriefCharacters)
        throw BriefProblem{tr("The brief is %1 characters. Keep it within %2 and click outside the box again to save.")
                               .arg(QString::number(count), QString::number(kBriefCharacters))};
    QJsonObject fields = field(text("document"), trimmed);
    fields.insert(text("reason"), text("Edited in Ombrel"));
    // The draft's own base is sent, not the newest revision; otherwise a change made by someone
    // else since then would be overwritten without a conflict. On a conflict `publish` has already
    // set `conflict_`, and the draft stays.
    const Published result = co_await publish(d->base.revision, fields);
    if (result != Published::saved)
        co_return;
    // The user may be typing again while the save is out (a click back into
    // the box starts the next edit at once), and the editor writes into this
    // same draft: it goes only while it is still what was sent. Otherwise it
    // stays, moved onto the revision this save made, so that the next save
    // sends the words typed since and a later revision of someone else's is
    // still found as a conflict.
    const std::optional<BriefDraft> now = draft();
    if (!now)
        co_return;
    if (now->text == d->text && now->base == d->base) {
        removeDraft();
        co_return;
    }
    // The revision from the save's own reply comes first because the reload may already have seen
    // a later one. If this save made 8 and someone else then made 9, a base of 9 would hide their
    // change; 8 keeps it detectable. `latest` serves only when the reply named no revision.
    const BriefSnapshot base = saved_.value_or(latest());
    if (store_)
        store_->editBriefDrafts([&](QMap<QString, BriefDraft>& drafts) {
            drafts[team_] = BriefDraft{base, now->text};
        });
}

QCoro::Task<> BriefSession::releaseHold() {
    if (!token_)
        co_return;
    const QString held = *token_;
    // Cleared before the request, which stops the renewal at once. A failed release is ignored,
    // and the session counts as holding nothing either way.
    setToken(std::nullopt);
    try {
        const QJsonObject body = field(text("hold"), held);
        co_await action(text("release"), body);
    } catch (const Stopped&) {
        throw;
    } catch (...) {
    }
}

// Acquires a hold if needed, saves, and on a refusal reloads to learn why. The loop runs at most
// twice, and both rounds share one request id. Failures other than a 409 leave as exceptions for
// the error line.
QCoro::Task<BriefSession::Published> BriefSession::publish(qint64 base, QJsonObject fields) {
    const QString requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool retried = false;
    // Clears the revision of an earlier save, so that `commitJob` cannot take it for the result of
    // this one.
    saved_.reset();
    for (;;) {
        if (!token_) {
            std::optional<HubError> refused;
            try {
                const QJsonObject acquire = field(text("base_revision"), base);
                const QJsonObject reply = co_await action(text("acquire"), acquire);
                setToken(holdOf(reply));
            } catch (const HubError& e) {
                if (!isConflict(e))
                    throw;
                // Kept for after the handler, because C++ does not allow `co_await` inside a catch
                // block and the reload has to suspend.
                refused = e;
            }
            if (refused) {
                // An acquire is never retried: the same revision is an error,
                // a newer one a conflict.
                co_await reload();
                if (latest().revision == base)
                    throw *refused;
                setConflict(latest());
                co_return Published::conflict;
            }
        }
        if (!token_)
            throw BriefProblem{tr("Could not start editing the brief.")};

        QJsonObject body = fields;
        body.insert(text("hold"), *token_);
        body.insert(text("base_revision"), base);
        body.insert(text("request_id"), requestId);
        std::optional<HubError> refused;
        try {
            const QJsonObject reply = co_await action(text("save"), body);
            saved_ = savedBrief(reply);
            // Dropped before the reload suspends, so the renewal timer does not go on renewing a
            // hold whose save has been answered.
            setToken(std::nullopt);
            co_await reload();
        } catch (const HubError& e) {
            if (!isConflict(e))
                throw;
            refused = e;
        }
        if (!refused) {
            if (store_)
                co_await store_->loadEnvironment();
            co_return Published::saved;
        }
        // The refused hold is given up so that a second round acquires a new one.
        setToken(std::nullopt);
        co_await reload();
        // With a base of 7, finding 8 means someone else saved first and the user has to choose;
        // finding 7 means only the hold was at fault.
        if (latest().revision != base) {
            setConflict(latest());
            co_return Published::conflict;
        }
        // The same revision still stands: the hold lapsed, so one more try
        // under a new hold, with the same request id so that the server can
        // tell it from a second save.
        if (retried)
            throw *refused;
        retried = true;
    }
}

void BriefSession::revert(const BriefSnapshot& to) {
    setPreview(std::nullopt);
    // Only the revision number is captured, since the caller's snapshot may be gone when the job
    // runs.
    perform([this, revision = to.revision] { return revertJob(revision); });
}

// Reverting saves on top of the newest revision. Going back to 3 while 7 is newest sends
// `restore_revision` 3 with `base_revision` 7. The result of `publish` needs no look here, as a
// conflict is already in `conflict_`.
QCoro::Task<> BriefSession::revertJob(qint64 revision) {
    co_await reload();
    QJsonObject fields = field(text("restore_revision"), revision);
    fields.insert(text("reason"), text("Reverted to revision ") + QString::number(revision));
    co_await publish(latest().revision, fields);
}

void BriefSession::decide(const BriefDetails::Proposal& proposal, bool apply) {
    setReviewing(std::nullopt);
    perform([this, id = proposal.id, apply] { return decideJob(id, apply); });
}

// Goes straight through `action` without a hold, so a refusal, a 409 included, ends on the error
// line and does not set `conflict_`. Only an approval names the revision it builds on.
QCoro::Task<> BriefSession::decideJob(QString proposal, bool apply) {
    co_await reload();
    QJsonObject body = field(text("proposal"), proposal);
    if (apply)
        body.insert(text("base_revision"), latest().revision);
    co_await action(text(apply ? "approve" : "reject"), body);
    co_await reload();
    if (apply && store_)
        co_await store_->loadEnvironment();
}

void BriefSession::linkAcceptance(const QString& work) {
    // No linked work compares as an empty string, so clearing a link that is not there queues
    // nothing.
    if (work == latest().acceptanceWork.value_or(QString()))
        return;
    perform([this, work] { return acceptanceJob(work); });
}

QCoro::Task<> BriefSession::acceptanceJob(QString work) {
    co_await reload();
    QJsonObject fields = field(text("set_acceptance"), true);
    fields.insert(text("reason"), text("Set the acceptance check"));
    // An empty `work` leaves `acceptance_work` out while `set_acceptance` is still sent.
    if (!work.isEmpty())
        fields.insert(text("acceptance_work"), work);
    co_await publish(latest().revision, fields);
}

// Runs outside the job queue: it neither counts in `running` nor writes `error`, and its
// exceptions reach the caller.
QCoro::Task<> BriefSession::link(QString folder, bool remove) {
    if (!store_)
        throw HubError::notRunning();
    QJsonObject body = field(text("folder"), folder);
    body.insert(text("team"), team_);
    body.insert(text("remove"), remove);
    const QJsonObject reply = co_await store_->hub().post(text("/brief/workspaces"), body);
    QMap<QString, QString> links;
    const QJsonValue workspaces = reply.value(u"workspaces");
    if (workspaces.isObject()) {
        const QJsonObject map = workspaces.toObject();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (!it.value().isString()) {
                // One value that is not a string discards the whole map, so a half-read reply is
                // not shown as if it were complete.
                links.clear();
                break;
            }
            links.insert(it.key(), it.value().toString());
        }
    }
    setLinks(std::move(links));
}

// ---- time on screen

void BriefSession::appear() {
    if (onScreen_)
        return;
    // Set first, because `load` and `restartRenewal` both do nothing lasting while the session is
    // off screen.
    onScreen_ = true;
    startLoad();
    restartRenewal();
}

void BriefSession::disappear() {
    if (!onScreen_)
        return;
    onScreen_ = false;
    // Outdates a load still in flight, so its reply is dropped even if the panel is back on screen
    // by then.
    ++loadGeneration_;
    renewal_.stop();
    // Read before the focus is cleared. `setFocusOnly` is used because `setEditing(false)` would
    // queue a commit of its own besides the one below.
    const bool wasEditing = editing_;
    setFocusOnly(false);
    if (wasEditing || draft())
        commit();
}

void BriefSession::startLoad() {
    load(shared_from_this(), ++loadGeneration_);
}

// The details and the folder links, quietly: a failure keeps what was there,
// and a run overtaken by a newer one (or by leaving the screen) drops its
// replies.
QCoro::Task<> BriefSession::load([[maybe_unused]] std::shared_ptr<BriefSession> self, quint64 generation) {
    // Asked again after each reply, since the panel may have left or a newer load may have started
    // during the wait.
    const auto current = [this, generation] { return onScreen_ && loadGeneration_ == generation; };
    try {
        BriefDetails details = co_await fetchDetails();
        if (!current())
            co_return;
        setDetails(std::move(details));
    } catch (const Stopped&) {
        co_return;
    } catch (...) {
    }
    // Also reached when the details failed, so the folder links are still fetched in that case.
    if (!current() || !store_)
        co_return;
    try {
        const QString path = text("/brief/workspaces");
        const BriefWorkspaces reply = co_await store_->hub().get<BriefWorkspaces>(path);
        if (current())
            setLinks(reply.workspaces);
    } catch (...) {
    }
}

void BriefSession::restartRenewal() {
    renewal_.stop();
    if (!onScreen_ || !token_)
        return;
    // Remembers which hold this timer run is for; the tick compares it with `token_` before
    // renewing.
    renewHeld_ = *token_;
    renewal_.start();
}

// A failure drops the hold only when it is still the one that was renewed.
QCoro::Task<> BriefSession::renew([[maybe_unused]] std::shared_ptr<BriefSession> self, QString held) {
    try {
        const QJsonObject body = field(text("hold"), held);
        co_await action(text("renew"), body);
    } catch (const Stopped&) {
        co_return;
    } catch (...) {
        // The renewal runs beside the job queue, so a save may have dropped or replaced the hold
        // meanwhile. If hold A fails to renew after B was acquired, B stays; an empty `token_`
        // does not match either.
        if (token_ == held)
            setToken(std::nullopt);
    }
}

}  // namespace ombrel

#include "moc_brief_session.cpp"
