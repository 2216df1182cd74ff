/*
 * Puts the hub's messages and the user's queued replies into one list of rows and works out what
 * can be done with them. threadRows turns each queued reply into a Message with a negative number
 * from pendingNumber; tickerFor later gets from that number back to the reply through pendingOf.
 * Rows and tickers therefore need the same pending list: a row whose reply has left it is looked
 * up in the receipts instead. Participants, members and writers are compared through
 * normalizedUsername, but the reply owner is matched by its exact spelling.
 */
#include "thread_rules.h"

#include "people.h"

#include <QHashFunctions>

#include <cstdlib>

namespace ombrel {

std::optional<ThreadItem> listedThread(const std::optional<Threads>& threads, const QString& id) {
    if (!threads)
        return std::nullopt;
    for (const Team& team : threads->david)
        for (const ThreadItem& item : team.threads)
            if (item.id == id)
                return item;
    return std::nullopt;
}

// Compares normalized names but returns the spelling in the thread, which replyRequest later
// matches against replyOwner as it stands.
QStringList otherParticipants(const ThreadHead& thread, const std::optional<QString>& me) {
    const QString mine = normalizedUsername(me.value_or(QString()));
    QStringList others;
    for (const QString& p : thread.participants)
        if (normalizedUsername(p) != mine)
            others.append(p);
    return others;
}

bool canNameOwner(const std::optional<Threads>& threads, const QStringList& others) {
    return threads && threads->requestWorkflows.value_or(false) && others.size() >= 2;
}

bool hasOtherTeammates(const std::optional<Threads>& threads, const ThreadHead& thread) {
    if (!threads)
        return false;
    // The first team with the thread's id decides, so later teams are not searched once it is
    // found. A thread whose team is not listed gives false.
    for (const Team& team : threads->david) {
        if (team.id != thread.team)
            continue;
        QSet<QString> taking;
        for (const QString& p : thread.participants)
            taking.insert(normalizedUsername(p));
        for (const Member& m : team.members)
            if (!taking.contains(normalizedUsername(m.username)))
                return true;
        return false;
    }
    return false;
}

bool isMine(const Message& message, const std::optional<QString>& me) {
    return normalizedUsername(message.from) == normalizedUsername(me.value_or(QString()));
}

QList<Outgoing> pendingIn(const QList<Outgoing>& outgoing, const QString& thread) {
    QList<Outgoing> out;
    for (const Outgoing& o : outgoing)
        if (o.thread == thread)
            out.append(o);
    return out;
}

qint64 pendingNumber(const QUuid& id) {
    // A fixed seed: the number must not change while the reply is queued.
    const auto h = static_cast<qint64>(qHash(id, size_t(0)));
    // The remainder is taken first, which keeps llabs away from the smallest qint64, whose
    // absolute value does not fit. Subtracting 1 keeps the result off 0: a remainder of 0 gives
    // -1, and 42 and -42 both give -43.
    return -std::llabs(h % 1000000000) - 1;
}

Message pendingMessage(const Outgoing& reply, const std::optional<QString>& me) {
    Message m;
    m.seq = pendingNumber(reply.id);
    m.from = me.value_or(QString());
    m.kind = QStringLiteral("update");
    m.summary = reply.text;
    m.created = reply.at;
    m.inPerson = true;
    return m;
}

QList<Message> threadRows(const QList<Message>& messages, const QList<Outgoing>& pending,
                          const std::optional<QString>& me) {
    QList<Message> rows;
    rows.reserve(messages.size() + pending.size());
    rows.append(messages);
    for (const Outgoing& o : pending)
        rows.append(pendingMessage(o, me));
    return rows;
}

std::optional<Outgoing> pendingOf(qint64 seq, const QList<Outgoing>& pending) {
    // pendingNumber gives no number from 0 up, so a hub message is answered without hashing the
    // queue.
    if (seq >= 0)
        return std::nullopt;
    for (const Outgoing& o : pending)
        if (pendingNumber(o.id) == seq)
            return o;
    return std::nullopt;
}

Ticker tickerFor(const Message& message, const QList<Outgoing>& pending, const QList<Receipt>& receipts) {
    if (const auto queued = pendingOf(message.seq, pending))
        return queued->failed ? Ticker{Tick::failed, {}, true} : Ticker{Tick::sending, {}, false};
    const QList<Delivery> got = deliveries(message.seq, receipts);
    return Ticker{overall(got), got, false};
}

bool replyReady(const QString& draft, bool busy) {
    return !busy && !draft.trimmed().isEmpty();
}

bool sharesReply(const ThreadHead& thread, bool returnToParent) {
    return thread.canReturnToParent.value_or(false) && returnToParent;
}

std::optional<ReplyRequest> replyRequest(const QString& draft, bool canNameOwner, const QStringList& others,
                                         const QString& replyOwner, const ThreadHead& thread,
                                         bool returnToParent) {
    const QString text = draft.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    std::optional<QStringList> ask;
    // A replyOwner who is not among the others gives a list that is present but empty. With others
    // "ana" and "ben", "ben" gives one name and "cy" gives none; without canNameOwner, ask stays
    // absent.
    if (canNameOwner)
        ask = others.contains(replyOwner) ? QStringList{replyOwner} : QStringList();
    return ReplyRequest{text, ask, sharesReply(thread, returnToParent)};
}

std::optional<RequestState> unpinState(const std::optional<ThreadItem>& listed,
                                       const QMap<QString, qint64>& dismissed) {
    if (!listed || !listed->requestState)
        return std::nullopt;
    const auto state = requestStateFrom(*listed->requestState);
    if (!state)
        return std::nullopt;
    const auto mark = dismissed.constFind(listed->id);
    const qint64 latest = listed->latest ? listed->latest->seq : 0;
    // The mark is compared with the latest seq: marked at 12 with latest 12, the state is hidden,
    // and message 13 brings it back. A thread without a latest message counts as 0.
    if (mark != dismissed.constEnd() && *mark >= latest)
        return std::nullopt;
    return state;
}

QString requestSectionTitle(RequestState state) {
    switch (state) {
    case RequestState::needsDecision: return QStringLiteral("Needs your decision");
    case RequestState::aiHandling: return QStringLiteral("Your AI is handling");
    case RequestState::waiting: return QStringLiteral("Waiting on a teammate");
    }
    // Reached just for a value outside the three states. With no default case, compilers can warn
    // when a new state lacks a title.
    return {};
}

ThreadActions threadActions(const std::optional<Threads>& threads, const ThreadHead& thread) {
    ThreadActions a;
    a.correct = thread.linkedAnswerSeq.has_value();
    a.openOriginal = thread.linkedFrom.has_value();
    a.handOff = hasOtherTeammates(threads, thread);
    const bool workflows = threads && threads->requestWorkflows.value_or(false);
    // Set last because it reads the three flags above. A correction opens the menu by itself,
    // while the other two need request workflows, so handOff can be true with menu false.
    a.menu = a.correct || (workflows && (a.handOff || a.openOriginal));
    return a;
}

}  // namespace ombrel
