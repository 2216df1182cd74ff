/*
 * Holds the rules for composing a message: who can be picked, what a search leaves visible, what a
 * tick changes and which JSON is sent. composeMembers() gives the candidates, visibleMembers()
 * narrows them, and ticked() returns the next set of recipients, which composeReady() and
 * sendBody() then work from. That set holds usernames as the members carry them; sendBody()
 * normalises them on the way out.
 */
#include "compose_rules.h"

#include "people.h"
#include "text_rules.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>

namespace ombrel {

namespace {

// replace() edits in place, so it works on a copy: "release-notes" becomes "release notes".
QString spacedArea(const QString& area) {
    return QString(area).replace(u'-', u' ');
}

}  // namespace

Handoff handoffFrom(const QString& text) {
    if (text == u"linked")
        return Handoff::linked;
    if (text == u"add")
        return Handoff::add;
    return Handoff::none;
}

QList<Member> composeMembers(const QList<Team>& teams, const QString& team, const QString& me,
                             const QStringList& parentParticipants) {
    // Both sides of the comparison are normalised, so a user or parent participant is left out
    // even when the team spells the name differently.
    QSet<QString> excluded{normalizedUsername(me)};
    for (const QString& p : parentParticipants)
        excluded.insert(normalizedUsername(p));
    const auto found = std::find_if(teams.begin(), teams.end(), [&](const Team& t) { return t.id == team; });
    QList<Member> result;
    if (found == teams.end())
        return result;
    for (const Member& m : found->members)
        if (!excluded.contains(normalizedUsername(m.username)))
            result.append(m);
    return result;
}

QStringList searchWords(const QString& search) {
    static const QRegularExpression space(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    // Hyphens become spaces here because visibleMembers() does the same to areas. "Front-End"
    // gives the words "front" and "end".
    return lowerCased(search).replace(u'-', u' ').split(space, Qt::SkipEmptyParts);
}

QList<Member> visibleMembers(const QList<Member>& members, const QString& search, const QSet<QString>& to) {
    const QStringList words = searchWords(search);
    QList<Member> result;
    for (const Member& m : members) {
        QStringList fields{lowerCased(m.username)};
        for (const QString& area : m.areas.value_or(QStringList()))
            fields.append(lowerCased(spacedArea(area)));
        // Each word must occur in some field, but not all in the same one: "ana design" finds ana
        // with the area design. Without words, all_of is true and everybody matches.
        const bool matches = std::all_of(words.begin(), words.end(), [&](const QString& word) {
            return std::any_of(fields.begin(), fields.end(), [&](const QString& f) { return f.contains(word); });
        });
        // Someone already ticked stays listed whatever the search, so the tick can still be taken
        // away.
        if (to.contains(m.username) || matches)
            result.append(m);
    }
    return result;
}

// Returns the new set and leaves `to` alone, but changes replyOwner in place.
QSet<QString> ticked(const QSet<QString>& to, const QString& username, bool enabled, Handoff handoff,
                     QString& replyOwner) {
    if (enabled) {
        // A hand-off has one recipient, so a new tick replaces the earlier choice.
        if (handoff != Handoff::none)
            return {username};
        QSet<QString> next = to;
        next.insert(username);
        return next;
    }
    QSet<QString> next = to;
    next.remove(username);
    // The reply owner must not outlast their own tick.
    if (replyOwner == username)
        replyOwner.clear();
    return next;
}

bool groupAsk(bool requestWorkflows, const QSet<QString>& to) {
    return requestWorkflows && to.size() >= 2;
}

QStringList sortedRecipients(const QSet<QString>& to) {
    // A QSet has no fixed order; sorting gives the same recipients the same list each time.
    QStringList list(to.begin(), to.end());
    std::sort(list.begin(), list.end());
    return list;
}

bool composeReady(bool sending, const QSet<QString>& to, const QString& text) {
    // Uses the same trimming as sendBody(), so a text of blanks alone cannot be sent as an empty
    // one.
    return !sending && !to.isEmpty() && !trimmedText(text).isEmpty();
}

QJsonObject sendBody(const SendDraft& draft) {
    QJsonObject body;
    body.insert(u"team", draft.team);
    QJsonArray to;
    for (const QString& name : sortedRecipients(draft.to))
        to.append(normalizedUsername(name));
    body.insert(u"to", to);
    body.insert(u"text", trimmedText(draft.text));
    if (!draft.subject.isEmpty())
        body.insert(u"subject", draft.subject);
    // A group ask without a reply owner still sends "ask", as an empty array; any other message
    // omits the key.
    if (draft.groupAsk) {
        QJsonArray ask;
        if (!draft.replyOwner.isEmpty())
            ask.append(draft.replyOwner);
        body.insert(u"ask", ask);
    }
    if (draft.linkedFrom)
        body.insert(u"linked_from", *draft.linkedFrom);
    return body;
}

QString memberDetail(const Member& member) {
    const QStringList areas = member.areas.value_or(QStringList());
    // What the member is working on shows only when there are no areas.
    if (!areas.isEmpty()) {
        QStringList shown;
        for (const QString& area : areas)
            shown.append(spacedArea(area));
        return shown.join(QStringLiteral(", "));
    }
    return member.workingOn.value_or(QString());
}

QString memberAccessibleName(const Member& member) {
    QStringList parts{handle(member.username) + QStringLiteral("'s AI")};
    for (const QString& area : member.areas.value_or(QStringList()))
        parts.append(spacedArea(area));
    return parts.join(QStringLiteral(", "));
}

QString handle(const QString& username) {
    return u'@' + shownName(normalizedUsername(username));
}

}  // namespace ombrel
