/*
 * Turns a time in seconds into a day number or into localised text through ICU. Both formatting
 * functions look up a formatter by a key of its form, locale and calendar, build and store it on a
 * miss, then write the time with it; calendarDay does the same with calendar objects. The caches
 * are per thread and hand out borrowed pointers, so a pointer must be used before the next put on
 * the same cache. A time out of range or a failed build gives an empty result.
 */
#include "dates.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

namespace ombrel {

namespace {

icu::UnicodeString toIcu(const QString& s) {
    return icu::UnicodeString(reinterpret_cast<const UChar*>(s.utf16()), static_cast<int32_t>(s.size()));
}

QString fromIcu(const icu::UnicodeString& s) {
    // ICU's buffer need not end in a NUL, so the length has to go along with the pointer.
    return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

// The ICU locale of a Qt locale, with the calendar system as its keyword.
icu::Locale icuLocale(const QLocale& locale, const QString& system) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale out = icu::Locale::forLanguageTag(locale.bcp47Name().toStdString(), status);
    // A tag that ICU rejects falls back to the root locale, so the calendar keyword below still
    // has a locale to go on.
    if (U_FAILURE(status))
        out = icu::Locale::getRoot();
    // With no system the keyword stays unset and ICU picks the locale's own calendar;
    // Calendar::current() relies on this.
    if (!system.isEmpty()) {
        status = U_ZERO_ERROR;
        out.setKeywordValue("calendar", system.toStdString().c_str(), status);
    }
    return out;
}

std::unique_ptr<icu::TimeZone> icuZone(const QString& id) {
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(toIcu(id)));
}

// ICU keeps times as milliseconds; a time it cannot hold is left unwritten.
std::optional<UDate> icuTime(double seconds) {
    if (!std::isfinite(seconds))
        return std::nullopt;
    const double millis = seconds * 1000.0;
    // The product is checked again because a finite input can overflow: 1e306 seconds becomes
    // infinity once multiplied by 1000.
    if (!std::isfinite(millis) || std::abs(millis) > 1.8e17)  // ICU's own range ends near 1.8e17 ms
        return std::nullopt;
    return millis;
}

// Making a formatter or a calendar means loading locale and zone data, so the
// views' many calls (one per message) reuse them. ICU's objects are not safe
// to share between threads: each thread keeps its own.
template <class T>
class Cache {
public:
    T* get(const std::string& key) {
        auto it = items_.find(key);
        return it == items_.end() ? nullptr : it->second.get();
    }
    T* put(const std::string& key, std::unique_ptr<T> item) {
        if (!item)
            return nullptr;
        // A full cache is emptied before the insert, so it never holds more than 64 items and the
        // new item survives. Every pointer handed out earlier dies here.
        if (items_.size() >= 64)
            items_.clear();
        return items_.insert_or_assign(key, std::move(item)).first->second.get();
    }

private:
    std::map<std::string, std::unique_ptr<T>> items_;
};

thread_local Cache<icu::DateFormat> formatters;
thread_local Cache<icu::Calendar> calendars;

// The key must name everything that shapes a formatter, or a call would get one made for other
// settings. `kind` keeps skeletons and styles apart in the shared cache: a medium date with a
// short time in German gives "styles|2/1|de|gregorian|UTC".
std::string cacheKey(const char* kind, const QString& form, const QLocale& locale, const Calendar& calendar) {
    return (QLatin1StringView(kind) + u'|' + form + u'|' + locale.bcp47Name() + u'|' + calendar.system + u'|' +
            calendar.timeZone)
        .toStdString();
}

QString format(icu::DateFormat* formatter, double time) {
    const std::optional<UDate> at = icuTime(time);
    if (!formatter || !at)
        return {};
    icu::UnicodeString out;
    formatter->format(*at, out);
    return fromIcu(out);
}

std::unique_ptr<icu::DateFormat> withZone(std::unique_ptr<icu::DateFormat> f, const Calendar& calendar) {
    // The formatter takes ownership of the zone, hence the release(). The zone is set before the
    // formatter is cached, since the key already names it.
    if (f)
        f->adoptTimeZone(icuZone(calendar.timeZone).release());
    return f;
}

icu::DateFormat::EStyle icuStyle(DateStyle style) {
    switch (style) {
    case DateStyle::none: return icu::DateFormat::kNone;
    case DateStyle::shortStyle: return icu::DateFormat::kShort;
    case DateStyle::medium: return icu::DateFormat::kMedium;
    case DateStyle::longStyle: return icu::DateFormat::kLong;
    case DateStyle::full: return icu::DateFormat::kFull;
    }
    return icu::DateFormat::kNone;
}

}  // namespace

