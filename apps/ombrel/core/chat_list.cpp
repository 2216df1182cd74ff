/*
 * Builds the chat list as one flat run of rows, together with the short texts shown in and around
 * them. chatListRows() walks its input in display order and gives each row a kind, a key and
 * either a copied thread or an index into the input, so those indexes hold only while the input's
 * lists stay as they were. The pin texts take their wording from requestTitle(), so a section and
 * the menus that name it agree.
 */
#include "chat_list.h"

#include "people.h"

#include <algorithm>

namespace ombrel {

QString requestTitle(RequestState state) {
    switch (state) {
    case RequestState::needsDecision:
        return QStringLiteral("Needs your decision");
    case RequestState::aiHandling:
        return QStringLiteral("Your AI is handling");
    case RequestState::waiting:
        return QStringLiteral("Waiting on a teammate");
    }
    // The switch has no default, so a compiler can warn when a new state lacks a title.
    return QString();
}

SenderLine senderLine(const Latest& latest, const QString& me, bool plain) {
    // An unknown user is nobody: an empty name must not make every message
    // whose sender trims to nothing the user's own.
    const bool mine = !me.isEmpty() && normalizedUsername(latest.from) == me;
    // An absent flag counts as written by the AI, for the shade and the wording alike.
    const bool byPerson = latest.byPerson.value_or(false);
    SenderLine line;
    line.from = latest.from;
    line.shade = byPerson ? Shade::person : Shade::ai;
    if (mine)
        line.sender = byPerson ? QStringLiteral("You") : QStringLiteral("Your AI");
    else
        line.sender = byPerson ? latest.from : latest.from + QStringLiteral("'s AI");
    // An empty text for a person counts as none: the summary says something.
    const bool personText = plain && latest.forPerson && !latest.forPerson->isEmpty();
    line.text = personText ? *latest.forPerson : latest.summary;
    return line;
}

QString teamLine(const QString& teamLabel, const std::optional<QList<ReplyOwner>>& waitingFor,
                 std::optional<bool> youAccepted) {
    // With the label "Design", ana accepted, ben not yet, and the user accepted, the line reads
    // "Design · ana (accepted) · ben · Accepted". An absent list of owners and an empty one look
    // the same.
    QStringList parts{teamLabel};
    if (waitingFor)
        for (const ReplyOwner& owner : *waitingFor)
            parts.append(owner.accepted ? owner.username + QStringLiteral(" (accepted)") : owner.username);
    if (youAccepted.value_or(false))
        parts.append(QStringLiteral("Accepted"));
    return parts.join(QStringLiteral(" \u00B7 "));
}

bool dismissedAtLatest(const ThreadItem& item, const QMap<QString, qint64>& dismissed) {
    const auto mark = dismissed.constFind(item.id);
    // The end test must come first, since without a mark there is nothing to dereference. A mark
    // of 12 hides a thread whose latest seq is 12; when message 13 arrives the mark is too low and
    // the request counts as undismissed again.
    return mark != dismissed.constEnd() && *mark >= (item.latest ? item.latest->seq : 0);
}

std::optional<RequestState> pinBackState(const ThreadItem& item, const QMap<QString, qint64>& dismissed) {
    const std::optional<RequestState> state = item.request();
    // A request that is not dismissed has nothing to be pinned back to, so it gives none, just
    // like a thread without a request.
    if (!state || !dismissedAtLatest(item, dismissed))
        return std::nullopt;
    return state;
}

QString unpinText(RequestState state) { return QStringLiteral("Unpin from ") + requestTitle(state); }

QString pinText(RequestState state) { return QStringLiteral("Pin to ") + requestTitle(state); }

QString unpinTip(RequestState state, const std::optional<QString>& teamLabel) {
    return unpinText(state) + QStringLiteral("; it stays in ") + teamLabel.value_or(QStringLiteral("its team"));
}

QString newMessageText(const QString& teamLabel) { return QStringLiteral("New message in ") + teamLabel; }

QString openEnvironmentText(const QString& teamLabel) {
    return QStringLiteral("Open ") + teamLabel + QStringLiteral("'s environment");
}

QString leaveText(const QString& teamLabel) { return QStringLiteral("Leave ") + teamLabel + QStringLiteral("\u2026"); }

qint64 unseenTotal(const QList<ThreadItem>& teamRows) {
    qint64 total = 0;
    for (const ThreadItem& item : teamRows)
        // A negative count from the server adds nothing.
        total += std::max<qint64>(item.unseen, 0);
    return total;
}

QString text(ChatRowKind kind) {
    switch (kind) {
    case ChatRowKind::answersHeader:
        return QStringLiteral("answersHeader");
    case ChatRowKind::answer:
        return QStringLiteral("answer");
    case ChatRowKind::requestHeader:
        return QStringLiteral("requestHeader");
    case ChatRowKind::request:
        return QStringLiteral("request");
    case ChatRowKind::teamHeader:
        return QStringLiteral("teamHeader");
    case ChatRowKind::teamEmpty:
        return QStringLiteral("teamEmpty");
    case ChatRowKind::thread:
        return QStringLiteral("thread");
    }
    return QString();
}

QList<ChatListRow> chatListRows(const ChatListInput& input,
                                const std::function<std::optional<QString>(const QString&)>& teamOf) {
    QList<ChatListRow> rows;
    // The reference points into rows, and the next append may move the elements. Finish with one
    // row before adding another.
    const auto add = [&rows](ChatRowKind kind, QString key) -> ChatListRow& {
        ChatListRow row;
        row.kind = kind;
        row.key = std::move(key);
        rows.append(std::move(row));
        return rows.last();
    };
    if (!input.continuations.isEmpty()) {
        add(ChatRowKind::answersHeader, QStringLiteral("answers"));
        for (qsizetype i = 0; i < input.continuations.size(); ++i)
            add(ChatRowKind::answer, QStringLiteral("answer:") + input.continuations[i].id).answer = i;
    }
    // Until a thread list has come, only the answers are shown; going on could claim that a team
    // has no conversations.
    if (!input.hasThreads)
        return rows;
    const QList<RequestState> states = allRequestStates();
    // Sections are matched to states by position, so input.requests must keep the order of
    // allRequestStates(). Both bounds are checked: a short list leaves out the later sections, and
    // surplus lists are ignored.
    for (qsizetype s = 0; s < states.size() && s < input.requests.size(); ++s) {
        const QList<ThreadItem>& items = input.requests[s];
        if (items.isEmpty())
            continue;
        add(ChatRowKind::requestHeader, QStringLiteral("requests:") + text(states[s])).section = states[s];
        for (const ThreadItem& item : items) {
            ChatListRow& row = add(ChatRowKind::request, QStringLiteral("thread:") + item.id);
            row.section = states[s];
            row.thread = item;
            // Calling an empty std::function throws, so a missing teamOf simply means no label.
            row.teamLabel = teamOf ? teamOf(item.id) : std::nullopt;
        }
    }
    for (qsizetype t = 0; t < input.teams.size(); ++t) {
        const ChatListTeam& team = input.teams[t];
        add(ChatRowKind::teamHeader, QStringLiteral("team:") + team.team.id).team = t;
        if (team.folded)
            continue;
        // Looks at the team's whole thread list, not at team.rows: when all its threads stand in
        // request sections above, the rows are empty but the team still has conversations.
        if (team.team.threads.isEmpty())
            add(ChatRowKind::teamEmpty, QStringLiteral("empty:") + team.team.id).team = t;
        // The key has the same form as a request row's, so a thread handed in both there and here
        // would appear twice under one key. The caller must place it in one of them.
        for (const ThreadItem& item : team.rows)
            add(ChatRowKind::thread, QStringLiteral("thread:") + item.id).thread = item;
    }
    return rows;
}

}  // namespace ombrel
