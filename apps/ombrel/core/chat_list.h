// What the chat list shows: its rows in order (the answers to continue, the
// request sections, a section per team), a thread row's texts (the sender
// line of its latest message, the team line, the age) and its menus, and the
// team header's menu texts. Pure functions of their arguments; which thread
// stands where (requests, dismissed marks, team lists) is worked out by the
// Store and handed in.
#pragma once

#include "colors.h"
#include "hub_records.h"
#include "threads.h"

#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace ombrel {

// The title of a request section, also used by its rows' pin texts.
QString requestTitle(RequestState state);

// The line under a row's subject: who wrote the latest message, then ": "
// and what it says.
struct SenderLine {
    QString sender;  // "You", "Your AI", the name, or the name and "'s AI"
    QString from;    // the name as received, for its colour
    Shade shade = Shade::ai;
    QString text;

    bool operator==(const SenderLine&) const = default;
};

// The sender line of a latest message. `me` is the user's normalised name
// (empty when unknown: then nobody is the user). In plain mode the text for
// a person stands in for the summary, unless it is absent or empty.
SenderLine senderLine(const Latest& latest, const QString& me, bool plain);

// The third line of a request row: the team, each owner the request waits
// for (" (accepted)" once accepted), and "Accepted" when the user accepted,
// joined by " · ".
QString teamLine(const QString& teamLabel, const std::optional<QList<ReplyOwner>>& waitingFor,
                 std::optional<bool> youAccepted);

// Whether the dismissed marks hide the thread's request: a mark at or above
// its latest message's seq (0 without one).
bool dismissedAtLatest(const ThreadItem& item, const QMap<QString, qint64>& dismissed);

// The request section a team-section row can be pinned back to: its own
// state, when it is a request the user dismissed at its latest message.
std::optional<RequestState> pinBackState(const ThreadItem& item, const QMap<QString, qint64>& dismissed);

// "Unpin from <title>", "Pin to <title>", and the unpin button's tooltip,
// which says where the thread goes.
QString unpinText(RequestState state);
QString pinText(RequestState state);
QString unpinTip(RequestState state, const std::optional<QString>& teamLabel);

// The team header's menu texts.
QString newMessageText(const QString& teamLabel);
QString openEnvironmentText(const QString& teamLabel);
QString leaveText(const QString& teamLabel);

// What a folded team's badge counts: the unseen messages of the rows of its
// own section (requests shown above do not count).
qint64 unseenTotal(const QList<ThreadItem>& teamRows);

// One team as the list shows it: its header, and its own section's rows.
struct ChatListTeam {
    Team team;
    QList<ThreadItem> rows;  // the Store's teamList for the team
    bool folded = false;
    bool pinned = false;
};

// Everything the list is made of.
struct ChatListInput {
    QList<AnswerContinuation> continuations;
    bool hasThreads = false;  // a thread list has come
    // The Store's requests for each state, in the order of allRequestStates().
    QList<QList<ThreadItem>> requests;
    QList<ChatListTeam> teams;  // in arranged order
};

enum class ChatRowKind {
    answersHeader,  // "Answers to continue"
    answer,         // one continuation
    requestHeader,  // a request section's title
    request,        // a thread in a request section
    teamHeader,     // a team's foldable header
    teamEmpty,      // "No conversations yet"
    thread,         // a thread in its team's section
};

QString text(ChatRowKind kind);

struct ChatListRow {
    ChatRowKind kind = ChatRowKind::thread;
    // Unique in the list: "answers", "answer:<id>", "requests:<state>",
    // "team:<id>", "empty:<team>", "thread:<id>" (a thread keeps its key when
    // it moves between a request section and its team's).
    QString key;
    std::optional<RequestState> section;  // request headers and rows
    std::optional<ThreadItem> thread;     // request and thread rows
    std::optional<QString> teamLabel;     // request rows whose team is known
    qsizetype team = -1;                  // team headers and "empty": index into the input's teams
    qsizetype answer = -1;                // answers: index into the continuations
};

// The rows in the order shown: the answers while there are any, each request
// section that has items, then each team's header with, unless folded, "No
// conversations yet" when the team has no threads at all and its own rows.
// `teamOf` gives the label of the team that holds a thread, for request rows.
QList<ChatListRow> chatListRows(const ChatListInput& input,
                                const std::function<std::optional<QString>(const QString&)>& teamOf);

}  // namespace ombrel