QString currentTimeZone() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    return fromIcu(id);
}

Calendar Calendar::current() {
    UErrorCode status = U_ZERO_ERROR;
    // This calendar serves only to learn its type; the time zone is read separately below. If it
    // cannot be made, `system` keeps its default, "gregorian".
    std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(icuLocale(QLocale::system(), {}), status));
    Calendar out;
    if (U_SUCCESS(status) && cal)
        out.system = QString::fromLatin1(cal->getType());
    out.timeZone = currentTimeZone();
    return out;
}

std::optional<CalendarDay> calendarDay(double time, const Calendar& calendar) {
    const std::optional<UDate> at = icuTime(time);
    if (!at)
        return std::nullopt;
    // The key needs no locale because the calendars here are all made with the C locale; only the
    // system and the zone vary.
    const std::string key = (calendar.system + u'|' + calendar.timeZone).toStdString();
    UErrorCode status = U_ZERO_ERROR;
    icu::Calendar* cal = calendars.get(key);
    if (!cal) {
        const icu::Locale locale = icuLocale(QLocale::c(), calendar.system);
        std::unique_ptr<icu::Calendar> made(
            icu::Calendar::createInstance(icuZone(calendar.timeZone).release(), locale, status));
        if (U_FAILURE(status))
            return std::nullopt;
        cal = calendars.put(key, std::move(made));
        if (!cal)
            return std::nullopt;
    }
    // The cached object still holds the time of the last call, so the time is set before any field
    // is read. ICU calls do nothing once `status` holds a failure, so one check after the reads
    // covers them all.
    cal->setTime(*at, status);
    CalendarDay day;
    // The day is counted in the calendar's zone, not in UTC: 79200 seconds is 22:00 on 1 January
    // 1970 in UTC, day 2440588, but already day 2440589 in a zone two hours ahead.
    day.number = cal->get(UCAL_JULIAN_DAY, status);
    day.era = cal->get(UCAL_ERA, status);
    day.year = cal->get(UCAL_YEAR, status);
    if (U_FAILURE(status))
        return std::nullopt;
    return day;
}

QString formatSkeleton(double time, const QString& skeleton, const QLocale& locale, const Calendar& calendar) {
    const std::string key = cacheKey("skeleton", skeleton, locale, calendar);
    icu::DateFormat* formatter = formatters.get(key);
    if (!formatter) {
        const icu::Locale loc = icuLocale(locale, calendar.system);
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(loc, status));
        if (U_FAILURE(status))
            return {};
        // The generator turns the fields into the locale's own order and signs; "j" stands for the
        // locale's preferred hour, so "jmm" gives a 12-hour clock in US English and a 24-hour one
        // in German.
        const icu::UnicodeString pattern = generator->getBestPattern(toIcu(skeleton), status);
        if (U_FAILURE(status))
            return {};
        auto made = std::make_unique<icu::SimpleDateFormat>(pattern, loc, status);
        // Failures return before the put, so nothing broken is cached and the next call tries
        // again.
        if (U_FAILURE(status))
            return {};
        formatter = formatters.put(key, withZone(std::move(made), calendar));
    }
    return format(formatter, time);
}

QString formatStyles(double time, DateStyle date, DateStyle clock, const QLocale& locale, const Calendar& calendar) {
    const QString form = QString::number(int(date)) + u'/' + QString::number(int(clock));
    const std::string key = cacheKey("styles", form, locale, calendar);
    icu::DateFormat* formatter = formatters.get(key);
    if (!formatter) {
        std::unique_ptr<icu::DateFormat> made(
            icu::DateFormat::createDateTimeInstance(icuStyle(date), icuStyle(clock), icuLocale(locale, calendar.system)));
        if (!made)
            return {};
        formatter = formatters.put(key, withZone(std::move(made), calendar));
    }
    return format(formatter, time);
}

}  // namespace ombrel
