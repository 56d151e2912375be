// Date functions with an injected clock, in two time zones and with two first weekdays.
#include <gtest/gtest.h>
#include <host/Tessel.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "query/QueryDates.h"

namespace {

// Absolute time of a UTC calendar date.
double utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<double>(timegm(&tm)) - kTSAbsoluteTimeIntervalSince1970;
}

// Friday 2024-03-15 10:30:45.75 UTC.
double fixed_now() { return utc(2024, 3, 15, 10, 30, 45) + 0.75; }

double expand(const char *text, uint32_t *flags = nullptr) {
    char out[512];
    uint32_t f = expandFunctions(text, out, sizeof out);
    if (flags) *flags = f;
    return f ? strtod(out, nullptr) : -1e300;
}

std::string expand_text(const char *text) {
    char out[512];
    expandFunctions(text, out, sizeof out);
    return out;
}

class QueryDates : public ::testing::Test {
protected:
    void SetUp() override { ki::query::query_dates_set_clock(fixed_now); }
    void TearDown() override {
        ki::query::query_dates_set_clock(nullptr);
        ki::query::query_dates_set_calendar(nullptr, 0);
    }
};

struct ZoneCase {
    const char *zone;
    int first_weekday;
    int hours_behind_utc_in_march, hours_behind_utc_in_february;
    int week_start_day;  // day of March 2024 on which the week began
};

TEST_F(QueryDates, RelativeFunctionsInTwoZones) {
    const ZoneCase kZones[] = {
        {"UTC", 1, 0, 0, 10},
        {"America/New_York", 1, 4, 5, 10},
        {"Europe/Berlin", 2, -1, -1, 11},
    };
    for (const auto &z : kZones) {
        ki::query::query_dates_set_calendar(z.zone, z.first_weekday);
        int m = z.hours_behind_utc_in_march, f = z.hours_behind_utc_in_february;
        double today = utc(2024, 3, 15, m);
        uint32_t flags = 0;
        EXPECT_EQ(expand("time.today", &flags), today) << z.zone;
        EXPECT_EQ(flags, kQueryTimeExpanded);
        EXPECT_EQ(expand("time.today(-1)"), expand("time.yesterday")) << z.zone;
        EXPECT_EQ(expand("time.yesterday"), today - 86400) << z.zone;
        EXPECT_EQ(expand("time.two_days_ago"), today - 2 * 86400) << z.zone;
        EXPECT_EQ(expand("time.three_days_ago"), today - 3 * 86400) << z.zone;
        EXPECT_EQ(expand("time.today(2d)"), today + 2 * 86400) << z.zone;
        EXPECT_EQ(expand("time.today()"), today) << z.zone;
        EXPECT_EQ(expand("time.this_month(-1)"), utc(2024, 2, 1, f)) << z.zone;
        EXPECT_EQ(expand("time.this_month(-3)"), utc(2023, 12, 1, f)) << z.zone;
        EXPECT_EQ(expand("time.this_year"), utc(2024, 1, 1, f)) << z.zone;
        EXPECT_EQ(expand("time.this_year(1M)"), utc(2024, 2, 1, f)) << z.zone;
        EXPECT_EQ(expand("time.this_year(-1)"), utc(2023, 1, 1, f)) << z.zone;
        EXPECT_EQ(expand("time.today(-1M)"), utc(2024, 2, 15, f)) << z.zone;
        EXPECT_EQ(expand("time.today(1w)"), today + 7 * 86400) << z.zone;
        EXPECT_EQ(expand("time.today(1x)"), today + 86400) << z.zone;  // other letter: days
        EXPECT_EQ(expand("time.today(30s)"), today + 30) << z.zone;
        EXPECT_EQ(expand("time.today(2h)"), today + 2 * 3600) << z.zone;
        // 10 March 2024: New York's clocks changed at 02:00, after local midnight.
        int wk = z.week_start_day == 10 && m == 4 ? 5 : m;
        EXPECT_EQ(expand("time.this_week"), utc(2024, 3, z.week_start_day, wk)) << z.zone;
        EXPECT_EQ(expand("time.this_week(-1)"), utc(2024, 3, z.week_start_day - 7, f)) << z.zone;
        double now = utc(2024, 3, 15, 10, 30, 45);
        EXPECT_EQ(expand("time.now"), now) << z.zone;
        EXPECT_EQ(expand("time.now(-90m)"), now - 90 * 60) << z.zone;
        EXPECT_EQ(expand("time.now(-1.7h)"), now - 3600) << z.zone;
        EXPECT_EQ(expand("time.now(30)"), now + 30) << z.zone;
    }
}

TEST_F(QueryDates, AbsoluteAndIsoValues) {
    EXPECT_EQ(expand_text("time.absolute(12345.5)"), "12345.500000");
    EXPECT_EQ(expand("time.iso(\"2010-06-01T12:30:00-02:00\")"), utc(2010, 6, 1, 14, 30));
    EXPECT_EQ(expand("time.iso('2010-06-01T12:30:00+01:30')"), utc(2010, 6, 1, 11, 0));
    EXPECT_EQ(expand("time.iso(2010)"), utc(2010, 1, 1));
    EXPECT_EQ(expand("time.iso(20100601)"), utc(2010, 6, 1));
    EXPECT_EQ(expand("time.iso(2010-06-01Z10:00)"), utc(2010, 6, 1, 10));
    EXPECT_EQ(expand("time.iso( 2010-06-01 23:59:59)"), utc(2010, 6, 1, 23, 59, 59));
    EXPECT_EQ(expand("time.iso(2010-06-01 12:00 +02)"), utc(2010, 6, 1, 10));
    EXPECT_EQ(expand("time.iso(2010-06-01T12:00:00-0230)"), utc(2010, 6, 1, 14));
}

TEST_F(QueryDates, UnexpandedValuesKeepTheirText) {
    struct Case {
        const char *in, *out;
    } const kCases[] = {
        {"nothing", "$nothing"},     {"time.bogus", "$bogus"},
        {"time.absolute(x)", "$x)"}, {"time.iso(\"2010", "$\"2010"},
        {"time.iso()", "$)"},        {"time.iso(\"\")", "$\"\")"},
        {"time.today(x)", "$x)"},    {"", "$"},
    };
    for (const auto &c : kCases) {
        char out[512];
        EXPECT_EQ(expandFunctions(c.in, out, sizeof out), 0u) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    // The output never overruns its buffer.
    std::string big = "time." + std::string(2000, 'z');
    char small[16];
    EXPECT_EQ(expandFunctions(big.c_str(), small, sizeof small), 0u);
    EXPECT_EQ(strlen(small), sizeof small - 1);
    // Huge offsets stay defined.
    uint32_t flags = 0;
    expand("time.today(1e300Y)", &flags);
    EXPECT_EQ(flags, kQueryTimeExpanded);
}

TEST_F(QueryDates, CustomFormatter) {
    char out[64];
    uint32_t f = _expandFunctions("time.absolute(7)", out, sizeof out,
                                  [](double t, char *o, size_t n) { snprintf(o, n, "<%.0f>", t); });
    EXPECT_EQ(f, kQueryTimeExpanded);
    EXPECT_STREQ(out, "<7>");
}

}  // namespace
