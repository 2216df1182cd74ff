// A stable colour slot (one of eight hues) for each person the app knows, and
// stepping through a list with the arrow keys.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace ombrel {

// Usernames compare in this form: "@" and spaces (no other white space)
// removed from both ends, then lower-cased.
QString normalizedUsername(const QString& name);

// 64-bit FNV-1a over the UTF-8 bytes: the same on every computer and at every
// launch, which a seeded hash would not be.
quint64 stableHash(const QString& text);

// Normalised username to slot 0..7. The names take their slots in sorted
// order, each moving forward past slots already taken while any is free; once
// all eight are taken a name shares its hash's slot.
QMap<QString, int> assignHues(const QStringList& names);

struct People {
    QMap<QString, int> slots;  // everyone the app knows but the user
    QString me;                // the user, normalised; empty when unknown

    People() = default;
    People(const QStringList& names, const QString& myName);

    bool isMe(const QString& username) const;
    bool operator==(const People&) const = default;
};

// The id `by` places from `from` in `ids`, held at both ends. Without `from`,
// or with one not in the list: the first id for a positive step, else the last.
std::optional<QString> stepped(const QStringList& ids, const std::optional<QString>& from, qint64 by);

}  // namespace ombrel
