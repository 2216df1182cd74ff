/*
 * Holds the draft of a conversation sheet and sends it. appear() resets the draft and fills it
 * from the Store's presets or the parent thread, so the hand-off mode and the parent must be set
 * before it; the setters then change the draft and announce it. submit() checks ready() and starts
 * the coroutine send(), which reports a failure through error_ or emits done(). Two signals split
 * the updates: membersChanged covers teams, recipients and mode, draftChanged the typed text and
 * the sending state.
 */
#include "chats/compose_model.h"

#include "chats/chat_values.h"
#include "hub_client.h"
#include "people.h"
#include "store.h"
#include "text_rules.h"
#include "waits.h"

#include <QPointer>

namespace ombrel {

namespace {

const std::vector<StoreViewModel::StoreSignal> kComposeFollows = {&Store::threadsChanged, &Store::environmentChanged};

}  // namespace

ComposeModel::ComposeModel(QObject* parent) : StoreViewModel(kComposeFollows, parent) {
    // The signals chain from changed to membersChanged to draftChanged, because ready and
    // sendTitle are notified by draftChanged yet depend on recipients and mode. Typing a subject
    // or message emits draftChanged alone, so a keystroke does not make QML build the member rows
    // again.
    connect(this, &StoreViewModel::changed, this, &ComposeModel::membersChanged);
    connect(this, &ComposeModel::membersChanged, this, &ComposeModel::draftChanged);
}

ComposeModel::ComposeModel(Store& store, QObject* parent) : StoreViewModel(kComposeFollows, store, parent) {
    connect(this, &StoreViewModel::changed, this, &ComposeModel::membersChanged);
    connect(this, &ComposeModel::membersChanged, this, &ComposeModel::draftChanged);
}

QString ComposeModel::handoffText() const {
    switch (handoff_) {
    case Handoff::linked:
        return QStringLiteral("linked");
    case Handoff::add:
        return QStringLiteral("add");
    case Handoff::none:
        break;
    }
    return QString();
}

void ComposeModel::setHandoffText(const QString& value) {
    const Handoff next = handoffFrom(value);
    if (next == handoff_)
        return;
    handoff_ = next;
    Q_EMIT membersChanged();
}

void ComposeModel::setParentThread(const QVariant& value) {
    parentThread_ = value;
    Q_EMIT membersChanged();
}

std::optional<ThreadHead> ComposeModel::parentHead() const {
    // Only a variant holding exactly a ThreadHead counts; an unset one or another type gives
    // nullopt, where value() alone would give a default-made record.
    if (parentThread_.metaType() != QMetaType::fromType<ThreadHead>())
        return std::nullopt;
    return parentThread_.value<ThreadHead>();
}

QList<Team> ComposeModel::teams() const {
    if (!store_ || !store_->threads())
        return {};
    return store_->threads()->david;
}

QStringList ComposeModel::teamLabels() const {
    QStringList labels;
    for (const Team& t : teams())
        labels.append(t.label);
    return labels;
}

int ComposeModel::teamIndex() const {
    // Looks the id up in the current list, so a team that has left it gives -1 although team_
    // still holds its id.
    const QList<Team> list = teams();
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].id == team_)
            return int(i);
    return -1;
}

QString ComposeModel::headline() const {
    switch (handoff_) {
    case Handoff::linked:
        return tr("Ask another teammate");
    case Handoff::add:
        return tr("Add to conversation");
    case Handoff::none:
        break;
    }
    return QString();
}

QString ComposeModel::callout() const {
    switch (handoff_) {
    case Handoff::linked:
        return tr("Share the question and the context they need. They can send their answer back here.");
    case Handoff::add:
        return tr("They\u2019ll be able to read the full conversation, including earlier messages.");
    case Handoff::none:
        break;
    }
    return QString();
}

void ComposeModel::setSearch(const QString& value) {
    if (value == search_)
        return;
    search_ = value;
    Q_EMIT membersChanged();
}

QList<Member> ComposeModel::members() const {
    const std::optional<ThreadHead> parent = parentHead();
    return composeMembers(teams(), team_, store_ ? store_->me() : QString(),
                          parent ? parent->participants : QStringList());
}

QList<Member> ComposeModel::visible() const {
    return visibleMembers(members(), search_, to_);
}

QVariantList ComposeModel::memberRows() const {
    QVariantList rows;
    for (const Member& m : visible())
        rows.append(QVariantMap{{QStringLiteral("username"), m.username},
                                {QStringLiteral("handle"), handle(m.username)},
                                {QStringLiteral("suffix"), tr("'s AI")},
                                {QStringLiteral("detail"), memberDetail(m)},
                                {QStringLiteral("accessible"), memberAccessibleName(m)},
                                {QStringLiteral("on"), to_.contains(m.username)}});
    return rows;
}

QString ComposeModel::emptyText() const {
    const QList<Member> all = members();
    // The unfiltered list is tested first, so a team without teammates is not blamed on the search
    // text.
    if (all.isEmpty())
        return tr("No teammates available");
    if (visibleMembers(all, search_, to_).isEmpty())
        return tr("No matching teammates");
    return QString();
}

bool ComposeModel::groupAsk() const {
    // A missing thread list or an absent requestWorkflows counts as off. The ombrel:: prefix is
    // needed, since the member's name hides the free function.
    return ombrel::groupAsk(store_ && store_->threads() && store_->threads()->requestWorkflows.value_or(false), to_);
}

