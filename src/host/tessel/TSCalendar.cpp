// Time zones and Gregorian calendars over ICU. A calendar's ICU object is guarded by its own
// mutex, so a shared calendar is safe, if serialised; time zones are immutable.
#include <unicode/gregocal.h>
#include <unicode/simpletz.h>
#include <unicode/timezone.h>

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "host/tessel/TSInternal.h"

// Converts between absolute times and calendar fields by wrapping ICU zones and calendars in
// runtime objects. Zones from every source end in wrap_zone, which takes ownership of the ICU
// object and stores its ID as the name. Calendar functions check their arguments, take the lock,
// load a time or fields into the single ICU calendar and read the result back, so whatever time it
// held before a call does not matter. The time zone and first weekday, by contrast, persist
// between calls and shape later results.
struct __TSTimeZone {
    TSRuntimeBase base;
    std::unique_ptr<icu::TimeZone> zone;
    // Owned by the zone and released in tz_finalize; TSTimeZoneGetName lends it out without a
    // retain.
    TSStringRef name = nullptr;
};

struct __TSCalendar {
    TSRuntimeBase base;
    // Needed even by functions that only answer questions, because they set the ICU calendar's
    // time to do so.
    std::mutex lock;
    std::unique_ptr<icu::Calendar> cal;  // guarded by lock
};

namespace ts {
namespace {

// ICU counts milliseconds from 1970 and absolute times count seconds from 2001. Going in, scale by
// 1000 and then add this; coming out, subtract it and then divide.
constexpr double kMillisTo2001 = kTSAbsoluteTimeIntervalSince1970 * 1000.0;
// Component values (and amounts to add) beyond this are refused: far past any calendar use and
// safe from overflow inside the calendar arithmetic.
constexpr int kMaxComponent = 10000000;

void tz_finalize(TSTypeRef obj) {
    auto *z = static_cast<__TSTimeZone *>(const_cast<void *>(obj));
    // The name must go first, while the object that holds the pointer still exists.
    TSRelease(z->name);
    destroy_finalize<__TSTimeZone>(obj);
}
Boolean tz_equal(TSTypeRef a, TSTypeRef b) {
    return *static_cast<const __TSTimeZone *>(a)->zone ==
           *static_cast<const __TSTimeZone *>(b)->zone;
}
// ICU's zone equality includes the ID, and the name is that ID, so equal zones hash alike.
TSHashCode tz_hash(TSTypeRef obj) { return TSHash(static_cast<const __TSTimeZone *>(obj)->name); }
TSStringRef tz_description(TSTypeRef obj) {
    return TSStringCreateWithFormat(nullptr, nullptr, TSSTR("<TSTimeZone %@>"),
                                    static_cast<const __TSTimeZone *>(obj)->name);
}

// Takes ownership of zone on every path, so callers pass a clone or a new object and never delete
// it afterwards. Null passes through as null, which lets ICU results be handed in unchecked.
TSTimeZoneRef wrap_zone(icu::TimeZone *zone) {
    if (!zone) return nullptr;
    auto *z = create<__TSTimeZone>(kTypeTimeZone);
    if (!z) {
        delete zone;
        return nullptr;
    }
    z->zone.reset(zone);
    icu::UnicodeString id;
    zone->getID(id);
    // The length is passed explicitly because an ICU string buffer need not end in a zero.
    z->name =
        string_from_units(std::u16string_view(id.getBuffer(), static_cast<size_t>(id.length())));
    return z;
}

void cal_finalize(TSTypeRef obj) { destroy_finalize<__TSCalendar>(obj); }

// Letters are case-sensitive: M is month and m is minute. UCAL_FIELD_COUNT, which is not a real
// field, marks an unknown letter.
UCalendarDateFields field_of(char c) {
    switch (c) {
        case 'y':
            return UCAL_YEAR;
        case 'M':
            return UCAL_MONTH;
        case 'd':
            return UCAL_DATE;
        case 'H':
            return UCAL_HOUR_OF_DAY;
        case 'm':
            return UCAL_MINUTE;
        case 's':
            return UCAL_SECOND;
        case 'E':
            return UCAL_DAY_OF_WEEK;
        default:
            return UCAL_FIELD_COUNT;
    }
}

UCalendarDateFields field_of_unit(TSCalendarUnit unit) {
    switch (unit) {
        case kTSCalendarUnitEra:
            return UCAL_ERA;
        case kTSCalendarUnitYear:
            return UCAL_YEAR;
        case kTSCalendarUnitMonth:
            return UCAL_MONTH;
        case kTSCalendarUnitDay:
            return UCAL_DATE;
        case kTSCalendarUnitHour:
            return UCAL_HOUR_OF_DAY;
        case kTSCalendarUnitMinute:
            return UCAL_MINUTE;
        case kTSCalendarUnitSecond:
            return UCAL_SECOND;
        case kTSCalendarUnitWeek:
            return UCAL_WEEK_OF_YEAR;
        case kTSCalendarUnitWeekday:
            return UCAL_DAY_OF_WEEK;
        // UCAL_FIELD_COUNT tells TSCalendarGetTimeRangeOfUnit to refuse the unit.
        default:
            return UCAL_FIELD_COUNT;
    }
}

// Must run before any va_arg, since each letter stands for one argument. Once it passes, field_of
// can be used without testing for an unknown letter. An empty description is valid.
bool valid_desc(const char *desc) {
    if (!desc) return false;
    for (const char *p = desc; *p; ++p)
        if (field_of(*p) == UCAL_FIELD_COUNT) return false;
    return true;
}

__TSCalendar *cal_of(TSCalendarRef ref) { return as<__TSCalendar>(ref, kTypeCalendar); }

}  // namespace

const TSRuntimeClass kTimeZoneClass = {0,        "TSTimeZone", nullptr,       tz_finalize,
                                       tz_equal, tz_hash,      tz_description};
const TSRuntimeClass kCalendarClass = {0,       "TSCalendar", nullptr, cal_finalize,
                                       nullptr, nullptr,      nullptr};

}  // namespace ts

