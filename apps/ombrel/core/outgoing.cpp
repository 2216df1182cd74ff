/*
 * Creates queued replies, turns them into a request body and hashes them.
 */
#include "outgoing.h"

#include "field_hash.h"

#include <QJsonArray>

namespace ombrel {

Outgoing Outgoing::queued(const QString& thread, const QString& text, double at, std::optional<QStringList> ask,
                          bool returnToParent) {
    // The values go in by member order; the last false is failed.
    return {QUuid::createUuid(), thread, text, at, std::move(ask), returnToParent, false};
}

QJsonObject Outgoing::replyBody() const {
    QJsonObject body{{QStringLiteral("thread"), thread}, {QStringLiteral("text"), text}};
    // A list that is present but empty is still sent, as an empty array.
    if (ask)
        body.insert(QStringLiteral("ask"), QJsonArray::fromStringList(*ask));
    if (returnToParent)
        body.insert(QStringLiteral("return_to_parent"), true);
    return body;
}

size_t qHash(const Outgoing& v, size_t seed) {
    // Covers the same members as the defaulted equality, so equal replies hash alike; a changed
    // failed flag changes the hash.
    return hashFields(seed, v.id, v.thread, v.text, v.at, v.ask, v.returnToParent, v.failed);
}

}  // namespace ombrel
