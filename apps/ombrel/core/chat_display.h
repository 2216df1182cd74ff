// What the chat views show for the records of threads.h: delivery ticks and
// their summary, times and day lines, bubble groups, a message's text, and the
// thread named by an "ombrel://thread/<id>" link. Pure functions of their
// arguments; times are seconds since 1970, and "now" is the caller's.
#pragma once

#include "dates.h"
#include "threads.h"

#include <QList>
#include <QLocale>
#include <QString>
#include <QUrl>

#include <optional>

namespace ombrel {

// How far a message has got with a recipient. Receipts give sent, delivered
// and read; failed and sending belong to replies still in the app's queue.
enum class Tick { failed = 0, sending = 1, sent = 2, delivered = 3, read = 4 };

std::optional<Tick> tickFrom(int value);

// One recipient's state for one message.
struct Delivery {
    QString name;
    Tick tick = Tick::sent;
    bool aiRead = false;
    bool seen = false;

    bool operator==(const Delivery&) const = default;
};

size_t qHash(const Delivery& v, size_t seed = 0);

// What a message's time stamp shows: the mark, who has the message, and for
// a queued reply whose hand-over failed, that a click sends it again.
struct Ticker {
    Tick tick = Tick::sent;
    QList<Delivery> deliveries;
    bool retry = false;

    bool operator==(const Ticker&) const = default;
};

// "just now", "5 min ago", "3 h ago", "yesterday", "4 days ago".
QString ago(double time, double now);

// One delivery per receipt, in the receipts' order.
QList<Delivery> deliveries(qint64 seq, const QList<Receipt>& receipts);
// The lowest tick; sent when there is nobody.
Tick overall(const QList<Delivery>& deliveries);
QString tickSummary(const QList<Delivery>& deliveries);

// Whether a day line goes before messages[at], and whether messages[at] opens
// a new bubble group. An index below 1 gives true; one past the end (a
// caller's error) gives false rather than reading outside the list.
bool startsDay(const QList<Message>& messages, qsizetype at, const Calendar& calendar);
bool startsGroup(const QList<Message>& messages, qsizetype at, const Calendar& calendar);

// The time of day in the locale's 12- or 24-hour style.
QString clock(double time, const QLocale& locale, const QString& timeZone);
// "Today", "Yesterday", the weekday within the last week, else the date.
QString dayLabel(double time, double now, const Calendar& calendar, const QLocale& locale);
// The full date with the short time, for help texts.
QString fullTime(double time, const QLocale& locale, const QString& timeZone = currentTimeZone());

// The message as its bubble shows it.
QString typed(const Message& message);

// The thread id of an "ombrel://thread/<id>" link; none for any other URL.
std::optional<QString> threadID(const QUrl& url);

}  // namespace ombrel