using namespace ts;

// ---- Time zones ----

extern "C" TSTypeID TSTimeZoneGetTypeID(void) { return kTypeTimeZone; }

extern "C" TSTimeZoneRef TSTimeZoneCopyDefault(void) {
    const char *tz = getenv("TZ");
    // POSIX allows a leading colon in TZ, so ":Europe/Paris" is looked up as "Europe/Paris".
    if (tz && *tz == ':') ++tz;
    if (tz && *tz) {
        TSStringRef name = string_from_utf8_lenient(tz);
        TSTimeZoneRef z = TSTimeZoneCreateWithName(nullptr, name, false);
        TSRelease(name);
        // A TZ value that names no known zone falls through to the host's own setting.
        if (z) return z;
    }
    return wrap_zone(icu::TimeZone::detectHostTimeZone());
}

extern "C" TSTimeZoneRef TSTimeZoneCopyGMT(void) {
    // ICU keeps ownership of the GMT zone it returns, so a clone is what wrap_zone may own.
    return wrap_zone(icu::TimeZone::getGMT()->clone());
}

extern "C" TSTimeZoneRef TSTimeZoneCreateWithName(TSAllocatorRef, TSStringRef name, Boolean) {
    return no_throw(
        [&]() -> TSTimeZoneRef {
            if (TSGetTypeID(name) != kTypeString || TSStringGetLength(name) == 0) return nullptr;
            std::u16string u = string_units(name);
            icu::UnicodeString id(u.data(), static_cast<int32_t>(u.size()));
            std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
            // For an ID it does not know, ICU returns its unknown zone rather than null, so that
            // has to be tested for as well.
            if (!zone || *zone == icu::TimeZone::getUnknown()) return nullptr;
            return wrap_zone(zone.release());
        },
        static_cast<TSTimeZoneRef>(nullptr));
}

