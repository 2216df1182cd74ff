/*
 * Gives usernames colour slots that depend on the set of normalised names, not on their order, and
 * steps through id lists. The People constructor normalises the user's own name, leaves out the
 * names equal to it and hands the rest to assignHues, which hashes each to a slot. The resulting
 * map is keyed by normalised names, so a lookup must normalise first.
 */
#include "people.h"

#include <algorithm>
#include <bitset>

namespace ombrel {

QString normalizedUsername(const QString& name) {
    const auto trimmable = [](QChar c) { return c == u'@' || c == u' '; };
    qsizetype start = 0;
    qsizetype end = name.size();
    while (start < end && trimmable(name[start]))
        ++start;
    while (end > start && trimmable(name[end - 1]))
        --end;
    return name.mid(start, end - start).toLower();
}

quint64 stableHash(const QString& text) {
    constexpr quint64 offsetBasis = 0xcbf29ce484222325ULL;
    constexpr quint64 prime = 0x100000001b3ULL;
    quint64 hash = offsetBasis;
    for (const char byte : text.toUtf8()) {
        // A char may be signed: without the cast a byte above 0x7F would sign-extend and flip the
        // hash's upper bits too.
        hash ^= static_cast<unsigned char>(byte);
        hash *= prime;
    }
    return hash;
}

QMap<QString, int> assignHues(const QStringList& names) {
    QStringList distinct;
    for (const QString& name : names)
        distinct.append(normalizedUsername(name));
    // Ordinal order of the characters (code points), which UTF-8 bytes keep;
    // UTF-16 units would not, past the surrogates.
    std::sort(distinct.begin(), distinct.end(),
              [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    // Only equal neighbours are dropped, so this needs the sort; a duplicate left in would take up
    // a second slot.
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

    std::bitset<8> used;
    QMap<QString, int> slots;
    for (const QString& name : distinct) {
        if (name.isEmpty())
            continue;
        int slot = int(stableHash(name) & 7);
        // With all eight slots taken the search would never end, so it is skipped. From a taken
        // slot 7 it goes on at 0.
        if (used.any() && !used.all())
            while (used[size_t(slot)])
                slot = (slot + 1) & 7;
        used.set(size_t(slot));
        slots.insert(name, slot);
    }
    return slots;
}

People::People(const QStringList& names, const QString& myName) : me(normalizedUsername(myName)) {
    QStringList others;
    for (const QString& name : names)
        if (normalizedUsername(name) != me)
            others.append(name);
    slots = assignHues(others);
}

bool People::isMe(const QString& username) const {
    return !me.isEmpty() && normalizedUsername(username) == me;
}

std::optional<QString> stepped(const QStringList& ids, const std::optional<QString>& from, qint64 by) {
    if (ids.isEmpty())
        return std::nullopt;
    const qsizetype at = from ? ids.indexOf(*from) : -1;
    if (at < 0)
        return by > 0 ? ids.first() : ids.last();
    // Clamped before adding, so that no step can overflow.
    const qint64 last = ids.size() - 1;
    // With three ids, from index 1 by 5: the step becomes 2, and the sum 3 is held at 2.
    const qint64 step = std::clamp<qint64>(by, -last, last);
    return ids[qsizetype(std::clamp<qint64>(at + step, 0, last))];
}

}  // namespace ombrel
