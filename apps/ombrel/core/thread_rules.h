// What the open conversation shows and sends, from the thread view, the
// thread list and the reply queue: whose names are other participants,
// whether a reply owner can be named, the rows with the queued replies at
// the end, each row's time stamp ticker, the reply that Send makes, and the
// header's unpin button and actions menu. Pure functions of their arguments.
#pragma once

#include "chat_display.h"
#include "outgoing.h"
#include "threads.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace ombrel {

// The first item of the thread list, team by team, with this id.
std::optional<ThreadItem> listedThread(const std::optional<Threads>& threads, const QString& id);

// The thread's participants other than the user, as the thread spells them.
QStringList otherParticipants(const ThreadHead& thread, const std::optional<QString>& me);
// Whether the reply can name who should answer: the team's request
// workflows are on and at least two others take part.
bool canNameOwner(const std::optional<Threads>& threads, const QStringList& others);
// Whether the thread's team has a member who is not in the conversation.
bool hasOtherTeammates(const std::optional<Threads>& threads, const ThreadHead& thread);
// Whether the message's writer is the user; an absent me is the empty name.
bool isMine(const Message& message, const std::optional<QString>& me);

// The queued replies of one thread, in queue order.
QList<Outgoing> pendingIn(const QList<Outgoing>& outgoing, const QString& thread);
// A queued reply's row number: from -1,000,000,000 to -1, so it never meets
// a hub's seq, and the same for an id while the app runs.
qint64 pendingNumber(const QUuid& id);
// The row a queued reply shows as: an update in person from the user.
Message pendingMessage(const Outgoing& reply, const std::optional<QString>& me);
// The hub's messages in its order, then the queued replies.
QList<Message> threadRows(const QList<Message>& messages, const QList<Outgoing>& pending,
                          const std::optional<QString>& me);
// The queued reply a row shows; none for a hub's message.
std::optional<Outgoing> pendingOf(qint64 seq, const QList<Outgoing>& pending);
// What a row's time stamp shows: the queue's state for a queued reply (retry
// only when its hand-over failed), else the receipts.
Ticker tickerFor(const Message& message, const QList<Outgoing>& pending, const QList<Receipt>& receipts);

// The reply that Send makes of the composer.
struct ReplyRequest {
    QString text;
    // Absent when no owner can be named; empty for "No one".
    std::optional<QStringList> ask;
    bool returnToParent = false;

    bool operator==(const ReplyRequest&) const = default;
};
// Whether Send may send: a draft with more than white space, not busy.
bool replyReady(const QString& draft, bool busy);
// Whether the reply goes back to the original conversation too: only when
// the thread allows it and the box is ticked.
bool sharesReply(const ThreadHead& thread, bool returnToParent);
// None for a draft of only white space.
std::optional<ReplyRequest> replyRequest(const QString& draft, bool canNameOwner, const QStringList& others,
                                         const QString& replyOwner, const ThreadHead& thread,
                                         bool returnToParent);

// The request state whose section the header's unpin button takes the
// thread out of; none when the button is not shown (not listed, not a
// request, or dismissed at or after its latest message).
std::optional<RequestState> unpinState(const std::optional<ThreadItem>& listed,
                                       const QMap<QString, qint64>& dismissed);
// "Needs your decision", "Your AI is handling", "Waiting on a teammate".
QString requestSectionTitle(RequestState state);

// The header's conversation actions and the menu that holds them.
struct ThreadActions {
    bool correct = false;       // "Correct shared answer"
    bool openOriginal = false;  // "Open original conversation"
    bool handOff = false;       // "Ask another teammate" and "Add to conversation"
    bool menu = false;

    bool operator==(const ThreadActions&) const = default;
};
ThreadActions threadActions(const std::optional<Threads>& threads, const ThreadHead& thread);

}  // namespace ombrel