extern "C" TSTimeZoneRef TSTimeZoneCreateWithTimeIntervalFromGMT(TSAllocatorRef,
                                                                 TSTimeInterval interval) {
    // The limit of 18 hours also keeps the milliseconds, at most 64,800,000, well inside an
    // int32_t.
    if (!std::isfinite(interval) || std::fabs(interval) > 18 * 3600) return nullptr;
    int32_t ms = static_cast<int32_t>(interval * 1000);
    // The sign is taken from ms and the digits from the absolute minutes: -12600 seconds gives 210
    // minutes and "GMT-0330". Odd seconds stay in the offset but not in the name, so 5430 seconds
    // is named "GMT+0130".
    int32_t mins = std::abs(ms / 60000);
    char id[32];
    snprintf(id, sizeof id, "GMT%c%02d%02d", ms < 0 ? '-' : '+', mins / 60, mins % 60);
    return wrap_zone(new icu::SimpleTimeZone(ms, icu::UnicodeString(id)));
}

extern "C" TSStringRef TSTimeZoneGetName(TSTimeZoneRef tz) {
    auto *z = as<__TSTimeZone>(tz, kTypeTimeZone);
    return z ? z->name : nullptr;
}

extern "C" TSTimeInterval TSTimeZoneGetSecondsFromGMT(TSTimeZoneRef tz, TSAbsoluteTime at) {
    auto *z = as<__TSTimeZone>(tz, kTypeTimeZone);
    if (!z) return 0;
    int32_t raw = 0, dst = 0;
    UErrorCode err = U_ZERO_ERROR;
    // The false argument says the time is UTC, not local. A raw offset and a daylight saving of
    // one hour each give 7200 seconds.
    z->zone->getOffset(at * 1000.0 + kMillisTo2001, false, raw, dst, err);
    // A failure returns 0, which is also the true offset of GMT.
    return U_SUCCESS(err) ? (raw + dst) / 1000.0 : 0;
}

// ---- Calendars ----

extern "C" TSTypeID TSCalendarGetTypeID(void) { return kTypeCalendar; }

extern "C" TSCalendarRef TSCalendarCreateWithIdentifier(TSAllocatorRef, TSStringRef identifier) {
    if (TSStringCompare(identifier, TSSTR("gregorian"), 0) != kTSCompareEqualTo) return nullptr;
    UErrorCode err = U_ZERO_ERROR;
    TSTimeZoneRef tz = TSTimeZoneCopyDefault();
    auto *z = as<__TSTimeZone>(tz, kTypeTimeZone);
    // Without a default zone of our own, ICU's default is used. ICU copies the zone it is given,
    // so tz can be released straight after.
    std::unique_ptr<icu::Calendar> cal(z ? new icu::GregorianCalendar(*z->zone, err)
                                         : new icu::GregorianCalendar(err));
    TSRelease(tz);
    if (!cal || U_FAILURE(err)) return nullptr;  // ICU's new gives NULL when memory is short
    auto *c = create<__TSCalendar>(kTypeCalendar);
    if (!c) return nullptr;
    c->cal = std::move(cal);
    // Lenient mode carries fields that are out of range: month 14 of 2001 composes as February
    // 2002.
    c->cal->setLenient(true);
    return c;
}

extern "C" TSCalendarRef TSCalendarCopyCurrent(void) {
    TSCalendarRef c = TSCalendarCreateWithIdentifier(nullptr, TSSTR("gregorian"));
    if (!c) return nullptr;
    // The locale decides the first weekday.
    TSLocaleRef loc = TSLocaleCopyCurrent();
    if (const char *id = locale_id(loc)) {
        UErrorCode err = U_ZERO_ERROR;
        // This calendar is built only to learn the locale's first weekday. If it fails, the one
        // set at creation stays. No lock is taken on c because no other thread can have it yet.
        std::unique_ptr<icu::Calendar> probe(icu::Calendar::createInstance(icu::Locale(id), err));
        if (U_SUCCESS(err) && probe)
            cal_of(c)->cal->setFirstDayOfWeek(probe->getFirstDayOfWeek(err));
    }
    TSRelease(loc);
    return c;
}

