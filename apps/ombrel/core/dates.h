// Dates and times in the user's locale, calendar and time zone, written by
// ICU. Every function takes them explicitly, so that a caller (and a test)
// gets the same text on any machine; current() gives the user's own.
#pragma once

#include <QLocale>
#include <QString>

#include <optional>

namespace ombrel {

// A calendar system as ICU names it ("gregorian", "buddhist", "japanese", ...;
// empty for the locale's own) and the time zone (an IANA id) in which it
// counts its days.
struct Calendar {
    QString system = QStringLiteral("gregorian");
    QString timeZone = QStringLiteral("UTC");

    // The calendar of the user's locale in the system's time zone.
    static Calendar current();
    bool operator==(const Calendar&) const = default;
};

// The system's time zone, as an IANA id.
QString currentTimeZone();

// The day on which a time falls in a calendar: consecutive days have
// consecutive numbers (ICU's local Julian day), with the day's era and year.
struct CalendarDay {
    qint64 number = 0;
    int era = 0;
    int year = 0;
};
std::optional<CalendarDay> calendarDay(double time, const Calendar& calendar);

// A time written with the locale's own pattern for a skeleton of date fields
// ("jmm", "EEEE", ...). Empty for a time ICU cannot place.
QString formatSkeleton(double time, const QString& skeleton, const QLocale& locale, const Calendar& calendar);

// A time written in the locale's date and time styles (ICU's DateFormat
// styles: a style of none leaves that half out).
enum class DateStyle { none, shortStyle, medium, longStyle, full };
QString formatStyles(double time, DateStyle date, DateStyle clock, const QLocale& locale, const Calendar& calendar);

}  // namespace ombrel
