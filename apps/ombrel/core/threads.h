// The two replies that carry the chats: the thread list (GET /threads) and one
// thread with its messages (GET /thread/{id}). Plain values, decoded by the
// strict rules of json_decode.h and never written back.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace ombrel {

namespace json {
class Object;
}

// The request state of a listed thread; its text is what the hub sends.
enum class RequestState { needsDecision, aiHandling, waiting };

std::optional<RequestState> requestStateFrom(const QString& text);
QString text(RequestState state);
QList<RequestState> allRequestStates();

struct Member {
    QString username;
    std::optional<QString> status;
    std::optional<QString> workingOn;
    std::optional<QStringList> areas;

    bool operator==(const Member&) const = default;
    static Member decode(const json::Object& o);
};

struct Invitation {
    QString id;
    QString team;
    std::optional<QString> from;
    double expires = 0;

    const QString& identity() const { return id; }
    bool operator==(const Invitation&) const = default;
    static Invitation decode(const json::Object& o);
};

struct Latest {
    qint64 seq = 0;
    QString from;
    std::optional<bool> byPerson;
    QString kind;
    QString summary;
    std::optional<QString> forPerson;
    double at = 0;

    bool operator==(const Latest&) const = default;
    static Latest decode(const json::Object& o);
};

struct ReplyOwner {
    QString username;
    bool accepted = false;

    bool operator==(const ReplyOwner&) const = default;
    static ReplyOwner decode(const json::Object& o);
};

struct ThreadItem {
    QString id;
    QString subject;
    QString status;
    QStringList participants;
    double updated = 0;
    bool asksYou = false;
    bool aiUnread = false;
    qint64 unseen = 0;
    std::optional<Latest> latest;
    std::optional<QString> requestState;
    std::optional<QList<ReplyOwner>> waitingFor;
    std::optional<bool> youAccepted;

    const QString& identity() const { return id; }
    // The request state text read as a RequestState; none for an unknown text.
    std::optional<RequestState> request() const;
    bool operator==(const ThreadItem&) const = default;
    static ThreadItem decode(const json::Object& o);
};

struct Team {
    QString id;
    QString label;
    QList<Member> members;
    QList<ThreadItem> threads;

    const QString& identity() const { return id; }
    bool operator==(const Team&) const = default;
    static Team decode(const json::Object& o);
};

// GET /threads.
struct Threads {
    std::optional<QString> me;
    QList<Team> david;
    qint64 unseen = 0;
    std::optional<bool> requestWorkflows;
    std::optional<bool> responsibilitiesEnabled;
    std::optional<QList<Invitation>> invitations;

    // The threads of every team in the given request state, newest first;
    // threads updated at the same time keep the order of the reply.
    QList<ThreadItem> requests(RequestState state) const;

    static Threads decode(const json::Object& o);
};

struct ThreadHead {
    QString id;
    QString team;
    QString subject;
    QString status;
    std::optional<QString> outcome;
    QStringList participants;
    std::optional<bool> linkedQuestion;
    std::optional<bool> canReturnToParent;
    std::optional<QString> linkedFrom;
    std::optional<qint64> linkedAnswerSeq;

    static ThreadHead decode(const json::Object& o);
};

struct Link {
    QString url;
    std::optional<QString> title;
    std::optional<QString> where;

    bool operator==(const Link&) const = default;
    static Link decode(const json::Object& o);
};

struct Message {
    qint64 seq = 0;
    QString from;
    QString kind;
    QString summary;
    std::optional<QString> body;
    std::optional<bool> needsDecision;
    double created = 0;
    std::optional<QString> forPerson;
    std::optional<bool> inPerson;
    std::optional<QList<Link>> links;
    std::optional<bool> linkedAnswer;
    std::optional<qint64> replacesSeq;
    std::optional<qint64> supersededBy;

    qint64 identity() const { return seq; }
    bool operator==(const Message&) const = default;
    static Message decode(const json::Object& o);
};

struct Receipt {
    QString username;
    qint64 gotSeq = 0;
    qint64 readSeq = 0;
    qint64 seenSeq = 0;

    bool operator==(const Receipt&) const = default;
    static Receipt decode(const json::Object& o);
};

// GET /thread/{id}.
struct ThreadView {
    ThreadHead thread;
    QList<Message> messages;
    QList<Receipt> receipts;
    std::optional<QString> me;
    qint64 seenSeq = 0;
    // Not in the reply: set by keepUnchanged. The messages of the view this
    // one was read against (shared, not copied) and, for each message here,
    // whether it equals the last message of its seq there. Empty otherwise.
    QList<Message> basis;
    QList<bool> unchanged;

    static ThreadView decode(const json::Object& o);
};

// A reload brings back the messages the app already holds with a few new or
// changed ones. Run where the reply is decoded, off the main thread: each
// message of `fresh` that equals the last message of its seq in `held` (the
// same thread's view the app holds, or an unchanging copy of it) becomes
// that held message, sharing its texts, and is marked unchanged, so that the
// main thread compares only what changed. A view of another thread is left
// as it is.
void keepUnchanged(ThreadView& fresh, const ThreadView& held);

size_t qHash(const Member& v, size_t seed = 0);
size_t qHash(const Invitation& v, size_t seed = 0);
size_t qHash(const Latest& v, size_t seed = 0);
size_t qHash(const ReplyOwner& v, size_t seed = 0);
size_t qHash(const ThreadItem& v, size_t seed = 0);
size_t qHash(const Team& v, size_t seed = 0);
size_t qHash(const Link& v, size_t seed = 0);
size_t qHash(const Message& v, size_t seed = 0);
size_t qHash(const Receipt& v, size_t seed = 0);

}  // namespace ombrel