extern "C" TSTimeZoneRef TSCalendarCopyTimeZone(TSCalendarRef calendar) {
    __TSCalendar *c = cal_of(calendar);
    if (!c) return nullptr;
    std::lock_guard<std::mutex> hold(c->lock);
    // Cloned under the lock, so the result is unaffected when the calendar's zone is replaced
    // later.
    return wrap_zone(c->cal->getTimeZone().clone());
}

extern "C" void TSCalendarSetTimeZone(TSCalendarRef calendar, TSTimeZoneRef tz) {
    __TSCalendar *c = cal_of(calendar);
    auto *z = as<__TSTimeZone>(tz, kTypeTimeZone);
    if (!c || !z) return;
    std::lock_guard<std::mutex> hold(c->lock);
    // ICU takes its own copy, so the caller's zone object stays independent of the calendar.
    c->cal->setTimeZone(*z->zone);
}

extern "C" TSIndex TSCalendarGetFirstWeekday(TSCalendarRef calendar) {
    __TSCalendar *c = cal_of(calendar);
    if (!c) return 0;
    std::lock_guard<std::mutex> hold(c->lock);
    // ICU numbers weekdays from 1 for Sunday to 7 for Saturday, so the 0 above cannot be mistaken
    // for a day.
    return c->cal->getFirstDayOfWeek();
}

extern "C" void TSCalendarSetFirstWeekday(TSCalendarRef calendar, TSIndex weekday) {
    __TSCalendar *c = cal_of(calendar);
    if (!c || weekday < 1 || weekday > 7) return;
    std::lock_guard<std::mutex> hold(c->lock);
    c->cal->setFirstDayOfWeek(static_cast<UCalendarDaysOfWeek>(weekday));
}

// Expects one int pointer per letter, in the same order. If ICU fails partway, outputs already
// written keep their values.
extern "C" Boolean TSCalendarDecomposeAbsoluteTime(TSCalendarRef calendar, TSAbsoluteTime at,
                                                   const char *componentDesc, ...) {
    __TSCalendar *c = cal_of(calendar);
    if (!c || !valid_desc(componentDesc) || !std::isfinite(at)) return false;
    std::lock_guard<std::mutex> hold(c->lock);
    UErrorCode err = U_ZERO_ERROR;
    // Rounds down, not towards zero, so an instant just before a second, also one before 2001,
    // still falls in the earlier second.
    c->cal->setTime(floor(at * 1000.0 + kMillisTo2001), err);
    va_list args;
    va_start(args, componentDesc);
    for (const char *p = componentDesc; *p && U_SUCCESS(err); ++p) {
        int *out = va_arg(args, int *);
        int v = c->cal->get(field_of(*p), err);
        // ICU months start at 0; callers see 1 to 12.
        if (*p == 'M') v += 1;
        // A null pointer skips storing the field but still uses up its argument.
        if (out) *out = v;
    }
    va_end(args);
    return U_SUCCESS(err);
}

