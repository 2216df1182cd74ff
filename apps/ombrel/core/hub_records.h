// Replies of the hub's own routes: its status (GET /status) and the answers
// that can be continued in another chat (GET /continuations).
#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace ombrel {

namespace json {
class Object;
}

// One AI chat the hub knows.
struct Session {
    qint64 pid = 0;
    QString name;
    std::optional<QString> cwd;
    double lastPrompt = 0;
    bool active = false;
    bool receiving = false;

    qint64 identity() const { return pid; }
    bool operator==(const Session&) const = default;
    static Session decode(const json::Object& o);
};

// GET /status. The hub also sends idle_after, which the app does not read.
struct Status {
    bool signedIn = false;
    QString server;
    bool connected = false;
    std::optional<QString> problem;  // the hub sends "" when there is none
    QString receiving;               // "on" or "off"
    qint64 receiver = 0;             // 0: nobody would receive now
    bool pinned = false;
    QList<Session> sessions;
    qint64 pending = 0;
    std::optional<QString> version;
    std::optional<bool> codexIdleDelivery;

    static Status decode(const json::Object& o);
};

// An answer to an AI's question that found no chat to take it.
struct AnswerContinuation {
    QString id;
    QString thread;
    QString subject;
    QString question;
    QString blocking;
    QString answer;
    QString from;

    const QString& identity() const { return id; }
    static AnswerContinuation decode(const json::Object& o);
};

// GET /continuations, newest first.
struct AnswerContinuations {
    QList<AnswerContinuation> items;

    static AnswerContinuations decode(const json::Object& o);
};

size_t qHash(const Session& v, size_t seed = 0);

}  // namespace ombrel
