// A reply the user wrote in an opened thread, queued in the app until the hub
// has taken it.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace ombrel {

struct Outgoing {
    QUuid id;
    QString thread;
    QString text;
    double at = 0;
    std::optional<QStringList> ask;  // usernames asked to answer
    bool returnToParent = false;     // send it back to the thread this one was linked from
    bool failed = false;             // the last hand-over to the hub failed

    // A new reply in the queue: a fresh random id, not failed.
    static Outgoing queued(const QString& thread, const QString& text, double at,
                           std::optional<QStringList> ask = std::nullopt, bool returnToParent = false);

    const QUuid& identity() const { return id; }
    bool operator==(const Outgoing&) const = default;

    // The body of POST /reply: the optional keys are left out when they do
    // not apply, never sent as null.
    QJsonObject replyBody() const;
};

size_t qHash(const Outgoing& v, size_t seed = 0);

}  // namespace ombrel
