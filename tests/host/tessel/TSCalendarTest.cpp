// Calendars and time zones: midnight in two zones, decomposition, normalising composition,
// adding units, weekday ordinality; the notification centre.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <thread>
#include <vector>

#include "TSTestUtil.h"

namespace {

// Checks calendar arithmetic, time zone offsets and notification delivery against fixed
// expectations, mostly around the single moment kAt. calendar_in supplies a gregorian calendar set
// to a named zone; it retains the calendar once more for the returned owner, because the local
// owner gives up its own reference on return. The notification test works on the shared local
// centre with observers that live on the stack, so each one has to be removed before it goes out
// of scope.
Owned<TSCalendarRef> calendar_in(const char *zone) {
    Owned<TSCalendarRef> cal(TSCalendarCreateWithIdentifier(nullptr, TSSTR("gregorian")));
    Owned<TSTimeZoneRef> tz(
        TSTimeZoneCreateWithName(nullptr, OwnedString(make_string(zone)), false));
    EXPECT_NE(tz.ref, nullptr) << zone;
    TSCalendarSetTimeZone(cal, tz);
    return Owned<TSCalendarRef>((TSCalendarRef)TSRetain(cal.ref));
}

// 2024-03-10 15:30:00 UTC (a US daylight-saving change day) as absolute time.
constexpr double kAt = 731777400.0;

TEST(TSCalendar, MidnightInTwoZones) {
    struct Case {
        const char *zone;
        double midnight;  // absolute time of that zone's midnight of the day containing kAt
        double length;
    };
    // At kAt Tokyo is already at 00:30 on 11 March, so its midnight lies just 1800 seconds back,
    // while the other two zones are still on 10 March. The New York day loses an hour to the clock
    // change: 23 * 3600 = 82800.
    const Case kCases[] = {
        {"Europe/Berlin", 731718000.0, 86400},     // 2024-03-09T23:00:00Z
        {"America/New_York", 731739600.0, 82800},  // 2024-03-10T05:00:00Z, a 23-hour day
        {"Asia/Tokyo", 731775600.0, 86400},        // 2024-03-10T15:00:00Z
    };
    for (const auto &c : kCases) {
        auto cal = calendar_in(c.zone);
        double start = 0, len = 0;
        ASSERT_TRUE(TSCalendarGetTimeRangeOfUnit(cal, kTSCalendarUnitDay, kAt, &start, &len))
            << c.zone;
        EXPECT_DOUBLE_EQ(start, c.midnight) << c.zone;
        EXPECT_DOUBLE_EQ(len, c.length) << c.zone;
        // Starting from -1 keeps outputs that were not written from passing as midnight, as -1 *
        // 60 - 1 is -61.
        int h = -1, m = -1;
        ASSERT_TRUE(TSCalendarDecomposeAbsoluteTime(cal, start, "Hm", &h, &m));
        EXPECT_EQ(h * 60 + m, 0) << c.zone;
    }
}

TEST(TSCalendar, DecomposeComposeAndAdd) {
    auto cal = calendar_in("America/New_York");
    int y, M, d, H, m, s;
    // The letters pair with the pointers by position, and the variadic call cannot check their
    // number, so both lists must change together.
    ASSERT_TRUE(TSCalendarDecomposeAbsoluteTime(cal, kAt, "yMdHms", &y, &M, &d, &H, &m, &s));
    // Daylight-saving time has already begun at kAt, so New York is 4 hours behind UTC and 15:30
    // becomes 11:30.
    EXPECT_EQ((std::vector<int>{y, M, d, H, m, s}), (std::vector<int>{2024, 3, 10, 11, 30, 0}));
    double at = 0;
    ASSERT_TRUE(TSCalendarComposeAbsoluteTime(cal, &at, "yMdHms", 2024, 3, 10, 11, 30, 0));
    EXPECT_DOUBLE_EQ(at, kAt);
    // Day 0 is the last day of the month before; month 13 is January next year.
    ASSERT_TRUE(TSCalendarComposeAbsoluteTime(cal, &at, "yMd", 2024, 3, 0));
    ASSERT_TRUE(TSCalendarDecomposeAbsoluteTime(cal, at, "yMd", &y, &M, &d));
    EXPECT_EQ((std::vector<int>{y, M, d}), (std::vector<int>{2024, 2, 29}));
    ASSERT_TRUE(TSCalendarComposeAbsoluteTime(cal, &at, "yMd", 2024, 13, 1));
    ASSERT_TRUE(TSCalendarDecomposeAbsoluteTime(cal, at, "yM", &y, &M));
    EXPECT_EQ(y * 100 + M, 202501);
    at = kAt;
    // Units are applied in the order of the letters: 10 March plus a month is 10 April, less 10
    // days is 31 March. Days first would give 29 February and then 29 March.
    ASSERT_TRUE(TSCalendarAddComponents(cal, &at, 0, "Md", 1, -10));
    ASSERT_TRUE(TSCalendarDecomposeAbsoluteTime(cal, at, "Md", &M, &d));
    EXPECT_EQ(M * 100 + d, 331);
    EXPECT_FALSE(TSCalendarDecomposeAbsoluteTime(cal, kAt, "yQ", &y, &M));  // unknown letter
    EXPECT_EQ(TSCalendarCreateWithIdentifier(nullptr, TSSTR("lunar")), nullptr);
}

TEST(TSCalendar, WeekdayOrdinalityFollowsFirstWeekday) {
    auto cal = calendar_in("UTC");
    TSCalendarSetFirstWeekday(cal, 1);  // Sunday; kAt is a Sunday
    // Weekdays count from 1 for Sunday, and the ordinal is relative to the first weekday. The same
    // Sunday is therefore day 1 of a week starting on Sunday and day 7 of one starting on Monday.
    EXPECT_EQ(TSCalendarGetOrdinalityOfUnit(cal, kTSCalendarUnitWeekday, kTSCalendarUnitWeek, kAt),
              1);
    TSCalendarSetFirstWeekday(cal, 2);  // Monday
    EXPECT_EQ(TSCalendarGetOrdinalityOfUnit(cal, kTSCalendarUnitWeekday, kTSCalendarUnitWeek, kAt),
              7);
    EXPECT_EQ(TSCalendarGetFirstWeekday(cal), 2);
}

TEST(TSTimeZone, NamesOffsetsAndRefusals) {
    Owned<TSTimeZoneRef> berlin(TSTimeZoneCreateWithName(nullptr, TSSTR("Europe/Berlin"), false));
    EXPECT_EQ(TSTimeZoneGetSecondsFromGMT(berlin, kAt), 3600);
    // 180 days after kAt is 6 September, when Berlin is on summer time, two hours ahead.
    EXPECT_EQ(TSTimeZoneGetSecondsFromGMT(berlin, kAt + 180 * 86400), 7200);
    EXPECT_EQ(utf8(TSTimeZoneGetName(berlin)), "Europe/Berlin");
    Owned<TSTimeZoneRef> fixed(TSTimeZoneCreateWithTimeIntervalFromGMT(nullptr, -5.5 * 3600));
    EXPECT_EQ(TSTimeZoneGetSecondsFromGMT(fixed, kAt), -19800);
    EXPECT_EQ(TSTimeZoneCreateWithName(nullptr, TSSTR("Nowhere/Atlantis"), false), nullptr);
    // 1e9 seconds is more than 31 years, far beyond a usable offset, so no zone is created.
    EXPECT_EQ(TSTimeZoneCreateWithTimeIntervalFromGMT(nullptr, 1e9), nullptr);
    Owned<TSTimeZoneRef> def(TSTimeZoneCopyDefault());
    EXPECT_NE(def.ref, nullptr);
}

struct Seen {
    int calls = 0;
    std::string lastName;
};
void on_note(TSNotificationCenterRef, void *observer, TSStringRef name, const void *,
             TSDictionaryRef) {
    auto *s = static_cast<Seen *>(observer);
    ++s->calls;
    s->lastName = utf8(name);
}
// Removes its own registration from inside the callback, so the centre has to tolerate a change to
// its observers while it is delivering.
void remove_self(TSNotificationCenterRef center, void *observer, TSStringRef, const void *,
                 TSDictionaryRef) {
    ++static_cast<Seen *>(observer)->calls;
    TSNotificationCenterRemoveEveryObserver(center, observer);
}

TEST(TSNotificationCenter, PostObserveAndRemove) {
    TSNotificationCenterRef center = TSNotificationCenterGetLocalCenter();
    Seen byName, all, once;
    // Just the addresses matter, as identities for the object filter; the ints are never read.
    int objA, objB;
    TSNotificationCenterAddObserver(center, &byName, on_note, TSSTR("IndexSynced"), &objA);
    // A null name and a null object filter nothing, so this observer receives the three posts
    // below.
    TSNotificationCenterAddObserver(center, &all, on_note, nullptr, nullptr);
    TSNotificationCenterAddObserver(center, &once, remove_self, TSSTR("IndexSynced"), nullptr);
    TSNotificationCenterPostNotification(center, TSSTR("IndexSynced"), &objA, nullptr, true);
    TSNotificationCenterPostNotification(center, TSSTR("IndexSynced"), &objB, nullptr,
                                         true);  // not objA
    TSNotificationCenterPostNotification(center, TSSTR("Other"), &objA, nullptr, true);
    EXPECT_EQ(byName.calls, 1);
    EXPECT_EQ(all.calls, 3);
    EXPECT_EQ(all.lastName, "Other");
    EXPECT_EQ(once.calls, 1);  // removed itself during delivery
    TSNotificationCenterRemoveObserver(center, &all, TSSTR("Other"),
                                       nullptr);  // registered for all names: stays
    TSNotificationCenterPostNotification(center, TSSTR("Other"), nullptr, nullptr, true);
    EXPECT_EQ(all.calls, 4);
    // A null name matches the registration made for all names, which the removal by "Other" left
    // in place.
    TSNotificationCenterRemoveObserver(center, &all, nullptr, nullptr);
    TSNotificationCenterPostNotification(center, TSSTR("Other"), nullptr, nullptr, true);
    EXPECT_EQ(all.calls, 4);
    TSNotificationCenterRemoveEveryObserver(center, &byName);

    // Posting from several threads while another removes: no call after the removal returns.
    Seen busy;
    std::atomic<bool> removed{false}, lateCall{false};
    TSNotificationCenterAddObserver(
        center, &busy,
        [](TSNotificationCenterRef, void *, TSStringRef, const void *, TSDictionaryRef userInfo) {
            // userInfo is really the address of flags, cast to a dictionary type for the trip.
            // That works as long as nothing on the way treats it as an object.
            auto *flags = (std::pair<std::atomic<bool> *, std::atomic<bool> *> *)(void *)userInfo;
            // Seeing removed set means this call is running after the removal returned.
            if (flags->first->load()) flags->second->store(true);
        },
        TSSTR("Busy"), nullptr);
    std::pair<std::atomic<bool> *, std::atomic<bool> *> flags{&removed, &lateCall};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                TSNotificationCenterPostNotification(center, TSSTR("Busy"), nullptr,
                                                     (TSDictionaryRef)(void *)&flags, true);
        });
    std::this_thread::yield();
    // removed may be set only once this call has returned. Set earlier, it would make deliveries
    // the removal is still allowed to wait for look late.
    TSNotificationCenterRemoveEveryObserver(center, &busy);
    removed = true;
    // The threads use flags and center by reference, so they are joined before lateCall is read
    // and the locals go away.
    for (auto &p : posters) p.join();
    EXPECT_FALSE(lateCall);
}

}  // namespace