extern "C" Boolean TSCalendarComposeAbsoluteTime(TSCalendarRef calendar, TSAbsoluteTime *at,
                                                 const char *componentDesc, ...) {
    __TSCalendar *c = cal_of(calendar);
    if (!c || !at || !valid_desc(componentDesc)) return false;
    std::lock_guard<std::mutex> hold(c->lock);
    // Drops whatever the previous call left behind. Fields not named then default to midnight on 1
    // January 2001, so "H" with 5 gives 05:00 on that day.
    c->cal->clear();
    c->cal->set(UCAL_YEAR, 2001);
    c->cal->set(UCAL_MONTH, 0);
    c->cal->set(UCAL_DATE, 1);
    va_list args;
    va_start(args, componentDesc);
    bool sane = true;
    for (const char *p = componentDesc; *p; ++p) {
        int v = va_arg(args, int);
        // Both bounds are exclusive: 9999999 passes and 10000000 does not. Once one value fails,
        // no further field is set and the result is refused after the loop.
        sane = sane && v > -kMaxComponent && v < kMaxComponent;
        if (sane) c->cal->set(field_of(*p), *p == 'M' ? v - 1 : v);
    }
    va_end(args);
    if (!sane) return false;
    UErrorCode err = U_ZERO_ERROR;
    UDate ms = c->cal->getTime(err);
    if (U_FAILURE(err)) return false;
    *at = (ms - kMillisTo2001) / 1000.0;
    return true;
}

extern "C" Boolean TSCalendarAddComponents(TSCalendarRef calendar, TSAbsoluteTime *at,
                                           TSOptionFlags, const char *componentDesc, ...) {
    __TSCalendar *c = cal_of(calendar);
    if (!c || !at || !valid_desc(componentDesc) || !std::isfinite(*at)) return false;
    std::lock_guard<std::mutex> hold(c->lock);
    UErrorCode err = U_ZERO_ERROR;
    // The fraction is set aside so that ICU works on whole seconds, and is added back unrounded.
    // For -0.25, whole is -1 and frac is 0.75.
    double whole = floor(*at), frac = *at - whole;
    c->cal->setTime(whole * 1000.0 + kMillisTo2001, err);
    va_list args;
    va_start(args, componentDesc);
    for (const char *p = componentDesc; *p && U_SUCCESS(err); ++p) {
        int v = va_arg(args, int);
        // Setting the error is enough to refuse the value: ICU calls do nothing once the status is
        // a failure, and the loop ends. The caller's time is then left unchanged.
        if (v <= -kMaxComponent || v >= kMaxComponent) err = U_ILLEGAL_ARGUMENT_ERROR;
        UCalendarDateFields f = field_of(*p);
        // Amounts are applied in the order of the letters, and the order can matter. From 30
        // January in a common year, a month then a day gives 1 March, while a day then a month
        // gives 28 February. E adds days, just as d does.
        c->cal->add(f == UCAL_DAY_OF_WEEK ? UCAL_DATE : f, v, err);
    }
    va_end(args);
    UDate ms = c->cal->getTime(err);
    if (U_FAILURE(err)) return false;
    *at = (ms - kMillisTo2001) / 1000.0 + frac;
    return true;
}

extern "C" TSIndex TSCalendarGetOrdinalityOfUnit(TSCalendarRef calendar, TSCalendarUnit smallerUnit,
                                                 TSCalendarUnit biggerUnit, TSAbsoluteTime at) {
    __TSCalendar *c = cal_of(calendar);
    if (!c || !std::isfinite(at)) return kTSNotFound;
    std::lock_guard<std::mutex> hold(c->lock);
    UErrorCode err = U_ZERO_ERROR;
    c->cal->setTime(floor(at * 1000.0 + kMillisTo2001), err);
    // Pairs of units not handled below keep this value, so they report not found.
    TSIndex result = static_cast<TSIndex>(kTSNotFound);
    if ((smallerUnit == kTSCalendarUnitWeekday || smallerUnit == kTSCalendarUnitDay) &&
        biggerUnit == kTSCalendarUnitWeek) {
        int dow = c->cal->get(UCAL_DAY_OF_WEEK, err);
        // Counts from the calendar's first weekday. With Monday (2) first, Wednesday (4) gives 3
        // and Sunday (1) gives (1 - 2 + 7) % 7 + 1 = 7.
        result = (dow - c->cal->getFirstDayOfWeek() + 7) % 7 + 1;
    } else if (smallerUnit == kTSCalendarUnitDay && biggerUnit == kTSCalendarUnitMonth) {
        result = c->cal->get(UCAL_DATE, err);
    } else if (smallerUnit == kTSCalendarUnitDay && biggerUnit == kTSCalendarUnitYear) {
        result = c->cal->get(UCAL_DAY_OF_YEAR, err);
    } else if (smallerUnit == kTSCalendarUnitMonth && biggerUnit == kTSCalendarUnitYear) {
        // ICU counts months, and hours below, from 0, while ordinals start at 1. Days and weeks
        // already do.
        result = c->cal->get(UCAL_MONTH, err) + 1;
    } else if (smallerUnit == kTSCalendarUnitHour && biggerUnit == kTSCalendarUnitDay) {
        result = c->cal->get(UCAL_HOUR_OF_DAY, err) + 1;
    } else if (smallerUnit == kTSCalendarUnitWeek && biggerUnit == kTSCalendarUnitYear) {
        result = c->cal->get(UCAL_WEEK_OF_YEAR, err);
    }
    return U_SUCCESS(err) ? result : static_cast<TSIndex>(kTSNotFound);
}

