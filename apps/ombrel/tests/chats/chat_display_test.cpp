// The chat views' rules: how long ago, delivery ticks and their summary, day
// lines and bubble groups, times and day labels, a message's text, request
// lists and deep links. Locale, time zone and "now" are always given, so the
// texts are the same on any machine.
#include "chat_display.h"
#include "test_support.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ombrel;
using namespace testing_support;

namespace {

const QLocale kGermany(QLocale::German, QLocale::Germany);
// The two zones are used as a pair: the same instant can fall on different days in them, which
// shows that the calendar decides and not the machine.
const Calendar kBerlin{s("gregorian"), s("Europe/Berlin")};
const Calendar kUTC{s("gregorian"), s("UTC")};

// Seconds since 1970 of a wall-clock time in Berlin, from its UTC offset.
double berlin(int year, int month, int day, int hour, int minute, int offsetHours) {
    // The offset is passed in and not looked up, so the expected instants do not rest on time zone
    // data. In Berlin it is 1 in winter and 2 in summer: 23:30 with offset 1 is 22:30 UTC.
    const QDateTime t(QDate(year, month, day), QTime(hour, minute), Qt::OffsetFromUTC, offsetHours * 3600);
    return double(t.toSecsSinceEpoch());
}

// The in-person flag is unset by default, which is a third state beside true and false.
Message message(const char* from, double created, std::optional<bool> inPerson = std::nullopt) {
    return Message{.seq = 1, .from = s(from), .kind = s("note"), .summary = s("hi"), .created = created,
                   .inPerson = inPerson};
}

}  // namespace

