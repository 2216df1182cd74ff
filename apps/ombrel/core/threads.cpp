/*
 * Turns the hub's JSON objects into plain values, and gives those values hashes and a cheap way to
 * be compared after a reload. Each decode names the key and type of its fields, and most return a
 * brace list that fills the struct by position, so its order must follow the declaration in the
 * header. A thread's request state stays as text in ThreadItem and is read through one table on
 * demand, so an unknown state does not stop the decoding. keepUnchanged runs on an already decoded
 * ThreadView, against the one held before.
 */
#include "threads.h"

#include "enum_text.h"
#include "field_hash.h"
#include "json_decode.h"

#include <QHash>

#include <algorithm>
#include <array>

namespace ombrel {

namespace {
// The same rows serve both directions and the list of all states, so a new state needs a row here
// and a larger array size.
constexpr std::array<EnumText<RequestState>, 3> kRequestStates{{
    {RequestState::needsDecision, u"needs_decision"},
    {RequestState::aiHandling, u"ai_handling"},
    {RequestState::waiting, u"waiting_on_teammate"},
}};
}  // namespace

std::optional<RequestState> requestStateFrom(const QString& text) {
    return enumFrom(kRequestStates, text);
}

QString text(RequestState state) {
    return enumText(kRequestStates, state);
}

QList<RequestState> allRequestStates() {
    return enumAll(kRequestStates);
}

std::optional<RequestState> ThreadItem::request() const {
    if (!requestState)
        return std::nullopt;
    return requestStateFrom(*requestState);
}

QList<ThreadItem> Threads::requests(RequestState state) const {
    QList<ThreadItem> found;
    // item.request() is an optional, and an empty one equals no state, so threads with an absent
    // or unknown state text drop out here without a test of their own.
    for (const Team& team : david)
        for (const ThreadItem& item : team.threads)
            if (item.request() == state)
                found.append(item);
    // Stable, so that equal times do not trade places between reloads: updates of 5, 9 and 5 come
    // out as 9, then the two 5s in the order they were found, team by team.
    std::stable_sort(found.begin(), found.end(),
                     [](const ThreadItem& a, const ThreadItem& b) { return a.updated > b.updated; });
    return found;
}

// Keys are read in the order of the fields, except in Member, whose areas come
// before working_on; the order only decides which error is reported first.
Member Member::decode(const json::Object& o) {
    // Filled by name because working_on is read after the areas, although the struct declares it
    // before them.
    Member m;
    m.username = o.required<QString>("username");
    m.status = o.optional<QString>("status");
    m.areas = o.optional<QStringList>("areas");
    m.workingOn = o.optional<QString>("working_on");
    return m;
}

Invitation Invitation::decode(const json::Object& o) {
    // The items of a brace list are evaluated from left to right, so the keys are read in the
    // order written and the first bad one is the one reported.
    return {o.required<QString>("id"), o.required<QString>("team"), o.optional<QString>("from"),
            o.required<double>("expires")};
}

Latest Latest::decode(const json::Object& o) {
    return {o.required<qint64>("seq"),          o.required<QString>("from"),
            o.optional<bool>("by_person"),      o.required<QString>("kind"),
            o.required<QString>("summary"),     o.optional<QString>("for_person"),
            o.required<double>("at")};
}

ReplyOwner ReplyOwner::decode(const json::Object& o) {
    return {o.required<QString>("username"), o.required<bool>("accepted")};
}

ThreadItem ThreadItem::decode(const json::Object& o) {
    // Neighbours here share a type: id, subject and status are all QString, and asks_you and
    // ai_unread are both bool. Swapping two of them would still compile and fill the wrong fields.
    return {o.required<QString>("id"),
            o.required<QString>("subject"),
            o.required<QString>("status"),
            o.required<QStringList>("participants"),
            o.required<double>("updated"),
            o.required<bool>("asks_you"),
            o.required<bool>("ai_unread"),
            o.required<qint64>("unseen"),
            o.optional<Latest>("latest"),
            o.optional<QString>("request_state"),
            o.optional<QList<ReplyOwner>>("waiting_for"),
            o.optional<bool>("you_accepted")};
}

Team Team::decode(const json::Object& o) {
    return {o.required<QString>("id"), o.required<QString>("label"), o.required<QList<Member>>("members"),
            o.required<QList<ThreadItem>>("threads")};
}

Threads Threads::decode(const json::Object& o) {
    return {o.optional<QString>("me"),
            o.required<QList<Team>>("david"),
            o.required<qint64>("unseen"),
            o.optional<bool>("request_workflows"),
            o.optional<bool>("responsibilities_enabled"),
            o.optional<QList<Invitation>>("invitations")};
}

ThreadHead ThreadHead::decode(const json::Object& o) {
    return {o.required<QString>("id"),
            o.required<QString>("team"),
            o.required<QString>("subject"),
            o.required<QString>("status"),
            o.optional<QString>("outcome"),
            o.required<QStringList>("participants"),
            o.optional<bool>("linked_question"),
            o.optional<bool>("can_return_to_parent"),
            o.optional<QString>("linked_from"),
            o.optional<qint64>("linked_answer_seq")};
}

Link Link::decode(const json::Object& o) {
    return {o.required<QString>("url"), o.optional<QString>("title"), o.optional<QString>("where")};
}

Message Message::decode(const json::Object& o) {
    // An absent optional key stays an empty optional instead of turning into false or blank text.
    // Equality tells the two apart, so a message that gains "needs_decision": false counts as
    // changed in keepUnchanged.
    return {o.required<qint64>("seq"),
            o.required<QString>("from"),
            o.required<QString>("kind"),
            o.required<QString>("summary"),
            o.optional<QString>("body"),
            o.optional<bool>("needs_decision"),
            o.required<double>("created"),
            o.optional<QString>("for_person"),
            o.optional<bool>("in_person"),
            o.optional<QList<Link>>("links"),
            o.optional<bool>("linked_answer"),
            o.optional<qint64>("replaces_seq"),
            o.optional<qint64>("superseded_by")};
}

Receipt Receipt::decode(const json::Object& o) {
    return {o.required<QString>("username"), o.required<qint64>("got_seq"), o.required<qint64>("read_seq"),
            o.required<qint64>("seen_seq")};
}

ThreadView ThreadView::decode(const json::Object& o) {
    // The two empty values at the end are basis and unchanged, which have no key in the reply.
    return {o.required<ThreadHead>("thread"),
            o.required<QList<Message>>("messages"),
            o.required<QList<Receipt>>("receipts"),
            o.optional<QString>("me"),
            o.required<qint64>("seen_seq"),
            {},
            {}};
}

void keepUnchanged(ThreadView& fresh, const ThreadView& held) {
    // Cleared before the early return, so that a view passed in again cannot keep marks from an
    // earlier comparison.
    fresh.basis.clear();
    fresh.unchanged.clear();
    // With nothing to compare, unchanged stays empty instead of holding one false per message, so
    // its size must be checked before it is indexed.
    if (fresh.thread.id != held.thread.id || held.messages.isEmpty())
        return;
    const QList<Message>& before = held.messages;
    // Where each seq stands last in the held list: a repeated seq is
    // compared with its last message, as the view's rows keep that one.
    QHash<qint64, qsizetype> last;
    last.reserve(before.size());
    // insert replaces the index stored for a seq, so the later message wins: held seqs 4, 5, 5
    // leave 5 pointing at index 2.
    for (qsizetype i = 0; i < before.size(); ++i)
        last.insert(before[i].seq, i);
    fresh.unchanged.resize(fresh.messages.size(), false);
    // For example, with 1, 2 and 3 held and a fresh list of 2, an edited 3 and 4, the flags become
    // true, false, false: 2 is equal, 3 differs in a field, and 4 is not found.
    for (qsizetype i = 0; i < fresh.messages.size(); ++i) {
        // as_const picks the reading operator[], since the other one would detach a shared list
        // just to look at a message.
        const auto found = last.constFind(std::as_const(fresh.messages)[i].seq);
        if (found == last.constEnd() || !(before[*found] == std::as_const(fresh.messages)[i]))
            continue;
        // Qt's strings and lists are implicitly shared, so this assignment takes a reference to
        // the held texts and lets go of the equal ones just decoded.
        fresh.messages[i] = before[*found];
        fresh.unchanged[i] = true;
    }
    fresh.basis = before;
}

// Feeds the same fields that the defaulted == compares, as do the overloads below. A field added
// to a struct joins == by itself but has to be added here by hand, or the hash will not react to
// it.
size_t qHash(const Member& v, size_t seed) {
    return hashFields(seed, v.username, v.status, v.workingOn, v.areas);
}
size_t qHash(const Invitation& v, size_t seed) {
    return hashFields(seed, v.id, v.team, v.from, v.expires);
}
size_t qHash(const Latest& v, size_t seed) {
    return hashFields(seed, v.seq, v.from, v.byPerson, v.kind, v.summary, v.forPerson, v.at);
}
size_t qHash(const ReplyOwner& v, size_t seed) {
    return hashFields(seed, v.username, v.accepted);
}
size_t qHash(const ThreadItem& v, size_t seed) {
    return hashFields(seed, v.id, v.subject, v.status, v.participants, v.updated, v.asksYou, v.aiUnread, v.unseen,
                      v.latest, v.requestState, v.waitingFor, v.youAccepted);
}
size_t qHash(const Team& v, size_t seed) {
    return hashFields(seed, v.id, v.label, v.members, v.threads);
}
size_t qHash(const Link& v, size_t seed) {
    return hashFields(seed, v.url, v.title, v.where);
}
size_t qHash(const Message& v, size_t seed) {
    return hashFields(seed, v.seq, v.from, v.kind, v.summary, v.body, v.needsDecision, v.created, v.forPerson,
                      v.inPerson, v.links, v.linkedAnswer, v.replacesSeq, v.supersededBy);
}
size_t qHash(const Receipt& v, size_t seed) {
    return hashFields(seed, v.username, v.gotSeq, v.readSeq, v.seenSeq);
}

}  // namespace ombrel
