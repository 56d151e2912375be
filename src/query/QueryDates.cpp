// Date functions of query strings. Relative functions take the current time apart with the
// user's calendar (one per process, made on first use, serialised by s_calendar_lock) and compose
// it back with normalisation; absolute and ISO values are computed without the calendar.
#include "query/QueryDates.h"

#include <host/Tessel.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/KILog.h"

namespace {

std::mutex s_calendar_lock;  // guards every use of s_calendar
// Swapped and released only under s_calendar_lock, which relative_time also holds while it uses
// the pointer, so a calendar is never freed in the middle of a computation.
std::atomic<TSCalendarRef> s_calendar{nullptr};
// Null selects system_now; relative_time reads it afresh on each call.
std::atomic<double (*)()> s_clock{nullptr};

// Shifts the Unix clock to the 2001 epoch: a Unix time of 978307200 comes out as 0.
double system_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9 - kTSAbsoluteTimeIntervalSince1970;
}

// The process-wide calendar, published by compare-and-swap on first use.
TSCalendarRef calendar() {
    if (TSCalendarRef c = s_calendar.load(std::memory_order_acquire)) return c;
    TSCalendarRef made = TSCalendarCopyCurrent();
    if (!made) return nullptr;
    TSCalendarRef expected = nullptr;
    // When another thread published first, the exchange fails and loads the winner into expected;
    // the local copy is then released, so one calendar stays in use. A null result makes
    // relative_time give up with 0.
    if (!s_calendar.compare_exchange_strong(expected, made)) {
        TSRelease(made);
        return expected;
    }
    return made;
}

// Puts back the '$' the caller had stripped. snprintf cuts long text to fit and still terminates
// it; a size of 0 writes nothing.
void write_unexpanded(const char *rest, char *out, size_t size) {
    if (size) snprintf(out, size, "$%s", rest);
}

// Reads n characters of a date as decimal digits (a non-digit counts as 0); stops at end.
int date_digits(const char *&p, const char *end, int n) {
    // Reads a field of fixed width and moves p past the characters used, never beyond end. Running
    // out of text still multiplies by ten, so "20" read as four digits gives 2000.
    int v = 0;
    for (int i = 0; i < n; ++i) {
        int d = 0;
        if (p < end) {
            if (*p >= '0' && *p <= '9') d = *p - '0';
            ++p;
        }
        v = v * 10 + d;
    }
    return v;
}

// Days from 1970-01-01 of a proleptic Gregorian date (month 1..12 after normalising).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Carries whole years out of the month: month 14 of 2023 becomes February 2024, and month 0
    // becomes December of the year before. The day is not normalised but simply added, so January
    // 32 equals February 1.
    y += (m - 1) / 12;
    m = (m - 1) % 12 + 1;
    if (m <= 0) {
        m += 12;
        --y;
    }
    // Counts years from March, which puts the leap day last. For 1970-01-01 the year becomes 1969,
    // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Finds the bounds of the date text, then reads fixed-width fields from it. Returns false, leaving
// result unset, for empty text or a quote that is not closed.
bool expand_iso(const char *arg, double &result) {
    const char *p = arg;
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    const char *begin = p, *end;
    if (*p == '"' || *p == '\'') {
        char q = *p++;
        begin = p;
        end = strchr(p, q);
        if (!end) return false;
    } else {
        // Without quotes the date ends at the closing parenthesis, or at the end of the text when
        // there is none.
        end = strchr(p, ')');
        if (!end) end = p + strlen(p);
    }
    if (end == begin) return false;
    p = begin;
    int year = date_digits(p, end, 4);
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The dashes are optional, so 20240305 and 2024-03-05 read alike.
    if (p < end && *p == '-') ++p;
    month = date_digits(p, end, 2);
    if (p < end && *p == '-') ++p;
    day = date_digits(p, end, 2);
    int64_t offset = 0;
    if (p < end && (*p == ' ' || *p == 'T' || *p == 'Z')) {
        char sep = *p++;
        hour = date_digits(p, end, 2);
        if (p < end && *p == ':') {
            ++p;
            minute = date_digits(p, end, 2);
            if (p < end && *p == ':') {
                ++p;
                second = date_digits(p, end, 2);
            }
        }
        // A 'Z' between date and time means UTC, so no zone is read. After the other separators a
        // trailing 'Z' is read as a zone digit worth 0, which also gives UTC.
        if (sep != 'Z') {
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\n')) ++p;
            char sign = 0;
            if (p < end && (*p == '+' || *p == '-')) sign = *p++;
            int zh = date_digits(p, end, 2), zm = 0;
            if (p < end && *p == ':') {
                ++p;
                zm = date_digits(p, end, 2);
            }
            int64_t zone = zh * 3600 + zm * 60;
            // The offset is what must be added to reach UTC, hence the opposite sign: 12:00 +02:00
            // gives -7200 and so 10:00 UTC.
            offset = sign == '-' ? zone : -zone;
        }
    }
    // A date without month or day means the first of them.
    if (month == 0) month = 1;
    if (day == 0) day = 1;
    int64_t days = days_from_civil(year, month, day);
    // Plain sums let oversized fields carry over: hour 25 is 01:00 on the next day. For 2001-01-01
    // the 11323 days make 978307200 seconds, so the result is 0.
    double unix = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second + offset);
    result = unix - kTSAbsoluteTimeIntervalSince1970;
    return true;
}