TEST(Ago, Thresholds) {
    const double now = 1700000000;
    // Each unit begins exactly at its threshold and is cut down, not rounded: 3599 s is 59.98
    // minutes and reads 59, and 2.9 days read as 2. "Yesterday" here means 24 to 48 hours ago,
    // whatever the date. A time in the future reads as "just now".
    const struct {
        double secondsAgo;
        const char* text;
    } cases[] = {
        {-120, "just now"},  // in the future
        {0, "just now"},
        {59, "just now"},
        {59.999, "just now"},
        {60, "1 min ago"},
        {3599, "59 min ago"},
        {3600, "1 h ago"},
        {86399, "23 h ago"},
        {86400, "yesterday"},
        {1.5 * 86400, "yesterday"},
        {2 * 86400 - 1, "yesterday"},
        {2 * 86400, "2 days ago"},
        {2.9 * 86400, "2 days ago"},
        {400 * 86400, "400 days ago"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ago(now - c.secondsAgo, now), s(c.text)) << c.secondsAgo;
    // Every ordered comparison with NaN is false, so a chain of thresholds could fall through to
    // the days branch; the result has to be "just now" all the same.
    EXPECT_EQ(ago(std::nan(""), now), s("just now"));
    // A time far in the past (bad data) is still written, without overflow.
    EXPECT_TRUE(ago(-1e300, now).endsWith(s(" days ago")));
}

TEST(Ticks, MadeFromValuesAndOrdered) {
    // The valid numbers are 0 to 4, and those on either side give no tick rather than the nearest
    // one.
    EXPECT_EQ(tickFrom(0), Tick::failed);
    EXPECT_EQ(tickFrom(4), Tick::read);
    EXPECT_EQ(tickFrom(-1), std::nullopt);
    EXPECT_EQ(tickFrom(5), std::nullopt);
    // The order carries meaning: the overall state of a message is its lowest tick, so changing
    // the order of the values would change what users are told.
    EXPECT_TRUE(Tick::failed < Tick::sending && Tick::sending < Tick::sent && Tick::sent < Tick::delivered &&
                Tick::delivered < Tick::read);
}

TEST(Deliveries, FromReceipts) {
    // The message is number 5, and a receipt holds the highest number a recipient has got, read
    // and seen. Reaching 5 is enough, and going past it, as 9 does, counts as well. The strongest
    // sign wins: a receipt that has read 5 but got just 4 is still read.
    const struct {
        qint64 got, read, seen;
        Tick tick;
        bool aiRead, seenIt;
    } cases[] = {
        {4, 4, 4, Tick::sent, false, false},
        {5, 4, 4, Tick::delivered, false, false},
        {4, 5, 4, Tick::read, true, false},
        {4, 4, 5, Tick::read, false, true},  // seen by the person, not read by the AI
        {9, 9, 9, Tick::read, true, true},
    };
    QList<Receipt> receipts;
    QList<Delivery> expected;
    int n = 0;
    for (const auto& c : cases) {
        const QString name = QStringLiteral("p%1").arg(n++);
        receipts.append({name, c.got, c.read, c.seen});
        expected.append({name, c.tick, c.aiRead, c.seenIt});
    }
    // One delivery for each receipt, in the same order.
    EXPECT_EQ(deliveries(5, receipts), expected);
    EXPECT_TRUE(deliveries(5, {}).isEmpty());
}

TEST(Deliveries, OverallIsTheLowestTick) {
    const auto of = [](std::initializer_list<Tick> ticks) {
        QList<Delivery> list;
        for (const Tick t : ticks)
            list.append({s("p"), t, false, false});
        return list;
    };
    // One recipient still at sent holds the whole message there, however far the others are.
    EXPECT_EQ(overall(of({Tick::read, Tick::sent, Tick::delivered})), Tick::sent);
    EXPECT_EQ(overall(of({Tick::read, Tick::delivered})), Tick::delivered);
    EXPECT_EQ(overall(of({Tick::read, Tick::read})), Tick::read);
    // With no recipients there is no lowest tick, and the message counts as sent.
    EXPECT_EQ(overall({}), Tick::sent);
}

TEST(Deliveries, TickSummary) {
    // All recipients share one name, since a name is written just when there is a single
    // recipient; with more the text gives counts.
    const auto of = [](std::initializer_list<Tick> ticks) {
        QList<Delivery> list;
        for (const Tick t : ticks)
            list.append({s("bo"), t, false, false});
        return list;
    };
    // A reader also counts as having it, so one delivered, one sent and two read give "3 of 4,
    // read by 2". "All" is used when nobody is left at sent, and the "read by" part is dropped
    // when nobody has read it or when everybody has.
    const struct {
        QList<Delivery> deliveries;
        const char* text;
    } cases[] = {
        {{}, "Sent"},
        {of({Tick::read}), "Read by bo"},
        {of({Tick::delivered}), "Delivered to bo's AI"},
        {of({Tick::sent}), "Sent. bo's AI does not have it yet."},
        {of({Tick::read, Tick::read}), "Read by all 2"},
        {of({Tick::delivered, Tick::delivered}), "Delivered to all 2"},
        {of({Tick::read, Tick::delivered}), "Delivered to all 2, read by 1"},
        {of({Tick::read, Tick::sent, Tick::sent}), "Delivered to 1 of 3, read by 1"},
        {of({Tick::sent, Tick::sent, Tick::sent}), "Delivered to 0 of 3"},
        {of({Tick::delivered, Tick::sent, Tick::read, Tick::read}), "Delivered to 3 of 4, read by 2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tickSummary(c.deliveries), s(c.text));
}

TEST(DayLines, StartsDayInTheCalendarsZone) {
    // 22:30 and 23:30 UTC in winter: one UTC day, but 23:30 and 00:30 in Berlin.
    const double evening = berlin(2024, 1, 10, 23, 30, 1);
    // In Berlin these fall at 23:30 on the 10th and at 00:30 and 00:31 on the 11th, so the second
    // starts a day and the third does not.
    const QList<Message> messages{message("ana", evening), message("ana", evening + 3600),
                                  message("ana", evening + 3660)};
    EXPECT_TRUE(startsDay(messages, 0, kBerlin));
    // An index before the start is treated as the first message, which always gets a day line.
    EXPECT_TRUE(startsDay(messages, -1, kBerlin));
    EXPECT_TRUE(startsDay(messages, 1, kBerlin));
    EXPECT_FALSE(startsDay(messages, 1, kUTC));
    EXPECT_FALSE(startsDay(messages, 2, kBerlin));
    EXPECT_FALSE(startsDay(messages, 3, kBerlin));  // past the end: no message, no line
}

TEST(BubbleGroups, StartsGroup) {
    const double t = berlin(2024, 1, 10, 12, 0, 1);
    // The extra 30 s make it 23:59:30, so a message 60 s later is at 00:00:30 on the next day.
    const double beforeMidnight = berlin(2024, 1, 10, 23, 59, 1) + 30;
    // A group goes on while sender, in-person state and day are the same and the gap is at most
    // 900 s; a change in any one of them starts a new group. An unset in-person flag is the same
    // as false here.
    const struct {
        const char* name;
        Message first, second;
        bool starts;
    } cases[] = {
        {"one sender, 900 s apart", message("ana", t), message("ana", t + 900), false},
        {"one sender, 901 s apart", message("ana", t), message("ana", t + 901), true},
        {"another sender", message("ana", t), message("bo", t + 10), true},
        {"in person after none", message("ana", t), message("ana", t + 10, true), true},
        {"none after in person", message("ana", t, true), message("ana", t + 10), true},
        {"not in person and none are alike", message("ana", t, false), message("ana", t + 10), false},
        {"a minute apart across midnight", message("ana", beforeMidnight), message("ana", beforeMidnight + 60), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(startsGroup({c.first, c.second}, 1, kBerlin), c.starts) << c.name;
    const QList<Message> two{message("ana", t), message("ana", t + 1)};
    EXPECT_TRUE(startsGroup(two, 0, kBerlin));
    // Out of range works as for day lines: before the start counts as the first message, past the
    // end starts nothing.
    EXPECT_TRUE(startsGroup(two, -5, kBerlin));
    EXPECT_FALSE(startsGroup(two, 2, kBerlin));
}

TEST(Times, ClockAndFullTime) {
    const double t = 1700000000;  // 2023-11-14 22:13:20 UTC
    // The space before PM is a narrow no-break space (U+202F), so an ordinary space in the
    // expected text would not match.
    EXPECT_EQ(clock(t, kUS, s("UTC")), s("10:13\u202fPM"));
    EXPECT_EQ(clock(t, QLocale(QLocale::English, QLocale::UnitedKingdom), s("UTC")), s("22:13"));
    // Berlin is an hour ahead of UTC in November, and the German locale uses the 24-hour clock.
    EXPECT_EQ(clock(t, kGermany, s("Europe/Berlin")), s("23:13"));
    EXPECT_EQ(fullTime(t, kUS, s("UTC")), s("Tuesday, November 14, 2023 at 10:13\u202fPM"));
    EXPECT_EQ(fullTime(t, kGermany, s("Europe/Berlin")), s("Dienstag, 14. November 2023 um 23:13"));
    // A time ICU cannot place is left unwritten rather than made up.
    EXPECT_EQ(clock(-1e300, kUS, s("UTC")), QString());
}

TEST(Times, DayLabel) {
    const double now = berlin(2024, 3, 15, 10, 0, 1);  // a Friday
    // Two to six days back the weekday alone is clear. At seven it would be today's weekday again,
    // so the date is added, as it is for days to come. The year appears when it differs from that
    // of `now`: 31 December 2023 has it, 1 January 2024 does not. "Today" and "Yesterday" stay
    // English in both locales, while weekdays and dates follow the locale.
    const struct {
        double time;
        const char* us;
        const char* german;
    } cases[] = {
        {berlin(2024, 3, 15, 0, 5, 1), "Today", "Today"},
        {berlin(2024, 3, 15, 23, 55, 1), "Today", "Today"},
        {berlin(2024, 3, 14, 23, 59, 1), "Yesterday", "Yesterday"},
        {berlin(2024, 3, 14, 0, 1, 1), "Yesterday", "Yesterday"},
        {berlin(2024, 3, 13, 12, 0, 1), "Wednesday", "Mittwoch"},
        {berlin(2024, 3, 9, 12, 0, 1), "Saturday", "Samstag"},         // six days back
        {berlin(2024, 3, 8, 12, 0, 1), "Friday, March 8", "Freitag, 8. März"},  // seven
        {berlin(2024, 1, 1, 0, 30, 1), "Monday, January 1", "Montag, 1. Januar"},
        {berlin(2023, 12, 31, 23, 30, 1), "December 31, 2023", "31. Dezember 2023"},
        {berlin(2024, 3, 16, 9, 0, 1), "Saturday, March 16", "Samstag, 16. März"},  // tomorrow
        {berlin(2025, 3, 16, 9, 0, 1), "March 16, 2025", "16. März 2025"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dayLabel(c.time, now, kBerlin, kUS), s(c.us)) << c.us;
        EXPECT_EQ(dayLabel(c.time, now, kBerlin, kGermany), s(c.german)) << c.german;
    }
}

TEST(Times, DayLabelCountsDaysInTheCalendar) {
    // Across the change to summer time (31 March in Berlin) days still count
    // as days.
    const double now = berlin(2024, 4, 1, 10, 0, 2);
    // 01:30 lies before the clocks go forward that night, so the two times have different offsets.
    EXPECT_EQ(dayLabel(berlin(2024, 3, 31, 1, 30, 1), now, kBerlin, kUS), s("Yesterday"));
    EXPECT_EQ(dayLabel(berlin(2024, 3, 26, 0, 30, 1), now, kBerlin, kUS), s("Tuesday"));
    // Just an hour before the case above, but on the date before it and so seven days back. The
    // time passed is 6 days and 9.5 hours, so counting spans of 24 hours would still give a bare
    // weekday.
    EXPECT_EQ(dayLabel(berlin(2024, 3, 25, 23, 30, 1), now, kBerlin, kUS), s("Monday, March 25"));
    // The calendar's zone decides the day: 00:30 in Berlin is 23:30 UTC the day before.
    const double early = berlin(2024, 3, 15, 0, 30, 1);
    const double later = berlin(2024, 3, 15, 10, 0, 1);
    EXPECT_EQ(dayLabel(early, later, kBerlin, kUS), s("Today"));
    // In UTC the two times are 23:30 on the 14th and 09:00 on the 15th.
    EXPECT_EQ(dayLabel(early, later, kUTC, kUS), s("Yesterday"));
    // The calendar's own years.
    EXPECT_EQ(dayLabel(1700000000, later, Calendar{s("buddhist"), s("Asia/Bangkok")}, kUS), s("November 15, 2566 BE"));
}

TEST(Typed, TheMessagesText) {
    // A missing body and an empty one are separate cases, hence the optional.
    const auto typedOf = [](const char* summary, std::optional<const char*> body) {
        Message m = message("ana", 0);
        m.summary = s(summary);
        if (body)
            m.body = s(*body);
        return typed(m);
    };
    EXPECT_EQ(typedOf("Ship it", std::nullopt), s("Ship it"));
    EXPECT_EQ(typedOf("Ship it", ""), s("Ship it"));
    // A summary ending in "…" is taken as a cut-off start of the body. If the body begins with the
    // part before the mark, the body alone is the text; otherwise both are kept, on separate
    // lines.
    EXPECT_EQ(typedOf("Ship it tod…", "Ship it today, CI is green."), s("Ship it today, CI is green."));
    EXPECT_EQ(typedOf("Ship it tod…", "Deploy today."), s("Ship it tod…\nDeploy today."));
    // Without the mark the summary is complete in itself, so both are kept even though the body
    // begins with it. Three full stops, as in the next case, are not the mark.
    EXPECT_EQ(typedOf("Ship it", "Ship it today."), s("Ship it\nShip it today."));
    EXPECT_EQ(typedOf("Ship it...", "Ship it today."), s("Ship it...\nShip it today."));
    // Nothing stands before the mark, and any body begins with nothing, so the body is used alone.
    EXPECT_EQ(typedOf("…", "Anything."), s("Anything."));
}

TEST(Requests, GatheredFromEveryTeamNewestFirst) {
    // The entries cover what must be passed over as well: a2 has no request state, and b2 has one
    // that is not the known "waiting_on_teammate". Both have later times than the matches, so they
    // would come first if they were let in.
    const Threads threads = decoded<Threads>(R"({"unseen": 0, "david": [
      {"id": "a", "label": "A", "members": [], "threads": [
        {"id": "a1", "subject": "s", "status": "open", "participants": [], "updated": 10, "asks_you": false,
         "ai_unread": false, "unseen": 0, "request_state": "waiting_on_teammate"},
        {"id": "a2", "subject": "s", "status": "open", "participants": [], "updated": 30, "asks_you": false,
         "ai_unread": false, "unseen": 0},
        {"id": "a3", "subject": "s", "status": "open", "participants": [], "updated": 20, "asks_you": false,
         "ai_unread": false, "unseen": 0, "request_state": "waiting_on_teammate"}]},
      {"id": "b", "label": "B", "members": [], "threads": [
        {"id": "b1", "subject": "s", "status": "open", "participants": [], "updated": 20, "asks_you": false,
         "ai_unread": false, "unseen": 0, "request_state": "waiting_on_teammate"},
        {"id": "b2", "subject": "s", "status": "open", "participants": [], "updated": 50, "asks_you": false,
         "ai_unread": false, "unseen": 0, "request_state": "waiting"},
        {"id": "b3", "subject": "s", "status": "open", "participants": [], "updated": 40, "asks_you": false,
         "ai_unread": false, "unseen": 0, "request_state": "needs_decision"}]}
    ]})");
    const auto ids = [&](RequestState state) {
        QStringList out;
        for (const ThreadItem& item : threads.requests(state))
            out.append(item.id);
        return out;
    };
    // a3 and b1 were updated at the same time and keep the reply's order.
    EXPECT_EQ(ids(RequestState::waiting), (QStringList{s("a3"), s("b1"), s("a1")}));
    // The states are kept apart: b3 was updated after a3 and b1 but does not appear among the
    // waiting ones.
    EXPECT_EQ(ids(RequestState::needsDecision), QStringList{s("b3")});
    // A state that no thread has gives an empty list.
    EXPECT_TRUE(ids(RequestState::aiHandling).isEmpty());
}

TEST(DeepLinks, ThreadID) {
    // The scheme and the host "thread" must both match. The ID is the path without its outer
    // slashes, so slashes inside it stay, and query and fragment are ignored. It is
    // percent-decoded, which turns "%2F" into a slash. A path of slashes alone gives no ID, even
    // with one in the query. In "ombrel:thread/th-1" there is no host, since "thread" is part of
    // the path.
    const struct {
        const char* url;
        std::optional<const char*> id;
    } cases[] = {
        {"ombrel://thread/th-1", "th-1"},
        {"ombrel://thread/th-1/", "th-1"},
        {"ombrel://thread/th-1?from=notice#top", "th-1"},
        {"ombrel://thread//th-1//", "th-1"},
        {"ombrel://thread/team/th-1", "team/th-1"},
        {"ombrel://thread/caf%C3%A9%2F1", "café/1"},
        // The URL parser writes scheme and host in lower case, as URLs define them.
        {"OMBREL://Thread/th-1", "th-1"},
        {"ombrel://thread", std::nullopt},
        {"ombrel://thread/", std::nullopt},
        {"ombrel://thread///?id=th-1", std::nullopt},
        {"ombrel://threads/th-1", std::nullopt},
        {"ombrel://team/th-1", std::nullopt},
        {"https://thread/th-1", std::nullopt},
        {"ombrel:thread/th-1", std::nullopt},
        {"ombrel:///th-1", std::nullopt},
        {"th-1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<QString> expected = c.id ? std::optional<QString>(s(*c.id)) : std::nullopt;
        EXPECT_EQ(threadID(QUrl(s(c.url))), expected) << c.url;
    }
}
