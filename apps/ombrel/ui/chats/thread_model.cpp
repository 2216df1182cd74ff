/*
 * Turns the Store's open thread into the values and rows that the conversation view shows, and
 * sends what the user does there back to the Store. Store signals lead to refresh(), which takes a
 * new view_, empties the composer if another thread opened, rebuilds the rows through applyRows()
 * and then announces the change. The getters work out their answers from view_ and the Store at
 * each call, so they need no updating of their own. A one-shot timer, started again by each tick,
 * moves the clock values from minute to minute. attach() must run before any of this works: until
 * then the getters return empty or false values.
 */
#include "chats/thread_model.h"

#include "chats/chat_values.h"
#include "compose_rules.h"
#include "people.h"
#include "pieces/ombrel_ui.h"
#include "pieces/system_clock.h"
#include "store.h"
#include "thread_rules.h"

#include <QDateTime>

#include <cmath>
#include <limits>

namespace ombrel {

namespace {

// Roles of the rows: the record and the values its bubble and day line take,
// with the space above each (a day line's, then the bubble's).
const QByteArrayList kRowRoles = {"message", "mine", "header", "ticker", "startsDay", "at", "dayTop", "bubbleTop"};

}  // namespace

ThreadModel::ThreadModel(QObject* parent)
    : QObject(parent), clock_(systemNow), timer_(std::make_unique<QtOneShot>()), calendar_(Calendar::current()),
      rows_(kRowRoles) {}

// Attaches at once, so the rows and the clock are filled in when the constructor returns. An empty
// clock, timer or calendar falls back to the system's own.
ThreadModel::ThreadModel(Store& store, Clock clock, std::unique_ptr<OneShot> timer, std::optional<Calendar> calendar,
                         QObject* parent)
    : QObject(parent), clock_(clock ? std::move(clock) : Clock(systemNow)),
      timer_(timer ? std::move(timer) : std::make_unique<QtOneShot>()),
      calendar_(calendar.value_or(Calendar::current())), rows_(kRowRoles) {
    attach(store);
}

ThreadModel::~ThreadModel() {
    // The waiting callback captures a bare `this`, so the timer is stopped before the members
    // start to go.
    timer_->stop();
}

// A model made by QML gets its Store here. If the engine has none, the model stays empty and its
// clock does not start.
void ThreadModel::componentComplete() {
    if (Store* store = storeOf(this))
        attach(*store);
}

void ThreadModel::attach(Store& store) {
    store_ = &store;
    for (auto signal : {&Store::openChanged, &Store::outgoingChanged, &Store::threadsChanged,
                        &Store::dismissedChanged, &Store::plainChanged})
        connect(&store, signal, this, &ThreadModel::refresh);
    connect(&store, &Store::busyChanged, this, &ThreadModel::composerChanged);
    // The first reading of the clock emits no signal; only later ticks announce a new time.
    startClock();
    refresh();
}

void ThreadModel::startClock() {
    now_ = clock_();
    const auto day = calendarDay(now_, calendar_);
    // A time for which the calendar finds no day gives day 0.
    today_ = day ? double(day->number) : 0;
    // Woken at the start of the next minute: midnight is one of them.
    const qint64 ms = qint64(std::floor(now_ * 1000));
    // `%` keeps the sign of its left side, so the remainder is lifted into 0..59999 even for times
    // before 1970. At 125.5 seconds ms is 125500, the remainder 5500 and the wait 54500. Exactly
    // on a minute the wait is a full 60000, never 0, so the timer cannot spin.
    const int wait = int(60000 - ((ms % 60000) + 60000) % 60000);
    timer_->start(wait, [this] { tick(); });
}

void ThreadModel::tick() {
    // startClock() overwrites today_ and also arms the timer for the next minute, so the old day
    // is saved first. todayChanged goes out only when the day number differs, nowChanged at each
    // tick.
    const double before = today_;
    startClock();
    Q_EMIT nowChanged();
    if (today_ != before)
        Q_EMIT todayChanged();
}

void ThreadModel::refresh() {
    if (!store_)
        return;
    // threadId() reads view_, so the old id has to be taken before view_ is replaced.
    const QString before = threadId();
    // This copy shares its buffer with the old view's list and keeps it alive, so applyRows() can
    // tell by the buffer alone whether the new view brings the same list.
    const QList<Message> applied = view_ ? view_->messages : QList<Message>();
    view_ = store_->open();
    // Closing a thread gives an empty id and leaves the draft in place. The next thread to open
    // clears it, even if it is the same one, because the id before it was empty.
    if (threadId() != before && !threadId().isEmpty() &&
        (!draft_.isEmpty() || !replyOwner_.isEmpty() || returnToParent_)) {
        draft_.clear();
        replyOwner_.clear();
        returnToParent_ = false;
        Q_EMIT composerChanged();
    }
    // The rows are applied before changed() goes out, so whoever reacts to it finds the rows and
    // the header values from the same view.
    applyRows(applied);
    Q_EMIT changed();
}

// A reload brings the same messages again with a few new ones: each row
// keeps the values it had (the same shared list, which the list model
// compares at once) unless its message, its neighbour, the user or the
// receipts changed, and each message's day is looked up once. A message is
// compared with its cached row only when nobody knows yet that it is the
// same: the list applied last is the same list, or the decoder marked it
// unchanged against that list (keepUnchanged), while no seq repeats.
void ThreadModel::applyRows(const QList<Message>& applied) {
    const QList<Message> hub = view_ ? view_->messages : QList<Message>();
    const QList<Outgoing> queued = pending();
    const std::optional<QString> me = view_ ? view_->me : std::nullopt;
    QList<Message> queuedRows;
    queuedRows.reserve(queued.size());
    for (const Outgoing& o : queued)
        queuedRows.append(pendingMessage(o, me));
    const QList<Receipt> receipts = view_ ? view_->receipts : QList<Receipt>();
    // Whether a row is the user's depends on this name, so a different name also makes the cached
    // receipts useless.
    const bool sameMe = me == cachedMe_;
    const bool sameReceipts = sameMe && receipts == cachedReceipts_;
    const bool distinct = qsizetype(cachedRows_.size()) == appliedRows_;
    // isSharedWith() compares buffers and not messages, so this costs the same for a long thread
    // as for a short one.
    const bool sameList = distinct && !applied.isEmpty() && hub.isSharedWith(applied);
    // The unchanged flags speak only about the list they were made against. They count when that
    // basis is the list applied last and there is one flag for each hub message.
    const bool marked = distinct && !sameList && view_ && !applied.isEmpty() && view_->basis.isSharedWith(applied) &&
                        view_->unchanged.size() == hub.size();
    const qsizetype total = hub.size() + queuedRows.size();
    if (cachedRows_.capacity() < total)
        cachedRows_.reserve(total);
    // A cached row stamped with this number has already been seen in the present apply.
    ++generation_;
    QList<IdListModel::Row> rows;
    rows.reserve(total);
    // Points into hub or queuedRows, which both stay untouched during the loop. It is null for the
    // first row, where the tests on i == 0 keep it from being read.
    const Message* before = nullptr;
    qint64 dayBefore = 0;
    for (qsizetype i = 0; i < total; ++i) {
        const bool fromHub = i < hub.size();
        const Message& m = fromHub ? hub[i] : queuedRows[i - hub.size()];
        auto old = cachedRows_.find(m.seq);
        bool known = false;
        if (old != cachedRows_.end()) {
            // A row already seen in this apply (a repeated seq) is compared.
            const bool vouched = fromHub && old->generation != generation_ && (sameList || (marked && view_->unchanged[i]));
            // Compares with the message inside the row's first value without copying it. The cast
            // holds only while "message" is the first role and that value is stored as a Message.
            known = vouched || *static_cast<const Message*>(old->row.values.at(0).constData()) == m;
        } else {
            old = cachedRows_.insert(m.seq, CachedRow{});
        }
        CachedRow& row = *old;
        row.generation = generation_;
        if (!known) {
            const auto day = calendarDay(m.created, calendar_);
            // The lowest number stands for a message without a calendar day. Such a row starts a
            // day of its own, even after another one without a day.
            row.day = day ? day->number : std::numeric_limits<qint64>::min();
        }
        // As startsDay and startsGroup have it, from the looked-up days.
        const bool day = i == 0 || row.day != dayBefore || row.day == std::numeric_limits<qint64>::min();
        // A group ends with a new day, another sender, a switch to or from in person, or a gap of
        // more than 900 seconds. After a message at 1000, one at 1900 stays in the group and one
        // at 1901 gets a header.
        const bool header = i == 0 || day || m.from != before->from ||
                            m.inPerson.value_or(false) != before->inPerson.value_or(false) ||
                            m.created - before->created > 900;
        const bool mine = known && sameMe ? row.mine : isMine(m, me);
        // Queued replies change with the queue, the hub's with the receipts;
        // a ticker worked out again may well come out the same.
        bool tickerKept = known && row.mine == mine;
        // A negative seq marks a queued reply, whose ticker is worked out each time. For the
        // others the old ticker stands while the message, the user and the receipts are the same.
        // tickerKept then tells whether the row itself can stay.
        if (mine && !(tickerKept && sameReceipts && m.seq >= 0)) {
            Ticker now = tickerFor(m, queued, receipts);
            tickerKept = tickerKept && now == row.ticker;
            if (!tickerKept)
                row.ticker = std::move(now);
        }
        const int dayTop = i == 0 ? 0 : 12;
        // The first row has no space above it. A later row that starts a day gets 12 above the day
        // line and 0 above the bubble; otherwise the bubble gets 16 under a new header and 4
        // within a group.
        const int top = (i == 0 || day) ? 0 : header ? 16 : 4;
        if (!(known && tickerKept && row.startsDay == day && row.header == header && row.dayTop == dayTop &&
              row.top == top)) {
            // A row that was the user's before must not keep its ticker in the cache.
            if (!mine)
                row.ticker = Ticker{};
            row.mine = mine;
            row.startsDay = day;
            row.header = header;
            row.dayTop = dayTop;
            row.top = top;
            // The values follow the order of kRowRoles. A new list is made here, so the list model
            // sees this row as changed, while a row that skips this block hands over its old
            // shared list.
            row.row = {known ? row.row.id : QString::number(m.seq),
                       {QVariant::fromValue(m), mine, header, mine ? QVariant::fromValue(row.ticker) : QVariant(),
                        day, m.created, dayTop, top}};
        }
        rows.append(row.row);
        before = &m;
        dayBefore = row.day;
    }
    if (cachedRows_.size() != total)
        cachedRows_.removeIf([&](const auto& entry) { return entry.value().generation != generation_; });
    appliedRows_ = total;
    cachedReceipts_ = receipts;
    cachedMe_ = me;
    rows_.apply(std::move(rows));
}

QVariant ThreadModel::thread() const {
    return view_ ? QVariant::fromValue(view_->thread) : QVariant();
}

QStringList ThreadModel::participantLabels() const {
    QStringList labels;
    if (!view_)
        return labels;
    // Names are compared in normalized form, but the label of another participant keeps the
    // thread's own spelling.
    const QString me = normalizedUsername(view_->me.value_or(QString()));
    for (const QString& p : view_->thread.participants)
        labels.append(normalizedUsername(p) == me ? QStringLiteral("You") : p);
    return labels;
}

// The request state is looked up in the Store's thread list by id, not taken from the open view.
// The label and the help text ask in the same way, so all three agree.
bool ThreadModel::unpinShown() const {
    return view_ && store_ && unpinState(listedThread(store_->threads(), view_->thread.id), store_->dismissed());
}

QString ThreadModel::unpinLabel() const {
    if (!view_ || !store_)
        return {};
    const auto state = unpinState(listedThread(store_->threads(), view_->thread.id), store_->dismissed());
    return state ? QStringLiteral("Unpin from ") + requestSectionTitle(*state) : QString();
}

QString ThreadModel::unpinHelp() const {
    if (!view_ || !store_)
        return {};
    const auto state = unpinState(listedThread(store_->threads(), view_->thread.id), store_->dismissed());
    return state ? QStringLiteral("Unpin from ") + requestSectionTitle(*state) +
                       QStringLiteral("; it stays in its team's list")
                 : QString();
}

// This and the three getters below read one field each of threadActions(), which weighs the open
// thread against the thread list.
bool ThreadModel::menuShown() const {
    return view_ && store_ && threadActions(store_->threads(), view_->thread).menu;
}

bool ThreadModel::canCorrect() const {
    return view_ && store_ && threadActions(store_->threads(), view_->thread).correct;
}

bool ThreadModel::canOpenOriginal() const {
    return view_ && store_ && threadActions(store_->threads(), view_->thread).openOriginal;
}

bool ThreadModel::canHandOff() const {
    return view_ && store_ && threadActions(store_->threads(), view_->thread).handOff;
}

QVariant ThreadModel::handoffParent() const {
    return handoffParent_ ? QVariant::fromValue(*handoffParent_) : QVariant();
}

QVariant ThreadModel::correctionPrevious() const {
    return correctionPrevious_ ? QVariant::fromValue(*correctionPrevious_) : QVariant();
}

void ThreadModel::startHandoff(const QString& mode) {
    // Only one sheet can be open at a time, and a mode that handoffFrom() does not know is
    // ignored. canHandOff() is true only with an open thread, which makes the use of view_ below
    // valid.
    if (handoffShown_ || correcting_ || handoffFrom(mode) == Handoff::none || !canHandOff())
        return;
    handoff_ = mode;
    handoffParent_ = view_->thread;
    Q_EMIT sheetChanged();
    handoffShown_ = true;
    Q_EMIT sheetShownChanged();
}

void ThreadModel::startCorrection() {
    if (handoffShown_ || correcting_ || !canCorrect() || !view_->thread.linkedAnswerSeq)
        return;
    const qint64 seq = *view_->thread.linkedAnswerSeq;
    correctionThread_ = view_->thread.id;
    correctionSeq_ = seq;
    // Emptied first: if the shared answer is not among the loaded messages, the sheet gets no
    // message instead of the one from an earlier correction.
    correctionPrevious_.reset();
    for (const Message& m : view_->messages)
        if (m.seq == seq) {
            correctionPrevious_ = m;
            break;
        }
    Q_EMIT sheetChanged();
    correcting_ = true;
    Q_EMIT sheetShownChanged();
}

void ThreadModel::endHandoff() {
    // A second report of the same closing does nothing and emits nothing.
    if (!handoffShown_)
        return;
    handoffShown_ = false;
    Q_EMIT sheetShownChanged();
}

void ThreadModel::endCorrection() {
    if (!correcting_)
        return;
    correcting_ = false;
    Q_EMIT sheetShownChanged();
}

bool ThreadModel::plain() const {
    return store_ && store_->plain();
}

bool ThreadModel::outcomeShown() const {
    // An outcome that is there but empty counts as none.
    return view_ && view_->thread.outcome && !view_->thread.outcome->isEmpty();
}

QString ThreadModel::outcomeText() const {
    return outcomeShown() ? QStringLiteral("Resolved: ") + *view_->thread.outcome : QString();
}

QStringList ThreadModel::otherParticipants() const {
    // The member hides the free function of the same name, so the namespace has to be spelled out;
    // without it the call would look to the member itself.
    return view_ ? ombrel::otherParticipants(view_->thread, view_->me) : QStringList();
}

bool ThreadModel::canNameOwner() const {
    return view_ && store_ && ombrel::canNameOwner(store_->threads(), otherParticipants());
}

bool ThreadModel::canShare() const {
    return view_ && view_->thread.canReturnToParent.value_or(false);
}

void ThreadModel::setDraft(const QString& value) {
    // An unchanged value emits nothing, which keeps a text field bound in both directions from
    // going round in circles.
    if (value == draft_)
        return;
    draft_ = value;
    Q_EMIT composerChanged();
}

void ThreadModel::setReplyOwner(const QString& value) {
    if (value == replyOwner_)
        return;
    replyOwner_ = value;
    Q_EMIT composerChanged();
}

void ThreadModel::setReturnToParent(bool value) {
    if (value == returnToParent_)
        return;
    returnToParent_ = value;
    Q_EMIT composerChanged();
}

bool ThreadModel::ready() const {
    return replyReady(draft_, busy());
}

bool ThreadModel::busy() const {
    return store_ && store_->busy();
}

QList<Outgoing> ThreadModel::pending() const {
    return view_ && store_ ? pendingIn(store_->outgoing(), view_->thread.id) : QList<Outgoing>();
}

QList<Message> ThreadModel::messageRows() const {
    return view_ ? threadRows(view_->messages, pending(), view_->me) : QList<Message>();
}

Ticker ThreadModel::ticker(const Message& message) const {
    return tickerFor(message, pending(), view_ ? view_->receipts : QList<Receipt>());
}

bool ThreadModel::send() {
    if (!view_ || !store_ || busy())
        return false;
    // The request is built while the draft and its options still hold their values. When it comes
    // back empty, nothing has been cleared and the user keeps the text.
    const auto request = replyRequest(draft_, canNameOwner(), otherParticipants(), replyOwner_, view_->thread,
                                      returnToParent_);
    if (!request)
        return false;
    // Emptied first: the Store's queue change redraws the list at once.
    draft_.clear();
    replyOwner_.clear();
    returnToParent_ = false;
    Q_EMIT composerChanged();
    store_->reply(request->text, request->ask, request->returnToParent);
    return true;
}

void ThreadModel::retry(double seq) {
    if (!store_)
        return;
    // QML hands the seq over as a double. A seq that is no longer in the queue, or a reply that
    // has not failed, is ignored, so a second click cannot send a waiting reply twice.
    const auto queued = pendingOf(qint64(seq), pending());
    if (queued && queued->failed)
        store_->retry(*queued);
}

void ThreadModel::unpin() {
    if (!view_ || !store_)
        return;
    // The Store is given its own list entry for the thread, not the open view's; a thread missing
    // from the list is left alone.
    if (const auto listed = listedThread(store_->threads(), view_->thread.id))
        store_->dismiss(*listed);
}

void ThreadModel::openOriginal() {
    if (view_ && store_ && view_->thread.linkedFrom)
        store_->select(*view_->thread.linkedFrom);
}

}  // namespace ombrel

#include "moc_thread_model.cpp"