// A days_back of 0 or more means midnight that many days ago; -2, -3 and -4 mean the start of the
// week, month and year, as relative_time tests them. The unit applies to an offset written without
// one.
struct RelativeFunction {
    const char *name;
    int days_back;  // -1: not a day function
    char unit;
};

const RelativeFunction kRelative[] = {
    {"now", -1, 's'},         {"today", 0, 'd'},          {"yesterday", 1, 'd'},
    {"two_days_ago", 2, 'd'}, {"three_days_ago", 3, 'd'}, {"this_week", -2, 'w'},
    {"this_month", -3, 'M'},  {"this_year", -4, 'Y'},
};

// Narrows the 64-bit sums to the int the calendar call takes. A count of 1000000000 weeks adds
// 7000000000 days, which would not fit and is held at 1073741823.
int32_t clamp_field(int64_t v) {
    if (v > INT32_MAX / 2) return INT32_MAX / 2;
    if (v < INT32_MIN / 2) return INT32_MIN / 2;
    return static_cast<int32_t>(v);
}

double relative_time(const RelativeFunction &fn, bool has_offset, int64_t count, char unit) {
    double (*clock)() = s_clock.load();
    double now = clock ? clock() : system_now();
    // Held until return, since the calendar must not be swapped between taking the time apart and
    // composing it again.
    std::lock_guard<std::mutex> guard(s_calendar_lock);
    TSCalendarRef cal = calendar();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    bool ok = cal && TSCalendarDecomposeAbsoluteTime(cal, std::floor(now), "yMdHms", &y, &mo, &d,
                                                     &h, &mi, &sec);
    int64_t f[6] = {y, mo, d, h, mi, sec};  // year, month (1-based), day, hour, minute, second
    // The position of today in its week, from 1, following the calendar's first weekday. With
    // Monday first, a Wednesday gives 3 and this_week goes back 2 days.
    int64_t week_pos =
        ok ? TSCalendarGetOrdinalityOfUnit(cal, kTSCalendarUnitWeekday, kTSCalendarUnitWeek, now)
           : 1;
    // Every function but now starts from midnight. The day may drop to 0 or below here; composing
    // the date carries it into the previous month.
    if (fn.days_back != -1) f[3] = f[4] = f[5] = 0;
    if (fn.days_back > 0) f[2] -= fn.days_back;
    if (fn.days_back == -2) f[2] -= week_pos - 1;
    if (fn.days_back == -3) f[2] = 1;
    if (fn.days_back == -4) f[1] = f[2] = 1;
    // The offset comes after the cut to the start of the period, so this_month(-1M) on 15 March
    // gives 1 February at midnight.
    if (has_offset) {
        switch (unit) {
            case 'Y':
                f[0] += count;
                break;
            case 'M':
                f[1] += count;
                break;
            case 'w':
                f[2] += 7 * count;
                break;
            case 'd':
                f[2] += count;
                break;
            case 'h':
                f[3] += count;
                break;
            case 'm':
                f[4] += count;
                break;
            default:
                f[5] += count;
                break;
        }
    }
    double result = 0;
    if (ok) {
        TSAbsoluteTime at = 0;
        ok = TSCalendarComposeAbsoluteTime(cal, &at, "yMdHms", clamp_field(f[0]), clamp_field(f[1]),
                                           clamp_field(f[2]), clamp_field(f[3]), clamp_field(f[4]),
                                           clamp_field(f[5]));
        result = at;
    }
    if (!ok) {
        kiLogInfo(LOG_QUERY, "Couldn't compute date");
        return 0;
    }
    kiLogDebug(LOG_QUERY, "Computed time for %d %d %d %d:%d:%d", static_cast<int>(f[0]),
               static_cast<int>(f[1]), static_cast<int>(f[2]), static_cast<int>(f[3]),
               static_cast<int>(f[4]), static_cast<int>(f[5]));
    return result;
}

}  // namespace