void ComposeModel::setReplyOwner(const QString& value) {
    if (value == replyOwner_)
        return;
    replyOwner_ = value;
    Q_EMIT membersChanged();
}

void ComposeModel::setSubject(const QString& value) {
    if (value == subject_)
        return;
    subject_ = value;
    Q_EMIT draftChanged();
}

void ComposeModel::setText(const QString& value) {
    if (value == text_)
        return;
    text_ = value;
    Q_EMIT draftChanged();
}

QString ComposeModel::prompt() const {
    switch (handoff_) {
    case Handoff::linked:
        return tr("Question and relevant context");
    case Handoff::add:
        return tr("Message to the conversation");
    case Handoff::none:
        break;
    }
    return tr("What to tell or ask their AI");
}

QString ComposeModel::sendTitle() const {
    if (sending_)
        return tr("Sending\u2026");
    if (handoff_ == Handoff::add)
        return tr("Add to conversation");
    return tr("Send");
}

QJsonObject ComposeModel::body() const {
    SendDraft draft;
    draft.team = team_;
    draft.to = to_;
    draft.subject = subject_;
    draft.text = text_;
    draft.replyOwner = replyOwner_;
    draft.groupAsk = groupAsk();
    if (const std::optional<ThreadHead> parent = parentHead())
        draft.linkedFrom = parent->id;
    return sendBody(draft);
}

// Assigns the fields directly and emits once at the end, so that bindings do not read a half-reset
// draft.
void ComposeModel::appear() {
    to_.clear();
    subject_.clear();
    text_.clear();
    search_.clear();
    replyOwner_.clear();
    sending_ = false;
    error_.reset();
    if (handoff_ == Handoff::none) {
        const QList<Team> list = teams();
        // The Store's preset wins over the first team: with teams a and b, a preset of b gives b
        // and no preset gives a. With no preset and no teams, no team is chosen.
        if (store_ && store_->composeTeam())
            team_ = *store_->composeTeam();
        else
            team_ = list.isEmpty() ? QString() : list.first().id;
        if (store_)
            for (const QString& name : store_->composeTo())
                to_.insert(name);
        if (store_)
            subject_ = store_->composeSubject();
    } else {
        const std::optional<ThreadHead> parent = parentHead();
        team_ = parent ? parent->team : QString();
    }
    Q_EMIT membersChanged();
}

void ComposeModel::pickTeam(int index) {
    const QList<Team> list = teams();
    // A picker can report -1 for no choice; that, or an index past the end of a list that has
    // shrunk, changes nothing.
    if (index >= 0 && index < list.size())
        setTeam(list[index].id);
}

void ComposeModel::setTeam(const QString& id) {
    if (id == team_)
        return;
    // Recipients are chosen from a team's members, so going from a to b clears them, while a first
    // choice from no team keeps what was already entered.
    const bool switched = !team_.isEmpty();
    team_ = id;
    if (switched) {
        to_.clear();
        search_.clear();
        replyOwner_.clear();
    }
    Q_EMIT membersChanged();
}

void ComposeModel::select(const QString& username, bool enabled) {
    to_ = ticked(to_, username, enabled, handoff_, replyOwner_);
    Q_EMIT membersChanged();
}

void ComposeModel::setSending(bool value) {
    if (value == sending_)
        return;
    sending_ = value;
    Q_EMIT draftChanged();
}

void ComposeModel::submit() {
    if (!ready() || !store_)
        return;
    error_.reset();
    // sending_ is among the inputs of ready(), so it is raised before send() starts and a second
    // press sees it.
    setSending(true);
    send(trimmedText(text_));
}

// The message is taken by value so that it lives in the coroutine's frame. The sheet and the Store
// can both be destroyed during a co_await, hence the weak pointers. A failure is kept in a local,
// so that the code after the try block handles each kind in one place.
QCoro::Task<> ComposeModel::send(QString message) {
    QPointer<ComposeModel> self(this);
    QPointer<Store> store = store_;
    std::optional<QString> failure;
    try {
        const std::optional<ThreadHead> parent = parentHead();
        if (handoff_ == Handoff::add && parent && !to_.isEmpty()) {
            co_await store->addParticipant(normalizedUsername(*to_.begin()), parent->id, message);
        } else {
            // body() runs before the coroutine suspends, so edits made during the request do not
            // reach it.
            const QJsonObject reply = co_await store->hub().post(QStringLiteral("/send"), body());
            if (!store)
                co_return;
            // A reply without a thread id leaves the selection alone; the refresh runs either way.
            const QJsonValue thread = reply.value(u"thread");
            if (thread.isString())
                store->select(thread.toString());
            co_await store->refresh();
        }
    } catch (const Stopped&) {
        co_return;
    } catch (const HubError& error) {
        failure = error.description();
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (failure) {
        // Set directly and not through setSending(), so the error text and the end of sending
        // reach QML under one signal.
        error_ = failure;
        sending_ = false;
        Q_EMIT draftChanged();
        co_return;
    }
    // done() goes out while sending_ is still true, so the sheet does not look ready again before
    // its host reacts. Closing may delete this object, which is why self is tested once more.
    Q_EMIT done();
    if (self)
        setSending(false);
}

}  // namespace ombrel
