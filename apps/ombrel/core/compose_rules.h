// The rules of the new-conversation sheet: who may be chosen, who shows for
// a search, how ticking a teammate changes the recipients, when the sheet can
// send, and the body of POST /send. Plain values in, plain values out.
#pragma once

#include "threads.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace ombrel {

// What the sheet does: start a conversation, start one linked to the open
// conversation, or add a teammate to the open conversation.
enum class Handoff { none, linked, add };

// "" is none, "linked" and "add" their cases; any other text is none.
Handoff handoffFrom(const QString& text);

// The teammates of the team `team` of the thread list (the first team with
// that id) that may be chosen, in the list's order: never the user, and
// in a hand-off nobody already taking part in the parent conversation.
// Names compare normalised.
QList<Member> composeMembers(const QList<Team>& teams, const QString& team, const QString& me,
                             const QStringList& parentParticipants = {});

// The search's words: lower-cased, "-" read as a space, split at white space.
QStringList searchWords(const QString& search);

// The members shown for the search: a chosen one always, else one for which
// every word lies in the lower-cased username or in one responsibility
// ("-" read as a space). Order kept.
QList<Member> visibleMembers(const QList<Member>& members, const QString& search, const QSet<QString>& to);

// The recipients after a teammate's switch was flipped. A hand-off goes to
// one teammate only, so ticking one there replaces the choice; unticking
// the chosen reply owner clears `replyOwner`.
QSet<QString> ticked(const QSet<QString>& to, const QString& username, bool enabled, Handoff handoff,
                     QString& replyOwner);

// The reply-owner choice is offered: request workflows on and two or more
// recipients.
bool groupAsk(bool requestWorkflows, const QSet<QString>& to);

// The recipients sorted, as the reply-owner picker and the body list them.
QStringList sortedRecipients(const QSet<QString>& to);

// The send button is enabled: not sending, someone chosen, and a message
// that is more than white space and line breaks.
bool composeReady(bool sending, const QSet<QString>& to, const QString& text);

struct SendDraft {
    QString team;
    QSet<QString> to;
    QString subject;
    QString text;
    QString replyOwner;
    bool groupAsk = false;
    std::optional<QString> linkedFrom;
};

// The body of POST /send: the text trimmed, the recipients sorted and
// normalised, the subject as typed when there is one, `ask` only where the
// reply-owner choice is offered and `linked_from` only with a parent.
QJsonObject sendBody(const SendDraft& draft);

// The line below a member's name: the responsibilities ("-" read as a
// space) joined by ", ", else what they are working on, else nothing.
QString memberDetail(const Member& member);
// What assistive technology reads for a member's switch: the handle with
// "'s AI" and each responsibility, joined by ", ".
QString memberAccessibleName(const Member& member);
// "@" and the normalised username.
QString handle(const QString& username);

}  // namespace ombrel
