// The framework and plist-bytes calls short of memory: whichever allocation of a call fails, no
// exception leaves it, and (in the sanitizer run) nothing it made is lost. Each scenario runs once
// plainly, then once per allocation it makes with just that one refused.
#include <gtest/gtest.h>
#include <host/QVPlistBytes.h>
#include <host/QVStoreOIDArray.h>
#include <host/Tessel.h>

#include <cstring>
#include <functional>
#include <string>

#include "api/FailingNew.h"

namespace {

// The caller owns the string and releases it. The scenarios pass results on unchecked, so whatever
// a call yields when refused memory also goes into the calls after it.
TSStringRef utf8(const char *text) {
    return TSStringCreateWithCString(nullptr, text, kTSStringEncodingUTF8);
}

void strings() {
    // Sharp s, full-width letters, a ligature and accents give the lowercasing, normalizing and
    // folding below something to change. The separator occurs once, so splitting this text gives
    // two parts.
    TSStringRef a = utf8("Straßenbahn Zürich ｆｕｌｌ ﬁ déjà vu, déjà vu");
    TSStringRef sep = utf8(", ");
    TSMutableStringRef m = TSStringCreateMutableCopy(nullptr, 0, a);
    TSStringAppend(m, a);
    TSStringAppendCString(m, " 42.5 tail", kTSStringEncodingUTF8);
    // Overwrites the leading "Str" with the separator. The string then holds three separators,
    // this one and one from each copy of the text, and the next call replaces them with the whole
    // text, which makes it grow.
    TSStringReplace(m, TSRangeMake(0, 3), sep);
    (void)TSStringFindAndReplace(m, sep, a, TSRangeMake(0, TSStringGetLength(m)), 0);
    TSStringTrimWhitespace(m);
    TSStringLowercase(m, nullptr);
    TSStringNormalize(m, kTSStringNormalizationFormC);
    TSStringFold(
        m, kTSCompareCaseInsensitive | kTSCompareDiacriticInsensitive | kTSCompareWidthInsensitive,
        nullptr);
    (void)TSStringCompareWithOptions(a, m, TSRangeMake(0, TSStringGetLength(a)),
                                     kTSCompareCaseInsensitive | kTSCompareNumerically);
    TSRange found;
    (void)TSStringFindWithOptions(m, sep, TSRangeMake(0, TSStringGetLength(m)),
                                  kTSCompareCaseInsensitive, &found);
    TSArrayRef parts = TSStringCreateArrayBySeparatingStrings(nullptr, a, sep);
    TSStringRef joined = TSStringCreateByCombiningStrings(nullptr, parts, sep);
    TSStringRef sub = TSStringCreateWithSubstring(nullptr, a, TSRangeMake(2, 9));
    char buf[256];
    (void)TSStringGetCString(a, buf, sizeof buf, kTSStringEncodingUTF8);
    (void)TSStringGetDoubleValue(sub);
    // The last %@ takes the array, so formatting has to describe a container and its strings as
    // well as a plain string and a number.
    TSStringRef formatted =
        TSStringCreateWithFormat(nullptr, nullptr, TSSTR("%@ [%d] %@"), a, 7, parts);
    TSStringRef described = TSCopyDescription(parts);
    for (TSTypeRef o :
         {TSTypeRef(a), TSTypeRef(sep), TSTypeRef(m), TSTypeRef(parts), TSTypeRef(joined),
          TSTypeRef(sub), TSTypeRef(formatted), TSTypeRef(described)})
        TSRelease(o);
}

void collections() {
    TSStringRef k1 = utf8("one"), k2 = utf8("two"), k3 = utf8("a longer key than the inline room");
    const void *keys[] = {k1, k2, k3};
    TSArrayRef array = TSArrayCreate(nullptr, keys, 3, &kTSTypeArrayCallBacks);
    TSMutableArrayRef ma = TSArrayCreateMutableCopy(nullptr, 0, array);
    for (int i = 0; i < 20; ++i) TSArrayAppendValue(ma, k3);
    TSArrayInsertValueAtIndex(ma, 1, k2);
    // The index equals the count (3 copied, 20 appended and 1 inserted make 24), so it lies one
    // past the last element and there is nothing to replace.
    TSArraySetValueAtIndex(ma, TSArrayGetCount(ma), k1);
    // The array is source and destination at once. The range is computed before the call, so it
    // covers the elements present then and not the ones being added.
    TSArrayAppendArray(ma, ma, TSRangeMake(0, TSArrayGetCount(ma)));
    TSDictionaryRef dict = TSDictionaryCreate(
        nullptr, keys, keys, 3, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
    TSMutableDictionaryRef md = TSDictionaryCreateMutableCopy(nullptr, 0, dict);
    for (int i = 0; i < 40; ++i) {
        TSStringRef k = TSStringCreateWithFormat(nullptr, nullptr, TSSTR("key %d"), i);
        TSDictionarySetValue(md, k, ma);
        // The loop gives up its own reference at once, yet the description of the dictionary
        // further down still reads the key: the dictionary has to hold its own.
        TSRelease(k);
    }
    TSDictionaryRemoveValue(md, k1);
    TSMutableSetRef set = TSSetCreateMutable(nullptr, 0, &kTSCopyStringSetCallBacks);
    TSMutableBagRef bag = TSBagCreateMutable(nullptr, 0, &kTSTypeBagCallBacks);
    // The bag gets each key twice and the set once, so the bag also has to handle duplicates.
    for (const void *k : keys) {
        TSSetAddValue(set, k);
        TSBagAddValue(bag, k);
        TSBagAddValue(bag, k);
    }
    TSSetRef setCopy = TSSetCreateCopy(nullptr, set);
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    TSMutableDataRef data = TSDataCreateMutable(nullptr, 0);
    for (int i = 0; i < 30; ++i) TSDataAppendBytes(data, bytes, sizeof bytes);
    // The new bytes come from the very buffer being changed: 5 of its 270 bytes give way to its
    // own first 40, leaving 305. The source may therefore move or be overwritten while the call
    // works.
    TSDataReplaceBytes(data, TSRangeMake(3, 5), TSDataGetBytePtr(data), 40);
    // 70 bits need nine bytes, the last only partly used, which is exactly what the array holds.
    TSBitVectorRef bits = TSBitVectorCreate(nullptr, bytes, 70);
    TSMutableBitVectorRef mbits = TSBitVectorCreateMutableCopy(nullptr, 0, bits);
    TSBitVectorSetCount(mbits, 4000);
    TSStringRef described = TSCopyDescription(md);
    for (TSTypeRef o :
         {TSTypeRef(k1), TSTypeRef(k2), TSTypeRef(k3), TSTypeRef(array), TSTypeRef(ma),
          TSTypeRef(dict), TSTypeRef(md), TSTypeRef(set), TSTypeRef(bag), TSTypeRef(setCopy),
          TSTypeRef(data), TSTypeRef(bits), TSTypeRef(mbits), TSTypeRef(described)})
        TSRelease(o);
}

void property_lists() {
    // The value contains characters that XML must escape, and a letter outside ASCII.
    TSStringRef key = utf8("name"), value = utf8("wert <&> ünd");
    const double d = 2.5;
    TSNumberRef number = TSNumberCreate(nullptr, kTSNumberFloat64Type, &d);
    TSDataRef data = TSDataCreate(nullptr, reinterpret_cast<const uint8_t *>("bytes"), 5);
    const void *items[] = {value, number, data, kTSBooleanTrue};
    TSArrayRef list = TSArrayCreate(nullptr, items, 4, &kTSTypeArrayCallBacks);
    const void *keys[] = {key}, *values[] = {list};
    TSDictionaryRef root = TSDictionaryCreate(
        nullptr, keys, values, 1, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
    TSStringRef error = nullptr;
    TSDataRef xml = TSPropertyListCreateXMLData(nullptr, root, &error);
    // The variable is used again for the reading call, so a reference left by the writing call is
    // released and cleared first; otherwise it would be lost or released twice.
    TSRelease(error);
    error = nullptr;
    TSTypeRef back = TSPropertyListCreateFromXMLData(
        nullptr, xml, kTSPropertyListMutableContainersAndLeaves, &error);
    (void)TSPropertyListIsValid(root, kTSPropertyListXMLFormat);
    QVPlistBytesRef plist = QVPlistBytesCreateMutable(nullptr, 0);
    (void)QVPlistBytesBeginPlist(plist);
    (void)_QVPlistBytesAddObject(plist, root);
    (void)QVPlistBytesEndPlist(plist);
    // Reads back the tree added between the begin and end calls above, so it has to come after
    // both.
    TSTypeRef decoded = QVPlistBytesCopyPlistAtIndex(plist, 0);
    QVStoreOIDArrayRef oids = QVStoreOIDArrayCreateMutable(nullptr, 4);
    for (TSTypeRef o : {TSTypeRef(key), TSTypeRef(value), TSTypeRef(number), TSTypeRef(data),
                        TSTypeRef(list), TSTypeRef(root), TSTypeRef(error), TSTypeRef(xml),
                        TSTypeRef(back), TSTypeRef(plist), TSTypeRef(decoded), TSTypeRef(oids)})
        TSRelease(o);
}

void words_and_places() {
    TSStringRef text = utf8("Die Straßenbahnhaltestelle am Rathausplatz, l'été 2024, e.g. U.S.A.");
    TSStringRef de = utf8("de_DE");
    TSLocaleRef locale = TSLocaleCreate(nullptr, de);
    TSStringTokenizerRef t =
        TSStringTokenizerCreate(nullptr, text, TSRangeMake(0, TSStringGetLength(text)),
                                kTSStringTokenizerUnitWord | kTSStringTokenizerAttributeWords |
                                    kTSStringTokenizerCompoundWords,
                                locale);
    // Sets the same text again, this time with the compound option, before any token is taken.
    TSStringTokenizerSetStringWithOptions(t, text, TSRangeMake(0, TSStringGetLength(text)),
                                          kTSStringTokenizerOptionCompounds);
    // The sizes match the limits of 32 tokens and 8 parts passed below. The parts are overwritten
    // for each token, since only the calls matter and not their results.
    TSRange ranges[32], parts[8];
    TSOptionFlags attrs[32], partAttrs[8];
    TSMutableStringRef derived = TSStringCreateMutable(nullptr, 0);
    const TSIndex n = _TSStringTokenizerTokenize(t, 32, ranges, attrs);
    for (TSIndex i = 0; i < n; ++i) {
        (void)_TSStringTokenizerTokenizeCompoundWord(t, ranges[i], 8, parts, partAttrs);
        (void)_TSStringTokenizerGetDerivedTokens(t, ranges[i], 8, parts, partAttrs, nullptr,
                                                 derived);
    }
    TSStringRef zoneName = utf8("Europe/Zurich");
    TSTimeZoneRef zone = TSTimeZoneCreateWithName(nullptr, zoneName, false);
    TSCalendarRef calendar = TSCalendarCopyCurrent();
    TSUUIDRef uuid = TSUUIDCreate(nullptr);
    TSStringRef uuidText = TSUUIDCreateString(nullptr, uuid);
    TSUUIDRef uuidBack = TSUUIDCreateFromString(nullptr, uuidText);
    TSStringRef domain = utf8("AllocationTest"), prefKey = utf8("Flag");
    TSPreferencesSetAppValue(prefKey, kTSBooleanTrue, domain);
    Boolean valid;
    (void)TSPreferencesGetAppBooleanValue(prefKey, domain, &valid);
    TSPreferencesSetAppValue(prefKey, nullptr, domain);
    TSNotificationCenterRef center = TSNotificationCenterGetLocalCenter();
    // Static because the callback is a lambda without captures, which can reach no local variable.
    // Its address also identifies the observer when it is removed.
    static int observed;
    TSNotificationCenterAddObserver(
        center, &observed,
        [](TSNotificationCenterRef, void *, TSStringRef, const void *, TSDictionaryRef) {
            ++observed;
        },
        text, nullptr);
    TSNotificationCenterPostNotification(center, text, nullptr, nullptr, false);
    // The center is shared and outlives the scenario, so without this each repeated run would
    // leave one more registration behind. It was not created here, which is why the release loop
    // leaves it out.
    TSNotificationCenterRemoveEveryObserver(center, &observed);
    for (TSTypeRef o :
         {TSTypeRef(text), TSTypeRef(de), TSTypeRef(locale), TSTypeRef(t), TSTypeRef(derived),
          TSTypeRef(zoneName), TSTypeRef(zone), TSTypeRef(calendar), TSTypeRef(uuid),
          TSTypeRef(uuidText), TSTypeRef(uuidBack), TSTypeRef(domain), TSTypeRef(prefKey)})
        TSRelease(o);
}

// run is called again and again in one process, so a scenario must release what it makes and not
// depend on being the first run.
struct Scenario {
    const char *name;
    void (*run)();
};
const Scenario kScenarios[] = {
    {"strings", strings},
    {"collections", collections},
    {"property lists", property_lists},
    {"words and places", words_and_places},
};

// Raises the allowance by one per run until a run ends with nothing refused. A scenario making 3
// allocations is refused at 0, 1 and 2, passes at 3 and stops there, so no count has to be kept up
// to date by hand.
TEST(AllocationFailure, HostCallsLetNoExceptionOutWhereverAnAllocationFails) {
    for (const Scenario &sc : kScenarios) {
        sc.run();  // first: the one-time tables and constants
        bool refused = true;
        long after = 0;
        // The cap ends the loop for a scenario whose allocations never run out; refused is then
        // still true and the check after the loop fails.
        for (; refused && after < 20000; ++after) {
            // Made anew each round to reset the allowance, and outside the try so that it can
            // still be asked after an exception. Once it has refused, allocation works again, so
            // the failure message can be built.
            kitest::FailAllocationsAfter limit(after);
            try {
                sc.run();
            } catch (...) {
                ADD_FAILURE() << sc.name << ": an exception left when allocation " << after
                              << " failed";
            }
            refused = limit.refused();
        }
        EXPECT_FALSE(refused) << sc.name << ": still allocating after " << after;
    }
}

}  // namespace