// Tries absolute, then iso, then the relative names. Each failure writes the text from the point
// reached, so "time.absolute(abc)" yields "$abc)" and returns 0.
uint32_t _expandFunctions(const char *text, char *out, size_t size,
                          const QueryTimeFormatter &formatter) {
    if (!text) text = "";
    constexpr const char kPrefix[] = "time.";
    if (strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) {
        write_unexpanded(text, out, size);
        return 0;
    }
    const char *name = text + sizeof kPrefix - 1;
    double result;
    if (strncmp(name, "absolute(", 9) == 0) {
        const char *arg = name + 9;
        char *end = nullptr;
        result = strtod(arg, &end);
        if (end == arg) {
            write_unexpanded(arg, out, size);
            return 0;
        }
    } else if (strncmp(name, "iso(", 4) == 0) {
        if (!expand_iso(name + 4, result)) {
            write_unexpanded(name + 4, out, size);
            return 0;
        }
    } else {
        const RelativeFunction *fn = nullptr;
        // Compares only the length of the table name, because an argument list may follow. No name
        // in the table begins another, so at most one fits.
        for (const auto &r : kRelative)
            if (strncmp(name, r.name, strlen(r.name)) == 0) fn = &r;
        if (!fn) {
            write_unexpanded(name, out, size);
            return 0;
        }
        const char *p = name + strlen(fn->name);
        bool has_offset = false;
        int64_t count = 0;
        char unit = fn->unit;
        // Empty parentheses count as no offset: today() equals today.
        if (*p == '(' && p[1] != ')') {
            const char *arg = p + 1;
            char *end = nullptr;
            double v = strtod(arg, &end);
            if (end == arg || std::isnan(v)) {
                write_unexpanded(arg, out, size);
                return 0;
            }
            v = std::trunc(v);
            // Limited before the cast, because converting a double outside the int64_t range,
            // infinity included, is undefined. Truncation goes toward zero, so -1.9d counts as
            // -1d.
            count = v > 1e9 ? 1000000000 : v < -1e9 ? -1000000000 : static_cast<int64_t>(v);
            has_offset = true;
            // strchr also finds the terminating zero, so *end is tested too; otherwise text ending
            // after the number would replace the default unit with 0. Case matters: M is months, m
            // is minutes.
            if (strchr("YMwdhms", *end) && *end) unit = *end;
        }
        result = relative_time(*fn, has_offset, count, unit);
    }
    formatter(result, out, size);
    return kQueryTimeExpanded;
}

uint32_t expandFunctions(const char *text, char *out, size_t size) {
    return _expandFunctions(text, out, size, [](double t, char *o, size_t n) {
        if (n) snprintf(o, n, "%f", t);
    });
}

void ki::query::query_dates_set_clock(double (*now)()) { s_clock.store(now); }

void ki::query::query_dates_set_calendar(const char *zone_id, int first_weekday) {
    std::lock_guard<std::mutex> guard(s_calendar_lock);
    // Starts from a fresh copy of the user's calendar, so null and 0 restore it. Should the copy
    // fail, null is stored and calendar() tries again on the next use.
    TSCalendarRef made = TSCalendarCopyCurrent();
    if (made && zone_id) {
        TSStringRef name =
            TSStringCreateWithCString(kTSAllocatorDefault, zone_id, kTSStringEncodingUTF8);
        TSTimeZoneRef tz =
            name ? TSTimeZoneCreateWithName(kTSAllocatorDefault, name, false) : nullptr;
        if (tz) {
            TSCalendarSetTimeZone(made, tz);
            TSRelease(tz);
        }
        if (name) TSRelease(name);
    }
    if (made && first_weekday) TSCalendarSetFirstWeekday(made, first_weekday);
    if (TSCalendarRef old = s_calendar.exchange(made)) TSRelease(old);
}
