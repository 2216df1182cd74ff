// The one order of teams in every pane: pinned teams first, then the user's
// order, then the order of the hub's reply; the reordering a drop of one
// team on another makes; and the URL a dragged team travels as.
#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace ombrel {

// The items (each with a text `id`) pinned first, then by the first
// occurrence of their id in `order` (ids not there after all listed ones),
// then in their input order. `order` is indexed once per call.
template <class T>
QList<T> arrange(const QList<T>& items, const QStringList& order, const QSet<QString>& pinned) {
    QHash<QString, qsizetype> rank;
    rank.reserve(order.size());
    for (qsizetype i = 0; i < order.size(); ++i)
        if (!rank.contains(order[i]))
            rank.insert(order[i], i);
    struct Key {
        bool unpinned;
        qsizetype rank;
        qsizetype position;
    };
    std::vector<Key> keys;
    keys.reserve(size_t(items.size()));
    for (qsizetype i = 0; i < items.size(); ++i) {
        const auto found = rank.constFind(items[i].id);
        keys.push_back({!pinned.contains(items[i].id),
                        found == rank.constEnd() ? std::numeric_limits<qsizetype>::max() : *found, i});
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.unpinned != b.unpinned)
            return b.unpinned;
        if (a.rank != b.rank)
            return a.rank < b.rank;
        return a.position < b.position;
    });
    QList<T> out;
    out.reserve(items.size());
    for (const Key& key : keys)
        out.append(items[key.position]);
    return out;
}

// `ids` with the dragged id taken from its first place and put where the
// target's first occurrence was: a team dragged downwards lands after its
// target, one dragged upwards before it. None when the two are the same or
// either is not among the ids.
std::optional<QStringList> moved(const QString& dragged, const QString& target, const QStringList& ids);

// The URL a dragged team travels as: "ombrel-team:" and the id, its UTF-8
// percent-encoded where a URL could not carry it as it is (a space, "%",
// "/", "?", "#", non-ASCII and the like), so any id comes back whole and a
// plain one ("core", "team-1") is written unchanged.
QString teamDragPayload(const QString& team);

// The team a drop carries: only the first of the dropped URLs counts, its
// scheme exactly "ombrel-team" (no other spelling), the id everything after
// "ombrel-team:", percent-decoded. None for an empty list, another scheme
// first, an empty id or one that is no UTF-8 once decoded.
std::optional<QString> teamFromDrag(const QStringList& urls);

// The URLs of a "text/uri-list" text: one a line, comment lines ("#...")
// and blank ones left out.
QStringList uriListEntries(const QString& text);

}  // namespace ombrel