namespace {

TEST(TSCalendar, HostileTimesAreRefusedOrClamped) {
    auto cal = calendar_in("Europe/Berlin");
    int y = 0;
    for (double at : {1e300, -1e300, (double)NAN}) {
        // The result is left open for these three inputs; the call at the end of the test requires
        // NaN to be refused.
        TSCalendarDecomposeAbsoluteTime(cal, at, "y", &y);  // may fail; must not crash
        double start = 0;
        TSCalendarGetTimeRangeOfUnit(cal, kTSCalendarUnitDay, at, &start, nullptr);
        TSCalendarGetOrdinalityOfUnit(cal, kTSCalendarUnitWeekday, kTSCalendarUnitWeek, at);
    }
    double at = 0;
    // A refused addition must leave the time as it was, hence the check that at is still 0.
    EXPECT_FALSE(TSCalendarAddComponents(cal, &at, 0, "yM", INT32_MAX, INT32_MAX));
    EXPECT_EQ(at, 0);
    EXPECT_FALSE(TSCalendarComposeAbsoluteTime(cal, &at, "yMd", INT32_MAX, INT32_MIN, 0));
    Owned<TSTimeZoneRef> tz(TSTimeZoneCreateWithName(nullptr, TSSTR("Europe/Berlin"), false));
    TSTimeZoneGetSecondsFromGMT(tz, 1e300);
    EXPECT_FALSE(TSCalendarDecomposeAbsoluteTime(cal, (double)NAN, "y", &y));
}

}  // namespace