extern "C" Boolean TSCalendarGetTimeRangeOfUnit(TSCalendarRef calendar, TSCalendarUnit unit,
                                                TSAbsoluteTime at, TSAbsoluteTime *startp,
                                                TSTimeInterval *tip) {
    __TSCalendar *c = cal_of(calendar);
    UCalendarDateFields field = field_of_unit(unit);
    if (!c || field == UCAL_FIELD_COUNT || unit == kTSCalendarUnitEra ||
        unit == kTSCalendarUnitWeekday || !std::isfinite(at))
        return false;
    std::lock_guard<std::mutex> hold(c->lock);
    UErrorCode err = U_ZERO_ERROR;
    c->cal->setTime(floor(at * 1000.0 + kMillisTo2001), err);
    // Clear every field below the unit, then step one unit on for the length.
    static const UCalendarDateFields kBelow[] = {UCAL_MONTH,  UCAL_DATE,   UCAL_HOUR_OF_DAY,
                                                 UCAL_MINUTE, UCAL_SECOND, UCAL_MILLISECOND};
    if (unit == kTSCalendarUnitWeek) {
        int dow = c->cal->get(UCAL_DAY_OF_WEEK, err);
        // Steps back to the first day of the week: on Wednesday (4) with Monday (2) first, two
        // days. This must precede the clearing below, which leaves the date alone for a week.
        c->cal->add(UCAL_DATE, -((dow - c->cal->getFirstDayOfWeek() + 7) % 7), err);
    }
    // Index in kBelow of the first field to reset. A month starts at 1, so the date becomes 1 and
    // the time midnight; a second starts at 5 and resets only the milliseconds.
    int level = unit == kTSCalendarUnitYear                                 ? 0
                : unit == kTSCalendarUnitMonth                              ? 1
                : unit == kTSCalendarUnitDay || unit == kTSCalendarUnitWeek ? 2
                : unit == kTSCalendarUnitHour                               ? 3
                : unit == kTSCalendarUnitMinute                             ? 4
                                                                            : 5;
    for (int i = level; i < 6; ++i) c->cal->set(kBelow[i], kBelow[i] == UCAL_DATE ? 1 : 0);
    UDate start = c->cal->getTime(err);
    // Stepping by calendar unit gives the real length: a February of 28 days is 2419200 seconds,
    // and a day that loses an hour to daylight saving is 82800.
    c->cal->add(unit == kTSCalendarUnitWeek ? UCAL_WEEK_OF_YEAR : field, 1, err);
    UDate next = c->cal->getTime(err);
    if (U_FAILURE(err)) return false;
    // Either output pointer may be null, and neither is written when ICU has failed.
    if (startp) *startp = (start - kMillisTo2001) / 1000.0;
    if (tip) *tip = (next - start) / 1000.0;
    return true;
}
