/*
 * Turns message records and receipts into what a chat view prints: ticks, ages, day breaks, bubble
 * groups and link targets. Receipts become Delivery values in deliveries(), and overall() and
 * tickSummary() reduce such a list to one mark and one sentence. Questions about days go through
 * calendarDay(), which may give no day, so its callers check for that before comparing. No state
 * is kept between calls, so the order of calls does not matter.
 */
#include "chat_display.h"

#include "field_hash.h"

#include <algorithm>
#include <cmath>

namespace ombrel {

std::optional<Tick> tickFrom(int value) {
    // The range test comes before the cast, so that 5 or -1 gives nullopt and not a Tick without a
    // name. It relies on failed being the lowest value, read the highest, and no gaps between
    // them.
    if (value < int(Tick::failed) || value > int(Tick::read))
        return std::nullopt;
    return Tick(value);
}

size_t qHash(const Delivery& v, size_t seed) {
    // These are the four fields that Delivery's == compares, so equal values hash alike. Hashing
    // anything that == ignores would break lookups.
    return hashFields(seed, v.name, v.tick, v.aiRead, v.seen);
}

QString ago(double time, double now) {
    const double s = now - time;
    // Written from the double itself: a time far in the past (bad data) must
    // not overflow an integer conversion.
    const auto whole = [](double v) { return QString::number(std::floor(v), 'f', 0); };
    // Written as a negation so that NaN, for which each comparison is false, ends here too, as
    // does a time in the future (negative s).
    if (!(s >= 60))
        return QStringLiteral("just now");
    // Rounding down keeps each unit below its limit: 3599 s gives 59 min, not 60.
    if (s < 3600)
        return whole(s / 60) + QStringLiteral(" min ago");
    if (s < 86400)
        return whole(s / 3600) + QStringLiteral(" h ago");
    const double days = std::floor(s / 86400);
    // Counts spans of 24 hours, not calendar days: 90000 s gives floor(1.04) = 1, "yesterday",
    // wherever midnight fell. dayLabel() goes by the calendar instead.
    if (days == 1)
        return QStringLiteral("yesterday");
    return whole(days) + QStringLiteral(" days ago");
}

QList<Delivery> deliveries(qint64 seq, const QList<Receipt>& receipts) {
    QList<Delivery> out;
    out.reserve(receipts.size());
    for (const Receipt& r : receipts) {
        const bool aiRead = r.readSeq >= seq;
        const bool seen = r.seenSeq >= seq;
        // Each mark in a receipt covers the messages up to its seq, and the furthest stage wins.
        // For seq 7 with gotSeq 9, readSeq 6 and seenSeq 7, aiRead is false, seen is true and the
        // tick is read.
        const Tick tick = (aiRead || seen) ? Tick::read : r.gotSeq >= seq ? Tick::delivered : Tick::sent;
        out.append({r.username, tick, aiRead, seen});
    }
    return out;
}

Tick overall(const QList<Delivery>& deliveries) {
    // min_element gives end() for an empty list, which must not be dereferenced.
    if (deliveries.isEmpty())
        return Tick::sent;
    return std::min_element(deliveries.begin(), deliveries.end(),
                            [](const Delivery& a, const Delivery& b) { return a.tick < b.tick; })
        ->tick;
}

QString tickSummary(const QList<Delivery>& deliveries) {
    const qsizetype n = deliveries.size();
    if (n == 0)
        return QStringLiteral("Sent");
    if (n == 1) {
        const Delivery& d = deliveries.first();
        switch (d.tick) {
        case Tick::read: return QStringLiteral("Read by ") + d.name;
        case Tick::delivered: return QStringLiteral("Delivered to ") + d.name + QStringLiteral("'s AI");
        // Takes sent, and also failed and sending should a list ever hold them.
        default: return QStringLiteral("Sent. ") + d.name + QStringLiteral("'s AI does not have it yet.");
        }
    }
    const auto read = std::count_if(deliveries.begin(), deliveries.end(),
                                    [](const Delivery& d) { return d.tick == Tick::read; });
    // A read message counts as delivered too, so got is never below read. With one read, one
    // delivered and one sent, the text is "Delivered to 2 of 3, read by 1".
    const auto got = std::count_if(deliveries.begin(), deliveries.end(),
                                   [](const Delivery& d) { return d.tick == Tick::delivered || d.tick == Tick::read; });
    if (read == n)
        return QStringLiteral("Read by all %1").arg(n);
    QString text = got == n ? QStringLiteral("Delivered to all %1").arg(n)
                            : QStringLiteral("Delivered to %1 of %2").arg(got).arg(n);
    if (read > 0)
        text += QStringLiteral(", read by %1").arg(read);
    return text;
}

namespace {
bool sameDay(double a, double b, const Calendar& calendar) {
    const auto dayA = calendarDay(a, calendar);
    const auto dayB = calendarDay(b, calendar);
    // A time without a calendar day equals no other, so startsDay() gives true next to it.
    return dayA && dayB && dayA->number == dayB->number;
}
}  // namespace

bool startsDay(const QList<Message>& messages, qsizetype at, const Calendar& calendar) {
    if (at < 1)
        return true;
    if (at >= messages.size())
        return false;
    return !sameDay(messages[at - 1].created, messages[at].created, calendar);
}

bool startsGroup(const QList<Message>& messages, qsizetype at, const Calendar& calendar) {
    if (at < 1)
        return true;
    if (at >= messages.size())
        return false;
    const Message& before = messages[at - 1];
    const Message& message = messages[at];
    // An absent inPerson counts as false. A gap of exactly 900 s (15 minutes) stays in the group.
    // The day test keeps a group from running across a day line, even when two messages are a
    // minute apart around midnight.
    return message.from != before.from || message.inPerson.value_or(false) != before.inPerson.value_or(false) ||
           message.created - before.created > 900 || startsDay(messages, at, calendar);
}

QString clock(double time, const QLocale& locale, const QString& timeZone) {
    // No calendar system named: the locale's own.
    return formatSkeleton(time, QStringLiteral("jmm"), locale, Calendar{QString(), timeZone});
}

QString dayLabel(double time, double now, const Calendar& calendar, const QLocale& locale) {
    const auto day = calendarDay(time, calendar);
    const auto today = calendarDay(now, calendar);
    if (day && today) {
        if (day->number == today->number)
            return QStringLiteral("Today");
        if (day->number == today->number - 1)
            return QStringLiteral("Yesterday");
    }
    QString skeleton = QStringLiteral("dMMMMyyyy");
    if (day && today) {
        // Days 0 and 1 have returned already, so the weekday alone stands for 2 to 6 days back; at
        // 7 it would be today's own weekday. A future day has a negative count and gets a date.
        // The era is compared because year numbers can repeat from one era to the next.
        const qint64 back = today->number - day->number;
        if (back >= 1 && back <= 6)
            skeleton = QStringLiteral("EEEE");
        else if (day->era == today->era && day->year == today->year)
            skeleton = QStringLiteral("EEEEdMMMM");
    }
    return formatSkeleton(time, skeleton, locale, calendar);
}

QString fullTime(double time, const QLocale& locale, const QString& timeZone) {
    return formatStyles(time, DateStyle::full, DateStyle::shortStyle, locale, Calendar{QString(), timeZone});
}

QString typed(const Message& message) {
    if (!message.body || message.body->isEmpty())
        return message.summary;
    const QString& body = *message.body;
    const QChar ellipsis(0x2026);
    // A summary that is the cut-off start of the body would only repeat it: "Meet at n…" with the
    // body "Meet at noon" shows the body alone. chopped(1) drops the ellipsis before the
    // comparison.
    if (message.summary.endsWith(ellipsis) && body.startsWith(QStringView(message.summary).chopped(1)))
        return body;
    return message.summary + u'\n' + body;
}

std::optional<QString> threadID(const QUrl& url) {
    if (url.scheme() != QLatin1StringView("ombrel") || url.host() != QLatin1StringView("thread"))
        return std::nullopt;
    // Decoding comes before the trimming, so an encoded slash at either end is dropped as well.
    // Slashes inside the id stay: "/a/b/" gives "a/b".
    QString path = url.path(QUrl::FullyDecoded);
    qsizetype start = 0;
    qsizetype end = path.size();
    while (start < end && path[start] == u'/')
        ++start;
    while (end > start && path[end - 1] == u'/')
        --end;
    if (start == end)
        return std::nullopt;
    return path.mid(start, end - start);
}

}  // namespace ombrel
